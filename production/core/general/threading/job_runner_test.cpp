/*
 * Drives the fixed ring queue by itself first, then the job runner on top of it, with real
 * threads. Jobs bump atomic counters that the test owns, and the checks read them after finish(),
 * restart() or a join, so a lost job shows as 0 and a repeated one as 2. Blocking is provoked by
 * small capacities, and where a test depends on the blocked state it waits for that state instead
 * of sleeping. Counters are declared before the runner that uses them, so the runner's destructor
 * finishes while they still exist.
 */
#include "production/core/general/threading/job_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// The default of -1 differs from every pushed value, so a default job can be told from a real one.
struct Number_Job {
  int value = -1;
  void run(int) const {}
};

TEST(ThreadSafeFixedQueueTest, RingBlocksWhenFullAndDrainsAfterClose) {
  EXPECT_THROW(Thread_Safe_Fixed_Queue<Number_Job>(1), Exception);
  Thread_Safe_Fixed_Queue<Number_Job> queue(4);
  // A ring of capacity 4 holds three jobs, so these pushes return at once and the fourth has to
  // wait.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.push({i}));
  std::atomic<bool> fourth_done{false};
  std::thread producer([&] {
    queue.push({3});
    fourth_done = true;
  });
  // Holds whether the producer is already blocked or has not started yet, so the check does not
  // depend on timing.
  EXPECT_FALSE(fourth_done.load());  // cannot finish before a pop made room
  Number_Job job;
  ASSERT_TRUE(queue.pop(job));
  EXPECT_EQ(job.value, 0);
  producer.join();
  EXPECT_TRUE(fourth_done.load());
  // Three queued, one popped, one let in: 3 - 1 + 1 = 3.
  EXPECT_EQ(queue.size(), 3);

  queue.close();
  for (int want : {1, 2, 3}) {
    ASSERT_TRUE(queue.pop(job));
    EXPECT_EQ(job.value, want);
  }
  // A value that is neither queued nor the default, so the -1 below proves that the failed pop
  // overwrote the job.
  job.value = 42;
  EXPECT_FALSE(queue.pop(job));  // empty and closed: at once, with a default job
  EXPECT_EQ(job.value, -1);

  queue.reopen();  // waits again
  std::latch popped(1);
  std::thread consumer([&] {
    Number_Job got;
    EXPECT_TRUE(queue.pop(got));
    EXPECT_EQ(got.value, 7);
    popped.count_down();
  });
  // The consumer may reach its pop before or after this push; both orders must deliver the 7.
  queue.push({7});
  popped.wait();
  consumer.join();

  queue.push({8});
  queue.push({9});
  queue.clear();
  EXPECT_EQ(queue.size(), 0);
  // Closing comes before the last pop because a pop on an empty open queue would wait forever.
  queue.close();
  EXPECT_FALSE(queue.pop(job));
}

// Yields until pred holds; the state it waits for is made by another thread, never by time.
template <typename Pred>
void spin_until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(ThreadSafeFixedQueueTest, CountsProducersWaitingForASlot) {
  // Capacity 2 leaves room for one job, so the second push has to wait.
  Thread_Safe_Fixed_Queue<Number_Job> queue(2);
  EXPECT_EQ(queue.waiting_producers(), 0);
  EXPECT_TRUE(queue.push({1}));
  EXPECT_EQ(queue.waiting_producers(), 0);
  std::thread producer([&] { EXPECT_TRUE(queue.push({2})); });
  // Popping before the producer is counted could free the slot first, and the count of 1 would
  // then never be seen.
  spin_until([&] { return queue.waiting_producers() == 1; });
  Number_Job job;
  ASSERT_TRUE(queue.pop(job));
  producer.join();
  EXPECT_EQ(queue.waiting_producers(), 0);
  EXPECT_EQ(queue.size(), 1);
}

TEST(ThreadSafeFixedQueueTest, GivingUpReleasesABlockedProducer) {
  Thread_Safe_Fixed_Queue<Number_Job> queue(2);
  EXPECT_TRUE(queue.push({1}));
  std::thread producer([&] { EXPECT_FALSE(queue.push({2})); });
  // May run before or after the producer blocks. The push must fail either way, so giving up has
  // to last until reopen().
  queue.give_up_pushes();
  producer.join();
  queue.reopen();
  Number_Job job;
  // The job queued before giving up is still there after reopen(); taking it also frees the only
  // slot, without which the next push would block.
  EXPECT_TRUE(queue.pop(job));
  EXPECT_TRUE(queue.push({3}));
}

// Counts its runs; throws when asked to.
struct Counting_Job {
  std::atomic<int>* counters = nullptr;
  int index = 0;
  bool fail = false;
  void run(int) const {
    if (fail) throw std::runtime_error("job failed");
    // Relaxed order is enough, since only the count matters and it is read after the runner has
    // waited for its jobs.
    counters[index].fetch_add(1, std::memory_order_relaxed);
  }
};

TEST(FixedQueueJobRunnerTest, EveryJobRunsOnceOnAnyWorkerCount) {
  constexpr int kJobs = 100000;
  for (int workers : {1, 2, 4, 8}) {
    auto pool = Worker_Pool::create(workers);
    std::vector<std::atomic<int>> counters(kJobs);
    // Far fewer slots than jobs, so submit can meet a full queue and the ring wraps many times.
    Fixed_Queue_Job_Runner<Counting_Job> runner(pool, 64);
    for (int i = 0; i < kJobs; ++i) runner.submit({counters.data(), i, false});
    runner.finish();
    int wrong = 0;
    // Sums the mismatches so that a fault gives one message, not up to 100000.
    for (const auto& c : counters) wrong += c.load() != 1;
    EXPECT_EQ(wrong, 0) << workers << " workers";
  }
}

TEST(FixedQueueJobRunnerTest, FinishTwiceRestartAndIdleRunner) {
  auto pool = Worker_Pool::create(3);
  std::vector<std::atomic<int>> counters(20);
  {
    Fixed_Queue_Job_Runner<Counting_Job> idle(pool, 8);
    idle.finish();  // never received a job: returns at once
  }
  Fixed_Queue_Job_Runner<Counting_Job> runner(pool, 8);
  for (int i = 0; i < 10; ++i) runner.submit({counters.data(), i, false});
  runner.finish();
  runner.finish();
  runner.restart();
  // Fresh indices: a job of the first batch run again would raise its own counter to 2.
  for (int i = 10; i < 20; ++i) runner.submit({counters.data(), i, false});
  runner.finish();
  for (const auto& c : counters) EXPECT_EQ(c.load(), 1);
}

TEST(FixedQueueJobRunnerTest, RestartBeforeAnyJobHandsTheRunnerOver) {
  auto pool = Worker_Pool::create(2);
  std::vector<std::atomic<int>> counters(30);
  Fixed_Queue_Job_Runner<Counting_Job> runner(pool, 4);
  runner.restart();  // the workers now serve this runner
  bool queued = false;
  for (int i = 0; i < 10; ++i) {
    runner.submit({counters.data(), i, false}, &queued);
    EXPECT_TRUE(queued);
  }
  runner.restart();  // returns once all ten ran
  for (int i = 0; i < 10; ++i) EXPECT_EQ(counters[i].load(), 1) << i;
  for (int i = 10; i < 30; ++i) runner.submit({counters.data(), i, false});
  runner.finish();
  for (int i = 10; i < 30; ++i) EXPECT_EQ(counters[i].load(), 1) << i;
}

TEST(FixedQueueJobRunnerTest, AnErrorArrivesAfterTheOtherQueuedJobsRan) {
  constexpr int kJobs = 2000;
  auto pool = Worker_Pool::create(4);
  std::vector<std::atomic<int>> counters(kJobs);
  Fixed_Queue_Job_Runner<Counting_Job> runner(pool, kJobs + 1);  // no submit ever waits
  int submitted = 0;
  bool caught = false;
  try {
    for (int i = 0; i < kJobs; ++i) {
      // Counted before the call because submit queues the job before run() can rethrow. If the
      // submit of job 49 throws, submitted is 50 and 49 jobs have counted, all but job 10.
      ++submitted;
      runner.submit({counters.data(), i, i == 10});
    }
    runner.finish();
  } catch (const std::runtime_error& e) {
    caught = true;
    EXPECT_STREQ(e.what(), "job failed");
  }
  EXPECT_TRUE(caught);
  int ran = 0;
  for (const auto& c : counters) ran += c.load();
  EXPECT_EQ(ran, submitted - 1);
}

TEST(FixedQueueJobRunnerTest, EveryWorkerFailingEndsSubmitWithoutHanging) {
  auto pool = Worker_Pool::create(2);
  std::vector<std::atomic<int>> counters(1);
  Fixed_Queue_Job_Runner<Counting_Job> runner(pool, 4);
  // Each worker stops at its first job, after which nothing empties the queue. The owner gets out
  // because a failed job makes the waiting push return false, and submit then finishes and
  // rethrows.
  EXPECT_THROW(
      {
        for (int i = 0; i < 100000; ++i) runner.submit({counters.data(), 0, true});
        runner.finish();
      },
      std::runtime_error);
  // The pool is free for the next runner.
  Fixed_Queue_Job_Runner<Counting_Job> next(pool, 4);
  next.submit({counters.data(), 0, false});
  next.finish();
  // Failing jobs throw before they count, so this 1 comes from the second runner alone.
  EXPECT_EQ(counters[0].load(), 1);
}

TEST(FixedQueueJobRunnerTest, RunnersOfTwoThreadsSeeOnlyTheirOwnJobsAndErrors) {
  auto pool = Worker_Pool::create(4);
  for (int round = 0; round < 5; ++round) {
    std::vector<std::atomic<int>> good(5000), bad(5000);
    std::atomic<bool> good_failed{false}, bad_failed{false};
    std::thread a([&] {
      Fixed_Queue_Job_Runner<Counting_Job> runner(pool, 32);
      // Caught inside the thread, since an exception leaving a std::thread function ends the
      // process.
      try {
        for (int i = 0; i < 5000; ++i) runner.submit({good.data(), i, false});
        runner.finish();
      } catch (...) {
        good_failed = true;
      }
    });
    std::thread b([&] {
      Fixed_Queue_Job_Runner<Counting_Job> runner(pool, 32);
      try {
        for (int i = 0; i < 5000; ++i) runner.submit({bad.data(), i, i == 100});
        runner.finish();
      } catch (const std::runtime_error&) {
        bad_failed = true;
      }
    });
    a.join();
    b.join();
    EXPECT_FALSE(good_failed.load());
    EXPECT_TRUE(bad_failed.load());
    int ran = 0;
    // Only the good runner has a fixed total; the other stops submitting at whichever call
    // rethrows.
    for (const auto& c : good) ran += c.load();
    EXPECT_EQ(ran, 5000);
  }
}

}  // namespace

namespace {

// Counts the runs of each job and the threads (by index) that ran them; job `fail` throws.
struct Counted_Job {
  int number = -1;
  // Matches no job number, so by default nothing fails.
  int fail = -2;
  std::vector<std::atomic<int>>* runs = nullptr;
  std::vector<std::atomic<int>>* by_index = nullptr;
  void run(int worker_index) const {
    (*runs)[static_cast<std::size_t>(number)].fetch_add(1);
    (*by_index)[static_cast<std::size_t>(worker_index)].fetch_add(1);
    // Thrown after counting, unlike Counting_Job, so the failing job also shows one run.
    if (number == fail) throw std::runtime_error("job failed");
  }
};

// The owner takes jobs beside the workers: every job of a batch runs once, on a worker or on
// the owner (index 2 of a pool of 2); a failure on either side reaches the owner, and the pool
// serves the next runner.
TEST(FixedQueueJobRunnerTest, OwnerTakesJobsOfABatchAndOfAFinish) {
  auto pool = Worker_Pool::create(2);
  for (int fail : {-2, 0, 57}) {
    for (bool batch : {true, false}) {
      std::vector<std::atomic<int>> runs(100), by_index(3);
      std::vector<Counted_Job> jobs;
      for (int i = 0; i < 100; ++i) jobs.push_back({i, fail, &runs, &by_index});
      // One slot more than the 100 jobs, the least that run_batch_here accepts.
      Fixed_Queue_Job_Runner<Counted_Job> runner(pool, 101);
      const auto all = [&] {
        if (batch) {
          runner.run_batch_here(jobs, 2);
          return;
        }
        for (const Counted_Job& job : jobs) runner.submit(job);
        runner.finish_here(2);
      };
      if (fail < 0) {
        all();
        for (int i = 0; i < 100; ++i) EXPECT_EQ(runs[i].load(), 1) << i << " batch " << batch;
        // Only the sum is fixed; how the jobs split among the two workers and the owner depends on
        // scheduling.
        EXPECT_EQ(by_index[0] + by_index[1] + by_index[2], 100);
      } else {
        EXPECT_ANY_THROW(all()) << "fail " << fail << " batch " << batch;
        // Without a batch, submit itself may rethrow and leave later jobs unqueued, so only the
        // failing job is certain to have run.
        EXPECT_EQ(runs[fail].load(), 1);
      }
    }
  }
  std::vector<std::atomic<int>> runs(3), by_index(3);
  // Three jobs against capacity 3 are refused, as 3 <= 3; two would fit.
  Fixed_Queue_Job_Runner<Counted_Job> too_small(pool, 3);
  EXPECT_THROW(too_small.run_batch_here({{0, -2, &runs, &by_index}, {1, -2, &runs, &by_index},
                                         {2, -2, &runs, &by_index}},
                                        2),
               Exception);
  EXPECT_EQ(runs[0].load(), 0);
}

}  // namespace
