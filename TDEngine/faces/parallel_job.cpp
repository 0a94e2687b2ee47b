/*
 * Hands jobs from calling threads to the worker through one slot, current_, guarded by mutex_.
 * run() waits for the slot to empty, numbers its job and stores it; the worker copies the pointer,
 * runs the job outside the mutex, then drops its copy and records the outcome. The caller
 * recognises the end by the reference count, empties the slot and rethrows a recorded failure. One
 * condition variable announces all of these changes, so every wait sits in a loop that checks its
 * own condition again.
 */
#include "TDEngine/faces/parallel_job.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <stdexcept>
#include <utility>

#include "applog/logger.hpp"
#include "applog/module.hpp"
#include "platform/thread_priority.hpp"

namespace Logic {
namespace {
constexpr const char* kShutdown = "parallel_job shutdown";
}  // namespace

parallel_job::parallel_job() {
  for (int i = 0; i < kThreads; ++i) {
    const std::string name = "FACEREC" + std::to_string(i);
    threads_.create_thread([this, name, i] { thread_method(name, i); });
  }
}

parallel_job::~parallel_job() {
  bool interrupt;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    interrupt = !shutdown_;
  }
  // Interruption reaches the worker even inside a job, at its next interruption point. Threads
  // blocked in run() are not in the group, so for them the flag and the notification are needed as
  // well.
  if (interrupt) {
    threads_.interrupt_all();
    boost::this_thread::yield();
    boost::lock_guard<boost::mutex> lock(mutex_);
    shutdown_ = true;
    changed_.notify_all();
  }
  threads_.join_all();
  // Callers still inside run() have been woken by the flag; the runner outlives them.
  boost::unique_lock<boost::mutex> lock(mutex_);
  while (callers_ != 0) changed_.wait(lock);
  current_.reset();
}

void parallel_job::thread_method(const std::string& name, int index) {
  applog::scoped_module scope(applog::module(name, applog::module::thread_module), applog::INFO);
  platform::set_thread_priority_lowest();
  try {
    worker_loop(index);
  } catch (const boost::thread_interrupted&) {
    TD_LOG(applog::INFO) << "parallel_job: thread interrupted";
  }
}

void parallel_job::worker_loop(int index) {
  int last = 0;
  for (;;) {
    boost::this_thread::yield();
    std::shared_ptr<handler_base> job;
    int number;
    {
      boost::unique_lock<boost::mutex> lock(mutex_);
      // A finished job stays in current_ until its caller wakes, so the number comparison keeps
      // the worker from running it twice. The null check covers a caller that left before its job
      // was picked up.
      while (started_ == last || !current_) {
        TD_LOG(applog::DEBUG) << "parallel_job: wait for job";
        changed_.wait(lock);
        if (shutdown_) {
          TD_LOG(applog::WARNING) << "parallel_job: missed interrupt";
          return;
        }
      }
      if (shutdown_) {
        TD_LOG(applog::WARNING) << "parallel_job: missed interrupt";
        return;
      }
      job = current_;
      number = started_;
      picked_ = number;
    }
    TD_LOG(applog::DEBUG) << "parallel_job: job strand running " << number;
    std::exception_ptr failure;
    try {
      job->run(index);
    } catch (const boost::thread_interrupted&) {
      // Not recorded as a job failure: it leaves the loop and ends the thread in thread_method.
      throw;
    } catch (const boost::exception& e) {
      TD_LOG(applog::ERROR) << "parallel_job exception: " << boost::diagnostic_information(e);
      failure = std::current_exception();
    } catch (const std::exception& e) {
      TD_LOG(applog::ERROR) << "parallel_job exception: " << e.what();
      failure = std::current_exception();
    } catch (...) {
      TD_LOG(applog::ERROR) << "parallel_job exception: unknown exception";
      failure = std::current_exception();
    }
    {
      // Released and announced under the mutex: a run() that just saw the job running cannot
      // miss the wake-up.
      boost::lock_guard<boost::mutex> lock(mutex_);
      job.reset();
      failure_ = failure;
      // Zero means no failure, since job numbers start at 1.
      failed_job_ = failure ? number : 0;
      TD_LOG(applog::DEBUG) << "parallel_job: job strand done";
      changed_.notify_all();
    }
    last = number;
  }
}

// The count alone is not enough: it is 1 both before the worker copies the pointer and after it
// drops it. For job 1, picked_ is 0 and the count 1 at first, then 1 and 2 while it runs, then 1
// and 1 when done.
bool parallel_job::finished() const { return picked_ == started_ && current_.use_count() == 1; }

void parallel_job::run(handler_base* job) {
  // Declared before the lock, so a job that was never handed over is destroyed after the mutex is
  // released.
  std::shared_ptr<handler_base> owned(job);
  boost::unique_lock<boost::mutex> lock(mutex_);
  ++callers_;
  int number = 0;
  // Leaves the runner under the mutex. A caller that stops waiting (shutdown, or its own thread
  // interrupted) takes its unfinished job off the runner, so the next caller does not wait on it.
  struct leave {
    parallel_job& runner;
    // A reference, because the number is still 0 here and is assigned once the slot is free.
    const int& number;
    ~leave() {
      if (number != 0 && runner.started_ == number && runner.current_) runner.current_.reset();
      --runner.callers_;
      runner.changed_.notify_all();
    }
  } on_exit{*this, number};

  if (shutdown_) throw std::runtime_error(kShutdown);
  if (current_) {
    TD_LOG(applog::DEBUG) << "parallel_job: wait for previous job";
    do {
      changed_.wait(lock);
      if (shutdown_) throw std::runtime_error(kShutdown);
    } while (current_);
  }
  number = ++started_;
  TD_LOG(applog::DEBUG) << "parallel_job: job start " << number;
  current_ = std::move(owned);
  changed_.notify_all();
  while (!shutdown_) {
    if (finished()) {
      TD_LOG(applog::DEBUG) << "parallel_job: job done";
      current_.reset();
      std::exception_ptr failure;
      // The number check keeps an abandoned job's exception from its successor: if job 3 fails
      // after its caller left, the caller of job 4 does not receive it.
      if (failed_job_ == number) failure = std::exchange(failure_, nullptr);
      if (failure) std::rethrow_exception(failure);
      return;
    }
    changed_.wait(lock);
  }
  throw std::runtime_error(kShutdown);
}

}  // namespace Logic
