// Detection models under load:
//  - loading every model of the three detector types (87 models, tiny generated files in the
//    "full_model.bin" form, and in the legacy pair form) through a fresh manager, beside
//    open() + read() + close() of the same files into one buffer (the bytes any loader must at
//    least touch);
//  - one quantizer evaluation of each type (0; 1 with 3 and 6 coefficients; 6 with 8 and 16
//    coefficients), beside std::upper_bound over the same 12 thresholds for type 0.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <vector>

#include "production/core/detection/models/detection_model_manager.hpp"
#include "production/core/detection/models/model_files_test_support.hpp"
#include "production/core/detection/models/quantizer.hpp"

namespace {

namespace fs = std::filesystem;

// A models tree written once per process, in either form.
const fs::path& models_tree(model_testing::Form form) {
  // Both trees are function-local statics, so the first call writes both of them whichever form it
  // asks for, and later calls only pick a path. The language guarantees that each initialiser runs
  // once, even if threads call together.
  static const fs::path full = [] {
    // The process id in the folder name keeps two benchmark processes running at once from
    // sharing, or deleting, each other's files.
    const fs::path root =
        fs::temp_directory_path() / ("models_bench_" + std::to_string(::getpid()));
    model_testing::write_models_tree(root);
    return root;
  }();
  static const fs::path legacy = [] {
    const fs::path root =
        fs::temp_directory_path() / ("models_bench_legacy_" + std::to_string(::getpid()));
    for (const Detection_Model_Meta_Data* d : Detection_Model_Meta_Data::registry())
      model_testing::write_model(root, *d, model_testing::Form::legacy);
    return root;
  }();
  return form == model_testing::Form::legacy ? legacy : full;
}

void load_all(benchmark::State& state, model_testing::Form form) {
  // Resolved before the loop, so writing the trees never counts towards the measured time.
  const std::string root = models_tree(form).string();
  for (auto _ : state) {
    // Built anew in each iteration so that no models held by an earlier manager are reused; its
    // destruction falls inside the timed body as well.
    Detection_Model_Manager manager(root, "detection");
    int count = 0;
    for (int type : {2, 3, 4}) count += manager.get_models(type).models.size();
    benchmark::DoNotOptimize(count);
  }
  // 87 is the number of models over the three types and has to follow the registry, or
  // items_per_second no longer means models per second.
  state.SetItemsProcessed(state.iterations() * 87);
}

void BM_LoadAllModels(benchmark::State& state) { load_all(state, model_testing::Form::full); }
BENCHMARK(BM_LoadAllModels)->Unit(benchmark::kMillisecond);

void BM_LoadAllModelsLegacy(benchmark::State& state) {
  load_all(state, model_testing::Form::legacy);
}
BENCHMARK(BM_LoadAllModelsLegacy)->Unit(benchmark::kMillisecond);

// Peer: the same 87 full_model.bin files read whole with read().
void BM_ReadAllModelFiles(benchmark::State& state) {
  std::vector<std::string> paths;
  for (const Detection_Model_Meta_Data* d : Detection_Model_Meta_Data::registry())
    paths.push_back((model_testing::model_directory(models_tree(model_testing::Form::full), *d) /
                     "full_model.bin")
                        .string());
  // One buffer of 1 MiB, allocated outside the loop and overwritten by each read; a larger file
  // simply takes more turns of the read loop.
  std::vector<char> buffer(1 << 20);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& p : paths) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t n;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) bytes += n;
      ::close(fd);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 87);
  // The total over all iterations, which is what the library expects before it divides by the
  // elapsed time.
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReadAllModelFiles)->Unit(benchmark::kMillisecond);

// Inputs cycled through by the quantizer benchmarks.
std::vector<float> random_values(int count) {
  // The fixed seed gives the same sequence in every run, so a shorter request is a prefix of a
  // longer one.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(1.5f, 3.0f);
  std::vector<float> v(count);
  for (float& x : v) x = normal(rng);
  return v;
}

// Must stay a power of two, because run_quantizer wraps its index with a mask: (4095 + 1) & 4095
// is 0.
constexpr int kInputs = 4096;

template <typename Evaluate>
void run_quantizer(benchmark::State& state, int n, Evaluate evaluate) {
  // Input i occupies the n floats from i * n; with n = 6 there are 24576 values and input 2 starts
  // at 12.
  const std::vector<float> values = random_values(kInputs * n);
  int i = 0, sum = 0;
  for (auto _ : state) {
    sum += evaluate(values.data() + i * n);
    i = (i + 1) & (kInputs - 1);
  }
  // Using the sum after the loop keeps the evaluations from being optimised away.
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

void BM_Quantizer0(benchmark::State& state) {
  const Scalar_Quantizer q(model_testing::scalar_feature().scalar);
  run_quantizer(state, 1, [&q](const float* v) { return q.quantize(v); });
}
BENCHMARK(BM_Quantizer0);

// Peer of type 0: the same search with std::upper_bound (first threshold above the value).
void BM_Quantizer0UpperBound(benchmark::State& state) {
  const Scalar_Quantizer q(model_testing::scalar_feature().scalar);
  const float* t = q.thresholds[0].data();
  run_quantizer(state, 1, [t](const float* v) {
    // With 12 ascending thresholds the result runs from 1, for a value below the first, to 13, for
    // a value at or above the last.
    return static_cast<int>(std::upper_bound(t, t + 12, v[0]) - t) + 1;
  });
}
BENCHMARK(BM_Quantizer0UpperBound);

void BM_Quantizer1(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  model_io::projected_quantizer_t block;
  // n = 3 gives three lists of the thresholds -1 to 2, and n = 6 gives four lists of -1 to 4.
  const int per_list = n == 3 ? 4 : 6;
  block.thresholds = Array<Array<float>>(n == 3 ? 3 : 4);
  for (int d = 0; d < block.thresholds.size(); ++d) {
    block.thresholds[d] = Array<float>(per_list);
    for (int i = 0; i < per_list; ++i) block.thresholds[d][i] = static_cast<float>(i - 1);
  }
  block.projections = Array<Array<float>>(3);
  const std::vector<float> weights = random_values(3 * n);
  for (int d = 0; d < 3; ++d) {
    block.projections[d] = Array<float>(n);
    // Row d takes its own slice of the weights: for n = 6, row 1 copies elements 6 to 11.
    std::copy(weights.begin() + d * n, weights.begin() + (d + 1) * n, block.projections[d].begin());
  }
  const Projected_Scalar_Quantizer q(block);
  run_quantizer(state, n, [&q, n](const float* v) { return q.quantize(v, n); });
}
BENCHMARK(BM_Quantizer1)->Arg(3)->Arg(6);

void BM_Quantizer6(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Starts from the test feature's tree and replaces the means, scales and projection, whose sizes
  // must agree with n.
  model_io::tree_quantizer_t block = model_testing::tree_feature().tree;
  block.means = Array<float>(n);
  block.scales = Array<float>(n);
  std::fill(block.means.begin(), block.means.end(), 0.5f);
  std::fill(block.scales.begin(), block.scales.end(), 2.0f);
  block.projection.allocate(0, 0, n, n);
  const std::vector<float> p = random_values(n * n);
  std::copy(p.begin(), p.end(), block.projection.data());
  const Integer_Tree_2_Quantizer q(block);
  run_quantizer(state, n, [&q, n](const float* v) { return q.quantize(v, n); });
}
BENCHMARK(BM_Quantizer6)->Arg(8)->Arg(16);

}  // namespace

// Written out in place of BENCHMARK_MAIN() because the trees have to be removed after the last
// benchmark has run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto form : {model_testing::Form::full, model_testing::Form::legacy})
    std::filesystem::remove_all(models_tree(form));
  return 0;
}
