// Gallery groups and subject ranking:
//  - Gallery_Group::cluster(5) of 10 galleries x 1,000 faces (real comparisons, 4 workers),
//    first call (every gallery compared and clustered, then the level-2 gallery), beside
//    Gallery::cluster(5) of one gallery holding the same 10,000 faces (goal: 3x);
//  - the same group asked again: cached (goal: under 1 ms), and with a new aggressiveness each
//    time (level 2 only; goal: 5% of the first call);
//  - Similarity_Matrix::get_ranked_subject_list of one of 2,500 subjects (10,000 faces, current
//    sparse scores), beside the same top-score ranking looped over a dense float copy of the
//    query subject's rows, made inside the peer's timing as ranking must read them too
//    (goal: 0.5x).
// The model: bench_models::cascade_model.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "bench/recognition_bench_model.hpp"
#include "production/core/clustering/gallery_group/gallery_group.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/models/recognition_model_compare_test_support.hpp"
#include "production/core/recognition/similarity_matrix.hpp"

namespace {

using namespace compare_testing;

constexpr int kGalleries = 10;
constexpr int kFacesPerGallery = 1000;
constexpr int kFaces = kGalleries * kFacesPerGallery;
constexpr int kFacesPerSubject = 4;
constexpr int kWorkers = 4;

using fixture_t = bench_models::comparison_fixture_t;

fixture_t& fixture() {
  static fixture_t f = bench_models::comparison_fixture(52, kFaces, kWorkers);
  return f;
}

std::unique_ptr<Gallery_Group> new_group() {
  fixture_t& f = fixture();
  auto group = std::make_unique<Gallery_Group>(*f.recognizer);
  for (int g = 0; g < kGalleries; ++g) {
    auto gallery = std::make_unique<Gallery>(const_cast<Recognizer*>(&group->recognizer()));
    for (int i = g * kFacesPerGallery; i < (g + 1) * kFacesPerGallery; ++i) {
      gallery->add_object(f.faces[i], i / kFacesPerSubject, i);
    }
    group->add_gallery(gallery.get(), g);
    gallery.release();
  }
  return group;
}

void BM_GroupFirstCluster(benchmark::State& state) {
  int clusters = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Gallery_Group> group = new_group();
    state.ResumeTiming();
    clusters = group->cluster(5).size();
    state.PauseTiming();
    group.reset();
    state.ResumeTiming();
  }
  state.counters["clusters"] = clusters;
}
BENCHMARK(BM_GroupFirstCluster)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_OneGalleryCluster(benchmark::State& state) {
  fixture_t& f = fixture();
  int clusters = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto gallery = std::make_unique<Gallery>(f.recognizer.get());
    for (int i = 0; i < kFaces; ++i) gallery->add_object(f.faces[i], i / kFacesPerSubject, i);
    state.ResumeTiming();
    clusters = gallery->cluster(5).size();
    state.PauseTiming();
    gallery.reset();
    state.ResumeTiming();
  }
  state.counters["clusters"] = clusters;
}
BENCHMARK(BM_OneGalleryCluster)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

Gallery_Group& clustered_group() {
  static std::unique_ptr<Gallery_Group> group = [] {
    std::unique_ptr<Gallery_Group> g = new_group();
    g->cluster(5);
    return g;
  }();
  return *group;
}

void BM_GroupCachedCluster(benchmark::State& state) {
  Gallery_Group& group = clustered_group();
  group.cluster(5);
  for (auto _ : state) benchmark::DoNotOptimize(group.cluster(5).size());
}
BENCHMARK(BM_GroupCachedCluster)->Unit(benchmark::kMicrosecond);

void BM_GroupNewAggressiveness(benchmark::State& state) {
  Gallery_Group& group = clustered_group();
  int a = 3;
  for (auto _ : state) {
    a = a == 3 ? 4 : 3;
    benchmark::DoNotOptimize(group.cluster(a).size());
  }
}
BENCHMARK(BM_GroupNewAggressiveness)->Unit(benchmark::kMicrosecond);

// Ranking: 2,500 subjects of 4 faces scored by bench_models::subject_score.
float bench_score(int a, int b) { return bench_models::subject_score(a, b, kFacesPerSubject); }

struct ranking_fixture_t {
  Recognizer recognizer{
      Recognition_Model_Group(Array<const Recognition_Model*>(0), recognition::kFrontal22B), 1,
      false};
  Gallery gallery{&recognizer};
  ranking_fixture_t() {
    for (int f = 0; f < kFaces; ++f) {
      Object face;
      face.templates.append(Recognition_Template());
      face.template_type = recognition::kFrontal22B;
      gallery.add_object(face, f / kFacesPerSubject, f);
    }
    gallery.self_similarity_matrix().set_block_scorer_for_testing(
        [](const Recognizer&, const Array<const Object*>& rows, const Array<const Object*>& columns,
           Sparse_Matrix& block, bool symmetric) {
          for (int u = 0; u < rows.size(); ++u) {
            for (int w = symmetric ? u + 1 : 0; w < columns.size(); ++w) {
              block.set(u, w, bench_score(rows[u]->id, columns[w]->id));
            }
          }
        });
    gallery.self_similarity_matrix().update_scores();
  }
};

ranking_fixture_t& ranking_fixture() {
  static ranking_fixture_t f;
  return f;
}

constexpr int kQuery = 1234;

void BM_RankSubject(benchmark::State& state) {
  Similarity_Matrix& matrix = ranking_fixture().gallery.self_similarity_matrix();
  Array<int> ids;
  Array<float> scores;
  for (auto _ : state) {
    matrix.get_ranked_subject_list(kQuery, 10, -100.0f, ids, scores);
    benchmark::DoNotOptimize(scores[0]);
  }
}
BENCHMARK(BM_RankSubject)->Unit(benchmark::kMicrosecond);

// The peer: the query subject's rows copied into dense floats (each cell read through the
// matrix's own get), then for every subject the mean of its best floor(sqrt(n)) pairs, and the
// best 10 picked.
void BM_RankDenseLoop(benchmark::State& state) {
  const Sparse_Matrix& scores = ranking_fixture().gallery.self_similarity_matrix().score_matrix();
  std::vector<float> rows(static_cast<size_t>(kFacesPerSubject) * kFaces);
  const int subjects = kFaces / kFacesPerSubject;
  std::vector<float> subject_scores(subjects);
  for (auto _ : state) {
    for (int k = 0; k < kFacesPerSubject; ++k) {
      for (int c = 0; c < kFaces; ++c) {
        const int r = kQuery * kFacesPerSubject + k;
        rows[static_cast<size_t>(k) * kFaces + c] = r == c ? 30.0f : scores.get(r, c);
      }
    }
    for (int s = 0; s < subjects; ++s) {
      float top[kFacesPerSubject * kFacesPerSubject];
      int n = 0;
      for (int k = 0; k < kFacesPerSubject; ++k) {
        const float* row = rows.data() + static_cast<size_t>(k) * kFaces;
        for (int c = s * kFacesPerSubject; c < (s + 1) * kFacesPerSubject; ++c) top[n++] = row[c];
      }
      const int best = static_cast<int>(std::sqrt(static_cast<double>(n)));
      std::partial_sort(top, top + best, top + n, std::greater<float>());
      float sum = 0.0f;
      for (int i = 0; i < best; ++i) sum += top[i];
      subject_scores[s] = sum / static_cast<float>(best);
    }
    std::vector<int> order(subjects);
    for (int s = 0; s < subjects; ++s) order[s] = s;
    std::partial_sort(order.begin(), order.begin() + 10, order.end(),
                      [&](int a, int b) { return subject_scores[a] > subject_scores[b]; });
    benchmark::DoNotOptimize(order[0]);
  }
}
BENCHMARK(BM_RankDenseLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
