#include "stdext/mutex_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace boostx {
namespace {

using string_set = mutex_set<std::string>;

// Waits (without sleeping) until `count` threads hold or wait for `key`.
void wait_for_users(const string_set& set, const std::string& key, long count) {
  while (set.users(key) < count) std::this_thread::yield();
}

TEST(MutexSet, SecondCallerOfAKeyWaitsForTheFirstToLetGo) {
  string_set set;
  auto first = set.lock("k");
  std::atomic<bool> acquired{false};
  std::thread second([&] {
    auto token = set.lock("k");
    acquired = true;
  });
  wait_for_users(set, "k", 2);
  EXPECT_FALSE(acquired);
  first.reset();
  second.join();
  EXPECT_TRUE(acquired);
}

// A waiter for a busy key must not stand in the way of other keys.
TEST(MutexSet, WaiterForABusyKeyDoesNotDelayOtherKeys) {
  string_set set;
  auto held = set.lock("a");
  std::thread waiter([&] { auto token = set.lock("a"); });
  wait_for_users(set, "a", 2);
  {
    auto other = set.lock("b");
    EXPECT_EQ(set.users("b"), 1);
  }
  held.reset();
  waiter.join();
}

TEST(MutexSet, ReentryOnTheSameThreadIsRefusedAndOtherKeysStillLock) {
  string_set set;
  auto held = set.lock("k");
  try {
    (void)set.lock("k");
    ADD_FAILURE() << "re-entry was not refused";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "mutex_set: key already locked by this thread");
  }
  EXPECT_TRUE(set.lock("other"));
  // A copy of the token keeps the key; the last copy releases it for this thread too.
  auto copy = held;
  held.reset();
  EXPECT_THROW((void)set.lock("k"), std::logic_error);
  copy.reset();
  EXPECT_TRUE(set.lock("k"));
}

TEST(MutexSet, SweepKeepsOnlyHeldKeysAndTheOneBeingLocked) {
  struct sweep_case {
    int held;      // keys kept locked through the test
    int released;  // keys locked once and released
    std::size_t size_after;
  };
  // The new lock sees the entries of the keys used before it.
  const sweep_case cases[] = {
      {0, 17, 1},   // 17 entries, all idle: swept
      {2, 15, 3},   // 17 entries, 2 held: swept down to the held keys and the new one
      {0, 16, 17},  // 16 entries: not past the threshold
      {9, 8, 18},   // 17 entries but 9 tokens: too many may be live to bother
  };
  for (const sweep_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.held << " held, " << c.released << " released");
    string_set set;
    std::vector<std::shared_ptr<string_set::lock_struct>> held;
    for (int i = 0; i < c.held; ++i) held.push_back(set.lock("held" + std::to_string(i)));
    for (int i = 0; i < c.released; ++i) auto idle = set.lock("idle" + std::to_string(i));
    EXPECT_EQ(set.size(), static_cast<std::size_t>(c.held + c.released));
    auto token = set.lock("new");
    EXPECT_EQ(set.size(), c.size_after);
    for (int i = 0; i < c.held; ++i) EXPECT_EQ(set.users("held" + std::to_string(i)), 1);
  }
}

TEST(MutexSet, TokensOutliveTheSet) {
  auto set = std::make_unique<string_set>();
  auto token = set->lock("k");
  set.reset();
  token.reset();
}

// Many threads over few keys: at most one inside each key at any time.
TEST(MutexSet, OneHolderPerKeyUnderContention) {
  constexpr int kThreads = 8, kRounds = 2000, kKeys = 3;
  string_set set;
  std::atomic<int> inside[kKeys] = {};
  int counters[kKeys] = {};  // plain ints: a race here is what ThreadSanitizer looks for
  std::atomic<int> overlaps{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        const int k = (t + r) % kKeys;
        auto token = set.lock("key" + std::to_string(k));
        if (inside[k].fetch_add(1) != 0) ++overlaps;
        ++counters[k];
        inside[k].fetch_sub(1);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(counters[0] + counters[1] + counters[2], kThreads * kRounds);
  EXPECT_LE(set.size(), static_cast<std::size_t>(kKeys));
}

}  // namespace
}  // namespace boostx
