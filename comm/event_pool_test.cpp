/*
 * Exercises delivery, the lifetime of a subscription and the log lines of the pool. Handlers write
 * into an inbox from worker threads, and each test stops the pool before it compares, since
 * stopping drains the queue. Results are compared as multisets because two workers may finish in
 * either order.
 */
#include "comm/event_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "comm/test_log.hpp"

namespace comm {
namespace {

struct ping {
  int n;
};
// Never subscribed to, so posting it takes the path without callbacks.
struct unheard {};

// What the subscribers received, with a wait for a count.
class inbox {
 public:
  void add(const std::string& who, int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    got_.push_back(who + std::to_string(n));
    changed_.notify_all();
  }
  void wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Has no timeout: if fewer than `count` entries ever arrive, the test hangs instead of
    // failing.
    changed_.wait(lock, [&] { return got_.size() >= count; });
  }
  std::multiset<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {got_.begin(), got_.end()};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> got_;
};

TEST(EventPool, SubscribersReceiveUntilTheyDropTheirHandle) {
  event_pool events("TEVENT");
  events.start(2);
  inbox box;
  auto a = events.subscribe<ping>([&](const ping& p) { box.add("a", p.n); });
  auto b = events.subscribe<ping>([&](const ping& p) { box.add("b", p.n); });
  events.post(ping{1});
  box.wait_for(2);
  b.reset();
  events.post(ping{2});
  // Also needed before the scope ends: `box` is declared after `events`, so it is destroyed first,
  // while handlers hold a reference to it.
  events.stop();
  EXPECT_EQ(box.received(), (std::multiset<std::string>{"a1", "b1", "a2"}));
}

TEST(EventPool, AHandleReleasedAfterPostStillGetsThatEventOnly) {
  event_pool events("TEVENT");
  inbox box;
  auto a = events.subscribe<ping>([&](const ping& p) { box.add("a", p.n); });
  events.post(ping{1});
  a.reset();
  events.post(ping{2});
  // Started only now, so ping 1 is still queued when its handle is released; the queued dispatch
  // alone keeps the handler alive.
  events.start(1);
  events.stop();
  EXPECT_EQ(box.received(), (std::multiset<std::string>{"a1"}));
}

TEST(EventPool, LogsPostsWithoutSubscribersAndHandlerExceptions) {
  testing::log_capture log(applog::TRACE);
  event_pool events("TEVENT");
  events.start(1);
  inbox box;
  auto a = events.subscribe<ping>([&](const ping& p) {
    box.add("a", p.n);
    // Thrown after the add, so "a1" is in the inbox even though the call fails.
    if (p.n == 1) throw std::runtime_error("boom");
  });
  events.post(unheard{});
  events.post(ping{1});
  events.post(ping{2});
  events.stop();
  EXPECT_EQ(box.received(), (std::multiset<std::string>{"a1", "a2"}));

  const std::string unheard_name = event_pool::event_name<unheard>();
  const std::string ping_name = event_pool::event_name<ping>();
  const std::vector<std::string> trace = log.messages(applog::TRACE);
  EXPECT_NE(std::find(trace.begin(), trace.end(), "event posted (no callbacks): " + unheard_name),
            trace.end());
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "event posted: " + ping_name), 2);
  // The dispatch line is logged before the handler runs, so the throwing call counts too: two
  // posts, two lines.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "event dispatched: " + ping_name), 2);
  EXPECT_EQ(log.messages(applog::WARNING),
            std::vector<std::string>{"exception in callback for event " + ping_name + ": boom"});
}

}  // namespace
}  // namespace comm
