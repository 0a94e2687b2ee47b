// Template comparison, pairs per second (items/s), prune off (/0) and on (/1):
//  - Recognition_Model::compare_block on one core, 100 x 1000 templates, beside a plain loop of
//    score_pair over the same pairs (no pruning);
//  - recognition::compare_templates on all cores the process may use (its affinity mask), 1000 x
//    1000 faces, one model and direction;
//  - cv::batchDistance (NORM_HAMMING, one thread) on the same template bytes: a floor (a byte
//    distance reads the bytes once and scores nothing), not a peer doing the same work.
// The model: 3 stages x 200 features, U 4, M 3, trees of up to 64 nodes.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <opencv2/core.hpp>
#include <random>
#include <thread>
#include <vector>

#include "bench/recognition_bench_model.hpp"
#include "production/core/recognition/models/recognition_model_compare_test_support.hpp"
#include "production/core/recognition/template_comparison.hpp"

namespace {

using namespace compare_testing;

constexpr int kRows = 100;
constexpr int kColumns = 1000;

struct fixture_t {
  Recognition_Model model;
  Array_List<Recognition_Template> rows;
  Array_List<Recognition_Template> columns;
};

fixture_t& fixture() {
  static fixture_t f = [] {
    std::mt19937 rng(49);
    Recognition_Model model = bench_models::cascade_model(rng);
    Array_List<Recognition_Template> rows = templates(model, kRows, rng);
    Array_List<Recognition_Template> columns = templates(model, kColumns, rng);
    return fixture_t{model, rows, columns};
  }();
  return f;
}

void BM_CompareBlock(benchmark::State& state) {
  fixture_t& f = fixture();
  const int rows = static_cast<int>(state.range(1));
  Float_Matrix block;
  block.allocate(0, 0, kColumns, rows);
  for (auto _ : state) {
    f.model.compare_block(f.rows, f.columns, block, false, state.range(0) != 0);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(state.iterations() * rows * kColumns);
}
// 100 rows: the gathered specialised kernel; 15 rows (a job of 1000 x 1000 on 8 workers): the
// specialised one.
BENCHMARK(BM_CompareBlock)->ArgsProduct({{0, 1}, {100, 15}})->Unit(benchmark::kMillisecond);

// A face added to a gallery: the gallery's rows against one column (the column kernel), and
// the face against a share of the gallery's columns.
void BM_CompareThinBlock(benchmark::State& state) {
  fixture_t& f = fixture();
  const int rows = static_cast<int>(state.range(1));
  const int columns = static_cast<int>(state.range(2));
  Float_Matrix block;
  block.allocate(0, 0, columns, rows);
  for (auto _ : state) {
    f.model.compare_block(rows == 1 ? f.rows : f.columns, f.columns, block, false,
                          state.range(0) != 0);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(state.iterations() * rows * columns);
}
BENCHMARK(BM_CompareThinBlock)
    ->ArgsProduct({{0, 1}, {125}, {1}})
    ->Args({1, 1, 133})
    ->Unit(benchmark::kMicrosecond);

void BM_ScorePairLoop(benchmark::State& state) {
  fixture_t& f = fixture();
  std::vector<float> cells(static_cast<std::size_t>(kRows) * kColumns);
  for (auto _ : state) {
    for (int y = 0; y < kRows; ++y) {
      for (int x = 0; x < kColumns; ++x) {
        float cell = 0.0f;
        for (int j = 0; j < f.model.features.size(); ++j) {
          const Precode& a = f.rows[y].precodes[j];
          const Precode& b = f.columns[x].precodes[j];
          int oo = 0, mo = 0;
          for (const Recognition_Feature& feature : f.model.features[j]) {
            cell += feature.score_pair(a.ordering.data() + oo, a.magnitude.data() + mo,
                                       b.ordering.data() + oo, b.magnitude.data() + mo);
            oo += 4;
            mo += 3;
          }
        }
        cells[static_cast<std::size_t>(y) * kColumns + x] = cell;
      }
    }
    benchmark::DoNotOptimize(cells.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows * kColumns);
}
BENCHMARK(BM_ScorePairLoop)->Unit(benchmark::kMillisecond);

void BM_CompareTemplatesAllCores(benchmark::State& state) {
  fixture_t& f = fixture();
  constexpr int kFaces = 1000;
  std::mt19937 rng(7);
  std::vector<Object> first(kFaces), second(kFaces);
  for (int i = 0; i < kFaces; ++i) {
    Array_List<Recognition_Template> a, b;
    a.append(random_template(f.model, rng, {}, 1, false));
    b.append(random_template(f.model, rng, {}, 2, false));
    first[i].set_templates(a, 1);
    second[i].set_templates(b, 1);
  }
  Array<const Object*> p(kFaces), q(kFaces);
  for (int i = 0; i < kFaces; ++i) p[i] = &first[i], q[i] = &second[i];
  Array<const Recognition_Model*> models(1);
  models[0] = &f.model;
  // The cores this process may run on (a taskset mask), not every core of the machine.
  cpu_set_t mask;
  const int cores = sched_getaffinity(0, sizeof mask, &mask) == 0
                        ? CPU_COUNT(&mask)
                        : static_cast<int>(std::thread::hardware_concurrency());
  const Recognizer recognizer(Recognition_Model_Group(models, recognition::kNone), cores, false);
  for (auto _ : state) {
    Sparse_Matrix scores(0, kFaces - 1, 0, kFaces - 1, false, 0.0f, -2.0f, 0.0f);
    recognition::compare_templates(recognizer, p, q, scores, false, state.range(0) != 0);
    benchmark::DoNotOptimize(scores.get(1, 1));
  }
  state.SetItemsProcessed(state.iterations() * kFaces * kFaces);
  state.counters["cores"] = cores;
}
BENCHMARK(BM_CompareTemplatesAllCores)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BatchDistanceHamming(benchmark::State& state) {
  fixture_t& f = fixture();
  const auto bytes = [](const Array_List<Recognition_Template>& list) {
    int width = 0;
    for (const Precode& p : list[0].precodes) width += p.ordering.size() + p.magnitude.size();
    cv::Mat m(list.count(), width, CV_8U);
    for (int i = 0; i < list.count(); ++i) {
      int k = 0;
      for (const Precode& p : list[i].precodes) {
        for (int b = 0; b < p.ordering.size(); ++b) m.at<unsigned char>(i, k++) = p.ordering[b];
        for (int b = 0; b < p.magnitude.size(); ++b) m.at<unsigned char>(i, k++) = p.magnitude[b];
      }
    }
    return m;
  };
  const cv::Mat rows = bytes(f.rows), columns = bytes(f.columns);
  cv::setNumThreads(1);
  cv::Mat dist;
  for (auto _ : state) {
    cv::batchDistance(rows, columns, dist, CV_32S, cv::noArray(), cv::NORM_HAMMING);
    benchmark::DoNotOptimize(dist.data);
  }
  state.SetItemsProcessed(state.iterations() * kRows * kColumns);
  state.SetLabel("floor: byte distance, no model");
}
BENCHMARK(BM_BatchDistanceHamming)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
