// Detector pipelines: how the batch detector's throughput grows with its workers, measured
// beside the serial detector in the same run, and the job queue's own cost per job beside a
// plain thread pool. Wall time throughout (UseRealTime): the work runs on worker threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "production/core/detection/threaded/pipeline_test_support.hpp"
#include "production/core/general/threading/job_runner.hpp"
#include "production/core/tracking/tracking_test_support.hpp"

namespace {

using namespace pipeline_testing;

// Also the item count per iteration, so the reported rate is frames per second rather than batches
// per second.
constexpr int kFramesPerBatch = 64;

// hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps at least the
// one-worker runs registered below.
int cores() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

// Keeps the calling thread busy for the duration (a detection's CPU time, not a sleep).
void burn(std::chrono::microseconds duration) {
  // The deadline is on the wall clock, so two threads sharing one core would both finish after one
  // duration. Worker counts are therefore capped at cores(), or scaling would look better than it
  // is.
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// A face per frame moving across the image, so the tracker has real work.
std::vector<Object> fake_faces(int frame) {
  // The x position runs from 100 to 299 and wraps: frame 63 gives 163, frame 200 is back at 100.
  return {tracking_testing::face(100.0f + (frame % 200), 120.0f, 2, 2)};
}

// The cost is the same for every frame, which gives a known ideal: 64 frames take at least 320 ms
// on one worker and 80 ms on four.
std::vector<Object> fixed_cost(int, int frame) {
  burn(std::chrono::milliseconds(5));
  return fake_faces(frame);
}

detector_configuration_t fake_config(int threads, bool tracking) {
  detector_configuration_t c = no_models(threads, tracking);
  c.image_queue_size = 16;
  c.tracker_parameters = make_context_tracker_parameters(0, 0, false, false, 1.0f);
  return c;
}

// One batch through the batch detector: every image queued, then collected or tracked.
void run_batch(Offline_Face_Detector& d, const std::vector<boost::shared_ptr<Image>>& images,
               bool tracking) {
  // All images go in before any result is asked for, so the measured time covers queueing,
  // detection and collection together.
  for (const auto& image : images) d.add_image(image);
  if (tracking) {
    d.finalize_tracks();
    benchmark::DoNotOptimize(d.get_completed_tracks());
  } else {
    benchmark::DoNotOptimize(d.get_all_frame_objects());
  }
}

// ---------------------------------------------------------------------------------------------
// Fixed 5 ms fake detection.

void BM_Serial_FixedCost(benchmark::State& state) {
  // The argument is the tracking flag; the thread count stays 1, making this the baseline for the
  // batch rows.
  const bool tracking = state.range(0) != 0;
  Scripted<Online_Face_Detector> d(fake_config(1, tracking), fixed_cost);
  // Images are made before the timed loop and reused by each iteration, so their creation is not
  // measured.
  std::vector<boost::shared_ptr<Image>> images;
  for (int f = 0; f < kFramesPerBatch; ++f) images.push_back(d.image(f, 640, 480));
  for (auto _ : state) {
    for (const auto& image : images) benchmark::DoNotOptimize(d.detect(image));
  }
  state.SetItemsProcessed(state.iterations() * kFramesPerBatch);
}

void BM_Batch_FixedCost(benchmark::State& state) {
  // Arguments come in the order worker_counts registers them: workers first, then the tracking
  // flag.
  const int workers = static_cast<int>(state.range(0));
  const bool tracking = state.range(1) != 0;
  Scripted<Offline_Face_Detector> d(fake_config(workers, tracking), fixed_cost);
  std::vector<boost::shared_ptr<Image>> images;
  for (int f = 0; f < kFramesPerBatch; ++f) images.push_back(d.image(f, 640, 480));
  for (auto _ : state) run_batch(d, images, tracking);
  state.SetItemsProcessed(state.iterations() * kFramesPerBatch);
}

// ---------------------------------------------------------------------------------------------
// Planted models over 640 x 480 frames of marker faces.

std::vector<boost::shared_ptr<Image>>& planted_frames() {
  // Built once, on the first call, and shared by the serial and batch benchmarks. Both call it
  // ahead of their timed loops, so drawing is not measured.
  static std::vector<boost::shared_ptr<Image>> frames = [] {
    std::vector<boost::shared_ptr<Image>> out;
    for (int f = 0; f < 16; ++f) {
      Float_Matrix plane =
          landmark_testing::grey_plane(640, 480, landmark_testing::kBackgroundGrey);
      // Four faces in a zigzag, shifted one pixel right per frame: frame 0 has them at (20,30),
      // (60,70), (100,30) and (140,70), frame 15 at x = 35, 75, 115 and 155.
      for (int k = 0; k < 4; ++k) draw_marker_face(plane, 20 + 40 * k + f, 30 + 40 * (k % 2));
      out.push_back(landmark_testing::image_of(plane));
    }
    return out;
  }();
  return frames;
}

detector_configuration_t planted_config(int threads, bool tracking) {
  detector_configuration_t c = fake_config(threads, tracking);
  c.detection_parameters = marker_parameters();
  // Replaces the tracker parameters set by fake_config; the first argument is -5 here instead of
  // 0.
  c.tracker_parameters = make_context_tracker_parameters(-5, 0, false, false, 1.0f);
  return c;
}

// Serial at 1 or N OpenMP threads.
void BM_Serial_Planted(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  // The models are declared before the detector that receives them, so they are destroyed after
  // it.
  Planted_Models models(1);
  Planted<Online_Face_Detector> d(planted_config(threads, false), models);
  const auto& frames = planted_frames();
  for (auto _ : state) {
    for (const auto& image : frames) benchmark::DoNotOptimize(d.detect(image));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
}

void BM_Batch_Planted(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const bool tracking = state.range(1) != 0;
  Planted_Models models(workers);
  Planted<Offline_Face_Detector> d(planted_config(workers, tracking), models);
  const auto& frames = planted_frames();
  for (auto _ : state) run_batch(d, frames, tracking);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
}

// ---------------------------------------------------------------------------------------------
// No-op jobs: the queue and pool's own cost.

constexpr int kJobs = 20000;

// DoNotOptimize keeps the otherwise empty body from being removed, so what is timed is the handing
// over of jobs.
struct Noop_Job {
  int value = 0;
  void run(int) const { benchmark::DoNotOptimize(value); }
};

void BM_JobQueue_Noop(benchmark::State& state) {
  auto pool = Worker_Pool::create(static_cast<int>(state.range(0)));
  Fixed_Queue_Job_Runner<Noop_Job> runner(pool, 64);
  for (auto _ : state) {
    for (int i = 0; i < kJobs; ++i) runner.submit({i});
    // Inside the timed loop, in the place where the plain pool's benchmark calls wait_idle.
    runner.restart();
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}

// The peer: a bounded std::deque under one std::mutex, served by std::threads.
class Plain_Pool {
 public:
  // Capacity must be at least 1, since submit waits until the queue is shorter than it.
  Plain_Pool(int threads, std::size_t capacity) : capacity_(capacity) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Plain_Pool() {
    {
      // The flag is set under the mutex so that a worker between testing its condition and going
      // to sleep cannot miss the wake-up. Jobs still queued are run before the workers exit.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    not_empty_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  // Blocks while the queue is full. The job is counted under the same lock that queues it, so
  // wait_idle cannot see zero while it is pending.
  void submit(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock, [&] { return jobs_.size() < capacity_; });
    jobs_.push_back(std::move(job));
    ++outstanding_;
    not_empty_.notify_one();
  }
  // Waits on the outstanding count, not on an empty queue, because a job already taken may still
  // be running.
  void wait_idle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [&] { return outstanding_ == 0; });
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        not_empty_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // An empty queue after the wait means stopping_ is set; while jobs remain, the worker
        // keeps taking them.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        not_full_.notify_one();
      }
      // Runs without the lock, so workers overlap and submit can proceed. A job must not throw: an
      // exception leaving the thread function ends the program.
      job();
      std::lock_guard<std::mutex> lock(mutex_);
      if (--outstanding_ == 0) idle_.notify_all();
    }
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_empty_, not_full_, idle_;
  std::deque<std::function<void()>> jobs_;
  // Jobs queued plus jobs running; guarded by mutex_, like jobs_ and stopping_.
  std::size_t outstanding_ = 0;
  bool stopping_ = false;
  // Declared last, so the mutex, conditions and flags are constructed before the first thread uses
  // them.
  std::vector<std::thread> threads_;
};

void BM_PlainPool_Noop(benchmark::State& state) {
  Plain_Pool pool(static_cast<int>(state.range(0)), 63);
  for (auto _ : state) {
    // Captures i by value, as the job may run after the loop has moved on.
    for (int i = 0; i < kJobs; ++i) pool.submit([i] { benchmark::DoNotOptimize(i); });
    // Without this wait, jobs still queued would spill into the next iteration's time.
    pool.wait_idle();
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}

// On 4 cores this registers 1, 2 and 4 workers, first without tracking and then with it; 8 is left
// out.
void worker_counts(benchmark::internal::Benchmark* b) {
  for (int tracking : {0, 1})
    for (int n : {1, 2, 4, 8})
      if (n <= cores()) b->Args({n, tracking});
}

void thread_counts(benchmark::internal::Benchmark* b) {
  for (int n : {1, 2, 4, 8})
    if (n <= cores()) b->Arg(n);
}

// These arguments switch tracking off and on; they are not thread counts.
BENCHMARK(BM_Serial_FixedCost)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch_FixedCost)->Apply(worker_counts)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serial_Planted)->Apply(thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Batch_Planted)->Apply(worker_counts)->UseRealTime()->Unit(benchmark::kMillisecond);
// Both no-op benchmarks use the same thread counts, so their rows can be compared pair by pair.
BENCHMARK(BM_JobQueue_Noop)->Apply(thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPool_Noop)->Apply(thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
