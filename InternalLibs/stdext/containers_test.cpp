/*
 * Checks the copy-on-write rule that stdx::vector and stdx::map have in common: copies share a
 * storage until one of them changes, and the change must not reach the others. The tests compare
 * storage identity around a mutation, so both a missing detach and a needless one are caught. The
 * map tests also cover the comparator, which lives in the storage and therefore has to be carried
 * over when clear() replaces that storage.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stdext/const_string.hpp"
#include "stdext/map.hpp"
#include "stdext/vector.hpp"

namespace stdx {
namespace {

using int_map = map<const_string, int>;

TEST(Vector, DefaultSharesEmptyAndFirstMutationDetaches) {
  vector<int> a, b;
  EXPECT_TRUE(a.shares_storage_with(b));
  a.push_back(1);
  EXPECT_FALSE(a.shares_storage_with(b));
  EXPECT_TRUE(b.empty());
}

TEST(Vector, CopyOnWrite) {
  vector<int> a{1, 2, 3};
  vector<int> b = a;
  EXPECT_TRUE(a.shares_storage_with(b));
  b.set(0, 9);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(b[0], 9);
  // Unshared: mutated in place.
  const int* storage = b.elements().data();
  b.set(1, 8);
  EXPECT_EQ(b.elements().data(), storage);
}

TEST(Vector, ClearOfSharedVectorLeavesOthersIntact) {
  vector<int> a{1, 2};
  vector<int> b = a;
  b.clear();
  EXPECT_EQ(a.size(), 2u);
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(b.shares_storage_with(vector<int>()));  // a fresh storage, not the global empty
  EXPECT_EQ(b.use_count(), 1);
  // By now b has left the old storage, so this clear() runs on an unshared one, the other branch
  // from b.clear() above.
  a.clear();
  EXPECT_TRUE(a.empty());
}

TEST(Vector, MovedFromReadsAsEmptyAndCanBeReused) {
  vector<int> a{1};
  vector<int> b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT
  a.push_back(5);
  EXPECT_EQ(a[0], 5);
  EXPECT_EQ(b[0], 1);
}

TEST(Map, SubscriptOnCopyDetaches) {
  int_map a;
  a["x"] = 1;
  int_map b = a;
  EXPECT_TRUE(a.shares_storage_with(b));
  b["y"] = 2;
  EXPECT_EQ(a.count("y"), 0u);
  EXPECT_EQ(b.count("y"), 1u);
  EXPECT_FALSE(a.shares_storage_with(b));
}

TEST(Map, SubscriptInsertsDefaultGetDoesNot) {
  int_map m;
  m["a"] = 3;
  EXPECT_EQ(m.get("missing"), 0);
  // Comparing addresses shows that get() returned a reference to the one shared default, not to a
  // member that happens to be 0.
  EXPECT_EQ(&m.get("missing"), &int_map::default_value());
  EXPECT_EQ(m.count("missing"), 0u);
  EXPECT_EQ(m["missing"], 0);
  EXPECT_EQ(m.count("missing"), 1u);
}

TEST(Map, UnsharedMutationDoesNotAllocateNewStorage) {
  int_map m;
  m["a"] = 1;
  // members() refers to the storage inside the map's shared block, so this address changes exactly
  // when a mutation moves the map to a new block.
  const auto* storage = &m.members();
  m["b"] = 2;
  m.erase("a");
  EXPECT_EQ(&m.members(), storage);
}

TEST(Map, KeysOrderByteWise) {
  int_map m;
  for (const char* k : {"ab", "a", "B", ""}) m[k] = 1;
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "ab"}));
  EXPECT_EQ(m.find(std::string_view("a"))->first, "a");
  EXPECT_EQ(m.find("c"), m.end());
}

bool descending(const const_string& a, const const_string& b) { return b < a; }

TEST(Map, ClearOfSharedMapKeepsTheComparator) {
  runtime_binary_predicate<const_string> reversed(&descending);
  int_map a(reversed);
  a["a"] = 1;
  a["b"] = 2;
  EXPECT_EQ(a.begin()->first, "b");
  int_map b = a;
  b.clear();
  EXPECT_EQ(a.size(), 2u);
  // Inserted in ascending order on purpose: had clear() fallen back to the default comparator,
  // begin() would be "a" below.
  b["a"] = 1;
  b["b"] = 1;
  EXPECT_EQ(b.begin()->first, "b");
  EXPECT_EQ(b.count(std::string_view("a")), 1u);  // lookups by text go through the held order
}

// An order over texts is held and copied as one over keys is, and texts are looked up by
// their views (the function sees the very characters given, no key made of them).
TEST(Map, OrderOverTextsLooksUpViews) {
  // Holds the addresses of the characters passed to the predicate, not their text, so that a
  // lookup which first built a key can be told from one that passed the view on.
  std::vector<const char*> seen;
  const auto predicate = runtime_binary_predicate<const_string>::of_views(
      [&](std::string_view a, std::string_view b) {
        seen.push_back(a.data());
        seen.push_back(b.data());
        return b < a;
      });
  EXPECT_FALSE(predicate.is_default());
  int_map a(predicate);
  for (const char* k : {"a", "c", "b"}) a[k] = 1;
  int_map b = a;
  b.clear();
  b["x"] = 1;
  b["y"] = 1;
  // Both maps sort descending: a holds c, b, a, and b, cleared while shared and refilled, holds y,
  // x.
  for (const int_map* m : {&a, &b}) EXPECT_EQ(m->begin()->first, m == &a ? "c" : "y");
  const std::string wanted = "b";
  // Drops the addresses recorded by the insertions, so that a match at the end can only come from
  // the lookups.
  seen.clear();
  ASSERT_NE(a.find(std::string_view(wanted)), a.end());
  EXPECT_EQ(a.find(std::string_view(wanted))->first, "b");
  EXPECT_EQ(a.count(std::string_view("d")), 0u);
  EXPECT_NE(std::find(seen.begin(), seen.end(), wanted.data()), seen.end());
}

TEST(Map, EmptyComparatorFailsOnSearch) {
  int_map m{runtime_binary_predicate<const_string>(
      runtime_binary_predicate<const_string>::function_type())};
  m["a"] = 1;  // the first insertion into an empty tree compares nothing
  // With one member stored, the search has to compare, and calling the empty function throws.
  EXPECT_THROW(m.count("a"), boost::bad_function_call);
}

}  // namespace
}  // namespace stdx
