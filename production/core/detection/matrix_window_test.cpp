// The window operations the detection core relies on, with the cases it depends on.
#include <gtest/gtest.h>

#include <algorithm>

#include "production/core/general/rect.hpp"
#include "production/core/types/matrix.hpp"

namespace {

using Rect = Rect_Generic<int>;

TEST(MatrixWindowTest, ResizeReusesOnlyOwnedStorage) {
  Float_Matrix owner;
  owner.allocate(0, 0, 100, 1);
  std::fill(owner.data(), owner.data() + 100, 1.0f);
  float* storage = owner.data();

  Float_Matrix view = owner.window(Rect(10, 0, 20, 1));
  view(12, 0) = 5.0f;  // writes through a view reach the matrix it came from
  EXPECT_EQ(owner(12, 0), 5.0f);
  view.resize_to(Rect(0, 0, 5, 5));
  EXPECT_NE(view.data(), storage);
  EXPECT_EQ(view.capacity(), 25);
  view.fill(9.0f);
  EXPECT_EQ(std::count(storage, storage + 100, 9.0f), 0);  // the shared buffer is untouched

  Float_Matrix copy = owner;           // a copy of an owner keeps its capacity, so it reuses (and
  copy.resize_to(Rect(0, 0, 10, 10));  // overwrites) the shared buffer
  EXPECT_EQ(copy.data(), storage);
  copy.resize_to(Rect(0, 0, 11, 10));
  EXPECT_NE(copy.data(), storage);
  EXPECT_EQ(Float_Matrix().bounds(), Rect(0, 0, -1, -1));
}

TEST(MatrixWindowTest, RectangleOperations) {
  Rect bands[4];
  Rect(0, 0, 10, 10).border_rectangles(Rect(2, 3, 4, 5), bands);
  EXPECT_EQ(bands[0], Rect(0, 0, 10, 3));
  EXPECT_EQ(bands[1], Rect(0, 3, 2, 5));
  EXPECT_EQ(bands[2], Rect(6, 3, 4, 5));
  EXPECT_EQ(bands[3], Rect(0, 8, 10, 2));

  const struct {
    Rect a, b, expected;
  } overlaps[] = {
      {{0, 0, 10, 10}, {20, 20, 5, 5}, {20, 20, -10, -10}},
      {{0, 0, 0, 10}, {2, 2, 5, 5}, {0, 0, -1, -1}},
      {{0, 0, 10, 10}, {5, -5, 10, 10}, {5, 0, 5, 5}},
  };
  for (const auto& o : overlaps) EXPECT_EQ(o.a.intersection(o.b), o.expected);
  EXPECT_EQ(Rect::from_ranges(-2, 49, -2, 61), Rect(-2, -2, 52, 64));
}

}  // namespace
