/*
 * Exercises managed pointers by dropping the last shared reference at a chosen moment and checking
 * what ran, in which order, and what the containers still hold. Callback texts and destructor
 * messages go to one trace, which is declared first because objects may still write to it as the
 * scope ends. Iterators are references too, so a test must move or drop those standing on an
 * object before it can go. The multi-threaded test counts callbacks in an atomic instead.
 */
#include "comm/managed_shared_ptr.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "json/value.hpp"

namespace boostx {
namespace {

using trace = std::vector<std::string>;

// Records its own destruction.
struct tracked {
  tracked(trace& t, std::string n) : log(&t), name(std::move(n)) {}
  ~tracked() { log->push_back(name + " destroyed"); }
  trace* log;
  std::string name;
};

using callback = std::function<void()>;
using weak = managed_weak_ptr<tracked, callback>;

callback note(trace& t, std::string text) {
  return [&t, text] { t.push_back(text); };
}

TEST(ManagedWeakPtr, CallbacksRunNewestFirstOnceBeforeTheObjectGoes) {
  trace t;
  auto obj = make_managed<tracked>(t, "obj");
  weak a(obj, note(t, "A"));
  weak b(obj, note(t, "B"));
  weak b_copy(b);  // a copy has a registration of its own
  EXPECT_EQ(a.lock(), obj);
  obj.reset();
  // Each registration goes to the head of the callback list, giving b_copy, b, a; the copy carries
  // the text B as well, hence two B entries.
  EXPECT_EQ(t, (trace{"B", "B", "A", "obj destroyed"}));
  EXPECT_FALSE(a.lock());
}

TEST(ManagedWeakPtr, UnregisteredCallbacksNeverRun) {
  trace t;
  auto first = make_managed<tracked>(t, "first");
  auto second = make_managed<tracked>(t, "second");
  auto destroyed = std::make_unique<weak>(first, note(t, "destroyed early"));
  weak moved(second, note(t, "moved"));
  weak reset(first, note(t, "reset away"));
  destroyed.reset();
  // Registers with second after moved did, so its callback is the newer one there and runs first.
  reset.reset(second, note(t, "reset to second"));
  // Hands over the node already linked in second's list, so the callback keeps its place and moved
  // has nothing left to unregister.
  weak taker(std::move(moved));
  first.reset();
  EXPECT_EQ(t, (trace{"first destroyed"}));
  second.reset();
  EXPECT_EQ(t, (trace{"first destroyed", "reset to second", "moved", "second destroyed"}));
}

TEST(ManagedWeakPtr, UnmanagedObjectsAreRefusedAndChangeNothing) {
  trace t;
  auto managed = make_managed<tracked>(t, "managed");
  auto plain = std::make_shared<tracked>(t, "plain");
  EXPECT_THROW(weak(plain, note(t, "x")), bad_managed_ptr);
  EXPECT_THROW(weak(nullptr, note(t, "x")), bad_managed_ptr);
  weak w(managed, note(t, "kept"));
  // The new registration throws before the old one is detached, so w still tracks managed and its
  // callback runs below.
  EXPECT_THROW(w.reset(plain, note(t, "x")), bad_managed_ptr);
  EXPECT_EQ(w.lock(), managed);
  managed_ptr_list<tracked> list;
  EXPECT_THROW(list.insert(plain), bad_managed_ptr);
  EXPECT_TRUE(list.empty());
  managed.reset();
  EXPECT_EQ(t, (trace{"kept", "managed destroyed"}));
}

TEST(ManagedPtrList, ElementsLeaveWhenTheirObjectsGo) {
  trace t;
  managed_ptr_list<tracked> list;
  std::vector<std::shared_ptr<tracked>> objs;
  for (const char* n : {"one", "two", "three"}) {
    objs.push_back(make_managed<tracked>(t, n));
    list.insert(objs.back());
  }
  objs[1].reset();
  EXPECT_EQ(list.size(), 2u);
  std::vector<std::string> seen;
  for (const auto& p : list) seen.push_back(p->name);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "three"}));
  EXPECT_FALSE(list.wait_empty(std::chrono::milliseconds(1)));

  std::latch waiting(1);
  std::thread releaser([&] {
    waiting.wait();
    objs.clear();
  });
  waiting.count_down();
  EXPECT_TRUE(list.wait_empty(std::chrono::minutes(5)));  // the limit is only a guard
  // wait_empty can return as soon as the last element is erased, which happens before that
  // object's destructor logs; the join keeps the trace alive until the releaser is done.
  releaser.join();
}

TEST(ManagedPtrList, AnIteratorKeepsItsElementAlive) {
  trace t;
  managed_ptr_list<tracked> list;
  auto obj = make_managed<tracked>(t, "pinned");
  list.insert(obj);
  auto it = list.begin();
  obj.reset();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ((*it)->name, "pinned");
  // Finds the next position under the list mutex and drops the pinned object only after unlocking,
  // because the object's eraser takes the same mutex.
  ++it;
  EXPECT_TRUE(it == list.end());
  EXPECT_EQ(t, (trace{"pinned destroyed"}));
  EXPECT_TRUE(list.empty());
}

TEST(ManagedPtrMap, IteratorsPinTheirEntry) {
  trace t;
  managed_ptr_multimap<std::string, tracked> map;
  auto obj = make_managed<tracked>(t, "a1");
  auto it = map.insert("a", obj);
  obj.reset();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(map.size(), 1u);
  auto copy = it;
  EXPECT_TRUE(copy == it);
  ++it;
  EXPECT_TRUE(it == map.end());
  EXPECT_TRUE(t.empty());  // still pinned by the copy
  // The copy held the last reference to the shared pin; replacing it releases the object, whose
  // eraser then removes the entry.
  copy = map.end();
  EXPECT_EQ(t, (trace{"a1 destroyed"}));
  EXPECT_TRUE(map.empty());
}

TEST(ManagedPtrMap, EqualRangeYieldsLiveEntriesInInsertionOrder) {
  trace t;
  managed_ptr_multimap<std::string, tracked> map;
  auto a1 = make_managed<tracked>(t, "a1");
  auto b1 = make_managed<tracked>(t, "b1");
  auto a2 = make_managed<tracked>(t, "a2");
  map.insert("a", a1);
  map.insert("b", b1);
  map.insert("a", a2);
  auto names = [&](const std::string& key) {
    std::vector<std::string> out;
    // For "a" the end of the range is a pin on b1's entry, for "b" it is the map's end pin. Both
    // iterators die with the call, so the resets below release the last references.
    auto [it, last] = map.equal_range(key);
    for (; !(it == last); ++it) out.push_back((*it)->name);
    return out;
  };
  EXPECT_EQ(names("a"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(names("b"), (std::vector<std::string>{"b1"}));
  a1.reset();
  EXPECT_EQ(names("a"), (std::vector<std::string>{"a2"}));
  a2.reset();
  EXPECT_TRUE(names("a").empty());
  EXPECT_EQ(names("b"), (std::vector<std::string>{"b1"}));
  EXPECT_EQ(map.size(), 1u);

  // A range whose end is the map's end stays on its key when entries of a later key are
  // inserted while it is walked.
  auto a3 = make_managed<tracked>(t, "a3");
  map.insert("a", a3);
  auto [it, last] = map.equal_range("b");
  auto c1 = make_managed<tracked>(t, "c1");
  map.insert("c", c1);
  std::vector<std::string> walked;
  // The step from b1 reaches c1, but the range's key "b" sorts before "c", so the iterator jumps
  // to the end pin saved by equal_range instead of visiting c1.
  for (; !(it == last); ++it) walked.push_back((*it)->name);
  EXPECT_EQ(walked, (std::vector<std::string>{"b1"}));
}

TEST(ManagedPtrMap, UniqueKeysAndTakingOverAnEntryThatIsGoingAway) {
  trace t;
  // Keyed by json::value, as the UI's background calls keep their call records.
  managed_ptr_map<json::value, tracked> map;
  const json::value k("k");
  auto first = make_managed<tracked>(t, "first");
  auto second = make_managed<tracked>(t, "second");
  EXPECT_TRUE(map.insert(k, first).second);
  auto [existing, inserted] = map.insert(k, second);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(*existing, first);
  existing = map.end();

  // A callback registered after the map's runs before the map's eraser: the object no longer
  // locks, but its entry is still there.
  std::shared_ptr<tracked> replacement = make_managed<tracked>(t, "replacement");
  bool took_over = false;
  weak hook(first, [&] { took_over = map.insert(k, replacement).second; });
  // The hook's insert finds the entry of k but cannot lock first, so it clears the old eraser's
  // position and puts replacement into the entry. The old eraser runs next, finds no position and
  // returns.
  first.reset();
  EXPECT_TRUE(took_over);
  EXPECT_EQ(map.size(), 1u);  // the old eraser removed nothing
  EXPECT_EQ(*map.find(k), replacement);
  EXPECT_TRUE(map.find(json::value(7)) == map.end());
  replacement.reset();
  EXPECT_TRUE(map.empty());
}

// Objects made, tracked, walked and released on several threads at once: every entry and
// element leaves exactly once, nothing deadlocks (callbacks run on whichever thread lets go).
TEST(ManagedContainers, ConcurrentTrackingWalkingAndReleasing) {
  struct item {
    int n;
  };
  managed_ptr_multimap<int, item> map;
  managed_ptr_list<item> list;
  std::atomic<int> callbacks{0};
  // Kept until every thread is done: another thread's iterator may still pin an object.
  std::vector<managed_weak_ptr<item, std::function<void()>>> watchers_of[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<item>> held;
      auto& watchers = watchers_of[t];
      for (int i = 0; i < 1000; ++i) {
        auto obj = make_managed<item>(item{i});
        map.insert(i % 7, obj);
        list.insert(obj);
        watchers.emplace_back(obj, [&] { ++callbacks; });
        held.push_back(std::move(obj));
        // Releases the oldest held object on about a third of the rounds, so entries leave while
        // other threads walk.
        if (i % 3 == t % 3) held.erase(held.begin());
        auto [it, last] = map.equal_range(i % 7);
        for (; !(it == last); ++it) EXPECT_EQ((*it)->n % 7, i % 7);
        for (const auto& p : list) EXPECT_TRUE(p);
      }
      held.clear();
    });
  }
  // An iterator on one thread can hold the last reference to another thread's object, so emptiness
  // and the count of 4 * 1000 are settled only after every join.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(callbacks.load(), 4000);
}

TEST(HoldToken, RunsWhenTheLastCopyGoes) {
  int runs = 0;
  auto token = make_hold_token([&] { ++runs; });
  auto copy = token;
  token.reset();
  EXPECT_EQ(runs, 0);
  // Destroys the shared object, whose destructor runs the function.
  copy.reset();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace boostx
