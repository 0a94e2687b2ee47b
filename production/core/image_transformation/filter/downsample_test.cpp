/*
 * Checks the halving of float and byte planes, both through Filter::downsample and directly on the
 * row kernels beneath it. The plane tests build a seeded random input, run it through halved() and
 * compare the output with direct() or with the input sample at (2x, 2y). Float results are
 * compared exactly, except against OpenCV, so a change in the order of the additions can fail
 * these tests. The kernel tests take the scalar path as the reference and expect identical bits
 * from the vector paths.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "production/core/general/halve_bounds.hpp"
#include "production/core/image_transformation/filter/filter_5.hpp"
#include "production/core/image_transformation/filter/filter_rows.hpp"
#include "production/core/image_transformation/filter/smoothing_taps.hpp"

namespace {

template <typename E>
Matrix<E> ramp_plane(const Rect_Generic<int>& r, unsigned seed) {
  // A seed gives the same numbers for each element type, since the draws follow row order and are
  // reduced to 0 ... 255 before the cast. Float planes thus hold whole, non-negative values, and a
  // -1 fill cannot be mistaken for a copied input sample.
  std::mt19937 rng(seed);
  Matrix<E> m;
  m.allocate(r);
  for (int y = r.y; y < r.y + r.height; ++y)
    for (int x = r.x; x < r.x + r.width; ++x) m(x, y) = static_cast<E>(rng() % 256);
  return m;
}

template <typename E>
Matrix<E> halved(const Filter& f, const Matrix<E>& in, E fill) {
  Matrix<E> out;
  out.allocate(halve_bounds(in.bounds(), 0, 0));
  // The fill marks samples that downsample leaves unwritten.
  out.fill(fill);
  f.downsample(in, out);
  return out;
}

// The filtered value at input position (2x, 2y), computed directly.
float direct(const Float_Matrix& in, int cx, int cy, const float* t) {
  // Rows are summed first and the five row sums are combined afterwards, each from 0 in increasing
  // tap order. Exact comparison relies on this order, because float addition is not associative.
  float row_sums[5];
  for (int j = -2; j <= 2; ++j) {
    float s = 0.0f;
    for (int i = -2; i <= 2; ++i) s += in(cx + i, cy + j) * t[i + 2];
    row_sums[j + 2] = s;
  }
  float s = 0.0f;
  for (int j = 0; j < 5; ++j) s += row_sums[j] * t[j];
  return s;
}

TEST(Downsample, FiltersTheSupportedSamplesAndCopiesTheRest) {
  const Float_Matrix in = ramp_plane<float>(Rect_Generic<int>(0, 0, 10, 8), 1);
  const Float_Matrix out = halved(Filter_5(2), in, -1.0f);
  ASSERT_EQ(out.bounds(), Rect_Generic<int>(0, 0, 5, 4));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 5; ++x) {
      // The input spans x 0 ... 9 and y 0 ... 7, so a five-tap footprint fits for x 2 ... 7 and y
      // 2 ... 5. Doubled output positions fall in there for x 1 ... 3 and y 1 ... 2; x = 4 would
      // need column 8 + 2 = 10.
      const bool filtered = x >= 1 && x <= 3 && y >= 1 && y <= 2;
      const float expected =
          filtered ? direct(in, 2 * x, 2 * y, smoothing_taps[2]) : in(2 * x, 2 * y);
      EXPECT_EQ(out(x, y), expected) << x << "," << y;
    }
  }
}

TEST(Downsample, OddStartAndNegativeWindows) {
  const Float_Matrix in = ramp_plane<float>(Rect_Generic<int>(1, 1, 9, 7), 2);
  const Float_Matrix out = halved(Filter_5(3), in, -1.0f);
  // Starts round up when halved: the input columns 1 ... 9 contain the even positions 2 ... 8,
  // which are outputs 1 ... 4.
  ASSERT_EQ(out.bounds(), Rect_Generic<int>(1, 1, 4, 3));
  EXPECT_EQ(out(1, 1), in(2, 2));  // (2, 2) lies in the two-sample border of a window at 1
  EXPECT_EQ(out(2, 2), direct(in, 4, 4, smoothing_taps[3]));

  const Float_Matrix neg = ramp_plane<float>(Rect_Generic<int>(-9, -6, 20, 15), 3);
  const Float_Matrix half = halved(Filter_5(3), neg, -1.0f);
  // Columns -9 ... 10 hold the even positions -8 ... 10, hence outputs -4 ... 5; a start of -5
  // would map to -10, outside the input. The supported columns are -7 ... 8, so the checks below
  // hit a copied corner, then the first and the last filtered sample.
  ASSERT_EQ(half.bounds(), Rect_Generic<int>(-4, -3, 10, 8));
  EXPECT_EQ(half(-4, -3), neg(-8, -6));
  EXPECT_EQ(half(-3, -2), direct(neg, -6, -4, smoothing_taps[3]));
  EXPECT_EQ(half(4, 3), direct(neg, 8, 6, smoothing_taps[3]));
}

TEST(Downsample, IdentityKernelIsPlainSubsampling) {
  const Float_Matrix in = ramp_plane<float>(Rect_Generic<int>(0, 0, 31, 17), 4);
  // The odd sizes 31 and 17 make the last output land exactly on the last input column and row (2
  // * 15 = 30, 2 * 8 = 16).
  const Float_Matrix out = halved(Filter_5(0), in, -1.0f);
  for (int y = out.y_start(); y <= out.y_end(); ++y)
    for (int x = out.x_start(); x <= out.x_end(); ++x) EXPECT_EQ(out(x, y), in(2 * x, 2 * y));
}

TEST(Downsample, ShrinkModeLeavesTheBorderUnwritten) {
  // The base class is used because both Filter_5 constructors fix the copy mode. Its taps have to
  // be assigned before the first use.
  Filter f(-2, 2, Filter::UNSUPPORTED_SHRINK, Filter::BOTH);
  for (int j = -2; j <= 2; ++j) f.taps()[j] = smoothing_taps[1][j + 2];
  const Float_Matrix in = ramp_plane<float>(Rect_Generic<int>(0, 0, 10, 8), 5);
  const Float_Matrix out = halved(f, in, -1.0f);
  EXPECT_EQ(out(0, 0), -1.0f);
  // Output (4, 3) stands for input (8, 6), whose footprint would reach column 10 and row 8, both
  // past the end.
  EXPECT_EQ(out(4, 3), -1.0f);
  EXPECT_NE(out(2, 2), -1.0f);
}

TEST(Downsample, BytePlanesTruncateEachPass) {
  Byte_Matrix white;
  white.allocate(0, 0, 12, 10);
  white.fill(255);
  const Byte_Matrix w = halved(Filter_5(1), white, static_cast<unsigned char>(0));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(w(x, y), 255);

  Byte_Matrix grey;
  grey.allocate(0, 0, 12, 10);
  grey.fill(100);
  const Byte_Matrix g = halved(Filter_5(3), grey, static_cast<unsigned char>(0));
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) {
      const bool filtered = x >= 1 && x <= 4 && y >= 1 && y <= 3;
      // Each pass drops the fraction of a sum just under the whole number, so 100 becomes 99 after
      // the first pass and 98 after the second. Border samples are copied and keep 100.
      EXPECT_EQ(g(x, y), filtered ? 98 : 100) << x << "," << y;
    }
  }
}

TEST(Downsample, SameBitsForAnyThreadCount) {
  const Float_Matrix in = ramp_plane<float>(Rect_Generic<int>(-1, 3, 523, 301), 6);
  const Byte_Matrix bytes = ramp_plane<unsigned char>(Rect_Generic<int>(-1, 3, 523, 301), 6);
  omp_set_num_threads(1);
  const Float_Matrix one = halved(Filter_5(2), in, 0.0f);
  const Byte_Matrix one_b = halved(Filter_5(2), bytes, static_cast<unsigned char>(0));
  omp_set_num_threads(3);
  const Float_Matrix many = halved(Filter_5(2), in, 0.0f);
  const Byte_Matrix many_b = halved(Filter_5(2), bytes, static_cast<unsigned char>(0));
  // Restored before the first ASSERT, which leaves the test on failure and would otherwise keep
  // three threads for the tests that follow.
  omp_set_num_threads(omp_get_num_procs());
  for (int y = one.y_start(); y <= one.y_end(); ++y) {
    // row(y) is indexed by absolute x, so the window's start is added to reach the first sample.
    // Comparing bytes also tells 0 from -0, which EXPECT_EQ would not.
    ASSERT_EQ(std::memcmp(one.row(y) + one.x_start(), many.row(y) + one.x_start(),
                          sizeof(float) * one.width()),
              0);
    ASSERT_EQ(std::memcmp(one_b.row(y) + one.x_start(), many_b.row(y) + one.x_start(), one.width()),
              0);
  }
  // And the same bits as the direct formula everywhere inside.
  for (int y = one.y_start() + 1; y < one.y_end(); ++y)
    for (int x = one.x_start() + 1; x < one.x_end(); ++x)
      ASSERT_EQ(one(x, y), direct(in, 2 * x, 2 * y, smoothing_taps[2])) << x << "," << y;
}

// The halving row kernels give the scalar bits with every instruction set, for every length
// (vector steps and the tails after them) and at any alignment.
TEST(Downsample, EvenRowKernelsAgreeForEverySimd) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-300.0f, 300.0f);
  std::vector<float> row(2 * 64 + 8);
  for (float& v : row) v = value(random);
  const float* t = smoothing_taps[3];
  // The kernels read two samples before the first output's centre, so 2 is the smallest usable
  // offset; 3 shifts the alignment by one element.
  for (int offset : {2, 3}) {
    for (int n = 1; n <= 60; ++n) {
      std::vector<float> expected(n), got(n);
      filter_rows::horizontal_even(row.data() + offset, expected.data(), n, t,
                                   filter_rows::Simd::scalar);
      for (auto simd : {filter_rows::Simd::sse, filter_rows::Simd::avx}) {
        if (simd == filter_rows::Simd::avx && !__builtin_cpu_supports("avx")) continue;
        filter_rows::horizontal_even(row.data() + offset, got.data(), n, t, simd);
        ASSERT_EQ(std::memcmp(got.data(), expected.data(), sizeof(float) * n), 0)
            << "n " << n << " simd " << static_cast<int>(simd);
      }
    }
  }
}

// The byte row kernels of the halving give the scalar bits with AVX-512, for every length (short
// ones, and long ones whose remainders pass 256) and alignment, with taps of either sign (sums
// below zero and above 255 wrap the same way).
TEST(Downsample, ByteRowKernelsAgreeForEverySimd) {
  if (filter_rows::detected_simd() != filter_rows::Simd::avx512) GTEST_SKIP() << "no AVX-512";
  std::mt19937 random(12);
  std::vector<unsigned char> row(2 * 300 + 8);
  std::vector<int> lengths;
  for (int n = 1; n <= 60; ++n) lengths.push_back(n);
  // At these lengths the count of remaining outputs exceeds what fits in a byte. The mask helper
  // has to clamp it first: 256 has a low byte of 0 and would select no lanes.
  for (int n : {255, 256, 257, 271, 300}) lengths.push_back(n);
  for (unsigned char& v : row) v = static_cast<unsigned char>(random());
  // With samples 0, 255, 255, 255, 0 the sum is 2.9 * 255 = 739.5, truncated to 739 and stored as
  // 739 - 512 = 227.
  const float wrapping[5] = {-0.4f, 0.9f, 1.3f, 0.7f, -0.2f};
  for (const float* t : {smoothing_taps[1], smoothing_taps[3], wrapping}) {
    for (int offset : {2, 3}) {
      for (int n : lengths) {
        std::vector<unsigned char> expected(n), got(n);
        filter_rows::horizontal_even(row.data() + offset, expected.data(), n, t,
                                     filter_rows::Simd::scalar);
        filter_rows::horizontal_even(row.data() + offset, got.data(), n, t,
                                     filter_rows::Simd::avx512);
        ASSERT_EQ(got, expected) << "even, n " << n << " offset " << offset;
        const unsigned char* base = row.data() + offset;
        // Five overlapping slices of one random buffer serve as rows; the uneven distances give
        // them different contents and alignments.
        const unsigned char* const rows[5] = {base, base + 7, base + 19, base + 30, base + 41};
        filter_rows::vertical(rows, expected.data(), n, t, filter_rows::Simd::scalar);
        filter_rows::vertical(rows, got.data(), n, t, filter_rows::Simd::avx512);
        ASSERT_EQ(got, expected) << "vertical, n " << n << " offset " << offset;
      }
    }
  }
}

// With OpenCV's pyramid kernel (1 4 6 4 1)/16 the filtered samples equal cv::pyrDown's.
TEST(Downsample, AgreesWithOpenCvPyrDownInside) {
  const float t[5] = {1 / 16.0f, 4 / 16.0f, 6 / 16.0f, 4 / 16.0f, 1 / 16.0f};
  const Float_Matrix in = ramp_plane<float>(Rect_Generic<int>(0, 0, 64, 48), 7);
  const Float_Matrix out = halved(Filter_5(t), in, 0.0f);
  // The Mat wraps the plane's own memory, so its step must be the stride in bytes, not the width.
  cv::Mat src(48, 64, CV_32F, in.data(), sizeof(float) * in.stride());
  cv::Mat dst;
  cv::pyrDown(src, dst);
  // Only outputs with a full footprint are compared, as OpenCV extrapolates at the edges while
  // this filter copies: x = 30 reads up to column 62 of 63, x = 31 would need 64.
  for (int y = 1; y < 23; ++y)
    for (int x = 1; x < 31; ++x) EXPECT_NEAR(out(x, y), dst.at<float>(y, x), 1e-3);
}

}  // namespace
