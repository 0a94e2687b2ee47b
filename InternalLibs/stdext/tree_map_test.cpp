/*
 * Checks the iteration order of tree_map and its handling of parents, first on small forests whose
 * walk is spelled out by hand, then on random ones. walk() turns a forest into one string, so a
 * single comparison covers both the order and the parent links. The random test applies the same
 * inserts and moves to a tree_map and to the oracle and compares the two after each step. The
 * oracle does not guard its own moves, so would_cycle has to be asked before its set_parent.
 */
#include "stdext/tree_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace stdx {
namespace tree_map_test {

using forest = tree_map<std::string, int>;

// "key" per entry in iteration order, with "/" + parent's key for a child.
std::string walk(const forest& m) {
  std::string out;
  for (auto it = m.begin(); it != m.end(); ++it) {
    out += out.empty() ? "" : " ";
    out += it.key();
    // A root's parent() equals end(), so a root prints its bare key, while c under r1 prints as
    // c/r1.
    if (it.parent() != m.end()) out += "/" + it.parent().key();
  }
  return out;
}

TEST(TreeMap, InsertKeepsTheFirstEntryOfAKey) {
  forest m;
  EXPECT_TRUE(m.begin() == m.end());
  const auto [first, made] = m.insert("a", 1);
  EXPECT_TRUE(made);
  // The second insert must hand back the entry already there and leave its value at 1.
  const auto [again, made_again] = m.insert("a", 2);
  EXPECT_FALSE(made_again);
  EXPECT_TRUE(again == first);
  EXPECT_EQ(again.value(), 1);
  EXPECT_EQ(m.size(), 1u);
  (*first).second = 5;
  EXPECT_EQ(m.find("a").value(), 5);
  EXPECT_TRUE(m.find("zz") == m.end());
}

TEST(TreeMap, ParentsPrecedeTheirSubtreesAndSiblingsGoByKey) {
  forest m;
  // The keys go in unsorted, so the sorted walk cannot come from insertion order.
  for (const char* k : {"r2", "d", "c", "r1", "c2", "e"}) m.insert(k, 0);
  EXPECT_EQ(walk(m), "c c2 d e r1 r2");
  m.set_parent(m.find("c"), m.find("r1"));
  m.set_parent(m.find("d"), m.find("r2"));
  EXPECT_EQ(walk(m), "c2 e r1 c/r1 r2 d/r2");
  // A subtree moves whole: e under d, then d (with e) under r1 lands after c by its key.
  m.set_parent(m.find("e"), m.find("d"));
  m.set_parent(m.find("c2"), m.find("c"));
  EXPECT_EQ(walk(m), "r1 c/r1 c2/c r2 d/r2 e/d");
  m.set_parent(m.find("d"), m.find("r1"));
  EXPECT_EQ(walk(m), "r1 c/r1 c2/c d/r1 e/d r2");
  // The relation reaches through d, which lies between e and r1, and it is strict: r1 is not its
  // own descendant.
  EXPECT_TRUE(m.descendent_of(m.find("e"), m.find("r1")));
  EXPECT_FALSE(m.descendent_of(m.find("r1"), m.find("e")));
  EXPECT_FALSE(m.descendent_of(m.find("r1"), m.find("r1")));
  // The parent it has already, then back to a root.
  m.set_parent(m.find("d"), m.find("r1"));
  EXPECT_EQ(walk(m), "r1 c/r1 c2/c d/r1 e/d r2");
  // end() as the parent makes c a root. c2 goes with it, and the pair now comes before r1 because
  // c sorts first.
  m.set_parent(m.find("c"), m.end());
  EXPECT_EQ(walk(m), "c c2/c r1 d/r1 e/d r2");
}

TEST(TreeMap, CyclesAreRefusedAndChangeNothing) {
  forest m;
  for (const char* k : {"a", "b", "c", "x"}) m.insert(k, 0);
  m.set_parent(m.find("b"), m.find("a"));
  m.set_parent(m.find("c"), m.find("b"));
  const std::string before = walk(m);
  // The forest is a > b > c with x apart. The pairs try an entry under itself, its child and its
  // grandchild, then a non-root under its child.
  for (const auto& [child, parent] : std::vector<std::pair<const char*, const char*>>{
           {"a", "a"}, {"a", "b"}, {"a", "c"}, {"b", "c"}}) {
    SCOPED_TRACE(std::string(child) + " under " + parent);
    EXPECT_THROW(m.set_parent(m.find(child), m.find(parent)), std::invalid_argument);
    EXPECT_EQ(walk(m), before);
    EXPECT_EQ(m.size(), 4u);
  }
  // As a parent, end() means no parent; as the child it names no entry and is refused.
  EXPECT_THROW(m.set_parent(m.end(), m.find("a")), std::invalid_argument);
}

// The order a tree_map must give: roots and children in key order, depth first.  Keys are
// 0 .. max_key; slot 0 of `children_` holds the roots, slot k + 1 the children of k.
class oracle {
 public:
  explicit oracle(int max_key) : parent_(max_key + 1, absent), children_(max_key + 2) {}

  void insert(int k) {
    // A repeated key keeps its place in the forest, and size_ counts distinct keys.
    if (parent_[k] != absent) return;
    parent_[k] = root;
    children_[0].insert(k);
    ++size_;
  }
  bool would_cycle(int child, std::optional<int> parent) const {
    // Climbs from the proposed parent to its root; meeting child on the way, or at once when
    // parent equals child, means a cycle. Without a parent the loop does not run. The parent must
    // have been inserted, since absent is no valid index.
    for (int p = parent ? *parent : root; p != root; p = parent_[p])
      if (p == child) return true;
    return false;
  }
  void set_parent(int child, std::optional<int> parent) {
    // The child must be present: an absent one would index slot -1. The erase uses the old parent,
    // so it has to come before parent_ is overwritten.
    children_[parent_[child] + 1].erase(child);
    parent_[child] = parent ? *parent : root;
    children_[parent_[child] + 1].insert(child);
  }
  std::vector<int> order() const {
    std::vector<int> out;
    visit(root, out);
    return out;
  }
  std::size_t size() const { return size_; }

 private:
  // root is -1 so that adding 1 gives slot 0; the children of key 4 are then in slot 5.
  static constexpr int root = -1;
  static constexpr int absent = -2;

  void visit(int at, std::vector<int>& out) const {
    // std::set yields the children in ascending order, and pushing k before visiting it puts each
    // parent ahead of its subtree.
    for (const int k : children_[at + 1]) {
      out.push_back(k);
      visit(k, out);
    }
  }
  std::vector<int> parent_;
  std::vector<std::set<int>> children_;
  std::size_t size_ = 0;
};

TEST(TreeMap, RandomForestsIterateAsADepthFirstWalk) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 random(67);
  for (const int size : {20, 300, 2000}) {
    SCOPED_TRACE(size);
    tree_map<int, int> m;
    oracle expected(size * 2);
    const auto agree = [&] {
      std::vector<int> got;
      for (auto it = m.begin(); it != m.end(); ++it) got.push_back(it.key());
      // A failed ASSERT leaves only this lambda, so the loop below checks HasFatalFailure to stop
      // the test.
      ASSERT_EQ(m.size(), expected.size());
      ASSERT_EQ(got, expected.order());
    };
    std::uniform_int_distribution<int> key(0, size * 2);
    std::vector<int> keys;  // to pick entries at random without walking the map
    int refused = 0;
    for (int step = 0; step < size * 3; ++step) {
      // Inserts first (some keys twice), then mostly moves.
      if (step < size || random() % 4 == 0) {
        const int k = key(random);
        if (m.insert(k, k).second) keys.push_back(k);
        expected.insert(k);
      } else {
        // keys cannot be empty here, because step 0 is always an insert.
        const int child = keys[random() % keys.size()];
        std::optional<int> parent;
        // About one move in eight keeps parent empty and makes the child a root.
        if (random() % 8 != 0) parent = keys[random() % keys.size()];
        if (expected.would_cycle(child, parent)) {
          EXPECT_THROW(m.set_parent(m.find(child), parent ? m.find(*parent) : m.end()),
                       std::invalid_argument);
          ++refused;
        } else {
          m.set_parent(m.find(child), parent ? m.find(*parent) : m.end());
          expected.set_parent(child, parent);
        }
      }
      agree();
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Makes sure the run really reached the branch where a cycle is refused.
    EXPECT_GT(refused, 0);
  }
}

}  // namespace tree_map_test
}  // namespace stdx
