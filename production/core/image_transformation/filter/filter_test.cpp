/*
 * Checks the five-tap filters through their public calls, on planes small enough to reason about
 * by hand. Most tests build a seeded or constant plane, run it through `filtered`, and compare the
 * result with exact coordinates, with the input, or with a second filter. The generic Filter,
 * loaded with the same taps, serves as the bit-exact yardstick for Filter_5, while OpenCV gives an
 * independent check within a tolerance. With taps reaching two samples each way, expectations
 * split into a supported interior and a two-sample border whose content depends on the mode.
 */
#include "production/core/image_transformation/filter/filter.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <opencv2/imgproc.hpp>
#include <random>

#include "production/core/general/exception.hpp"
#include "production/core/image_transformation/filter/filter_5.hpp"
#include "production/core/image_transformation/filter/smoothing_taps.hpp"
#include "production/core/types/matrix_test_support.hpp"

namespace {

using matrix_testing::filled;
using matrix_testing::same_bits;

// Values are drawn row by row from the seed alone, so equal seeds and sizes give equal samples
// whatever the origin; ResultsDependOnlyOnAbsoluteCoordinates relies on this.
Float_Matrix random_plane(int x0, int y0, int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(0.0f, 255.0f);
  Float_Matrix m;
  m.allocate(x0, y0, w, h);
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) m(x, y) = value(rng);
  return m;
}

Float_Matrix filtered(const Filter& f, const Float_Matrix& in) {
  Float_Matrix out;
  out.allocate(f.output_bounds(in.bounds()));
  f.apply(in, out);
  return out;
}

// A generic Filter with the taps of a Filter_5 level: the scalar reference.
struct Reference_Filter : Filter {
  explicit Reference_Filter(const float* t, int mode = UNSUPPORTED_COPY_INPUT, int dir = BOTH)
      : Filter(-2, 2, mode, dir) {
    // taps() is indexed by offset from -2, the array from 0, so t[0] lands at offset -2.
    for (int j = -2; j <= 2; ++j) taps()[j] = t[j + 2];
  }
};

TEST(Filter, OutputBoundsByMode) {
  const Rect_Generic<int> in(0, 0, 10, 8);
  for (int mode = 1; mode <= 3; ++mode) {
    EXPECT_EQ(Reference_Filter(smoothing_taps[1], mode).output_bounds(in), in);
  }
  // Mode 0 shrinks the result instead of filling a border: two samples go on each side, so 10×8
  // becomes 6×4 starting at (2, 2).
  EXPECT_EQ(Reference_Filter(smoothing_taps[1], 0).output_bounds(in),
            Rect_Generic<int>(2, 2, 6, 4));
  EXPECT_EQ(supported_bounds(in, Filter::HORIZONTAL, -2, 2), Rect_Generic<int>(2, 0, 6, 8));
  // Offsets -1 … 2 cost one row above and two below: 8 - 3 = 5 rows, starting at y = 1.
  EXPECT_EQ(supported_bounds(in, Filter::VERTICAL, -1, 2), Rect_Generic<int>(0, 1, 10, 5));
  EXPECT_EQ(supported_bounds(in, Filter::BOTH, 0, 3), Rect_Generic<int>(0, 0, 7, 5));
}

TEST(Filter, UnknownModesRaiseWithTheirLines) {
  Reference_Filter f(smoothing_taps[1], 4);
  try {
    f.output_bounds(Rect_Generic<int>(0, 0, 10, 8));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED);
    EXPECT_NE(std::string(e.what()).find("Filter::output_bounds() at "), std::string::npos);
    // The position is matched as literal text, so the number reported in the message is part of
    // what this test pins.
    EXPECT_NE(std::string(e.what()).find("filter.cpp:147"), std::string::npos) << e.what();
  }
  const Float_Matrix in = filled(Rect_Generic<int>(0, 0, 10, 8), 1.0f);
  // The output is allocated by hand because `filtered` would call output_bounds first, which
  // already raises for this mode.
  Float_Matrix out = filled(in.bounds(), 0.0f);
  try {
    f.apply(in, out);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Filter::assign_unsupported_values() at "),
              std::string::npos);
    EXPECT_NE(std::string(e.what()).find(":206"), std::string::npos);
  }
}

TEST(Filter, IdentityKernelReproducesTheInput) {
  const Float_Matrix in = random_plane(-3, 5, 40, 30, 1);
  EXPECT_TRUE(same_bits(filtered(Filter_5(0), in), in));
  EXPECT_TRUE(same_bits(filtered(Reference_Filter(smoothing_taps[0]), in), in));
}

TEST(Filter, ConstantPlaneStaysConstantAndBorderKeepsInput) {
  const Float_Matrix in = filled(Rect_Generic<int>(0, 0, 20, 16), 100.0f);
  const Float_Matrix out = filtered(Filter_5(3), in);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 20; ++x) {
      const bool inside = x >= 2 && x < 18 && y >= 2 && y < 14;
      if (inside) {
        // Level 3 taps sum to 1.0000, leaving only float rounding; level 1 sums to 1.0002 and
        // would give about 100.04 after two passes, outside this tolerance.
        EXPECT_NEAR(out(x, y), 100.0f, 1e-3);
      } else {
        EXPECT_EQ(out(x, y), 100.0f);
      }
    }
  }
}

TEST(Filter, NarrowWindowHasNoSupportedRegion) {
  // Four columns cannot hold five taps, so no x is supported although nine rows would be enough;
  // the whole plane counts as border.
  const Float_Matrix in = random_plane(0, 0, 4, 9, 2);
  EXPECT_TRUE(same_bits(filtered(Filter_5(2), in), in));
  const Float_Matrix zeros = filtered(Reference_Filter(smoothing_taps[2], 2), in);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(zeros(x, y), 0.0f);
}

TEST(Filter, AsymmetricTapsShift) {
  // The only nonzero tap sits at offset +1, so each output equals its next neighbour, and a kernel
  // applied mirrored would be caught.
  const float shift[5] = {0, 0, 0, 1, 0};
  const Float_Matrix in = random_plane(0, 0, 12, 10, 3);
  const Float_Matrix h = filtered(Reference_Filter(shift, 1, Filter::HORIZONTAL), in);
  const Float_Matrix both = filtered(Filter_5(shift), in);
  for (int y = 0; y < 10; ++y) {
    for (int x = 2; x < 10; ++x) {
      EXPECT_EQ(h(x, y), in(x + 1, y));
      if (y >= 2 && y < 8) {
        EXPECT_EQ(both(x, y), in(x + 1, y + 1));
      }
    }
  }
}

TEST(Filter, ReplicateRepeatsTheNearestFilteredValue) {
  const Float_Matrix in = random_plane(0, 0, 10, 9, 4);
  const Float_Matrix out = filtered(Reference_Filter(smoothing_taps[2], 3), in);
  // The supported region is x 2 … 7, y 2 … 6; each border position is clamped to it, so (9, 8)
  // takes the value at (7, 6).
  EXPECT_EQ(out(0, 0), out(2, 2));
  EXPECT_EQ(out(9, 8), out(7, 6));
  EXPECT_EQ(out(0, 4), out(2, 4));
  EXPECT_EQ(out(5, 8), out(5, 6));
  // Shows that the interior really was filtered, so the equalities above do not merely compare
  // copied input.
  EXPECT_NE(out(2, 2), in(2, 2));
}

TEST(Filter, ResultsDependOnlyOnAbsoluteCoordinates) {
  const Float_Matrix a = random_plane(-7, -4, 30, 20, 5);
  const Float_Matrix b = random_plane(100, 50, 30, 20, 5);  // same values, other window
  const Float_Matrix fa = filtered(Filter_5(4), a);
  const Float_Matrix fb = filtered(Filter_5(4), b);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) ASSERT_EQ(fa(x - 7, y - 4), fb(x + 100, y + 50));
}

// Filter_5 gives the bits of the scalar Filter for every instruction set, every thread count
// and windows at any alignment (views into a larger plane).
TEST(Filter5, BitIdenticalToTheScalarFilterForAnySimdAndThreads) {
  // The full plane has 72,820 samples, above kMinParallelSamples, while the 9×6 window has 54 and
  // only 5×2 supported outputs.
  const Float_Matrix big = random_plane(0, 0, 331, 220, 6);
  for (int level : {1, 4}) {
    for (const Rect_Generic<int>& r :
         {Rect_Generic<int>(0, 0, 331, 220), Rect_Generic<int>(3, 1, 301, 211),
          Rect_Generic<int>(1, 7, 9, 6)}) {
      const Float_Matrix in = big.window(r);
      const Float_Matrix expected = filtered(Reference_Filter(smoothing_taps[level]), in);
      for (auto simd : {filter_rows::Simd::scalar, filter_rows::Simd::sse, filter_rows::Simd::avx,
                        filter_rows::Simd::best}) {
        // Forcing AVX on a processor without it would execute illegal instructions; `best` needs
        // no such check because it resolves to what the processor runs.
        if (simd == filter_rows::Simd::avx && !__builtin_cpu_supports("avx")) continue;
        for (int threads : {1, 3}) {
          omp_set_num_threads(threads);
          Filter_5 f(level);
          f.set_simd(simd);
          EXPECT_TRUE(same_bits(filtered(f, in), expected))
              << "level " << level << " threads " << threads << " simd " << int(simd);
        }
      }
    }
  }
  // The thread count outlives this test, so it is reset for later ones; a failed EXPECT does not
  // return early, so this line is still reached.
  omp_set_num_threads(omp_get_num_procs());
}

// Inside the supported region Filter_5 agrees with OpenCV's separable filter with the same taps.
TEST(Filter5, AgreesWithOpenCvSepFilter2D) {
  const Float_Matrix in = random_plane(0, 0, 97, 61, 7);
  for (int level = 1; level <= 4; ++level) {
    const Float_Matrix out = filtered(Filter_5(level), in);
    // Wraps the plane's memory without copying, so `in` must outlive `src`; OpenCV takes rows
    // before columns and the row step in bytes.
    cv::Mat src(61, 97, CV_32F, in.data(), sizeof(float) * in.stride());
    cv::Mat kernel(1, 5, CV_32F, const_cast<float*>(smoothing_taps[level]));
    cv::Mat dst;
    // The border mode cannot affect the result, since the loops below compare only samples at
    // least two away from each edge.
    cv::sepFilter2D(src, dst, CV_32F, kernel, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    for (int y = 2; y < 59; ++y)
      for (int x = 2; x < 95; ++x)
        ASSERT_NEAR(out(x, y), dst.at<float>(y, x), 2e-4) << x << "," << y;
  }
}

}  // namespace
