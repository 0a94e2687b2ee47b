// zvr_get_settings, the cheapest export that checks its context through the registry, with 1
// and 64 live contexts and on 1 and 4 threads, beside a plain copy of the same record (the
// peer: what the call costs without the frame and the check). Figures are calls per second
// summed over the threads (items_per_second). Goals: 64 contexts within 1.5x of one; 4
// threads at least 2x one thread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "sdk/zvr.hpp"

namespace {

constexpr int kMaxThreads = 4;

// The library initialised with `count` live contexts without features; the last made are the
// ones the threads ask about (the end of the registry's list).
struct Contexts {
  std::vector<zvr_context_type> live;
  explicit Contexts(int count) {
    if (zvr_initialize_sdk("unused-models-folder") != 0) std::abort();
    for (int i = 0; i < count; ++i) {
      zvr_context_type context = nullptr;
      if (zvr_initialize_context(zvr_get_default_settings(), &context) != 0) std::abort();
      live.push_back(context);
    }
  }
  ~Contexts() { zvr_finalize_sdk(); }
  zvr_context_type for_thread(int thread) const {
    return live[live.size() - 1 - static_cast<std::size_t>(thread) % live.size()];
  }
};

Contexts* contexts = nullptr;

void BM_GetSettings(benchmark::State& state) {
  if (state.thread_index() == 0) contexts = new Contexts(static_cast<int>(state.range(0)));
  // Google Benchmark starts the timed loop of all threads together, after this setup.
  zvr_settings_type settings;
  for (auto _ : state) {
    const zvr_context_type context = contexts->for_thread(state.thread_index());
    benchmark::DoNotOptimize(zvr_get_settings(context, &settings));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete contexts;
    contexts = nullptr;
  }
}

void BM_PlainCopy(benchmark::State& state) {
  static const zvr_settings_type source = zvr_get_default_settings();
  zvr_settings_type settings;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&source);
    settings = source;
    benchmark::DoNotOptimize(settings);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_GetSettings)->Arg(1)->Arg(64)->Threads(1)->Threads(kMaxThreads)->UseRealTime();
BENCHMARK(BM_PlainCopy)->Threads(1)->Threads(kMaxThreads)->UseRealTime();

BENCHMARK_MAIN();
