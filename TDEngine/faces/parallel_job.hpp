// The recognition service's runner of heavy jobs on a worker thread of its own.
//
// WHAT THIS REPRESENTS: one worker thread ("FACEREC0", lowest priority) and a hand-over of one
// job at a time: run() gives the worker a job and returns when the job has run. A job's
// exception is logged at ERROR by the worker and then thrown again by run(), so a caller never
// mistakes a failed job for a finished one.
//
// THREADS: run() may be called from any thread; a second call waits until the first job is
// finished. Destruction interrupts the worker and makes every run() still waiting throw
// std::runtime_error("parallel_job shutdown"); it returns once they have left. The job record a
// caller shares with its handler is handed over through the runner's mutex.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <exception>
#include <memory>
#include <string>

namespace Logic {

class parallel_job {
 public:
  class handler_base {
   public:
    virtual ~handler_base() = default;
    virtual void run(int thread_index) = 0;
  };

  // Runs the record's call operator with the worker's index. Requires: `job` is not null.
  template <class T>
  class handler_ptr : public handler_base {
   public:
    explicit handler_ptr(std::shared_ptr<T> job) : job_(std::move(job)) {}
    void run(int thread_index) override { (*job_)(thread_index); }

   private:
    std::shared_ptr<T> job_;
  };

  parallel_job();
  ~parallel_job();
  parallel_job(const parallel_job&) = delete;
  parallel_job& operator=(const parallel_job&) = delete;

  // Takes ownership of `job` and returns when it has run. Throws what the job threw, or
  // std::runtime_error("parallel_job shutdown") when the runner is destroyed first.
  void run(handler_base* job);

 private:
  void thread_method(const std::string& name, int index);
  void worker_loop(int index);
  bool finished() const;

  static constexpr int kThreads = 1;
  boost::thread_group threads_;
  mutable boost::mutex mutex_;
  boost::condition_variable changed_;  // new job, job finished, shutdown, a run() left
  // Everything below under mutex_.
  bool shutdown_ = false;
  std::shared_ptr<handler_base> current_;
  int started_ = 0;
  int picked_ = 0;
  std::exception_ptr failure_;  // what job number failed_job_ threw
  int failed_job_ = 0;
  int callers_ = 0;  // run() calls inside the runner
};

}  // namespace Logic
