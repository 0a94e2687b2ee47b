// Recognition models under load:
//  - the nine models of kind 3 (3 stages x 200 features, trees of up to 64 nodes, generated
//    "full_model.bin" files) through a fresh manager, beside open() + read() + close() of the
//    same files;
//  - Recognition_Feature::score_pair at U = M = 16 beside the plain byte-by-byte reference;
//  - jobs of about 1 us through Fixed_Queue_Job_Runner on 4 workers beside
//    boost::asio::thread_pool with 4 threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <latch>
#include <random>
#include <vector>

#include "production/core/general/threading/job_runner.hpp"
#include "production/core/recognition/models/recognition_model_files_test_support.hpp"
#include "production/core/recognition/models/recognition_model_manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace model_files_testing;

// Written once per process and removed at exit.
struct Models_Tree {
  // The process id in the name keeps two benchmark processes that run at the same time from
  // writing to, or deleting, each other's tree.
  fs::path root = fs::temp_directory_path() / ("recognition_bench_" + std::to_string(::getpid()));
  Models_Tree() {
    unsigned seed = 1;
    for (const std::string& name : Recognition_Model_Manager::get_model_names(3)) {
      // The seed goes up by one per name, so no two of the files are generated from the same seed.
      write_file(root / "recognition" / name / "full_model.bin",
                 full_model_bytes(tiny_model(3, 200, 64, seed++, 6, 3)));
    }
  }
  ~Models_Tree() {
    // The error_code overload is used because a destructor is noexcept: an exception from a failed
    // removal would end the process here.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

const fs::path& models_tree() {
  // Built by the first caller and then shared, so a run whose filter leaves out both file
  // benchmarks writes nothing. Both callers get here before their timed loop, which keeps the
  // writing out of the results.
  static const Models_Tree tree;
  return tree.root;
}

void BM_LoadNineModels(benchmark::State& state) {
  const std::string root = models_tree().string();
  for (auto _ : state) {
    // Made inside the loop, so building and destroying the manager are part of the measured time.
    Recognition_Model_Manager manager(root, "recognition");
    benchmark::DoNotOptimize(manager.get_models(3).models.size());
  }
}
BENCHMARK(BM_LoadNineModels)->Unit(benchmark::kMillisecond);

void BM_ReadNineModelFiles(benchmark::State& state) {
  std::vector<std::string> paths;
  for (const std::string& name : Recognition_Model_Manager::get_model_names(3)) {
    paths.push_back((models_tree() / "recognition" / name / "full_model.bin").string());
  }
  // 4 MiB, allocated once outside the timing. A larger file simply takes more passes of the read
  // loop, which ends when read() returns 0 at the end of the file.
  std::vector<char> buffer(1 << 22);
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& p : paths) {
      const int fd = ::open(p.c_str(), O_RDONLY);
      ssize_t n;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
        total += static_cast<std::size_t>(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ReadNineModelFiles)->Unit(benchmark::kMillisecond);

// The reader is kept beside the stages it returned, so it lives as long as they do instead of
// ending with the setup.
struct score_fixture_t {
  Recognition_Stages stages;
  Recognition_Model_Reader reader;
  std::vector<std::uint8_t> codes;
};

score_fixture_t& score_fixture() {
  static score_fixture_t f = [] {
    score_fixture_t made;
    const fs::path path = fs::temp_directory_path() / ("score_bench_" + std::to_string(::getpid()));
    write_file(path, full_model_bytes(tiny_model(1, 256, 64, 5, 16, 16)));
    made.stages = made.reader.mmap_read(path.c_str());
    // On POSIX a mapping outlives the name of its file, so the path can go as soon as the model is
    // read.
    fs::remove(path);
    std::mt19937 rng(1);
    // 64 rows of four 16-byte blocks, 4,096 bytes in all. Row 63 starts at byte 4,032 and its last
    // block fills bytes 4,080 to 4,095.
    made.codes.resize(4 * 16 * 64);
    for (auto& c : made.codes) c = static_cast<std::uint8_t>(rng() % 4);
    return made;
  }();
  return f;
}

template <bool kReference>
void BM_ScorePair(benchmark::State& state) {
  score_fixture_t& f = score_fixture();
  const auto& features = f.stages[0];
  std::size_t k = 0;
  for (auto _ : state) {
    const Recognition_Feature& feature = features[static_cast<int>(k % 256)];
    // Since 64 divides 256, a feature meets the same row each time: k = 70 and k = 326 both pair
    // feature 70 with row 6, at byte 384. The same 256 pairs repeat in both variants, so their
    // times compare like with like.
    const std::uint8_t* c = f.codes.data() + (k % 64) * 64;
    float v = kReference ? reference_score(feature, c, c + 16, c + 32, c + 48)
                         : feature.score_pair(c, c + 16, c + 32, c + 48);
    benchmark::DoNotOptimize(v);
    ++k;
  }
}
BENCHMARK(BM_ScorePair<false>)->Name("BM_ScorePair");
BENCHMARK(BM_ScorePair<true>)->Name("BM_ScorePairReference");

// About 1 us of work.
void spin() {
  std::uint32_t x = 1;
  for (int i = 0; i < 600; ++i) {
    x = x * 1664525u + 1013904223u;
    // Forces each value of x to be produced, so the compiler can't fold the 600 rounds into fewer
    // steps.
    benchmark::DoNotOptimize(x);
  }
}

// Holds a pointer, so copies of a job add to the same counter. Relaxed order is enough because the
// counter hands no other data from thread to thread.
struct Spin_Job {
  std::atomic<int>* done = nullptr;
  void run(int) const {
    spin();
    done->fetch_add(1, std::memory_order_relaxed);
  }
};

constexpr int kJobsPerBatch = 10000;

void BM_SpinJob(benchmark::State& state) {
  for (auto _ : state) spin();
}
BENCHMARK(BM_SpinJob)->Unit(benchmark::kMicrosecond);

void BM_QueuedRunnerJobs(benchmark::State& state) {
  auto pool = Worker_Pool::create(4);
  std::atomic<int> done{0};
  for (auto _ : state) {
    // The pool is started once, but each iteration makes its own runner, and finish() is timed
    // along with the submits.
    Fixed_Queue_Job_Runner<Spin_Job> runner(pool, 4 * 1024);
    for (int i = 0; i < kJobsPerBatch; ++i) runner.submit({&done});
    runner.finish();
  }
  state.SetItemsProcessed(state.iterations() * kJobsPerBatch);
}
// The jobs run on other threads, so the rate has to come from wall time; the CPU time of the
// submitting thread would miss them.
BENCHMARK(BM_QueuedRunnerJobs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AsioThreadPoolJobs(benchmark::State& state) {
  std::atomic<int> done{0};
  boost::asio::thread_pool pool(4);  // started once, like the worker pool
  for (auto _ : state) {
    // One count per job. post() only queues the work, so without the wait an iteration would time
    // the posting and leave jobs holding references to a latch that is gone.
    std::latch batch(kJobsPerBatch);
    for (int i = 0; i < kJobsPerBatch; ++i) {
      boost::asio::post(pool, [&done, &batch] {
        Spin_Job{&done}.run(0);
        batch.count_down();
      });
    }
    batch.wait();
  }
  pool.join();
  state.SetItemsProcessed(state.iterations() * kJobsPerBatch);
}
BENCHMARK(BM_AsioThreadPoolJobs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
