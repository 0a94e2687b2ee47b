/*
 * Exercises the runner from outside: order of jobs, passing on of exceptions, and destruction
 * while idle or busy. Jobs are small records wrapped by handler(), and their effects are read
 * after run() returns or the calling thread is joined. Where the log matters, a recorder is
 * declared before the runner, so it is destroyed later and still collects the lines the worker
 * writes while it is being stopped.
 */
#include "TDEngine/faces/parallel_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "applog/testing.hpp"

namespace parallel_job_test {

using Logic::parallel_job;

class recorder {
 public:
  recorder()
      : sink_(std::make_shared<applog::testing::recording_sink>(applog::DEBUG)), scope_(sink_) {}
  // The first line holding every part, or -1.
  int find(std::initializer_list<std::string> parts, int from = 0) const {
    const std::vector<std::string> lines = sink_->lines();
    for (int i = from; i < static_cast<int>(lines.size()); ++i) {
      bool all = true;
      for (const std::string& p : parts) all &= lines[i].find(p) != std::string::npos;
      if (all) return i;
    }
    return -1;
  }
  std::string text() const {
    std::string all;
    for (const std::string& l : sink_->lines()) all += l + "\n";
    return all;
  }

 private:
  // Must stay above scope_, which is initialised from it.
  std::shared_ptr<applog::testing::recording_sink> sink_;
  applog::testing::scoped_sink scope_;
};

// A job record: counts its runs and remembers the worker index.
struct count_work {
  // The worker writes both fields; the test reads them after run() has returned, when the job is
  // over.
  std::atomic<int> runs{0};
  int index = -1;
  void operator()(int i) {
    ++runs;
    index = i;
  }
};

template <class T>
parallel_job::handler_ptr<T>* handler(const std::shared_ptr<T>& job) {
  // A raw new is right here because run() takes ownership of the handler; the record itself stays
  // shared with the test.
  return new parallel_job::handler_ptr<T>(job);
}

TEST(ParallelJob, JobsRunOneAfterTheOtherOnFacerec0) {
  recorder log;
  parallel_job runner;
  const auto first = std::make_shared<count_work>();
  const auto second = std::make_shared<count_work>();
  runner.run(handler(first));
  runner.run(handler(second));
  EXPECT_EQ(first->runs, 1);
  EXPECT_EQ(second->runs, 1);
  EXPECT_EQ(second->index, 0);
  EXPECT_GE(log.find({"parallel_job: job start 2"}), 0) << log.text();
  EXPECT_GE(log.find({"FACEREC0", "parallel_job: job strand running 2"}), 0) << log.text();
}

TEST(ParallelJob, AJobsExceptionIsLoggedThenReachesTheCaller) {
  recorder log;
  parallel_job runner;
  struct failing {
    void operator()(int) { throw std::runtime_error("no faces today"); }
  };
  try {
    runner.run(handler(std::make_shared<failing>()));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no faces today");
    EXPECT_GE(log.find({"ERROR", "parallel_job exception: no faces today"}), 0) << log.text();
  }
  // An int derives from neither exception base, so it takes the worker's catch-all branch and must
  // still arrive with its own type.
  struct odd {
    void operator()(int) { throw 42; }
  };
  EXPECT_THROW(runner.run(handler(std::make_shared<odd>())), int);
  EXPECT_GE(log.find({"parallel_job exception: unknown exception"}), 0);
  // The runner goes on.
  const auto after = std::make_shared<count_work>();
  runner.run(handler(after));
  EXPECT_EQ(after->runs, 1);
}

TEST(ParallelJob, ManyJobsRunEachOnceInOrder) {
  parallel_job runner;
  struct append {
    std::vector<int>* seen;
    int value;
    // No lock is needed although two callers may share the vector: one worker executes all the
    // jobs, one at a time.
    void operator()(int) { seen->push_back(value); }
  };
  std::vector<int> seen;
  for (int i = 0; i < 10000; ++i) runner.run(handler(std::make_shared<append>(append{&seen, i})));
  ASSERT_EQ(seen.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(seen[i], i);

  // Two callers at once: each job once, each caller's jobs in its order.
  std::vector<int> mixed;
  // Holds both threads back until the second has arrived, so that their calls really compete.
  std::latch start(2);
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t)
    callers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 2000; ++i)
        runner.run(handler(std::make_shared<append>(append{&mixed, t * 10000 + i})));
    });
  for (std::thread& c : callers) c.join();
  ASSERT_EQ(mixed.size(), 4000u);
  int next[2] = {0, 0};
  // The value encodes caller and position: 10005 is caller 1, job 5, and must come when next[1] is
  // 5. This works because each caller's 2000 jobs stay below 10000. With the size check it rules
  // out lost, repeated and reordered jobs.
  for (int v : mixed) EXPECT_EQ(v % 10000, next[v / 10000]++);
}

TEST(ParallelJob, DestroyingAnIdleRunnerInterruptsItsWorker) {
  recorder log;
  { parallel_job runner; }
  // The runner's destructor has joined the worker by now, so its last line is already recorded.
  EXPECT_GE(log.find({"FACEREC0", "INFO", "parallel_job: thread interrupted"}), 0) << log.text();
}

TEST(ParallelJob, ARunBlockedWhileTheRunnerIsDestroyedThrowsShutdown) {
  auto runner = std::make_unique<parallel_job>();
  // A job that waits at an interruption point until its worker is interrupted.
  struct blocking {
    std::latch* started;
    void operator()(int) {
      started->count_down();
      boost::mutex m;
      boost::condition_variable never;
      boost::unique_lock<boost::mutex> lock(m);
      // Nobody notifies this local condition, so the loop can end only by the interruption that
      // wait() throws.
      for (;;) never.wait(lock);
    }
  };
  std::latch started(1);
  std::string error;
  std::thread caller([&] {
    try {
      runner->run(handler(std::make_shared<blocking>(blocking{&started})));
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  // Ensures the job is running, and so the caller is inside run(), before the runner is destroyed.
  started.wait();
  runner.reset();
  // The join must precede the read of error, which the caller thread writes without a lock.
  caller.join();
  EXPECT_EQ(error, "parallel_job shutdown");
}

}  // namespace parallel_job_test
