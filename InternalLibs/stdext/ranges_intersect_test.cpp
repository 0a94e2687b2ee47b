#include "stdext/ranges_intersect.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace {

TEST(RangesIntersect, Table) {
  using ids = std::set<std::int64_t>;
  const struct {
    ids a, b;
    bool meet;
  } cases[] = {
      {{1, 3, 5}, {2, 4, 6}, false},  // interleaved, disjoint
      {{1, 2}, {3, 4}, false},        // one wholly before the other
      {{1, 2, 9}, {3, 4, 9}, true},   // meet only at their last elements
      {{-5, 0}, {-5, 7}, true},       // meet only at their first elements, signed order
      {{}, {1}, false},               // empty
      {{}, {}, false},
      {{INT64_MIN, INT64_MAX}, {INT64_MAX}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stdx::ranges_intersect(c.a.begin(), c.a.end(), c.b.begin(), c.b.end()), c.meet);
    EXPECT_EQ(stdx::ranges_intersect(c.b.begin(), c.b.end(), c.a.begin(), c.a.end()), c.meet);
  }
}

}  // namespace
