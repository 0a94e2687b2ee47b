#include "production/core/general/threading/worker_pool.hpp"

#include <stdexcept>

const char* const kUnknownWorkerException = "Caught unkown exception in worker.";

// ---------------------------------------------------------------------------------------------
// Caught_Exception

Caught_Exception::Caught_Exception() : m_kind(kNone), m_code(0) {}

Caught_Exception::Caught_Exception(const Exception& e)
    : m_kind(kLibrary), m_message(e.what()), m_code(e.code()) {}

Caught_Exception::Caught_Exception(const std::exception& e)
    : m_kind(kStandard), m_message(e.what()), m_code(1) {}

Caught_Exception Caught_Exception::unknown() {
  return Caught_Exception(std::runtime_error(kUnknownWorkerException));
}

Caught_Exception Caught_Exception::current() {
  try {
    throw;
  } catch (const Exception& e) {
    return Caught_Exception(e);
  } catch (const std::exception& e) {
    return Caught_Exception(e);
  } catch (...) {
    return unknown();
  }
}

void Caught_Exception::rethrow() const {
  switch (m_kind) {
    case kLibrary:
      ZVR_RAISE_MSG(m_code, "Caught_Exception::rethrow", 54, m_message.c_str());
    case kStandard:
      throw std::runtime_error(m_message);
    default:
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// Worker

Worker::Worker() = default;

Worker::~Worker() {
  if (action_ != kNotRunning) {
    // Constructing the fatal exception ends the process; a destructor may not throw.
    Exception(ERR_FATAL, "ERR_FATAL", "Worker::~Worker", __FILE__, 78,
              "Worker destructed while running.");
  }
}

void Worker::command(int action, Abstract_Job_Runner* runner) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (action == kRun) runner_ = runner;
  action_ = action;
  work_condition_.notify_all();
}

bool Worker::run_single_job(Abstract_Job_Runner* runner) {
  if (runner == nullptr) {
    ZVR_RAISE_MSG(ERR_FATAL, "Worker::run_single_job", 152,
                  "Worker asked to run job in null runner.");
  }
  Caught_Exception caught;
  try {
    return runner->run_next_job(index_);
  } catch (...) {
    // Kept and handed to the owner, also of an unknown type: ending the process here would take
    // the caller's whole application down for one bad job.
    caught = Caught_Exception::current();
  }
  std::lock_guard<std::mutex> lock(exception_mutex_);
  caught_ = caught;
  pool_caught_->store(true, std::memory_order_release);
  return false;
}

void Worker::do_work() {
  // The action is only ever read and written under state_mutex_, so a command given while the
  // worker serves a runner is seen once it leaves the runner and never lost. The only command
  // that can come meanwhile is the pool's kExit, and the pool ends only when no runner holds it.
  std::unique_lock<std::mutex> lock(state_mutex_);
  for (;;) {
    switch (action_) {
      case kWait:
        idle_condition_.notify_all();
        work_condition_.wait(lock);
        break;
      case kRun: {
        Abstract_Job_Runner* runner = runner_;
        in_runner_ = true;
        lock.unlock();
        // Jobs back to back, without the state lock between them: short jobs would pay for it.
        while (run_single_job(runner)) {
        }
        lock.lock();
        in_runner_ = false;
        action_ = kWait;
        runner_ = nullptr;
        break;
      }
      case kDrop:
        action_ = kWait;
        idle_condition_.notify_all();
        break;
      case kExit:
        action_ = kNotRunning;
        return;
      default:
        ZVR_RAISE_MSG(ERR_FATAL, "Worker::do_work", 214, "Invalid action in worker job loop.");
    }
  }
}

void Worker::revoke_if_unstarted() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (action_ == kRun && !in_runner_) {
    action_ = kWait;
    runner_ = nullptr;
  }
}

void Worker::wait_until_idle() {
  std::unique_lock<std::mutex> lock(state_mutex_);
  idle_condition_.wait(lock, [this] { return action_ == kWait; });
}

Caught_Exception Worker::caught() const {
  std::lock_guard<std::mutex> lock(exception_mutex_);
  return caught_;
}

void Worker::clear_caught() {
  std::lock_guard<std::mutex> lock(exception_mutex_);
  caught_ = Caught_Exception();
}

// ---------------------------------------------------------------------------------------------
// Worker_Pool

Worker_Pool::Worker_Pool(int num_threads) {
  workers_.reserve(num_threads > 0 ? num_threads : 0);
  for (int i = 0; i < num_threads; ++i) workers_.push_back(std::make_unique<Worker>());
}

std::shared_ptr<Worker_Pool> Worker_Pool::create(int num_threads) {
  std::shared_ptr<Worker_Pool> pool(new Worker_Pool(num_threads));
  for (int i = 0; i < pool->num_workers(); ++i) {
    Worker& worker = *pool->workers_[i];
    worker.index_ = i;
    worker.action_ = Worker::kWait;
    worker.pool_caught_ = &pool->any_caught_;
    try {
      worker.thread_ = std::thread([&worker] { worker.do_work(); });
    } catch (...) {
      // This worker and those after it never run; the pool's destructor ends the others.
      worker.action_ = Worker::kNotRunning;
      throw;
    }
  }
  return pool;
}

Worker_Pool::~Worker_Pool() {
  // One by one: the next worker is told to exit only after the previous one has ended.
  for (auto& worker : workers_) {
    if (!worker->thread_.joinable()) continue;
    worker->command(Worker::kExit, nullptr);
    worker->thread_.join();
  }
}

void Worker_Pool::start(Abstract_Job_Runner* runner) {
  std::unique_lock<std::mutex> lock(mutex_);
  runner_released_.wait(lock, [this] { return current_runner_ == nullptr; });
  current_runner_ = runner;
  for (auto& worker : workers_) worker->command(Worker::kRun, runner);
}

Caught_Exception Worker_Pool::stop(bool drained) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& worker : workers_) {
    // A busy machine may not have run a worker since start(); with nothing left to take, the
    // owner need not wait for it to be scheduled only to leave again.
    if (drained) worker->revoke_if_unstarted();
    worker->wait_until_idle();
  }
  // The kept exceptions are taken before the runner is released: once it is, another owner's
  // runner may start and its workers may keep exceptions of their own.
  Caught_Exception first;
  for (auto& worker : workers_) {
    Caught_Exception caught = worker->caught();
    if (first.kind() == Caught_Exception::kNone) first = caught;
    worker->clear_caught();
  }
  any_caught_.store(false, std::memory_order_release);
  // The current runner is already finished whenever stop is reached (finish() finishes it
  // first, and a runner is finished before it is destroyed), so releasing it is all that is
  // left; calling its finish() here would need this lock again.
  current_runner_ = nullptr;
  runner_released_.notify_all();
  return first;
}

bool Worker_Pool::has_worker_exception() const {
  return any_caught_.load(std::memory_order_acquire);
}

void Worker_Pool::rethrow_worker_exception() {
  if (!has_worker_exception()) return;
  Abstract_Job_Runner* current = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current = current_runner_;
  }
  // Finishing the current runner stops every worker and throws the lowest-indexed exception.
  if (current != nullptr) current->finish();
  stop().rethrow();
}

// ---------------------------------------------------------------------------------------------
// Abstract_Job_Runner

Abstract_Job_Runner::Abstract_Job_Runner(std::shared_ptr<Worker_Pool> pool)
    : pool_(std::move(pool)) {}

Abstract_Job_Runner::~Abstract_Job_Runner() {
  // A runner that never ran is not current, and stopping the pool now would wait for (or
  // release) another owner's runner. One that ran but was not finished is released once its
  // workers are idle.
  if (started_ && !finished_) pool_->stop();  // a kept exception has nobody left to see it
}

void Abstract_Job_Runner::run() {
  if (!started_) pool_->start(this);
  started_ = true;
  // Every kept exception comes from this runner's jobs: it is current until finished.
  if (pool_->has_worker_exception()) finish();
}

void Abstract_Job_Runner::finish() {
  if (finished_) return;
  finished_ = true;
  finish_jobs();
  // Never made current: no worker ever ran this runner's jobs, and the pool may be serving
  // another runner.
  if (!started_) return;
  pool_->stop(drained_).rethrow();
}

void Abstract_Job_Runner::rearm() {
  pool_->start(this);
  started_ = true;
  finished_ = false;
  drained_ = false;
}
