/*
 * Checks that cells set and read as (row, column) land in storage addressed as (x, y), and that
 * index ranges have inclusive ends, for windows at zero and away from it.
 */
#include "production/core/types/full_matrix.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FullMatrixTest, CellsAndRangesFollowTheWindows) {
  Full_Matrix square;
  square.values.allocate(0, 0, 10, 10);
  square.values.fill(0.0f);
  square.set(2, 5, 0.25f);
  EXPECT_EQ(square.get(2, 5), 0.25f);
  EXPECT_EQ(square.get(5, 2), 0.0f);
  EXPECT_EQ(square.values(5, 2), 0.25f);  // x is the column

  Full_Matrix wide;
  wide.values.allocate(0, 0, 10, 4);
  EXPECT_EQ(wide.get_x_range().start, 0);
  EXPECT_EQ(wide.get_x_range().end, 9);
  EXPECT_EQ(wide.get_y_range().start, 0);
  EXPECT_EQ(wide.get_y_range().end, 3);

  Full_Matrix offset;  // windows not starting at 0 address the same cells through the interface
  offset.values.allocate(-3, 7, 4, 2);
  // Row 8 is the second of rows 7..8, and column -3 is the first of columns -3..0.
  offset.set(8, -3, 1.5f);
  const Matrix_Interface& through = offset;
  EXPECT_EQ(through.get(8, -3), 1.5f);
  EXPECT_EQ(through.get_y_range().count(), 2);
}

}  // namespace
