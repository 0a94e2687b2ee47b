/*
 * Checks the halved windows against hand-worked values, covering negative starts, both phases and
 * windows that end up empty.
 */
#include "production/core/general/halve_bounds.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HalveBoundsTest, OneAxisPhases) {
  struct Case {
    int start, size, phase, new_start, new_size;
  } cases[] = {
      {0, 10, 0, 0, 5},  {0, 10, 1, 0, 5},   // samples 1, 3, 5, 7, 9
      {-3, 7, 0, -1, 3}, {-3, 7, 1, -2, 4},  // -2, 0, 2 and -3, -1, 1, 3
      {4, 1, 1, 2, 0},                       // no sample has the phase
      {4, 0, 0, 2, 0},                       // empty window
      {5, 1, 1, 2, 1},
  };
  for (const Case& c : cases) {
    // The other axis holds 7 and 3, which must come back untouched.
    Rect_Generic<int> h =
        halve_bounds_horizontal(Rect_Generic<int>(c.start, 7, c.size, 3), c.phase);
    EXPECT_EQ(h, Rect_Generic<int>(c.new_start, 7, c.new_size, 3)) << c.start << "," << c.size;
    Rect_Generic<int> v = halve_bounds_vertical(Rect_Generic<int>(7, c.start, 3, c.size), c.phase);
    EXPECT_EQ(v, Rect_Generic<int>(7, c.new_start, 3, c.new_size)) << c.start << "," << c.size;
  }
}

TEST(HalveBoundsTest, BothAxes) {
  // (-3, -3) .. (121, 121) halved with phase 0 gives (-1, -1) .. (60, 60).
  EXPECT_EQ(halve_bounds(Rect_Generic<int>(-3, -3, 125, 125), 0, 0),
            Rect_Generic<int>(-1, -1, 62, 62));
  // The phases differ so that swapping them shows: y from -3 to 3 with phase 0 gives (-1, 3), but
  // phase 1 would give (-2, 4).
  EXPECT_EQ(halve_bounds(Rect_Generic<int>(0, -3, 10, 7), 1, 0), Rect_Generic<int>(0, -1, 5, 3));
}

}  // namespace
