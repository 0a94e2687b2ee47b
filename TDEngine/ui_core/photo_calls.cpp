/*
 * Runs posted photo calls on a small pool of threads with below-normal priority, started at the
 * first accepted post. A call is either run or dropped, and destroying one that never ran is what
 * answers it as interrupted. interrupt() empties the queue and refuses new calls until stop(),
 * which waits for the running ones and then lets posting resume. One mutex guards the queue, the
 * flags and the counts, and one condition serves both idle workers and stop().
 */
#include "TDEngine/ui_core/photo_calls.hpp"

#include <algorithm>
#include <atomic>
#include <boost/thread/thread.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "applog/logger.hpp"
#include "applog/module.hpp"
#include "platform/system_info.hpp"
#include "platform/thread_priority.hpp"

namespace Logic::photo_calls {

namespace {

thread_local bool worker_thread = false;

class pool {
 public:
  ~pool() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
      queued_.clear();
    }
    changed_.notify_all();
    for (boost::thread& t : workers_) t.join();
  }

  void post(call c) {
    {
      std::lock_guard lock(mutex_);
      if (!refusing_) {
        if (workers_.empty()) {
          const std::size_t n = worker_count();
          for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
        }
        queued_.push_back(std::move(c));
        changed_.notify_one();
        return;
      }
    }
    // Answered as interrupted, outside the lock: the answer may take a connection's locks.
    c = call();
  }

  void interrupt() {
    std::deque<call> dropped;
    {
      std::lock_guard lock(mutex_);
      refusing_ = true;
      dropped.swap(queued_);
    }
    if (dropped.empty()) return;
    TD_LOG(applog::INFO) << "photo calls: " << dropped.size() << " queued calls interrupted";
    dropped.clear();
  }

  void stop() {
    std::deque<call> dropped;
    std::unique_lock lock(mutex_);
    dropped.swap(queued_);
    lock.unlock();
    // Destroyed outside the lock: each answers its call, which may take a connection's locks.
    dropped.clear();
    lock.lock();
    // A call must not reach stop() from its own worker: it would wait for its own share of
    // running_ to go.
    changed_.wait(lock, [&] { return running_ == 0; });
    refusing_ = false;
  }

 private:
  void work() {
    applog::scoped_module scope(
        applog::module("PHOTO", applog::module::thread_module | applog::module::numbered),
        applog::INFO);
    platform::set_thread_priority_below_normal();
    worker_thread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return ending_ || !queued_.empty(); });
      if (ending_) return;
      call c = std::move(queued_.front());
      queued_.pop_front();
      // Raised under the same lock that took the call, so stop() cannot find 0 running while a
      // worker already holds one.
      ++running_;
      ++checking_;
      lock.unlock();
      // Asked without the lock; a call with no closed function counts as open.
      const bool closed = c.closed && c.closed();
      std::vector<call> gone;
      std::size_t to_log = 0;
      lock.lock();
      if (closed) {
        // Its conversation's other calls go too: a closed connection never opens again.
        const auto first_kept =
            std::stable_partition(queued_.begin(), queued_.end(),
                                  [&](const call& q) { return q.owner != c.owner; });
        std::move(first_kept, queued_.end(), std::back_inserter(gone));
        queued_.erase(first_kept, queued_.end());
        // If a call of owner A is found closed while A, B, A are still queued, two calls go to
        // gone, B stays, and the total grows by 3.
        dropped_ += 1 + gone.size();
      }
      // One line for a drop that several workers share: the last to finish looking tells it.
      if (--checking_ == 0) to_log = std::exchange(dropped_, 0);
      lock.unlock();
      if (to_log != 0) {
        TD_LOG(applog::INFO) << "photo calls: dropped " << to_log
                             << " calls of closed connections";
      }
      if (closed) {
        c = call();
        gone.clear();
      } else {
        // An exception leaving the thread function would end the process, so it is logged and the
        // worker goes on.
        try {
          c.run();
        } catch (const std::exception& e) {
          TD_LOG(applog::ERROR) << "photo call: " << e.what();
        } catch (...) {
          TD_LOG(applog::ERROR) << "photo call: unknown exception";
        }
        // Frees the function and what it holds before running_ drops, so stop() returns only after
        // they are gone.
        c = call();
      }
      lock.lock();
      --running_;
      // Wakes all, since a single wake-up could pick an idle worker instead of stop().
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<call> queued_;
  std::size_t running_ = 0;
  std::size_t checking_ = 0;  // workers between taking a call and knowing whether it is dropped
  std::size_t dropped_ = 0;   // dropped calls not yet logged
  bool refusing_ = false;
  bool ending_ = false;
  std::vector<boost::thread> workers_;
};

pool& the_pool() {
  static pool p;
  return p;
}

std::atomic<std::size_t> pending_calls{0};

// Counts a call from its posting until its function is gone, run or dropped.
struct pending_call {
  pending_call() { ++pending_calls; }
  ~pending_call() { --pending_calls; }
  pending_call(const pending_call&) = delete;
  pending_call& operator=(const pending_call&) = delete;
};

}  // namespace

bool is_photo_call(const std::string& method) {
  return method == "getPhotoThumbnail" || method == "getPhoto";
}

std::size_t worker_count() {
  // One processor still gives 2 threads, 3 give 3, and 16 give 4.
  return static_cast<std::size_t>(std::clamp(platform::usable_processors(), 2, 4));
}

bool on_worker() { return worker_thread; }

void post(call c) {
  // Counted before it is queued, so busy() covers waiting and running calls alike. The shared
  // pointer lets the wrapper be copied although pending_call cannot be; the count falls when the
  // last copy is destroyed.
  c.run = [pending = std::make_shared<pending_call>(), run = std::move(c.run)] { run(); };
  the_pool().post(std::move(c));
}

bool busy() { return pending_calls.load() != 0; }

void interrupt() { the_pool().interrupt(); }

void stop() { the_pool().stop(); }

}  // namespace Logic::photo_calls
