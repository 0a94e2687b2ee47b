// Worker_Pool: a fixed set of worker threads that serve one job runner at a time.
//
// WHAT THIS REPRESENTS
//   A pool owns n Worker threads, started once by Worker_Pool::create and joined one by one
//   when the last owner releases the pool. A job runner (a class derived from
//   Abstract_Job_Runner) hands out jobs; while it is the pool's current runner every worker
//   calls its run_next_job back to back until it returns false. The thread that owns the runner
//   blocks in Abstract_Job_Runner::finish until every worker has left the runner; a second
//   runner on the same pool waits in its first run() until the first one is finished.
//
// ERRORS
//   An exception thrown by a job on a worker thread is kept by that worker and rethrown in the
//   owner's thread by the owner's next run() or finish(): a library Exception as an Exception
//   whose message is the kept text (code name "m_code"), any other std::exception as
//   std::runtime_error with its what() text, and an exception of any other type as
//   std::runtime_error "Caught unkown exception in worker.". When several workers caught one,
//   the lowest-indexed worker's exception wins; the others are cleared.
//
// THREADS
//   Worker_Pool is safe to share between owner threads. Abstract_Job_Runner::run and finish are
//   called from the runner's owner thread only. run_next_job is called concurrently from all
//   workers, with the worker's index.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "production/core/general/exception.hpp"

class Abstract_Job_Runner;
class Worker_Pool;

// The text of an exception of unknown type caught in a worker.
extern const char* const kUnknownWorkerException;

// An exception kept by a worker until the owner of the runner rethrows it.
class Caught_Exception {
 public:
  enum Kind { kLibrary = 0, kStandard = 1, kNone = 2 };

  Caught_Exception();  // kind none
  explicit Caught_Exception(const Exception& e);
  explicit Caught_Exception(const std::exception& e);
  // Any other type: kept as a standard exception with kUnknownWorkerException.
  static Caught_Exception unknown();
  // The exception being handled, of whichever of the three kinds.  Call only in a catch block.
  static Caught_Exception current();

  int kind() const { return m_kind; }
  int code() const { return m_code; }
  const std::string& message() const { return m_message; }

  // Throws the kept exception; returns for kind none.
  void rethrow() const;

 private:
  // These three names appear in the texts of rethrown exceptions ("m_code").
  int m_kind;
  std::string m_message;
  int m_code;
};

// One thread of a pool. Internal to the pool; exposed only because the pool holds them.
class Worker {
 public:
  enum Action { kNotRunning = 0, kWait = 1, kRun = 2, kDrop = 3, kExit = 4 };

  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

 private:
  friend class Worker_Pool;

  void do_work();
  // Runs one job of runner; false when the runner has no more work or the job threw.
  bool run_single_job(Abstract_Job_Runner* runner);
  void wait_until_idle();
  // Takes back a kRun command the thread has not yet acted on: it never enters the runner.
  void revoke_if_unstarted();
  // Sets the action under the state lock and wakes the thread.
  void command(int action, Abstract_Job_Runner* runner);
  Caught_Exception caught() const;
  void clear_caught();

  int index_ = -1;
  std::thread thread_;
  std::mutex state_mutex_;              // guards action_ and runner_
  mutable std::mutex exception_mutex_;  // guards caught_
  std::condition_variable work_condition_;
  std::condition_variable idle_condition_;
  Abstract_Job_Runner* runner_ = nullptr;
  int action_ = kNotRunning;
  bool in_runner_ = false;  // between taking a kRun command and leaving its runner
  std::atomic<bool>* pool_caught_ = nullptr;  // the pool's flag, set when caught_ is
  Caught_Exception caught_;
};

class Worker_Pool {
 public:
  // Starts num_threads worker threads (num_threads >= 0). If a thread cannot be started the
  // threads started so far are ended and the thread library's exception propagates.
  static std::shared_ptr<Worker_Pool> create(int num_threads);

  ~Worker_Pool();
  Worker_Pool(const Worker_Pool&) = delete;
  Worker_Pool& operator=(const Worker_Pool&) = delete;

  int num_workers() const { return static_cast<int>(workers_.size()); }

  // Waits until the pool has no current runner, then makes runner current on every worker.
  void start(Abstract_Job_Runner* runner);
  // Waits until every worker is idle, takes the lowest-indexed worker's kept exception and
  // clears all of them, releases the current runner and wakes start(). Returns the exception
  // taken (kind none when there was none). The current runner must be finished already. With
  // drained (the runner has no job left for anyone), a worker that has not yet started on the
  // runner is not waited for: it never enters it.
  Caught_Exception stop(bool drained = false);
  // Whether any worker keeps a caught exception.
  bool has_worker_exception() const;
  // If a worker keeps a caught exception: finishes the current runner, which stops every
  // worker, and rethrows the lowest-indexed worker's exception; otherwise returns.
  void rethrow_worker_exception();

 private:
  explicit Worker_Pool(int num_threads);

  std::mutex mutex_;  // guards current_runner_; taken before any worker's state lock
  std::condition_variable runner_released_;
  std::vector<std::unique_ptr<Worker>> workers_;
  Abstract_Job_Runner* current_runner_ = nullptr;
  // Whether any worker keeps a caught exception: read by every submit, written only when a job
  // fails and when the pool stops, so reading it does not touch the workers' busy lines.
  std::atomic<bool> any_caught_{false};
};

// Base of the job runners. Derived runners hand out jobs through run_next_job, call run()
// after each job they are given and let the owner call finish() once at the end of a batch.
//
// Requires: a derived runner whose run_next_job can block waiting for jobs calls finish() in
// its own destructor (the base destructor cannot reach finish_jobs any more); a runner that was
// run is finished before it is destroyed.
class Abstract_Job_Runner {
 public:
  explicit Abstract_Job_Runner(std::shared_ptr<Worker_Pool> pool);
  virtual ~Abstract_Job_Runner();
  Abstract_Job_Runner(const Abstract_Job_Runner&) = delete;
  Abstract_Job_Runner& operator=(const Abstract_Job_Runner&) = delete;

  // Defined by derived runners (the queued runners reopen their queue); not called here.
  virtual void restart() = 0;
  // Runs one job on the calling worker and returns true, or returns false when there is no
  // more work for this worker. Called concurrently by every worker of the pool.
  virtual bool run_next_job(int worker_index) = 0;
  // No more jobs will come: every worker's run_next_job must eventually return false.
  virtual void finish_jobs() = 0;

  // First call makes this the pool's current runner (blocking while another runner is
  // current); every call rethrows a job's exception kept by a worker.
  void run();
  // Waits until every worker has left this runner, then rethrows a kept exception. Only the
  // first call does anything.
  void finish();

  const std::shared_ptr<Worker_Pool>& pool() const { return pool_; }

 protected:
  // For restart: after finish(), makes this runner unfinished and the pool's current runner
  // again (blocking while another runner is current).
  void rearm();
  // Set by a derived runner whose owner has taken every job itself after finish_jobs: finish()
  // then waits only for workers that are inside the runner.
  void set_drained() { drained_ = true; }

 private:
  std::shared_ptr<Worker_Pool> pool_;
  bool started_ = false;
  bool finished_ = false;
  bool drained_ = false;
};
