// Similarity matrix updates:
//  - 2,000 faces added one by one to a gallery, its self-similarity matrix updated after each
//    (real comparisons, 4 workers), beside one recognition::compare_templates of the 2,000
//    faces against themselves on the same pool (pairs per second, items/s);
//  - with a cheap scorer in place of the comparison: one face added and the matrix updated, in
//    a gallery of 1,000 and of 8,000 faces (an update compares one face against the others and
//    must not copy the matrix).
// The model: bench_models::cascade_model.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "bench/recognition_bench_model.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/models/recognition_model_compare_test_support.hpp"
#include "production/core/recognition/similarity_matrix.hpp"
#include "production/core/recognition/template_comparison.hpp"

namespace {

using namespace compare_testing;

constexpr int kFaces = 2000;
constexpr int kWorkers = 4;

using fixture_t = bench_models::comparison_fixture_t;

fixture_t& fixture() {
  static fixture_t f = bench_models::comparison_fixture(51, kFaces, kWorkers);
  return f;
}

void BM_AddEachFaceAndUpdate(benchmark::State& state) {
  fixture_t& f = fixture();
  for (auto _ : state) {
    Gallery gallery(f.recognizer.get());
    Similarity_Matrix& matrix = gallery.self_similarity_matrix();
    for (int i = 0; i < kFaces; ++i) {
      gallery.add_object(f.faces[i], i, i);
      matrix.update_scores();
    }
    benchmark::DoNotOptimize(matrix.get_score(0, 1));
  }
  state.SetItemsProcessed(state.iterations() * kFaces * (kFaces - 1) / 2);
}
BENCHMARK(BM_AddEachFaceAndUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_CompareAllFacesOnce(benchmark::State& state) {
  fixture_t& f = fixture();
  Array<const Object*> faces(kFaces);
  for (int i = 0; i < kFaces; ++i) faces[i] = &f.faces[i];
  for (auto _ : state) {
    Sparse_Matrix scores(0, kFaces - 1, 0, kFaces - 1, true, -1.5001f, -1.4999f, -1.5f);
    recognition::compare_templates(*f.recognizer, faces, faces, scores, true, true);
    benchmark::DoNotOptimize(scores.get(0, 1));
  }
  state.SetItemsProcessed(state.iterations() * kFaces * (kFaces - 1) / 2);
}
BENCHMARK(BM_CompareAllFacesOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Scores about one pair in fifty.
void cheap_scorer(const Recognizer&, const Array<const Object*>& rows,
                  const Array<const Object*>& columns, Sparse_Matrix& block, bool symmetric) {
  for (int u = 0; u < rows.size(); ++u) {
    for (int w = symmetric ? u + 1 : 0; w < columns.size(); ++w) {
      if ((rows[u]->id + columns[w]->id) % 50 == 0) block.set(u, w, 3.0f);
    }
  }
}

void BM_UpdateOneFaceWithCheapScorer(benchmark::State& state) {
  const int faces = static_cast<int>(state.range(0));
  Recognizer recognizer(
      Recognition_Model_Group(Array<const Recognition_Model*>(0), recognition::kFrontal22B), 1,
      false);
  Gallery gallery(&recognizer);
  Object face;
  face.templates.append(Recognition_Template());
  face.template_type = recognition::kFrontal22B;
  for (int i = 0; i < faces; ++i) gallery.add_object(face, i, i);
  Similarity_Matrix& matrix = gallery.self_similarity_matrix();
  matrix.set_block_scorer_for_testing(cheap_scorer);
  matrix.update_scores();
  int next = faces;
  for (auto _ : state) {
    gallery.add_object(face, next, next);
    ++next;
    matrix.update_scores();
  }
  state.counters["faces"] = faces;
}
BENCHMARK(BM_UpdateOneFaceWithCheapScorer)
    ->Arg(1000)
    ->Arg(8000)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
