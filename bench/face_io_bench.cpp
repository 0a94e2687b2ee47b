// The face library's foundation under load:
//  - Data_Dictionary set/get (items_per_second = operations/s), and write/read of a gallery-like
//    dictionary of 10,000 faces through the memory streams (bytes_per_second);
//  - the assignment solver on dense random n x n matrices (time per solve);
//  - Worker_Pool overhead on 10 us jobs beside boost::asio::thread_pool, both with 4 threads
//    (time per job; the work itself is 10 us / 4 = 2.5 us per job of wall time);
//  - Compressed_Image::compress of 60x60 and 128x128 gray crops beside TurboJPEG's tjCompress2
//    with the same quality (85) and no chroma.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "production/core/general/io/compressed_image.hpp"
#include "production/core/general/io/data_dictionary.hpp"
#include "production/core/general/io/memory_io.hpp"
#include "production/core/general/threading/worker_pool.hpp"
#include "production/core/types/assignment_solver.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// Dictionary

void BM_DictionarySetGet(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  // Names are built ahead of the loop so that joining strings is not part of the measured cost.
  for (int i = 0; i < keys; ++i) names.push_back("key_" + std::to_string(i));
  for (auto _ : state) {
    // A fresh dictionary per iteration makes each set insert a new key instead of overwriting one.
    // Its construction and destruction are timed too.
    Data_Dictionary d;
    for (int i = 0; i < keys; ++i) d.set(names[i], i);
    int sum = 0;
    for (int i = 0; i < keys; ++i) {
      int v;
      d.get(names[i], v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  // Each key counts twice, once for its set and once for its get.
  state.SetItemsProcessed(state.iterations() * keys * 2);
}
BENCHMARK(BM_DictionarySetGet)->Arg(16)->Arg(1000);

// A gallery-like dictionary: per face an id, a subject, a confidence, 10 landmark floats and a
// 1 KiB template.
Data_Dictionary make_gallery(int faces) {
  // The fixed seed gives the same gallery in every run, so sizes and times can be compared.
  std::mt19937 rng(5);
  Array<Data_Dictionary> objects(faces);
  for (int i = 0; i < faces; ++i) {
    Data_Dictionary& o = objects[i];
    o.set("object_id", i);
    // Four faces in a row share a subject: faces 0 to 3 belong to subject 0, and 10,000 faces make
    // 2,500 subjects.
    o.set("subject_id", i / 4);
    // Ranges from 0.5 to 0.995, because the remainder is at most 99.
    o.set("confidence", 0.5f + (rng() % 100) / 200.0f);
    Array<float> landmarks(10);
    for (float& v : landmarks) v = static_cast<float>(rng() % 1000);
    o.set("landmarks", landmarks);
    Array<unsigned char> templ(1024);
    for (unsigned char& b : templ) b = static_cast<unsigned char>(rng());
    o.set("template", templ);
  }
  Data_Dictionary gallery;
  gallery.set("version", 1);
  gallery.set("objects", objects);
  return gallery;
}

// Built once and shared read-only by the write and read benchmarks. The templates alone come to
// 10,000 times 1,024 bytes, about 10 MB.
const Data_Dictionary& gallery() {
  static const Data_Dictionary g = make_gallery(10000);
  return g;
}

void BM_GalleryWrite(benchmark::State& state) {
  std::uint32_t size = 0;
  for (auto _ : state) {
    Memory_Writer writer(true);
    gallery().write_dictionary(writer);
    // Overwritten, not summed: the same dictionary is written each time, so the last size times
    // the iterations gives the total.
    size = writer.size();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_GalleryWrite)->Unit(benchmark::kMillisecond);

void BM_GalleryRead(benchmark::State& state) {
  // The input is serialised once, outside the timing. The writer must stay alive through the loop,
  // since each reader is given a pointer to its bytes.
  Memory_Writer writer(true);
  gallery().write_dictionary(writer);
  for (auto _ : state) {
    Memory_Reader reader(writer.data(), writer.size());
    Data_Dictionary d;
    d.read_dictionary(reader);
    benchmark::DoNotOptimize(d.num_entries());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(writer.size()));
}
BENCHMARK(BM_GalleryRead)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Assignment

class Dense : public Matrix_Interface {
 public:
  // The cast makes the product a size_t before multiplying. The values are uniform between 0 and
  // 10 and come from a fixed seed, so a given n always poses the same problem.
  explicit Dense(int n) : n_(n), values_(static_cast<size_t>(n) * n) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(0.0f, 10.0f);
    for (float& v : values_) v = dist(rng);
  }
  // Stored row after row: with n = 100, row 2 and column 5 is element 205.
  float get(int row, int column) const override { return values_[row * n_ + column]; }
  void set(int row, int column, float value) override { values_[row * n_ + column] = value; }
  // The upper bound is the last valid index, not the count: 0 to 99 for n = 100.
  Index_Range get_x_range() const override { return {0, n_ - 1}; }
  Index_Range get_y_range() const override { return {0, n_ - 1}; }

 private:
  int n_;
  std::vector<float> values_;
};

void BM_Assignment(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Dense m(n);
  for (auto _ : state) {
    // New result arrays for each solve, so no iteration starts from the assignment of the one
    // before. Their allocation is timed.
    Array<int> rows(n), columns(n);
    assignment_solver(m, rows, columns, false);
    benchmark::DoNotOptimize(rows[0]);
  }
}
BENCHMARK(BM_Assignment)->Arg(100)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Worker pool

constexpr int kThreads = 4;
// 4,000 jobs of 10 us are 40 ms of work, so four threads need at least 10 ms per iteration. Time
// beyond that is overhead.
constexpr int kJobsPerBatch = 4000;

void spin_10us() {
  // Spins instead of sleeping: a sleeping job would free its core, and the wake-up delay could
  // exceed the 10 us being measured.
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
  while (std::chrono::steady_clock::now() < end) {
  }
}

// Feeds single functions to the pool through a queue of its own. add() stores a job and calls
// run(); run_next_job() takes the oldest job and executes it; finish_jobs() closes the queue so
// that waiting threads can leave.
class Queue_Runner : public Abstract_Job_Runner {
 public:
  explicit Queue_Runner(std::shared_ptr<Worker_Pool> pool) : Abstract_Job_Runner(pool) {}
  // Called here while the mutex and the queue still exist. In the base destructor they would be
  // gone, and virtual calls would no longer reach these overrides.
  ~Queue_Runner() override { finish(); }
  void add(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    // The lock is released first, so a woken thread does not immediately block on the mutex.
    ready_.notify_one();
    run();
  }
  void restart() override {}
  // Returns true after running one job, and false once the queue is both closed and empty. While
  // it is open and empty, the call blocks.
  bool run_next_job(int) override {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
      // Tests the queue and not closed_, so jobs added before closing are still carried out.
      if (jobs_.empty()) return false;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the lock; holding it would let one job run at a time and make the four threads
    // useless.
    job();
    return true;
  }
  void finish_jobs() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex so that a thread between testing the condition and going to sleep
      // cannot miss the change. All waiters are then woken, because each has to see the closed
      // queue.
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  // Goes from false to true and is not set back, so a runner serves for one batch.
  bool closed_ = false;
};

void BM_WorkerPool10us(benchmark::State& state) {
  // The pool outlives the loop, which keeps thread creation out of the measurement. The runner is
  // new for each batch because a closed one cannot be reopened.
  auto pool = Worker_Pool::create(kThreads);
  for (auto _ : state) {
    Queue_Runner runner(pool);
    for (int i = 0; i < kJobsPerBatch; ++i) runner.add(spin_10us);
    runner.finish();
  }
  state.SetItemsProcessed(state.iterations() * kJobsPerBatch);
}
// Real time is needed because the jobs run on other threads, whose CPU time is not in that of the
// timing thread.
BENCHMARK(BM_WorkerPool10us)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AsioThreadPool10us(benchmark::State& state) {
  boost::asio::thread_pool pool(kThreads);
  for (auto _ : state) {
    std::atomic<int> left{kJobsPerBatch};
    std::mutex m;
    std::condition_variable done;
    for (int i = 0; i < kJobsPerBatch; ++i) {
      boost::asio::post(pool, [&] {
        spin_10us();
        if (--left == 0) {
          std::lock_guard<std::mutex> lock(m);
          done.notify_all();
        }
      });
    }
    std::unique_lock<std::mutex> lock(m);
    done.wait(lock, [&] { return left.load() == 0; });
  }
  // A joined pool runs no further work, so this waits until the last batch is over.
  pool.join();
  state.SetItemsProcessed(state.iterations() * kJobsPerBatch);
}
BENCHMARK(BM_AsioThreadPool10us)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// JPEG

std::vector<unsigned char> crop_pixels(int side) {
  std::vector<unsigned char> p(static_cast<size_t>(side) * side);
  std::mt19937 rng(3);
  // A slope with noise from 0 to 23 on top. At side 60 the largest possible value is 200; at side
  // 128 it is 404, which the cast wraps to 148, so the larger crop also has sharp edges. The fixed
  // seed gives both encoders identical pixels.
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x)
      p[y * side + x] = static_cast<unsigned char>(x * 2 + y + rng() % 24);
  }
  return p;
}

void BM_CompressedImage(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  std::vector<unsigned char> pixels = crop_pixels(side);
  // Refers to the pixels without owning them, so the vector has to outlive it.
  const zvr_raw_image_type raw{pixels.data(), side, side, side, ZVR_RAW_IMAGE_GRAY};
  // One object is reused for all iterations, whereas the TurboJPEG peer gets a new output buffer
  // each time.
  Compressed_Image image;
  for (auto _ : state) {
    image.compress(raw, 85);
    benchmark::DoNotOptimize(image.bytes().size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompressedImage)->Arg(60)->Arg(128)->Unit(benchmark::kMicrosecond);

void BM_TjCompress2(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  std::vector<unsigned char> pixels = crop_pixels(side);
  tjhandle handle = tjInitCompress();
  for (auto _ : state) {
    // A null buffer makes TurboJPEG allocate the output itself. The caller then owns it and has to
    // release it with tjFree in every iteration.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, pixels.data(), side, side, side, TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY, 85,
                0);
    benchmark::DoNotOptimize(size);
    tjFree(jpeg);
  }
  tjDestroy(handle);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TjCompress2)->Arg(60)->Arg(128)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
