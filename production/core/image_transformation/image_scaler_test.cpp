/*
 * Exercises the scaling, doubling and rotate-and-scale operations on small generated planes,
 * checking the written samples against hand-computed values, a plain one-sample formula, a
 * manually performed halving or OpenCV. Each test builds its input, sizes and prefills an output
 * plane, and passes that plane by value; the scaler writes through it, so the test reads the
 * results from its own variable. Two kinds of comparison occur: bit equality where strips, threads
 * or vector code must not alter the arithmetic, and tolerances where the expected value is
 * computed along another path. Tests that change the OpenMP thread count set it to the processor
 * count at their end, because the setting outlives the test.
 */
#include "production/core/image_transformation/image_scaler.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <random>

#include "production/core/general/exception.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/image_transformation/filter/smoothing_taps.hpp"
#include "production/core/types/matrix_test_support.hpp"

namespace {

using exception_testing::expect_unimplemented_at;
using matrix_testing::filled;
using matrix_testing::plane;
using matrix_testing::same_bits;

// For coordinates from zero up these are whole numbers 0 … 255. One step in x changes the value by
// 239 modulo 256 and one step in y by 25, so a read that is off by one sample shows at once.
// Negative coordinates can give negative remainders, which a float plane holds as well.
float noise(int x, int y) { return static_cast<float>((x * 7919 + y * 104729) % 256); }
// The slope is at most 0.5 + 20/40 = 1 per column and 0.3 + 20/50 = 0.7 per row, so a tiny error
// in a source position stays a tiny error in the value.
float smooth(int x, int y) {
  return 100.0f + 0.5f * x + 0.3f * y + 20.0f * std::sin(x / 40.0f) * std::cos(y / 50.0f);
}

TEST(ImageScaler, ScaleRejectsFactorsOutsideTheOpenRange) {
  Image_Scaler scaler(2, 1);
  const Float_Matrix in = plane(Rect_Generic<int>(0, 0, 10, 10), noise);
  // The ends 2 and 0.5 are themselves rejected. NaN is in the list because every ordered
  // comparison with it is false: a check of the form s <= 0.5 || s >= 2 alone would let it pass.
  for (float s : {2.0f, 0.5f, 3.0f, 0.1f, NAN}) {
    Float_Matrix out = filled(Rect_Generic<int>(0, 0, 5, 5), 0.0f);
    SCOPED_TRACE(s);
    expect_unimplemented_at([&] { scaler.scale(in, s, out); }, "Image_Scaler::scale", 43);
  }
}

TEST(ImageScaler, UnitFactorIsTheSmoothedInput) {
  Image_Scaler scaler(2, 3);
  const Float_Matrix in = plane(Rect_Generic<int>(0, 0, 20, 15), noise);
  Float_Matrix out = filled(in.bounds(), 0.0f);
  // With s = 1 each k / s is a whole number, so both fractions are zero and only the sample itself
  // contributes; hence bit equality rather than a tolerance.
  scaler.scale(in, 1.0f, out);
  Float_Matrix smoothed = filled(in.bounds(), 0.0f);
  Filter_5(3).apply(in, smoothed);
  EXPECT_TRUE(same_bits(out, smoothed));
}

TEST(ImageScaler, ConstantPlaneScaledStaysConstant) {
  const Float_Matrix in = plane(Rect_Generic<int>(0, 0, 100, 80), [](int, int) { return 50.0f; });
  const Rect_Generic<int> r = in.bounds().scaled(0.75f);
  ASSERT_EQ(r, Rect_Generic<int>(0, 0, 75, 60));
  Float_Matrix out = filled(r, 0.0f);
  Image_Scaler(2, 0).scale(in, 0.75f, out);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 75; ++x) ASSERT_NEAR(out(x, y), 50.0f, 1e-4);
  // Level 1's taps sum to 1.0002: the smoothed interior grows, the border keeps the input.
  Image_Scaler(2, 1).scale(in, 0.75f, out);
  // The filter works along rows and columns, so a constant is multiplied by the tap sum twice: 50
  // · 1.0002² is about 50.02. The tolerance of 1e-4 is narrow enough to tell that from 50.
  float level_one = 0.0f;
  for (float t : smoothing_taps[1]) level_one += t;
  EXPECT_NEAR(out(30, 30), 50.0f * level_one * level_one, 1e-4);
  EXPECT_EQ(out(0, 0), 50.0f);
}

TEST(ImageScaler, ScaleInterpolatesTheSmoothedInputBilinearly) {
  // Level 0 smoothing: the output is the bilinear interpolation of the input at k / s.
  const Float_Matrix in = plane(Rect_Generic<int>(0, 0, 40, 30), smooth);
  const float s = 1.5f;
  Float_Matrix out = filled(in.bounds().scaled(s), 0.0f);
  Image_Scaler(2, 0).scale(in, s, out);
  for (int y = out.y_start(); y <= out.y_end(); ++y) {
    for (int x = out.x_start(); x <= out.x_end(); ++x) {
      const float fx = x / s, fy = y / s;
      // The cast truncates toward zero, which equals the floor only because this window starts at
      // 0. For x = 1 and s = 1.5, fx is 0.667, so ix = 0 and v = 0.667.
      const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
      const float v = fx - ix, u = fy - iy;
      const float a = in(ix, iy);
      // A neighbour is read only if its weight is above zero; at a whole position on the last
      // column or row it would lie outside the window.
      const float b = v > 0 ? in(ix + 1, iy) : 0;
      const float c = u > 0 ? in(ix, iy + 1) : 0;
      const float d = u > 0 && v > 0 ? in(ix + 1, iy + 1) : 0;
      EXPECT_NEAR(out(x, y), a * (1 - u) * (1 - v) + b * v * (1 - u) + c * u * (1 - v) + d * u * v,
                  1e-3);
    }
  }
}

// The one-sample formula of scale() over a whole smoothed plane: the reference for the strips
// and the vector path. Neighbours past the edge (where k / s rounds a hair beyond the last
// sample) are the edge samples.
Float_Matrix scaled_reference(const Float_Matrix& in, float s, int level,
                              const Rect_Generic<int>& r) {
  Float_Matrix t = filled(in.bounds(), 0.0f);
  Filter_5(level).apply(in, t);
  Float_Matrix out = filled(r, 0.0f);
  auto at = [&](int x, int y) {
    return t(std::clamp(x, in.x_start(), in.x_end()), std::clamp(y, in.y_start(), in.y_end()));
  };
  for (int y = r.y; y < r.y + r.height; ++y) {
    const float fy = static_cast<float>(y) / s;
    // Floor, not truncation, because windows may begin below zero: −1 / 1.3 = −0.77 must give
    // index −1 and fraction 0.23, whereas truncation would give index 0 and a negative fraction.
    const int iy = static_cast<int>(std::floor(fy));
    const float u = fy - std::floor(fy);
    for (int x = r.x; x < r.x + r.width; ++x) {
      const float fx = static_cast<float>(x) / s;
      const int ix = static_cast<int>(std::floor(fx));
      const float v = fx - std::floor(fx);
      const float uv = u * v;
      // The bits depend on this mixture of precisions: the first weight and its product are formed
      // in double, while the other three products are formed in float and only then widened.
      // Changing a cast or the order of the additions can change the last bit.
      double sum = static_cast<double>(at(ix, iy)) * (((1.0 - u) - v) + uv);
      // A neighbour of zero weight must be skipped, not added as zero: 0 times infinity or NaN is
      // NaN, and adding +0 to a sum of −0 turns it into +0.
      if (v != 0.0f) sum += static_cast<double>((v - uv) * at(ix + 1, iy));
      if (u != 0.0f) {
        sum += static_cast<double>((u - uv) * at(ix, iy + 1));
        if (v != 0.0f) sum += static_cast<double>(uv * at(ix + 1, iy + 1));
      }
      out(x, y) = static_cast<float>(sum);
    }
  }
  return out;
}

// Strips, the vector path and the edge handling give the formula's bits, for planes tall enough
// for several strips, with −0, infinities and NaN in the border (which the smoothing copies and
// spreads), and for a window whose last output row and column fall a hair past the input's edge.
TEST(ImageScaler, ScaleGivesTheOneSampleFormulaToTheBit) {
  struct Case {
    Rect_Generic<int> window;
    float s;
  };
  // The factors 0.51 and 1.99 lie close to both ends of the permitted range, and two windows have
  // a negative origin so that the floor of negative positions is covered.
  const Case cases[] = {{{0, 0, 90, 200}, 0.75f},
                        {{-3, 5, 97, 151}, 1.3f},
                        {{1, 1, 331, 220}, 1.3f},
                        {{0, 0, 64, 130}, 0.51f},
                        {{2, -7, 45, 80}, 1.99f}};
  for (const Case& c : cases) {
    Float_Matrix in = plane(c.window, noise);
    const int x0 = c.window.x, y0 = c.window.y;
    // The offsets fit every case, the smallest window being 45 wide and 80 high. A window added to
    // the list needs more than 20 columns and 40 rows.
    in(x0, y0 + 10) = -0.0f;
    in(x0 + 1, y0 + 40) = INFINITY;
    in(x0 + 20, y0) = NAN;
    in(x0 + c.window.width - 1, y0 + 30) = -INFINITY;
    const Rect_Generic<int> r = c.window.scaled(c.s);
    const Float_Matrix expected = scaled_reference(in, c.s, 1, r);
    for (int threads : {1, 3}) {
      omp_set_num_threads(threads);
      Float_Matrix out = filled(r, 0.0f);
      Image_Scaler(2, 1).scale(in, c.s, out);
      // Equality of bits is needed here: NaN never compares equal to itself, and −0 compares equal
      // to +0.
      EXPECT_TRUE(same_bits(out, expected)) << c.s << " threads " << threads;
    }
  }
  omp_set_num_threads(omp_get_num_procs());
}

TEST(ImageScaler, UpsampleAveragesNeighbours) {
  Float_Matrix in = filled(Rect_Generic<int>(0, 0, 2, 2), 0.0f);
  in(0, 0) = 0, in(1, 0) = 1, in(0, 1) = 2, in(1, 1) = 3;
  Float_Matrix out = filled(Rect_Generic<int>(0, 0, 3, 3), 0.0f);
  // Even output coordinates take the input sample at half the coordinate, odd ones the average of
  // the two neighbours. Output (1, 1) is odd both ways and averages all four: (0 + 1 + 2 + 3) / 4
  // = 1.5.
  Image_Scaler(2, 1).upsample(in, out);
  const float expected[3][3] = {{0, 0.5f, 1}, {1, 1.5f, 2}, {2, 2.5f, 3}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(out(x, y), expected[y][x]);

  // Negative coordinates keep the parity rule: x = −1 is odd.
  Float_Matrix neg = filled(Rect_Generic<int>(-1, -1, 2, 2), 0.0f);
  neg(-1, -1) = 4, neg(0, -1) = 8, neg(-1, 0) = 12, neg(0, 0) = 16;
  Float_Matrix up = filled(Rect_Generic<int>(-2, -2, 3, 3), 0.0f);
  Image_Scaler(2, 1).upsample(neg, up);
  // The input window −1 … 0 doubles to −2 … 0. Column −1 lies between input columns −1 and 0, so
  // row −2 gives (4 + 8) / 2 = 6. In C++ −1 % 2 is −1, so a parity test against 1 would miss it.
  EXPECT_EQ(up(-2, -2), 4.0f);
  EXPECT_EQ(up(-1, -2), 6.0f);
  EXPECT_EQ(up(-1, -1), 10.0f);
  EXPECT_EQ(up(0, 0), 16.0f);
}

// In each case n is the smallest count for which m · 2^n reaches 0.5: 0.25 needs one halving
// (0.5), 0.24 needs two (0.96) and 0.1 needs three (0.8). The limit itself, 0.5, needs none.
TEST(RotateAndScale, HalvingsByMeanScale) {
  const struct {
    float m;
    int n;
  } cases[] = {{2.0f, 0}, {1.0f, 0}, {0.5f, 0}, {0.49f, 1}, {0.25f, 1}, {0.24f, 2}, {0.1f, 3}};
  for (const auto& c : cases) EXPECT_EQ(Image_Scaler::halvings_for_mean_scale(c.m), c.n) << c.m;
}

TEST(RotateAndScale, IdentityCopiesTheInsideAndFillsTheOuterRing) {
  const Float_Matrix in = plane(Rect_Generic<int>(0, 0, 12, 10), noise);
  Float_Matrix out = filled(in.bounds(), 0.0f);
  Image_Scaler(2, 1).rotate_and_scale(in, 5, 4, 0, 1, 1, 5, 4, out);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 12; ++x) {
      // Positions exactly on the input's outermost samples do not count as inside, so even the
      // identity replaces them by 127. Inside, the fractions are zero and the copy is exact.
      const bool ring = x == 0 || x == 11 || y == 0 || y == 9;
      EXPECT_EQ(out(x, y), ring ? 127.0f : in(x, y)) << x << "," << y;
    }
  }
}

TEST(RotateAndScale, QuarterTurnReadsBelowTheCentre) {
  const Float_Matrix in = plane(Rect_Generic<int>(0, 0, 30, 30), smooth);
  Float_Matrix out = filled(Rect_Generic<int>(0, 0, 20, 20), 0.0f);
  Image_Scaler(2, 1).rotate_and_scale(in, 15, 15, 90, 1, 1, 10, 10, out);
  // One step right of the target centre reads one step below the source centre, and one step down
  // reads one step to its left. The tolerance allows for a cosine of 90 degrees that is not
  // exactly zero in floating point.
  EXPECT_NEAR(out(11, 10), in(15, 16), 1e-3);
  EXPECT_NEAR(out(10, 11), in(14, 15), 1e-3);
}

TEST(RotateAndScale, OutsideTheInputIsMidGrey) {
  const Float_Matrix in = plane(Rect_Generic<int>(0, 0, 30, 30), smooth);
  Float_Matrix out = filled(Rect_Generic<int>(0, 0, 8, 8), 0.0f);
  // At scale 1 the 8 × 8 window reaches less than six samples from (500, 500), so no position
  // comes near the 30 × 30 input. The prefilled zeros show that 127 is really written.
  Image_Scaler(2, 1).rotate_and_scale(in, 500, 500, 30, 1, 1, 4, 4, out);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(out(x, y), 127.0f);
}

TEST(RotateAndScale, BytePlanesTruncate) {
  Byte_Matrix in = filled<unsigned char>(Rect_Generic<int>(0, 0, 10, 10), 0);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) in(x, y) = x < 5 ? 200 : 201;
  Byte_Matrix out = filled<unsigned char>(Rect_Generic<int>(0, 0, 3, 3), 0);
  // Sample (1, 1) reads the source at (4.5, 5): 200.5 is stored as 200.
  Image_Scaler(2, 1).rotate_and_scale(in, 4.5f, 5, 0, 1, 1, 1, 1, out);
  EXPECT_EQ(out(1, 1), 200);
  // The float run of the same geometry yields 200.5, which proves that the byte result of 200
  // comes from the conversion and not from a shifted position.
  Float_Matrix fin = in.to_float();
  Float_Matrix fout = filled(Rect_Generic<int>(0, 0, 3, 3), 0.0f);
  Image_Scaler(2, 1).rotate_and_scale(fin, 4.5f, 5, 0, 1, 1, 1, 1, fout);
  EXPECT_EQ(fout(1, 1), 200.5f);
}

TEST(RotateAndScale, StrongReductionRendersLargerAndHalves) {
  // Mean scale 0.25: rendered at 0.5 over (−3, −3) … (121, 121) and halved once.
  const Float_Matrix in = plane(Rect_Generic<int>(0, 0, 400, 400), smooth);
  Image_Scaler scaler(2, 1);
  Float_Matrix out = filled(Rect_Generic<int>(0, 0, 60, 60), 0.0f);
  scaler.rotate_and_scale(in, 200, 200, 10, 0.25f, 0.25f, 30, 30, out);

  Float_Matrix work = filled(Rect_Generic<int>(-3, -3, 125, 125), 0.0f);
  // The target centre doubles with the scale, from 30 to 60. At 0.5 no halving takes place, so
  // this call only samples.
  scaler.rotate_and_scale(in, 200, 200, 10, 0.5f, 0.5f, 60, 60, work);
  Float_Matrix half = filled(Image_Scaler::downsampled_bounds(work.bounds()), 0.0f);
  ASSERT_EQ(half.bounds(), Rect_Generic<int>(-1, -1, 62, 62));
  // The scaler's own halving filter is used so that the taps agree. The halved plane spans −1 …
  // 60, one sample more on each side than the compared output 0 … 59.
  scaler.halving_filter()->downsample(work, half);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 60; ++x) ASSERT_EQ(out(x, y), half(x, y)) << x << "," << y;
}

TEST(RotateAndScale, SameBitsForAnyThreadCount) {
  const Float_Matrix in = plane(Rect_Generic<int>(0, 0, 300, 260), noise);
  const Byte_Matrix bytes = in.to_byte();
  for (float theta : {0.0f, 23.0f}) {  // inside (fast path) and partly outside
    for (float scale : {1.7f, 0.3f}) {
      Float_Matrix f1 = filled(Rect_Generic<int>(0, 0, 200, 180), 0.0f);
      Float_Matrix fn = filled(f1.bounds(), 0.0f);
      Byte_Matrix b1 = filled<unsigned char>(f1.bounds(), 0);
      Byte_Matrix bn = filled<unsigned char>(f1.bounds(), 0);
      // At scale 1.7 and angle 0 the columns 0 … 199 about 100 read from 91.2 to 208.2, inside the
      // 300 input columns. At 0.3 column 0 about 60 reads 150 − 60 / 0.3 = −50, outside.
      const float centre = scale > 1 ? 100 : 60;
      omp_set_num_threads(1);
      Image_Scaler(2, 1).rotate_and_scale(in, 150, 130, theta, scale, scale, centre, 90, f1);
      Image_Scaler(2, 1).rotate_and_scale(bytes, 150, 130, theta, scale, scale, centre, 90, b1);
      omp_set_num_threads(3);
      Image_Scaler(2, 1).rotate_and_scale(in, 150, 130, theta, scale, scale, centre, 90, fn);
      Image_Scaler(2, 1).rotate_and_scale(bytes, 150, 130, theta, scale, scale, centre, 90, bn);
      EXPECT_TRUE(same_bits(f1, fn)) << theta << " " << scale;
      for (int y = 0; y < 180; ++y)
        ASSERT_EQ(std::memcmp(b1.row(y), bn.row(y), 200), 0) << theta << " " << scale;
    }
  }
  omp_set_num_threads(omp_get_num_procs());
}

// Bilinear rotate-and-scale agrees with cv::warpAffine (whose positions are quantised to 1/32
// of a pixel) in the interior within 1/32 on a plane whose slope stays near one per pixel.
TEST(RotateAndScale, AgreesWithOpenCvWarpAffine) {
  const Float_Matrix in = plane(Rect_Generic<int>(0, 0, 200, 160), smooth);
  // The header shares the plane's memory without a copy, so the plane must outlive it. OpenCV
  // takes rows before columns and a step in bytes, hence the stride times the sample size.
  cv::Mat src(160, 200, CV_32F, in.data(), sizeof(float) * in.stride());
  const struct {
    float theta, sx, sy;
  } cases[] = {{0, 1, 1}, {17, 1, 1}, {-35, 1.3f, 0.8f}, {90, 0.7f, 0.7f}, {151, 1.9f, 1.2f}};
  for (const auto& c : cases) {
    Float_Matrix out = filled(Rect_Generic<int>(0, 0, 60, 50), 0.0f);
    const float sx0 = 100, sy0 = 80, tx0 = 30, ty0 = 25;
    Image_Scaler(2, 1).rotate_and_scale(in, sx0, sy0, c.theta, c.sx, c.sy, tx0, ty0, out);
    // The sign follows from the turning sense: for 90 degrees, co = 0 and si = −1, so X = sx0 − (y
    // − ty0) / sy, matching the quarter-turn test, where a step down reads to the left.
    const double t = -c.theta * M_PI / 180.0;
    const double co = std::cos(t), si = std::sin(t);
    // Output → source: X = sx0 + co·(x − tx0)/sx + si·(y − ty0)/sy, Y = sy0 − si·… + co·….
    cv::Matx23d m(co / c.sx, si / c.sy, 0, -si / c.sx, co / c.sy, 0);
    // The translation is solved so that the target centre (30, 25) maps exactly to the source
    // centre (100, 80).
    m(0, 2) = sx0 - m(0, 0) * tx0 - m(0, 1) * ty0;
    m(1, 2) = sy0 - m(1, 0) * tx0 - m(1, 1) * ty0;
    cv::Mat dst;
    // The matrix already leads from output to source; without WARP_INVERSE_MAP OpenCV would invert
    // it first.
    cv::warpAffine(src, dst, cv::Mat(m), cv::Size(60, 50), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar(127));
    for (int y = 1; y < 49; ++y)
      for (int x = 1; x < 59; ++x)
        ASSERT_NEAR(out(x, y), dst.at<float>(y, x), 1.0 / 32) << c.theta << " at " << x << "," << y;
  }
}

}  // namespace
