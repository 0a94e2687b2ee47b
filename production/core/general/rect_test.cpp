/*
 * Checks the integer arithmetic of rectangles and points on small hand-worked cases. They fix
 * three conventions: corners and ranges are inclusive, a result without area keeps its
 * non-positive size, and scaling rounds inwards.
 */
#include "production/core/general/rect.hpp"

#include <gtest/gtest.h>

namespace {

using Rect = Rect_Generic<int>;

TEST(RectTest, FromCornersAndDefault) {
  Rect r(Point_Generic<int>(0, 0), Point_Generic<int>(23, 31));
  EXPECT_EQ(r, Rect(0, 0, 24, 32));
  EXPECT_EQ(Rect(), Rect(0, 0, -1, -1));
  EXPECT_TRUE(Rect().is_empty());
  // Both ends count: 11 - (-2) + 1 = 14 columns and 7 - (-2) + 1 = 10 rows.
  EXPECT_EQ(Rect::from_ranges(-2, 11, -2, 7), Rect(-2, -2, 14, 10));
}

TEST(RectTest, Intersection) {
  struct Case {
    Rect a, b, expected;
  } cases[] = {
      {{0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 5, 5}},
      {{0, 0, 10, 10}, {2, 3, 4, 5}, {2, 3, 4, 5}},
      {{0, 0, 0, 5}, {0, 0, 10, 10}, {0, 0, -1, -1}},  // empty A
      {{0, 0, 5, -2}, {1, 1, 1, 1}, {0, 0, -1, -1}},
      {{0, 0, 4, 4}, {10, 20, 3, 3}, {10, 20, -6, -16}},  // disjoint: unnormalised
      {{0, 0, 4, 4}, {4, 0, 3, 3}, {4, 0, 0, 3}},         // touching edges
  };
  // For the disjoint pair the left edge is max(0, 10) = 10 and the width min(4, 13) - 10 = -6.
  // Callers must therefore test is_empty and not compare with the default rectangle.
  for (const Case& c : cases) {
    Rect got = c.a.intersection(c.b);
    EXPECT_EQ(got, c.expected) << got.x << "," << got.y << "," << got.width << "," << got.height;
  }
  EXPECT_TRUE(Rect(0, 0, 4, 4).intersection(Rect(10, 20, 3, 3)).is_empty());
}

TEST(RectTest, BorderRectangles) {
  Rect outer(0, 0, 10, 8);
  Rect out[4];
  outer.border_rectangles(Rect(2, 3, 4, 2), out);
  EXPECT_EQ(out[0], Rect(0, 0, 10, 3));  // above
  EXPECT_EQ(out[1], Rect(0, 3, 2, 2));   // left
  EXPECT_EQ(out[2], Rect(6, 3, 4, 2));   // right
  EXPECT_EQ(out[3], Rect(0, 5, 10, 3));  // below
  // With inner equal to outer, each band has a width or height of 0.
  outer.border_rectangles(outer, out);
  for (const Rect& r : out) EXPECT_TRUE(r.is_empty());
}

TEST(RectTest, SmallOperations) {
  EXPECT_EQ(Rect(0, 0, 2, 2).bounding_union(Rect(5, 5, 1, 1)), Rect(0, 0, 6, 6));
  EXPECT_TRUE(Rect(0, 0, 10, 10).contains(Rect(0, 0, 10, 10), false));
  EXPECT_FALSE(Rect(0, 0, 10, 10).contains(Rect(0, 0, 10, 10), true));
  // 5 / 2 truncates to 2, so the centre column is 1 + 2 = 3.
  EXPECT_EQ(Rect(1, 2, 5, 4).center(), Point_Generic<int>(3, 4));
  EXPECT_EQ(Rect(1, 2, 5, 4).bottom_right(), Point_Generic<int>(5, 5));
  Rect r(0, 0, 10, 10);
  r.adjust(1, 1, -1, -1);
  EXPECT_EQ(r, Rect(1, 1, 8, 8));
  EXPECT_EQ(Rect(0, 0, 10, 10).scaled(0.5f), Rect(0, 0, 5, 5));
  // Columns 3 to 6 scale to 1.5 and 3.0; rounding the first up and the last down leaves 2 to 3, a
  // width of 2.
  EXPECT_EQ(Rect(3, 3, 4, 4).scaled(0.5f), Rect(2, 2, 2, 2));
}

TEST(PointTest, Operations) {
  Point_Generic<float> p;
  EXPECT_EQ(p.x, 0.0f);
  EXPECT_EQ(p.y, 0.0f);
  EXPECT_EQ(Point_Generic<float>(1.5f, -2.0f) * 2.0f, Point_Generic<float>(3.0f, -4.0f));
  EXPECT_EQ(Point_Generic<int>(1, 2) * 3, Point_Generic<int>(3, 6));
  EXPECT_EQ(Point_Generic<int>(1, 2) + Point_Generic<int>(3, 4), Point_Generic<int>(4, 6));
}

}  // namespace
