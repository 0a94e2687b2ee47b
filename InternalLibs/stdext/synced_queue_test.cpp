#include "stdext/synced_queue.hpp"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using queue_type = stdx::synced_queue<std::string>;

TEST(SyncedQueue, PopsInOrderAndTellsWhetherItWasTheLast) {
  queue_type q;
  q.push("a");
  const std::vector<std::string> more{"b", "c"};
  EXPECT_EQ(q.push_all(more.begin(), more.end()), 1u);  // behind "a"
  EXPECT_EQ(q.push_all(more.end(), more.end()), 3u);
  EXPECT_EQ(q.size(), 3u);
  bool empty = true;
  EXPECT_EQ(q.pop(empty), "a");
  EXPECT_FALSE(empty);
  EXPECT_EQ(q.pop(empty), "b");
  EXPECT_FALSE(empty);
  EXPECT_EQ(q.pop(empty), "c");
  EXPECT_TRUE(empty);
  EXPECT_TRUE(q.empty());
}

TEST(SyncedQueue, StopDiscardsPendingItemsAndBothEndsThrowAfterwards) {
  queue_type q;
  q.push("pending");
  q.stop();
  bool empty = false;
  EXPECT_THROW(q.pop(empty), queue_type::shutdown);
  EXPECT_THROW(q.push("late"), queue_type::shutdown);
  EXPECT_EQ(q.size(), 0u);
  // Handlers of standard exceptions must let the shutdown pass.
  EXPECT_FALSE((std::is_base_of_v<std::exception, queue_type::shutdown>));
}

TEST(SyncedQueue, BlockedConsumerWakesForAPushAndForAStop) {
  queue_type q;
  std::string got;
  bool stopped = false;
  boost::thread consumer([&] {
    bool empty = false;
    got = q.pop(empty);
    try {
      q.pop(empty);
    } catch (const queue_type::shutdown&) {
      stopped = true;
    }
  });
  q.push("x");
  // The consumer takes "x" and then blocks again; stop must wake it wherever it is.
  while (!q.empty()) boost::this_thread::yield();
  q.stop();
  consumer.join();
  EXPECT_EQ(got, "x");
  EXPECT_TRUE(stopped);
}

// A deadline already passed gives nothing at once; an item that is there is taken whatever the
// deadline; one pushed while the consumer waits ends the wait.
TEST(SyncedQueue, PopUntilGivesUpAtTheDeadlineOnly) {
  queue_type q;
  bool empty = false;
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(q.pop_until(now, empty), std::nullopt);
  q.push("there");
  EXPECT_EQ(q.pop_until(now - std::chrono::hours(1), empty), "there");
  EXPECT_TRUE(empty);
  std::optional<std::string> got;
  boost::thread consumer([&] {
    bool e = false;
    got = q.pop_until(std::chrono::steady_clock::now() + std::chrono::hours(1), e);
  });
  q.push("late");
  consumer.join();  // the hour is only a guard
  EXPECT_EQ(got, "late");
  q.stop();
  EXPECT_THROW(q.pop_until(now, empty), queue_type::shutdown);
}

TEST(SyncedQueue, InterruptionEndsABlockedPop) {
  queue_type q;
  bool interrupted = false;
  boost::thread consumer([&] {
    try {
      bool empty = false;
      q.pop(empty);
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  consumer.interrupt();
  consumer.join();
  EXPECT_TRUE(interrupted);
}

}  // namespace
