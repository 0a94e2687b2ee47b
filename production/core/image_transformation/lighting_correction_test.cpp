/*
 * Pins the lighting gains to values worked out by hand on small synthetic planes. A test typically
 * fills a plane with a constant, plants brighter pixels at corner plus window coordinates, and
 * compares the returned gains with the expected quotient. The first group calls the single-window
 * functions, the face-rectangle functions and the linear solver directly; the second goes through
 * batch_lighting_correction, which picks the computation from a Stage_Meta_Data. Exact comparison
 * serves where the quotient is representable in float, such as 255 / 64 = 3.984375, and a
 * tolerance where rounding enters.
 */
#include "production/core/image_transformation/lighting_correction.hpp"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cmath>
#include <random>

#include "production/core/general/exception.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/image_transformation/batch_lighting_correction.hpp"
#include "production/core/image_transformation/filter/filter_5.hpp"
#include "production/core/types/matrix_test_support.hpp"

namespace {

using exception_testing::expect_unimplemented_at;
using lighting_correction::correction_t;
using matrix_testing::filled;

// A flat window has variance 0, so sd = sqrt(0.5) ≈ 0.71 is raised to the lower limit 12 and both
// gains become 36 / 12 = 3, whatever the brightness.
TEST(LightingCorrection, ContrastOfAConstantWindowIsThree) {
  const Float_Matrix m = filled(Rect_Generic<int>(0, 0, 40, 40), 90.0f);
  const correction_t g = lighting_correction::compute_contrast_correction(m, 3, 2);
  EXPECT_EQ(g.gain0, 3.0f);
  EXPECT_EQ(g.gain1, 3.0f);
}

// The regions span rows 10 … 26, which the filled rows 0 … 29 cover. The two values differ by 48
// and split 4 to 3, giving variance 12/49 · 48² ≈ 564.2 and a gain near 36 / 23.76 ≈ 1.515.
// Columns 12 … 18 keep the constant, which shows that the halves are measured independently.
TEST(LightingCorrection, ContrastGainFollowsTheStandardDeviation) {
  // Left region alternates 100 ± 24 by column (sd 24): gain 36 / 24 = 1.5; right stays flat.
  Float_Matrix m = filled(Rect_Generic<int>(0, 0, 30, 30), 100.0f);
  for (int y = 0; y < 30; ++y)
    for (int x = 5; x <= 11; ++x) m(x, y) = (x % 2 ? 124.0f : 76.0f);
  const correction_t g = lighting_correction::compute_contrast_correction(m, 0, 0);
  // 7 columns: 4 at 76 and 3 at 124 — the standard deviation is just under 24.
  const float mean = (4 * 76.0f + 3 * 124.0f) / 7;
  const float var = (4 * 76.0f * 76.0f + 3 * 124.0f * 124.0f) / 7 - mean * mean;
  EXPECT_NEAR(g.gain0, 36.0f / std::sqrt(var + 0.5f), 1e-3);
  EXPECT_EQ(g.gain1, 3.0f);
}

TEST(LightingCorrection, MaximaSplitByColumnsAndRows) {
  Float_Matrix m = filled(Rect_Generic<int>(0, 0, 40, 40), 10.0f);
  const Rect_Generic<int> a(0, 0, 24, 32);  // mid column 11, mid row 15
  const Rect_Generic<int> b(0, 0, 24, 32);
  // Column 11 is A's middle, (0 + 24 − 1) / 2 rounded down, and still counts as left, so 255 there
  // gives 255 / 255 = 1; column 12 is the first on the right and gives 255 / 127.5 = 2. By rows
  // the same pixels fall at 3 and 20, on either side of middle row 15, so one plane serves both
  // splits.
  m(5 + 11, 7 + 3) = 255.0f;   // column 11: left half
  m(5 + 12, 7 + 20) = 127.5f;  // column 12: right half; row 20: bottom half
  const correction_t cols = lighting_correction::compute_max_correction_columns(m, 5, 7, a, b);
  EXPECT_EQ(cols.gain0, 1.0f);
  EXPECT_EQ(cols.gain1, 2.0f);
  const correction_t rows = lighting_correction::compute_max_correction_rows(m, 5, 7, a, b);
  EXPECT_EQ(rows.gain0, 1.0f);
  EXPECT_EQ(rows.gain1, 2.0f);
  // Dark windows and empty regions stop at 255 / 64.
  const correction_t dark = lighting_correction::compute_max_correction_columns(
      filled(Rect_Generic<int>(0, 0, 40, 40), 30.0f), 0, 0, a, b);
  EXPECT_EQ(dark.gain0, 3.984375f);
  EXPECT_EQ(dark.gain1, 3.984375f);
  // A height of 0 leaves no pixel to compare; the divisor is then still 64, which keeps the gain
  // finite.
  const correction_t empty =
      lighting_correction::compute_max_correction_rows(m, 5, 7, a, Rect_Generic<int>(0, 0, 24, 0));
  EXPECT_EQ(empty.gain0, 3.984375f);
  EXPECT_EQ(empty.gain1, 3.984375f);
}

// A grid step is four window pixels, so fx = 3 means column 12, past middle column 11, and picks
// gain 1, while fx = 2 means column 8 and picks gain 0. Type 4 goes by fy: 4 · 4 = 16 is past
// middle row 15, but 3 · 4 = 12 is not, even with fx at 9.
TEST(LightingCorrection, ChooseIndexTable) {
  const Rect_Generic<int> a(0, 0, 24, 32);
  const struct {
    int type;
    Rect_Generic<int> a;
    int fx, fy, index;
  } cases[] = {
      {0, a, 5, 5, 0},
      {2, a, 5, 5, 0},
      {1, a, 3, 0, 1},
      {1, a, 2, 0, 0},
      {3, a, 3, 0, 1},
      {3, a, 2, 0, 0},
      {4, a, 0, 4, 1},
      {4, a, 9, 3, 0},
      {3, Rect_Generic<int>(2, 0, 19, 32), 3, 0, 1},  // mid = (4 + 19 − 1) / 2 = 11
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lighting_correction::choose_lighting_correction_index(c.type, c.a, c.fx, c.fy),
              c.index)
        << c.type << " " << c.fx << " " << c.fy;
  }
  // Both neighbours of the valid range 0 … 4 must raise; a silent index 0 would let a feature use
  // a gain that was never meant for it.
  for (int type : {5, -1}) {
    expect_unimplemented_at(
        [&] { lighting_correction::choose_lighting_correction_index(type, a, 0, 0); },
        "lighting_correction::choose_lighting_correction_index", 306);
  }
}

TEST(LightingCorrection, ApplyGivesLeastSquaresGainsOfTheHalves) {
  // Width 7: the left half has 3 columns, the right half 4 (it takes the middle column).
  Float_Matrix m = filled(Rect_Generic<int>(0, 0, 20, 20), 0.0f);
  for (int y = 2; y < 8; ++y)
    for (int x = 4; x < 11; ++x) m(x, y) = x < 7 ? 65.0f : 26.0f;
  // The gain minimises (g·mad − 15)² + (g·mean − 130)² per half. Constant values have mad 0, which
  // leaves 130 / mean: 130 / 65 = 2 on columns 4 … 6 and 130 / 26 = 5 on columns 7 … 10.
  const correction_t g = lighting_correction::apply(m, Rect_Generic<int>(4, 2, 7, 6));
  EXPECT_NEAR(g.gain0, 2.0f, 1e-5);  // constant v: mad 0, gain 130 / v
  EXPECT_NEAR(g.gain1, 5.0f, 1e-5);

  // A half with spread: gain = (15·mad + 130·mean) / (mad² + mean²).
  for (int y = 2; y < 8; ++y) m(4, y) = 35.0f, m(5, y) = 65.0f, m(6, y) = 95.0f;
  // 35, 65 and 95 average 65, and their absolute deviations 30, 0 and 30 average 20, so the
  // expected gain is (300 + 8450) / (400 + 4225) ≈ 1.892.
  const float mean = 65.0f, mad = 20.0f;
  const correction_t h = lighting_correction::apply(m, Rect_Generic<int>(4, 2, 7, 6));
  EXPECT_NEAR(h.gain0, (15 * mad + 130 * mean) / (mad * mad + mean * mean), 1e-5);

  // An all-zero half keeps gain 1 instead of dividing by zero.
  Float_Matrix half_black = filled(Rect_Generic<int>(0, 0, 8, 4), 0.0f);
  for (int y = 0; y < 4; ++y)
    for (int x = 4; x < 8; ++x) half_black(x, y) = 65.0f;
  // In the left half mad and mean are both 0, so mad² + mean² vanishes; the right half must still
  // get its own 130 / 65 = 2.
  const correction_t z = lighting_correction::apply(half_black, Rect_Generic<int>(0, 0, 8, 4));
  EXPECT_EQ(z.gain0, 1.0f);
  EXPECT_NEAR(z.gain1, 2.0f, 1e-5);
}

// The first pivot is 0, so elimination works only after the rows are swapped: x1 = 1 and 2·x0 +
// 3·x1 = 5 then give x0 = 1.
TEST(LightingCorrection, SolveLinearSystemPivots) {
  float values[4] = {0, 1, 2, 3};  // rows [0, 1] and [2, 3]
  const Float_Matrix m(values, 0, 0, 2, 2, 2);
  float v_values[2] = {1, 5};
  const Array<float> x = lighting_correction::solve_linear_system(m, Array<float>(v_values, 2));
  EXPECT_EQ(x[0], 1.0f);
  EXPECT_EQ(x[1], 1.0f);
  // A row swap made in the caller's storage would leave 2 in values[0] and 5 in v_values[0].
  EXPECT_EQ(values[0], 0.0f);  // inputs untouched
  EXPECT_EQ(v_values[0], 1.0f);

  // A window that does not start at 0 is counted from its first row and column.
  const float a3[3][3] = {{2, 1, -1}, {-3, -1, 2}, {-2, 1, 2}};
  Float_Matrix m3;
  // Elements are addressed as (column, row), hence a3[r][c] goes to (5 + c, 5 + r). The solution
  // (2, 3, −1) satisfies the first equation as 4 + 3 + 1 = 8.
  m3.allocate(5, 5, 3, 3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m3(5 + c, 5 + r) = a3[r][c];
  float b3[3] = {8, -11, -3};
  const Array<float> y = lighting_correction::solve_linear_system(m3, Array<float>(b3, 3));
  EXPECT_NEAR(y[0], 2.0f, 1e-5);
  EXPECT_NEAR(y[1], 3.0f, 1e-5);
  EXPECT_NEAR(y[2], -1.0f, 1e-5);
}

TEST(LightingCorrection, CorrectThenContrastOfAConstantWindow) {
  const Float_Matrix m = filled(Rect_Generic<int>(0, 0, 16, 16), 77.0f);
  // 77 + 3 = 80 divided by its smoothed value 80 is 1, and subtracting the mean 1 leaves exactly
  // 0, also outside the rectangle and at the plane's border.
  lighting_correction::correct(m, boost::make_shared<Filter_5>(0), Rect_Generic<int>(2, 2, 10, 10));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(m(x, y), 0.0f);
  const correction_t g = region_mean_and_variance(m, Rect_Generic<int>(2, 2, 10, 10));
  // Variance 0 leaves only the small constant under the root: 0.0172 / sqrt(5e-7) ≈ 24.3245.
  EXPECT_FLOAT_EQ(g.gain0, 24.324472f);
  EXPECT_EQ(g.gain0, g.gain1);
}

// ---- batch correction

Stage_Meta_Data stage(int type, Rect_Generic<int> window, Rect_Generic<int> region) {
  Stage_Meta_Data s{};
  s.window = window;
  s.lighting_correction = type;
  s.correction_region = region;
  return s;
}

// Keeps the list's order, so result i of apply belongs to the i-th candidate written in the test.
Array<Candidate> candidates(std::initializer_list<Candidate> list) {
  Array<Candidate> a(static_cast<int>(list.size()));
  int i = 0;
  for (const Candidate& c : list) a[i++] = c;
  return a;
}

TEST(BatchLightingCorrection, DarkWindowsOfType2AndBrightOnes) {
  Float_Matrix plane = filled(Rect_Generic<int>(0, 0, 100, 80), 40.0f);
  const Stage_Meta_Data s =
      stage(2, Rect_Generic<int>(0, 0, 24, 32), Rect_Generic<int>(0, 0, 24, 24));
  const auto dark = batch_lighting_correction::apply(plane, candidates({{3, 4, 0, 0}}), s);
  EXPECT_EQ(dark[0].gain0, 3.984375f);
  EXPECT_EQ(dark[0].gain1, 3.984375f);
  // Position (23, 23) is the region's last corner, so a region one row or column too small would
  // miss this pixel and leave the gain at 255 / 64.
  plane(3 + 23, 4 + 23) = 255.0f;  // inside rows and columns 0 … 23
  const auto bright = batch_lighting_correction::apply(plane, candidates({{3, 4, 0, 0}}), s);
  EXPECT_EQ(bright[0].gain0, 1.0f);
  // The earlier bright pixel has to be removed first; it would hold the gain at 1 and hide whether
  // column 24 is read.
  plane(3 + 23, 4 + 23) = 40.0f;
  plane(3 + 24, 4 + 10) = 255.0f;  // column 24 is outside the fixed region
  EXPECT_EQ(batch_lighting_correction::apply(plane, candidates({{3, 4, 0, 0}}), s)[0].gain0,
            3.984375f);
}

TEST(BatchLightingCorrection, FixedType2RegionsByTheirX) {
  const struct {
    Rect_Generic<int> b;
    int row, column;                  // a position inside the fixed region
    int outside_row, outside_column;  // inside B's own rectangle, outside the fixed region
  } cases[] = {
      {Rect_Generic<int>(9, 11, 12, 22), 32, 20, 10, 9},
      {Rect_Generic<int>(11, 18, 10, 15), 18, 20, 17, 11},
      {Rect_Generic<int>(11, 11, 12, 22), 11, 22, 10, 11},
      {Rect_Generic<int>(12, 12, 8, 11), 22, 19, 23, 12},
      {Rect_Generic<int>(13, 11, 12, 22), 32, 24, 11, 12},
  };
  for (const auto& c : cases) {
    // A fresh plane per case keeps the probes apart. The first probe, 255 outside the fixed
    // region, would pull the gain to 1 if it were read. It stays in place while the second, 127.5
    // inside, must give 255 / 127.5 = 2.
    Float_Matrix plane = filled(Rect_Generic<int>(0, 0, 60, 60), 10.0f);
    const Stage_Meta_Data s = stage(2, Rect_Generic<int>(0, 0, 36, 36), c.b);
    plane(2 + c.outside_column, 1 + c.outside_row) = 255.0f;
    EXPECT_EQ(batch_lighting_correction::compute_correction_values(plane, 2, 1, s).gain0, 3.984375f)
        << c.b.x;
    plane(2 + c.column, 1 + c.row) = 127.5f;
    EXPECT_EQ(batch_lighting_correction::compute_correction_values(plane, 2, 1, s).gain0, 2.0f)
        << c.b.x;
  }
  // Another x takes the general column split over B.
  Float_Matrix plane = filled(Rect_Generic<int>(0, 0, 60, 60), 10.0f);
  // Column 20 lies in the right half, which gets 2; the left half sees only 10 and stops at 255 /
  // 64.
  plane(20, 20) = 127.5f;
  const correction_t g = batch_lighting_correction::compute_correction_values(
      plane, 0, 0, stage(2, Rect_Generic<int>(0, 0, 24, 32), Rect_Generic<int>(4, 4, 20, 20)));
  EXPECT_EQ(g.gain0, 3.984375f);
  EXPECT_EQ(g.gain1, 2.0f);
}

TEST(BatchLightingCorrection, CandidatePositionsAndBounds) {
  Float_Matrix plane = filled(Rect_Generic<int>(0, 0, 100, 100), 10.0f);
  // Level 2 multiplies a position by 4, so candidate (3, 5) sees this pixel at window position (5,
  // 5), in the left half.
  plane(12 + 5, 20 + 5) = 255.0f;
  const Stage_Meta_Data s =
      stage(3, Rect_Generic<int>(0, 0, 32, 32), Rect_Generic<int>(0, 0, 32, 32));
  // Level 2, (3, 5) is corrected at (12, 20); x = 67 is corrected, x = 68 is not.
  const auto g = batch_lighting_correction::apply(
      plane, candidates({{3, 5, 0, 2}, {67, 0, 0, 0}, {68, 0, 0, 0}, {-1, 0, 0, 0}, {0, 68, 0, 0}}),
      s);
  ASSERT_EQ(g.size(), 5);
  EXPECT_EQ(g[0].gain0, 1.0f);
  // 67 + 32 = 99 is below the plane's width 100, so this window is corrected. 68 + 32 = 100 is
  // not, and such a candidate keeps gains of 1, as does one with a negative x.
  EXPECT_EQ(g[1].gain0, 3.984375f);
  EXPECT_EQ(g[2].gain0, 1.0f);
  EXPECT_EQ(g[2].gain1, 1.0f);
  EXPECT_EQ(g[3].gain0, 1.0f);
  EXPECT_EQ(g[4].gain1, 1.0f);
}

TEST(BatchLightingCorrection, TypesZeroOneFourAndUnknown) {
  const Float_Matrix plane = filled(Rect_Generic<int>(0, 0, 50, 50), 10.0f);
  const Rect_Generic<int> a(0, 0, 24, 32);
  EXPECT_EQ(batch_lighting_correction::compute_correction_values(plane, 1, 1, stage(0, a, a)).gain0,
            1.0f);
  EXPECT_EQ(batch_lighting_correction::compute_correction_values(plane, 1, 1, stage(1, a, a)).gain1,
            3.0f);
  EXPECT_EQ(batch_lighting_correction::compute_correction_values(plane, 1, 1, stage(4, a, a)).gain1,
            3.984375f);
  // An unknown type raises at the first candidate inside the plane, not for one outside.
  EXPECT_EQ(batch_lighting_correction::apply(plane, candidates({{40, 40, 0, 0}}), stage(5, a, a))[0]
                .gain0,
            1.0f);
  // The first candidate is passed over before its type matters; the second, at (1, 1), fits the
  // plane and reaches the choice by type, which raises.
  expect_unimplemented_at(
      [&] {
        batch_lighting_correction::apply(plane, candidates({{40, 40, 0, 0}, {1, 1, 0, 0}}),
                                         stage(5, a, a));
      },
      "batch_lighting_correction::compute_correction_values", 124);
}

}  // namespace
