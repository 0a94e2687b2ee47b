// Queued_Job_Runner and Fixed_Queue_Job_Runner: job runners that feed a Worker_Pool through a
// Thread_Safe_Queue_Interface.
//
// WHAT THIS REPRESENTS
//   The owner thread submits jobs (T has `void run(int worker_index)` and a default value);
//   each worker of the pool pops and runs them until the queue is closed and drained. finish()
//   closes the queue, waits for every queued job and rethrows a job's error; restart() lets the
//   same runner take a new batch.
//
// ERRORS
//   A job that throws stops its worker (the pool keeps the error); the others keep draining.
//   The owner's next submit or finish finishes the runner and rethrows, after the jobs still
//   queued have run on the workers that did not fail. A submit blocked on a full queue gives up
//   once a job failed, so the owner cannot hang when every worker has stopped.
//
// THREADS
//   submit, finish, finish_here, restart and clear_queue are the owner thread's; run_next_job
//   the workers'.
#pragma once

#include <memory>
#include <vector>

#include "production/core/general/threading/job_queue.hpp"
#include "production/core/general/threading/worker_pool.hpp"

template <typename T>
class Queued_Job_Runner : public Abstract_Job_Runner {
 public:
  Queued_Job_Runner(std::shared_ptr<Worker_Pool> pool, Thread_Safe_Queue_Interface<T>* queue)
      : Abstract_Job_Runner(std::move(pool)), queue_(queue) {}

  // Queues the job (waiting while the queue is full), then runs the pool on this runner if it
  // does not yet, and rethrows a kept failure. `queued`, when given, tells the caller whether
  // the job went into the queue, also when submit raises.
  void submit(const T& job, bool* queued = nullptr) {
    if (queued != nullptr) *queued = false;
    if (!queue_->push(job)) {
      // A job failed while the queue was full; finishing drains the queue and rethrows.
      finish();
      return;
    }
    if (queued != nullptr) *queued = true;
    run();
  }

  void clear_queue() { queue_->clear(); }

  bool run_next_job(int worker_index) override {
    T job;
    if (!queue_->pop(job)) return false;
    try {
      job.run(worker_index);
    } catch (...) {
      queue_->give_up_pushes();
      throw;
    }
    return true;
  }

  // finish(), with the owner thread taking queued jobs too, as worker_index (an index no worker
  // of the pool has): a short batch then ends at the owner's pace on a busy machine, where a
  // worker may not be scheduled before the owner is done. A job that fails on the owner thread
  // stops it taking more, as a worker; its error is rethrown unless a worker's comes first.
  void finish_here(int worker_index) {
    close_queue();
    Caught_Exception own;
    bool drained = true;
    for (T job; queue_->pop(job);) {
      try {
        job.run(worker_index);
        continue;
      } catch (...) {
        own = Caught_Exception::current();
      }
      queue_->give_up_pushes();
      drained = false;
      break;
    }
    if (drained) set_drained();
    finish();
    own.rethrow();
  }

  void finish_jobs() override { close_queue(); }
  void close_queue() { queue_->close(); }

  // Also valid before the first submit: the runner is then handed to the pool here, once.
  void restart() override {
    finish();
    queue_->reopen();
    rearm();
  }

 private:
  Thread_Safe_Queue_Interface<T>* queue_;
};

template <typename T>
class Fixed_Queue_Job_Runner : public Queued_Job_Runner<T> {
 public:
  // capacity below 2 raises ERR_UNIMPLEMENTED.
  Fixed_Queue_Job_Runner(std::shared_ptr<Worker_Pool> pool, int capacity)
      : Queued_Job_Runner<T>(std::move(pool), &queue_storage_), queue_storage_(capacity) {}

  // Finished before the queue goes, so no worker waits in a destroyed queue; an error nobody
  // collected is dropped.
  const Thread_Safe_Fixed_Queue<T>& queue() const { return queue_storage_; }

  // A whole batch that fits the queue (fewer jobs than its capacity, else ERR_UNIMPLEMENTED
  // before anything is queued): queued and closed before any worker starts on it, so no worker
  // waits for a job still to come, then taken by the workers and the owner as in finish_here.
  void run_batch_here(const std::vector<T>& jobs, int worker_index) {
    if (static_cast<std::size_t>(queue_storage_.capacity()) <= jobs.size()) {
      ZVR_RAISE(ERR_UNIMPLEMENTED, "Fixed_Queue_Job_Runner::run_batch_here", __LINE__);
    }
    for (const T& job : jobs) queue_storage_.push(job);
    this->close_queue();
    this->run();
    this->finish_here(worker_index);
  }

  ~Fixed_Queue_Job_Runner() override {
    try {
      this->finish();
    } catch (...) {
    }
  }

 private:
  Thread_Safe_Fixed_Queue<T> queue_storage_;
};
