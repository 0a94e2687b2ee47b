#include "production/core/general/threading/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <new>
#include <stdexcept>

namespace {

// A runner over a queue of jobs: workers wait in run_next_job until a job arrives or the
// queue is closed, the way the library's queued runners behave.
class Queue_Runner : public Abstract_Job_Runner {
 public:
  using Job = std::function<void(int worker_index)>;

  explicit Queue_Runner(std::shared_ptr<Worker_Pool> pool) : Abstract_Job_Runner(pool) {}
  ~Queue_Runner() override {
    try {
      finish();
    } catch (...) {
      ADD_FAILURE() << "runner destroyed with a pending exception";
    }
  }

  void add(Job job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    run();
  }

  void restart() override {}

  bool run_next_job(int worker_index) override {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return false;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job(worker_index);
    return true;
  }

  void finish_jobs() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

TEST(Worker_Pool, RunsThousandsOfJobsOnEveryWorker) {
  auto pool = Worker_Pool::create(4);
  EXPECT_EQ(pool->num_workers(), 4);
  std::atomic<int> done{0};
  std::atomic<int> bad_index{0};
  {
    Queue_Runner runner(pool);
    for (int i = 0; i < 5000; ++i) {
      runner.add([&](int w) {
        if (w < 0 || w >= 4) ++bad_index;
        ++done;
      });
    }
    runner.finish();
    EXPECT_EQ(done.load(), 5000);
  }
  // The pool serves the next runner after the first one finished.
  Queue_Runner second(pool);
  for (int i = 0; i < 1000; ++i) second.add([&](int) { ++done; });
  second.finish();
  EXPECT_EQ(done.load(), 6000);
  EXPECT_EQ(bad_index.load(), 0);
}

TEST(Worker_Pool, ZeroWorkersFinishAtOnce) {
  auto pool = Worker_Pool::create(0);
  bool ran = false;
  Queue_Runner runner(pool);
  runner.add([&](int) { ran = true; });
  runner.finish();
  runner.finish();  // a second finish returns at once
  EXPECT_FALSE(ran);
  Queue_Runner next(pool);  // the pool was released
  next.run();
  next.finish();
}

TEST(Worker_Pool, LibraryExceptionReachesOwnerWithKeptText) {
  auto pool = Worker_Pool::create(3);
  Queue_Runner runner(pool);
  std::string original;
  try {
    // A job's exception comes out of the owner's next run() (inside add) or finish().
    runner.add([&](int) {
      try {
        ZVR_RAISE_MSG(ERR_IO_ERROR, "Job::run", 7, "disk gone");
      } catch (const Exception& e) {
        original = e.what();
        throw;
      }
    });
    runner.finish();
    FAIL() << "finish did not rethrow";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), ERR_IO_ERROR);
    const std::string text = e.what();
    EXPECT_EQ(text.rfind(
                  "error 'm_code' (code=5) occured in function Caught_Exception::rethrow() at ", 0),
              0u)
        << text;
    EXPECT_NE(text.find("worker_pool.cpp:54: "), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - original.size()), original);
  }
  // The exceptions were cleared and the pool is ready for the next runner.
  std::atomic<int> done{0};
  Queue_Runner next(pool);
  for (int i = 0; i < 100; ++i) next.add([&](int) { ++done; });
  next.finish();
  EXPECT_EQ(done.load(), 100);
}

TEST(Worker_Pool, StandardAndUnknownExceptionsBecomeRuntimeErrors) {
  struct Case {
    std::function<void()> thrower;
    std::string text;
  };
  const Case cases[] = {
      {[] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {[] { throw std::invalid_argument("bad arg"); }, "bad arg"},
      {[] { throw 42; }, "Caught unkown exception in worker."},
  };
  auto pool = Worker_Pool::create(2);
  for (const Case& c : cases) {
    Queue_Runner runner(pool);
    try {
      runner.add([&](int) { c.thrower(); });
      runner.finish();
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const Exception&) {
      ADD_FAILURE() << "library exception for " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(Worker_Pool, LaterRunRethrowsAndFinishesTheRunner) {
  auto pool = Worker_Pool::create(2);
  Queue_Runner runner(pool);
  // The job throws only once the first add() has returned, so that add cannot see it.
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  runner.add([&](int) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return go; });
    throw std::runtime_error("first");
  });
  {
    std::lock_guard<std::mutex> lock(m);
    go = true;
  }
  cv.notify_all();
  // The worker keeps the exception once the job has returned; wait for that without a clock.
  while (!pool->has_worker_exception()) std::this_thread::yield();
  EXPECT_THROW(runner.add([](int) {}), std::runtime_error);
  runner.finish();  // already finished by the rethrow: returns without throwing
}

TEST(Worker_Pool, LowestWorkerIndexWins) {
  auto pool = Worker_Pool::create(3);
  Queue_Runner runner(pool);
  // Each worker takes one job and holds it until all three have one, so workers 0, 1 and 2
  // each run exactly one; 2 and 0 throw.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  try {
    for (int i = 0; i < 3; ++i) {
      runner.add([&](int w) {
        std::unique_lock<std::mutex> lock(m);
        ++arrived;
        cv.notify_all();
        cv.wait(lock, [&] { return arrived == 3; });
        lock.unlock();
        if (w == 2) ZVR_RAISE_MSG(ERR_IO_ERROR, "job", 2, "worker two");
        if (w == 0) ZVR_RAISE_MSG(ERR_KEY_NOT_FOUND, "job", 0, "worker zero");
      });
    }
    runner.finish();
    FAIL() << "finish did not rethrow";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), ERR_KEY_NOT_FOUND);
    EXPECT_NE(std::string(e.what()).find("worker zero"), std::string::npos);
  }
  EXPECT_FALSE(pool->has_worker_exception());
}

TEST(Worker_Pool, SecondRunnerWaitsForTheFirstToFinish) {
  auto pool = Worker_Pool::create(2);
  auto first = std::make_unique<Queue_Runner>(pool);
  std::atomic<int> first_done{0};
  first->add([&](int) { ++first_done; });
  std::atomic<bool> second_started{false};
  std::atomic<int> second_done{0};
  std::thread other([&] {
    Queue_Runner second(pool);
    second.add([&](int) { ++second_done; });  // blocks until the first runner is finished
    second_started = true;
    second.finish();
  });
  // The first runner still holds the pool: its jobs run, the second's cannot start.
  first->add([&](int) { ++first_done; });
  EXPECT_FALSE(second_started.load());
  first->finish();
  other.join();
  EXPECT_EQ(first_done.load(), 2);
  EXPECT_EQ(second_done.load(), 1);
}

TEST(Worker_Pool, UnstartedRunnerDoesNotDisturbTheCurrentOne) {
  auto pool = Worker_Pool::create(2);
  Queue_Runner current(pool);
  std::atomic<int> done{0};
  current.add([&](int) { ++done; });
  {
    Queue_Runner never_run(pool);
    never_run.finish();  // neither waits for nor releases the current runner
  }
  current.add([&](int) { ++done; });
  current.finish();
  EXPECT_EQ(done.load(), 2);
}

}  // namespace
