#include "production/core/general/threading/parallel_rows.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace parallel_rows_detail {
namespace {

// Samples one claim should cover: a few microseconds of work, so the shared counter is touched
// rarely, while a helper descheduled in the middle of a claim delays the caller by little work.
constexpr long long kClaimSamples = 16384;

// Whether this thread is running a body (a helper always is); nested calls then run inline.
thread_local bool inside_body = false;

struct Inside_Body {
  bool saved = inside_body;
  Inside_Body() { inside_body = true; }
  ~Inside_Body() { inside_body = saved; }
};

// One call's work. Shared between the caller and the helpers that picked it up, so a helper
// that wakes after the call returned still holds valid memory; it then finds nothing to claim
// and never touches the body.
struct Job {
  Range_Function f;
  void* body;
  int begin, end, grain;
  int helpers_wanted;               // guarded by the pool's mutex
  std::atomic<int> next{0};         // first unclaimed item
  std::atomic<int> items_done{0};   // items of finished (or skipped) ranges
  std::atomic<bool> failed{false};  // a body threw: the ranges claimed later are skipped
  std::mutex mutex;                 // guards error
  std::exception_ptr error;

  bool exhausted() const { return next.load(std::memory_order_relaxed) >= end; }

  // Claims and runs ranges until none is left. Every claimed range is counted when it ends, so
  // once the counter has passed `end` the caller knows how much it still has to wait for.
  void work() {
    for (;;) {
      const int first = next.fetch_add(grain, std::memory_order_relaxed);
      if (first >= end) return;
      const int last = std::min(end, first + grain);
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          f(body, first, last);
        } catch (...) {
          std::lock_guard<std::mutex> lock(mutex);
          if (!error) error = std::current_exception();
          failed.store(true, std::memory_order_relaxed);
        }
      }
      if (items_done.fetch_add(last - first, std::memory_order_acq_rel) + (last - first) ==
          end - begin) {
        items_done.notify_all();
      }
    }
  }

  // The caller's wait, after its own work() returned (so every range has been claimed).
  void wait_until_done() {
    for (int done = items_done.load(std::memory_order_acquire); done != end - begin;
         done = items_done.load(std::memory_order_acquire)) {
      items_done.wait(done, std::memory_order_acquire);
    }
  }
};

// The helper threads, started on demand up to the most any caller asked for, and asleep on a
// wake-up counter whenever no job wants them. The pool lives until the process ends and is
// never destroyed: the helpers have nothing to finish, and a child made by fork() (which has
// none of them) must not try to join them on exit. Its calls still complete, on the calling
// thread, since no call depends on a helper coming.
//
// Wake-ups go through an atomic counter rather than a condition variable: signalling a
// condition variable may block the signaller until the threads woken before have been
// scheduled, and on a busy machine the caller would then sit in its own wake-up call, its share
// of the work undone, until a helper got a core.
class Helper_Pool {
 public:
  Helper_Pool() = default;
  Helper_Pool(const Helper_Pool&) = delete;
  Helper_Pool& operator=(const Helper_Pool&) = delete;

  // Offers job to up to `helpers` helpers.
  void post(const std::shared_ptr<Job>& job, int helpers) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      grow_to(helpers);
      job->helpers_wanted = helpers;
      queue_.push_back(job);
    }
    // Every wanted helper at once, in the one system call the caller pays before it starts on its
    // own share: woken one by the other, the last of three helpers would join after three
    // wake-up delays, most of a small image's search. Helpers beyond those wanted find nothing
    // and sleep again.
    wake(helpers);
  }

  // Takes job off the queue once nothing is left to claim.
  void withdraw(const std::shared_ptr<Job>& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find(queue_.begin(), queue_.end(), job);
    if (it != queue_.end()) queue_.erase(it);
  }

 private:
  void grow_to(int helpers) {
    while (threads_ < helpers) {
      try {
        std::thread([this] { serve(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        // No more threads to be had: the callers do the work the missing helpers would have.
        return;
      }
    }
  }

  void wake(int helpers) {
    wake_ups_.fetch_add(1, std::memory_order_release);
    if (helpers > 1) {
      wake_ups_.notify_all();
    } else {
      wake_ups_.notify_one();
    }
  }

  // The first job still wanting a helper, or null; drops the jobs that want none any more.
  std::shared_ptr<Job> take_job(bool& more_wanted) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!queue_.empty()) {
      std::shared_ptr<Job> job = queue_.front();
      if (--job->helpers_wanted == 0 || job->exhausted()) queue_.pop_front();
      if (job->exhausted()) continue;
      more_wanted = !queue_.empty();
      return job;
    }
    return nullptr;
  }

  void serve() {
    inside_body = true;
    for (;;) {
      // Read before looking at the queue: a job posted after the look moves the counter on, so
      // the wait below returns at once instead of missing it.
      const unsigned seen = wake_ups_.load(std::memory_order_acquire);
      bool more_wanted = false;
      std::shared_ptr<Job> job = take_job(more_wanted);
      if (!job) {
        wake_ups_.wait(seen, std::memory_order_acquire);
        continue;
      }
      // Helpers still wanted (those a post woke may have been busy elsewhere): one more.
      if (more_wanted) wake(1);
      job->work();
    }
  }

  std::mutex mutex_;  // guards queue_ and threads_
  std::deque<std::shared_ptr<Job>> queue_;
  int threads_ = 0;
  std::atomic<unsigned> wake_ups_{0};
};

Helper_Pool& helper_pool() {
  static Helper_Pool* const pool = new Helper_Pool;  // never destroyed, see above
  return *pool;
}

}  // namespace

void run(int begin, int end, long long samples_per_item, int min_grain, Range_Function f,
         void* body) {
  const long long items = end - begin;
  const int threads = inside_body ? 1 : omp_get_max_threads();
  if (threads <= 1 || !parallel_worthwhile(items * samples_per_item)) {
    Inside_Body mark;
    f(body, begin, end);
    return;
  }
  // Claims of at most about kClaimSamples samples and at least four per thread, so the load
  // evens out among threads that run at different speeds; never fewer than min_grain items.
  const long long by_samples =
      (kClaimSamples + samples_per_item - 1) / std::max(1LL, samples_per_item);
  const long long by_threads = (items + 4LL * threads - 1) / (4LL * threads);
  const int grain =
      static_cast<int>(std::max<long long>(min_grain, std::min(by_samples, by_threads)));
  const long long claims = (items + grain - 1) / grain;
  if (claims <= 1) {
    Inside_Body mark;
    f(body, begin, end);
    return;
  }
  auto job = std::make_shared<Job>();
  job->f = f;
  job->body = body;
  job->begin = begin;
  job->end = end;
  job->grain = grain;
  job->next.store(begin, std::memory_order_relaxed);
  Helper_Pool& pool = helper_pool();
  pool.post(job, static_cast<int>(std::min<long long>(threads - 1, claims - 1)));
  {
    Inside_Body mark;
    job->work();
  }
  pool.withdraw(job);
  job->wait_until_done();
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace parallel_rows_detail

namespace {

struct Aligned_Free {
  void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t(64)); }
};

struct Scratch {
  std::unique_ptr<std::byte[], Aligned_Free> data;
  std::size_t bytes = 0;
};

thread_local Scratch scratch[static_cast<int>(Scratch_Slot::kCount)];

}  // namespace

void* thread_scratch_bytes(Scratch_Slot slot, std::size_t bytes) {
  Scratch& s = scratch[static_cast<int>(slot)];
  if (s.bytes < bytes) {
    s.data.reset();
    s.bytes = 0;
    s.data.reset(static_cast<std::byte*>(::operator new[](bytes, std::align_val_t(64))));
    s.bytes = bytes;
  }
  return s.data.get();
}
