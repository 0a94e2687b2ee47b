/*
 * Exercises the worker pool through what is visible from outside: the labels and messages its
 * workers log, the counters its handlers bump, and whether its io_context still lives. Handlers
 * capture locals by reference, so a latch, a future or join() holds the test until they are done.
 * Each case has its own pool name, as worker numbers are counted per name for the whole process.
 */
#include "comm/service_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/exception/all.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <latch>
#include <set>
#include <stdexcept>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/test_log.hpp"

namespace comm {
namespace {

using boost::asio::post;

// Runs `n` handlers that each log `marker` and then wait for each other, so they must run on
// `n` distinct workers; returns the labels those workers logged under.
std::set<std::string> labels_of_workers(const service_pool& pool, int n, const std::string& marker,
                                        const testing::log_capture& log) {
  std::latch all_running(n);
  std::latch done(n);
  for (int i = 0; i < n; ++i) {
    post(pool.get_io_service(), [&] {
      TD_LOG(applog::INFO) << marker;
      // Holds its worker until all `n` handlers have arrived, so no worker can take two; with
      // fewer than `n` workers this would never return.
      all_running.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
  const std::vector<std::string> labels = log.labels_of(marker);
  return {labels.begin(), labels.end()};
}

TEST(ServicePool, UnstartedPoolQueuesAndNumberedWorkersCountPerName) {
  testing::log_capture log(applog::INFO);
  service_pool pool(0, "TPQUEUE");
  std::atomic<int> early{0};
  post(pool.get_io_service(), [&] { ++early; });
  EXPECT_EQ(early.load(), 0);  // no worker exists to run it

  pool.start(4);
  const std::set<std::string> first = labels_of_workers(pool, 4, "first pool", log);
  // Must stop here when no label came back, as the first one is read next; past the seven letters
  // of "TPQUEUE" stands its number.
  ASSERT_EQ(first.size(), 4u);
  // The count is per name and process-wide (0 in a fresh process; later under --gtest_repeat).
  const int base = std::stoi(first.begin()->substr(7));
  auto labels = [](int from, int n) {
    std::set<std::string> out;
    for (int i = from; i < from + n; ++i) out.insert("TPQUEUE" + std::to_string(i));
    return out;
  };
  EXPECT_EQ(first, labels(base, 4));
  service_pool second(2, "TPQUEUE");
  // Numbering goes on across pools: with base 0 the first pool has TPQUEUE0 to TPQUEUE3, this one
  // TPQUEUE4 and TPQUEUE5.
  EXPECT_EQ(labels_of_workers(second, 2, "second pool", log), labels(base + 4, 2));

  pool.join();
  second.join();
  EXPECT_EQ(early.load(), 1);
}

TEST(ServicePool, UnnumberedPoolHasOneWorkerNamedAfterIt) {
  testing::log_capture log(applog::INFO);
  service_pool pool("TPSINGLE");
  EXPECT_EQ(labels_of_workers(pool, 1, "single", log), (std::set<std::string>{"TPSINGLE"}));
  pool.join();
  // Fails because start() asserts a numbered pool before it adds a thread, not because of the
  // join.
  EXPECT_THROW(pool.start(1), applog::assertion_failure);
}

TEST(ServicePool, ThrowingHandlersAreLoggedAndTheWorkerGoesOn) {
  testing::log_capture log(applog::ERROR);
  service_pool pool(1, "TPTHROW");
  std::latch done(1);
  post(pool.get_io_service(), [] { throw std::runtime_error("boom"); });
  post(pool.get_io_service(), [] {
    // Both a std::runtime_error and a boost::exception; the worker's boost clause comes first, so
    // the errno attached here reaches the log.
    throw boost::enable_error_info(std::runtime_error("boost kind")) << boost::errinfo_errno(5);
  });
  // The single worker takes handlers in posting order, so the latch opens only after it has
  // survived and logged both throws.
  post(pool.get_io_service(), [&] { done.count_down(); });
  done.wait();
  const std::vector<std::string> errors = log.messages(applog::ERROR);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "service_pool exception: boom");
  // A boost::exception is logged with its diagnostic text, not only what().
  EXPECT_EQ(errors[1].rfind("service_pool exception: ", 0), 0u);
  EXPECT_NE(errors[1].find("errno"), std::string::npos);
  pool.join();
}

TEST(ServicePool, JoinDrainsTheQueueAndLaterHandlersNeverRun) {
  service_pool pool(2, "TPJOIN");
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) post(pool.get_io_service(), [&] { ++ran; });
  // Dropping the work guard does not cut the queue short: run() returns once nothing is left, so
  // all 100 handlers run.
  pool.release_work();
  pool.join();
  EXPECT_EQ(ran.load(), 100);
  pool.join();  // returns at once
  post(pool.get_io_service(), [&] { ++ran; });
  pool.join();
  EXPECT_EQ(ran.load(), 100);
}

TEST(ServicePool, InterruptEndsAWorkerBlockedAtAnInterruptionPoint) {
  testing::log_capture log(applog::INFO);
  service_pool pool(1, "TPINTR");
  post(pool.get_io_service(), [] {
    boost::mutex m;
    boost::condition_variable never;
    boost::unique_lock<boost::mutex> lock(m);
    for (;;) never.wait(lock);
  });
  // The handler need not be blocked yet: an interruption stays pending until the thread reaches an
  // interruption point.
  pool.interrupt();
  pool.join();
  const std::vector<std::string> labels = log.labels_of("thread interrupted");
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].rfind("TPINTR", 0), 0u);
}

TEST(ServicePool, AStrandsNextHandlerRunsAfterTheWorkerBeforeItWasInterrupted) {
  service_pool pool(2, "TPSTRAND");
  const auto strand = pool.make_strand();
  std::promise<void> ran;
  std::future<void> next = ran.get_future();
  post(*strand, [&] {
    post(*strand, [&] { ran.set_value(); });
    // The inner handler cannot start while this one occupies the strand, and this worker ends with
    // the throw, so the other must run it.
    throw boost::thread_interrupted();  // as an interruption point raises it
  });
  // The wait is only a guard: the idle worker runs the handler at once, or never.
  ASSERT_EQ(next.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  pool.join();
}

TEST(ServicePool, ObjectsKeepTheIoContextAliveAfterThePool) {
  std::weak_ptr<boost::asio::io_context> service;
  std::shared_ptr<service_pool::strand> strand;
  std::shared_ptr<boost::asio::steady_timer> timer;
  {
    service_pool pool(1, "TPOBJ");
    service = pool.get_io_service_ptr();
    strand = pool.make_strand();
    timer = pool.make_object<boost::asio::steady_timer>(std::chrono::seconds(1));
    EXPECT_NE(strand, pool.make_strand());
    // Joined workers have released their io_context references, so after this block only the
    // strand and the timer hold one.
    pool.join();
  }
  EXPECT_FALSE(service.expired());
  strand.reset();
  EXPECT_FALSE(service.expired());
  timer.reset();
  EXPECT_TRUE(service.expired());
}

}  // namespace
}  // namespace comm
