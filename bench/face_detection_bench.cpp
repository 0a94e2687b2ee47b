// The face-detection queue: the cost of queueing one photo and of a worker taking one (a
// random pick from the normal list) with 10k and with 1M photos queued.  Goal: the 1M cost a
// photo within 2x the 10k cost.  The workers' processing is a no-op here, so taking measures
// the queue, its mutex and the status updates of each finished photo.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "TDEngine/logic/face_detection_service.hpp"

namespace {

using Data::Lib::ImageId;
using Logic::FaceDetectionWorkers;

struct drain_counter {
  std::mutex mutex;
  std::condition_variable done;
  std::int64_t count = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++count;
    done.notify_all();
  }
  void wait(std::int64_t n) {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return count >= n; });
  }
};

std::shared_ptr<FaceDetectionWorkers> start(drain_counter& counter) {
  FaceDetectionWorkers::settings s;
  s.seed = 1;
  s.process = [&counter](Logic::detection_entry& entry, Logic::detection_worker&) {
    entry.reset();
    counter.add();
  };
  return FaceDetectionWorkers::start(1, s);
}

void BM_Enqueue(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const dba::db_sqlite db = dba::db_sqlite::open(":memory:");
  for (auto _ : state) {
    state.PauseTiming();
    drain_counter counter;
    auto service = start(counter);
    auto pause = service->pause();
    state.ResumeTiming();
    for (std::int64_t i = 0; i < n; ++i) service->enqueue(ImageId(i * 7919 % n + 1), db);
    state.PauseTiming();
    pause.reset();
    counter.wait(n);
    service.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_Take(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const dba::db_sqlite db = dba::db_sqlite::open(":memory:");
  for (auto _ : state) {
    state.PauseTiming();
    drain_counter counter;
    auto service = start(counter);
    auto pause = service->pause();
    for (std::int64_t i = 0; i < n; ++i) service->enqueue(ImageId(i + 1), db);
    state.ResumeTiming();
    pause.reset();
    counter.wait(n);
    state.PauseTiming();
    service.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_Enqueue)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Take)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
