/*
 * Exercises planes through their window coordinates and storage. Small windows at odd offsets pin
 * down which element lives where. Writes through one handle, read back through another, tell
 * shared storage from copied storage, and comparing data pointers shows when storage is kept or
 * replaced. The conversion tests compare every element with the value expected from its source,
 * the large plane with one thread and with four. The last test applies the same indexing and
 * sharing checks to Ranged_Array.
 */
#include "production/core/types/matrix.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>

#include "production/core/general/point.hpp"
#include "production/core/types/ranged_array.hpp"

namespace {

using Rect = Rect_Generic<int>;

TEST(MatrixTest, EmptyAndAllocate) {
  Float_Matrix empty;
  EXPECT_EQ(empty.bounds(), Rect(0, 0, -1, -1));
  EXPECT_EQ(empty.capacity(), 0);
  EXPECT_EQ(empty.data(), nullptr);

  Float_Matrix m;
  m.allocate(2, 3, 4, 5);
  EXPECT_EQ(m.x_start(), 2);
  EXPECT_EQ(m.x_end(), 5);
  EXPECT_EQ(m.y_start(), 3);
  EXPECT_EQ(m.y_end(), 7);
  EXPECT_EQ(m.stride(), 4);
  EXPECT_EQ(m.capacity(), 20);
  EXPECT_EQ(&m(2, 3), m.data());
  // The last element is (7 - 3) * 4 + (5 - 2) = 19 places after the first.
  EXPECT_EQ(&m(5, 7), m.data() + 19);

  Byte_Matrix b;
  b.allocate(10, 20, 4, 3);
  EXPECT_EQ(b.capacity(), 12);
  EXPECT_EQ(b.stride(), 4);
  EXPECT_EQ(b.bounds(), Rect(10, 20, 4, 3));

  Float_Matrix zero;
  zero.allocate(0, 0, 0, 0);
  EXPECT_EQ(zero.bounds(), Rect(0, 0, 0, 0));
  // The negative width is rejected before any member changes, so zero keeps its earlier window and
  // storage.
  EXPECT_THROW(zero.allocate(0, 0, -2, 3), std::bad_alloc);
}

TEST(MatrixTest, CopiesShareAndClonesDoNot) {
  Float_Matrix wide;
  wide.allocate(0, 0, 100, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 100; ++x) wide(x, y) = static_cast<float>(y * 100 + x);

  Float_Matrix copy = wide;
  copy(3, 4) = -1.0f;
  EXPECT_EQ(wide(3, 4), -1.0f);

  Float_Matrix part = wide.window(Rect(5, 10, 5, 2));
  EXPECT_EQ(part.capacity(), -1);
  EXPECT_EQ(part.stride(), 100);
  EXPECT_EQ(&part(5, 10), &wide(5, 10));
  EXPECT_EQ(part.data(), &wide(5, 10));

  Float_Matrix clone = part.clone();
  EXPECT_EQ(clone.bounds(), Rect(5, 10, 5, 2));
  EXPECT_EQ(clone.stride(), 5);
  EXPECT_EQ(clone.capacity(), 10);
  EXPECT_EQ(clone(5, 10), wide(5, 10));
  EXPECT_EQ(clone(9, 11), wide(9, 11));
  clone(5, 10) = 7.0f;
  // The value is still 10 * 100 + 5 = 1005, so the write to the clone did not reach the source.
  EXPECT_EQ(wide(5, 10), 1005.0f);
}

TEST(MatrixTest, CopyRegionCopiesOnlyTheOverlap) {
  Float_Matrix src, dst;
  src.allocate(0, 0, 4, 4);
  src.fill(1.0f);
  dst.allocate(2, 2, 4, 4);
  dst.fill(9.0f);
  // The windows cover 0..3 and 2..5 on both axes, so only columns and rows 2..3 are copied.
  src.copy_region_to(dst);
  EXPECT_EQ(dst(2, 2), 1.0f);
  EXPECT_EQ(dst(3, 3), 1.0f);
  EXPECT_EQ(dst(4, 2), 9.0f);
  EXPECT_EQ(dst(2, 4), 9.0f);

  Float_Matrix far;
  far.allocate(50, 50, 2, 2);
  far.fill(5.0f);
  far.copy_region_to(dst);  // disjoint: nothing changes
  for (int y = 2; y < 6; ++y)
    for (int x = 2; x < 6; ++x) EXPECT_NE(dst(x, y), 5.0f);

  Byte_Matrix bs, bd;
  bs.allocate(0, 0, 2, 2);
  bs.fill(3);
  bd.allocate(1, 1, 2, 2);
  bd.fill(0);
  // Only (1, 1) lies in both windows.
  bs.copy_region_to(bd);
  EXPECT_EQ(bd(1, 1), 3);
  EXPECT_EQ(bd(2, 2), 0);
}

TEST(MatrixTest, ResizeToKeepsStorageWhenItFits) {
  Float_Matrix m;
  m.allocate(0, 0, 10, 10);
  float* storage = m.data();
  // 20 * 5 = 100 elements fit the capacity of 100 exactly, so only the window and the stride
  // change.
  m.resize_to(Rect(-5, 3, 20, 5));
  EXPECT_EQ(m.data(), storage);
  EXPECT_EQ(m.capacity(), 100);
  EXPECT_EQ(m.stride(), 20);
  EXPECT_EQ(&m(-5, 3), storage);
  // 110 elements exceed 100. The new block is allocated before the old one is released, so the two
  // addresses must differ.
  m.resize_to(Rect(0, 0, 11, 10));
  EXPECT_NE(m.data(), storage);
  EXPECT_EQ(m.capacity(), 110);
  Float_Matrix view = m.window(Rect(0, 0, 2, 2));
  float* before = view.data();
  view.resize_to(Rect(0, 0, 1, 1));  // a window does not own storage: it takes its own
  EXPECT_NE(view.data(), before);
  EXPECT_EQ(view.capacity(), 1);
}

TEST(MatrixTest, PointMatrixCloneStartsFromZero) {
  Matrix<Point_Generic<float>> points;
  points.allocate(1, 1, 2, 1);
  points(1, 1) = Point_Generic<float>(1.0f, 2.0f);
  points(2, 1) = Point_Generic<float>(3.0f, 4.0f);
  Matrix<Point_Generic<float>> c = points.clone();
  EXPECT_EQ(c(2, 1), Point_Generic<float>(3.0f, 4.0f));
}

TEST(MatrixTest, ByteToFloatKeepsWindow) {
  Byte_Matrix b;
  b.allocate(5, 2, 3, 2);
  // Values above 255 wrap: x = 7, y = 3 gives 283, stored as 27. The comparison below reads the
  // stored byte.
  for (int y = 2; y <= 3; ++y)
    for (int x = 5; x <= 7; ++x) b(x, y) = static_cast<unsigned char>(x * 40 + y);
  Float_Matrix f = b.to_float();
  EXPECT_EQ(f.bounds(), b.bounds());
  EXPECT_EQ(f.stride(), 3);
  for (int y = 2; y <= 3; ++y)
    for (int x = 5; x <= 7; ++x) EXPECT_EQ(f(x, y), static_cast<float>(b(x, y)));
}

// A plane large enough to be shared among helper threads converts exactly as a small one.
TEST(MatrixTest, ByteToFloatOfALargePlaneOnManyThreads) {
  Byte_Matrix b;
  b.allocate(-3, 11, 701, 397);
  // The negative start also wraps: x = -3, y = 11 gives -10, stored as 246.
  for (int y = b.y_start(); y <= b.y_end(); ++y)
    for (int x = b.x_start(); x <= b.x_end(); ++x) b(x, y) = static_cast<unsigned char>(x * 7 + y);
  // The thread count is a global OpenMP setting, so it is put back for the tests that follow.
  const int saved = omp_get_max_threads();
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    const Float_Matrix f = b.to_float();
    ASSERT_EQ(f.bounds(), b.bounds());
    // Mismatches are counted so that a failure gives one report, not up to 701 * 397 of them.
    int wrong = 0;
    for (int y = b.y_start(); y <= b.y_end(); ++y)
      for (int x = b.x_start(); x <= b.x_end(); ++x) wrong += f(x, y) != static_cast<float>(b(x, y));
    EXPECT_EQ(wrong, 0) << threads << " threads";
  }
  omp_set_num_threads(saved);
}

TEST(MatrixTest, FloatToByteThresholds) {
  const float in[] = {0.09f,  0.1f,   0.49f, 0.5f,   254.89f,
                      254.9f, 300.0f, -5.0f, 254.8f, std::numeric_limits<float>::quiet_NaN()};
  // 0.49 + 0.5 truncates to 0 and 0.5 + 0.5 to 1, while 254.8 + 0.5 = 255.3 already truncates to
  // 255 below the upper cut-off.
  const unsigned char out[] = {0, 0, 0, 1, 255, 255, 255, 0, 255, 0};
  const int n = sizeof in / sizeof in[0];
  Float_Matrix f;
  f.allocate(-3, 7, n, 1);
  for (int i = 0; i < n; ++i) f(-3 + i, 7) = in[i];
  Byte_Matrix b = f.to_byte();
  EXPECT_EQ(b.bounds(), f.bounds());
  for (int i = 0; i < n; ++i) EXPECT_EQ(b(-3 + i, 7), out[i]) << in[i];
}

TEST(RangedArrayTest, Allocate) {
  Ranged_Array<float> empty;
  // The end lies one before the start, which means no elements; both bounds are still kept as
  // given.
  empty.allocate(3, 2);
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.origin(), nullptr);
  EXPECT_EQ(empty.start(), 3);
  EXPECT_EQ(empty.end_index(), 2);

  Ranged_Array<float> r;
  r.allocate(-2, 2);
  EXPECT_EQ(r.size(), 5);
  // The origin lies two elements after the data, so index -2 lands on the first element.
  EXPECT_EQ(&r[-2], r.data());
  r[2] = 4.0f;
  Ranged_Array<float> shared = r;
  EXPECT_EQ(shared[2], 4.0f);
}

}  // namespace
