#include "TDEngine/ui_core/photo_calls.hpp"

#include <algorithm>
#include <atomic>
#include <boost/thread/thread.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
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

  void post(std::function<void()> call) {
    {
      std::lock_guard lock(mutex_);
      if (workers_.empty()) {
        const std::size_t n = worker_count();
        for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
      }
      queued_.push_back(std::move(call));
    }
    changed_.notify_one();
  }

  void stop() {
    std::deque<std::function<void()>> dropped;
    std::unique_lock lock(mutex_);
    dropped.swap(queued_);
    lock.unlock();
    // Destroyed outside the lock: each answers its call, which may take a connection's locks.
    dropped.clear();
    lock.lock();
    changed_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  void work() {
    applog::scoped_module scope(
        applog::module("PHOTO", applog::module::thread_module | applog::module::numbered),
        applog::INFO);
    platform::set_thread_priority_below_normal();
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return ending_ || !queued_.empty(); });
      if (ending_) return;
      std::function<void()> call = std::move(queued_.front());
      queued_.pop_front();
      ++running_;
      lock.unlock();
      try {
        call();
      } catch (const std::exception& e) {
        TD_LOG(applog::ERROR) << "photo call: " << e.what();
      } catch (...) {
        TD_LOG(applog::ERROR) << "photo call: unknown exception";
      }
      call = nullptr;
      lock.lock();
      --running_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queued_;
  std::size_t running_ = 0;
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
  return static_cast<std::size_t>(std::clamp(platform::usable_processors(), 2, 4));
}

void post(std::function<void()> call) {
  the_pool().post([pending = std::make_shared<pending_call>(), call = std::move(call)] { call(); });
}

bool busy() { return pending_calls.load() != 0; }

void stop() { the_pool().stop(); }

}  // namespace Logic::photo_calls
