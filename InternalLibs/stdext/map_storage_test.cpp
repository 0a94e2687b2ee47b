#include "stdext/map_storage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "stdext/const_string.hpp"
#include "stdext/map.hpp"

namespace stdx {
namespace map_storage_test {
namespace {

using int_map = map<const_string, int>;
using predicate = runtime_binary_predicate<const_string>;
constexpr std::size_t threshold = int_map::storage_type::tree_threshold;

bool descending(const const_string& a, const const_string& b) { return b < a; }

template <class Reference>
void expect_same(const int_map& m, const Reference& ref, const std::string& where) {
  ASSERT_EQ(m.size(), ref.size()) << where;
  auto i = m.begin();
  for (const auto& [k, v] : ref) {
    ASSERT_EQ(i->first.str(), k) << where;
    ASSERT_EQ(i->second, v) << where;
    ++i;
  }
  EXPECT_EQ(i, m.end()) << where;
}

// Random operation sequences against std::map, with keys drawn from `key_space` texts, so that the
// map grows past the threshold (or not) and shrinks again.
template <class RefCompare>
void run_against_std_map(const predicate& order, std::size_t key_space, std::uint32_t seed) {
  std::mt19937 rng(seed);
  int_map m(order);
  std::map<std::string, int, RefCompare> ref;
  const auto key = [&] { return "k" + std::to_string(rng() % key_space); };
  bool was_tree = false;
  for (int step = 0; step < 6000; ++step) {
    const std::string k = key();
    const int v = static_cast<int>(rng() % 1000);
    const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    switch (rng() % 8) {
      case 0:
      case 1:
        m[std::string_view(k)] = v;
        ref[k] = v;
        break;
      case 2: {
        const bool inserted = m.insert({const_string(k), v}).second;
        EXPECT_EQ(inserted, ref.emplace(k, v).second) << where;
        break;
      }
      case 3:
        m.insert_or_assign(const_string(k), v);
        ref.insert_or_assign(k, v);
        break;
      case 4:
        EXPECT_EQ(m.erase(std::string_view(k)), ref.erase(k)) << where;
        break;
      case 5: {
        const auto it = ref.find(k);
        EXPECT_EQ(m.get(k.c_str()), it == ref.end() ? 0 : it->second) << where;
        EXPECT_EQ(m.count(const_string(k)), ref.count(k)) << where;
        break;
      }
      case 6: {
        // A copy shares the storage; mutating it leaves this map as it was.
        int_map copy = m;
        copy[std::string_view(k)] = -1;
        copy.erase(std::string_view(key()));
        expect_same(m, ref, where);
        break;
      }
      case 7:
        // Appending in order: larger than every key so far.
        m[std::string_view("z" + k)] = v;
        ref["z" + k] = v;
        break;
    }
    was_tree = was_tree || m.members().in_tree();
    if (step % 500 == 0) expect_same(m, ref, where);
  }
  expect_same(m, ref, "end of seed " + std::to_string(seed));
  if (key_space > 4 * threshold) {
    EXPECT_TRUE(was_tree) << "the tree was never used";
  }
  if (key_space < threshold / 2) {
    EXPECT_FALSE(was_tree);
  }
}

TEST(MapStorage, BehavesAsStdMapOnBothSidesOfTheThreshold) {
  for (std::size_t key_space : {threshold / 4, threshold + 8, 8 * threshold}) {
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      run_against_std_map<std::less<>>(predicate(), key_space, seed);
      run_against_std_map<std::greater<>>(predicate(&descending), key_space, seed + 100);
    }
  }
}

TEST(MapStorage, CopyOfASmallTreeIsABlockAndKeepsTheOrder) {
  int_map m{predicate(&descending)};
  const auto key = [](int i) { return const_string(std::to_string(i * 7919 % 1000)); };
  for (int i = 0; i < int(threshold) * 2; ++i) m[key(i)] = i;
  ASSERT_TRUE(m.members().in_tree());
  for (int i = 0; i < int(threshold) * 2; ++i) m.erase(key(i));
  m["b"] = 1;
  m["a"] = 2;
  int_map::storage_type copy = m.members();
  EXPECT_FALSE(copy.in_tree());
  copy.try_emplace(const_string("c"), 3);
  std::string keys;
  for (const auto& [k, v] : copy) keys += k.str();
  EXPECT_EQ(keys, "cba");
}

TEST(MapStorage, UnorderedAssignmentKeepsTheChosenDuplicate) {
  using storage = int_map::storage_type;
  using members = std::vector<storage::value_type>;
  const members given{{const_string("b"), 1}, {const_string("a"), 2}, {const_string("b"), 3},
                      {const_string("c"), 4}, {const_string("b"), 5}, {const_string("a"), 6}};
  const std::pair<keep_duplicate, std::vector<int>> cases[] = {
      {keep_duplicate::first, {2, 1, 4}},
      {keep_duplicate::last, {6, 5, 4}},
  };
  for (const auto& [keep, values] : cases) {
    storage s;
    s.assign_unordered(members(given), keep);
    std::vector<int> got;
    for (const auto& [k, v] : s) got.push_back(v);
    EXPECT_EQ(got, values);
  }
}

// A map made from members given at once keeps them in the room after its shared block; growing,
// erasing, moving the storage out and assigning into it must all leave that room correctly (the
// sanitizer builds catch a member left behind or freed twice).
TEST(MapStorage, MembersGivenAtOnceBehaveAsStdMapAfterEveryChange) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, threshold + 5}) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      std::mt19937 rng(seed);
      const auto key = [&] { return "k" + std::to_string(rng() % (n + 3)); };
      std::vector<int_map::value_type> given;
      std::map<std::string, int> ref;
      for (std::size_t i = 0; i < n; ++i) {
        const std::string k = key();
        given.emplace_back(const_string(k), int(i));
        ref.insert_or_assign(k, int(i));
      }
      const std::string where = "n " + std::to_string(n) + " seed " + std::to_string(seed);
      const auto make = [&] {
        std::vector<int_map::value_type> members = given;
        return int_map::from_unordered(std::make_move_iterator(members.begin()),
                                       std::make_move_iterator(members.end()),
                                       keep_duplicate::last);
      };
      int_map m = make();
      expect_same(m, ref, where);

      // A storage moved out takes the members along and outlives the block it came from.
      int_map::storage_type moved = std::move(make().detach());
      EXPECT_TRUE(std::equal(moved.begin(), moved.end(), ref.begin(), ref.end(),
                             [](const auto& a, const auto& b) {
                               return a.first.str() == b.first && a.second == b.second;
                             }))
          << where;
      // Assigned into a block's storage, then changed until it leaves the room.
      m.detach() = std::move(moved);
      expect_same(m, ref, where);
      for (int step = 0; step < 200; ++step) {
        const std::string k = key() + (step % 3 == 0 ? "x" : "");
        if (rng() % 3 == 0) {
          EXPECT_EQ(m.erase(std::string_view(k)), ref.erase(k)) << where;
        } else {
          m[std::string_view(k)] = step;
          ref[k] = step;
        }
        const int_map copy = m;  // shares until the next change
        (void)copy;
      }
      expect_same(m, ref, where);
    }
  }
}

// Counts the moves of the values, to show how much a layout shifts members around.
struct counted {
  static inline std::size_t moves = 0;
  int v = 0;
  counted() = default;
  counted(const counted&) = default;
  counted& operator=(const counted&) = default;
  counted(counted&& o) noexcept : v(o.v) { ++moves; }
  counted& operator=(counted&& o) noexcept {
    v = o.v;
    ++moves;
    return *this;
  }
};

// Many members inserted one at a time in random order (as a hostile message would send them):
// comparisons and moves stay within a small multiple of n log n.
TEST(MapStorage, RandomInsertionOfManyKeysIsNotQuadratic) {
  constexpr std::size_t n = 200000;
  std::size_t comparisons = 0;
  predicate counting([&comparisons](const const_string& a, const const_string& b) {
    ++comparisons;
    return a < b;
  });
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) keys.push_back(std::to_string(i));
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));

  map<const_string, counted> m(counting);
  counted::moves = 0;
  for (const std::string& k : keys) m[std::string_view(k)].v = 1;
  ASSERT_EQ(m.size(), n);
  const double n_log_n = n * std::log2(double(n));
  EXPECT_LT(double(comparisons), 2 * n_log_n);
  EXPECT_LT(double(counted::moves), 2 * n_log_n);

  // The same members handed over at once.
  comparisons = 0;
  std::vector<std::pair<const_string, counted>> members;
  for (const std::string& k : keys) members.emplace_back(const_string(k), counted());
  map_storage<const_string, counted, predicate> at_once(counting);
  at_once.assign_unordered(std::move(members), keep_duplicate::last);
  EXPECT_EQ(at_once.size(), n);
  EXPECT_LT(double(comparisons), 2 * n_log_n);
}

}  // namespace
}  // namespace map_storage_test
}  // namespace stdx
