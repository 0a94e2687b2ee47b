/*
 * Checks the wavelet levels and their normalised form against values worked out by hand. Constant
 * and ramp planes give closed-form coefficients, while a deterministic noise plane serves the
 * comparisons between sampling schemes, thread counts and a directly written filter. The
 * normalised tests either build a level from constants, so that every neighbourhood sum is known,
 * or run a whole transform through create and then create_from. Error tests compare the function
 * name and number carried by each exception.
 */
#include "production/core/image_transformation/wavelet_transform.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "production/core/general/exception.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/general/halve_bounds.hpp"
#include "production/core/image_transformation/normalized_wavelet_transform.hpp"
#include "production/core/types/matrix_test_support.hpp"

namespace wavelet_transform_test {
namespace {

using exception_testing::expect_unimplemented_at;
using matrix_testing::plane;
using matrix_testing::same_bounds_and_bits;

// Whole numbers of magnitude at most 250. One level multiplies them by at most 64, and two by
// 4096, giving at most 1,024,000, below 2^24; the sums are therefore exact in float and can be
// compared with equality.
float noise(int x, int y) { return static_cast<float>((x * 7919 + y * 104729 + x * y) % 251); }

// ASSERT_EQ leaves only this helper at the first mismatch, and the calling test goes on. An empty
// window passes without a comparison, so callers check the bounds separately.
void expect_all(const Float_Matrix& m, float v) {
  for (int y = m.y_start(); y <= m.y_end(); ++y)
    for (int x = m.x_start(); x <= m.x_end(); ++x) ASSERT_EQ(m(x, y), v) << x << "," << y;
}

TEST(WaveletTransform, CriticallySampledWindowsAndConstantInput) {
  const Float_Matrix in = plane(Rect_Generic<int>(0, 0, 24, 32), [](int, int) { return 2.0f; });
  Wavelet_Transform w;
  w.create(in, 0, 1, 2);
  EXPECT_EQ(w.num_levels(), 2);
  for (int b = 0; b < 4; ++b) {
    // Columns 0 … 23 allow anchors 1 … 21, and the even ones 2 … 20 become 1 … 10. Rows 0 … 31
    // allow 1 … 29, which become 1 … 14. The next level repeats this on 1 … 10 and 1 … 14, giving
    // 1 … 4 and 1 … 6.
    EXPECT_EQ(w.band(0, b).bounds(), Rect_Generic<int>::from_ranges(1, 10, 1, 14));
    EXPECT_EQ(w.band(1, b).bounds(), Rect_Generic<int>::from_ranges(1, 4, 1, 6));
  }
  // The low taps sum to 8 in each direction, so a level multiplies a constant by 64: 2 → 128 →
  // 8192.
  expect_all(w.band(0, 3), 128.0f);
  expect_all(w.band(1, 3), 8192.0f);
  // The high taps sum to zero, so each band with a high pass in it vanishes on a constant.
  for (int b = 0; b < 3; ++b) {
    expect_all(w.band(0, b), 0.0f);
    expect_all(w.band(1, b), 0.0f);
  }
}

TEST(WaveletTransform, RampAlongX) {
  const Float_Matrix in =
      plane(Rect_Generic<int>(0, 0, 24, 32), [](int x, int) { return float(x); });
  Wavelet_Transform w;
  w.create(in, 0, 1, 2);
  // On s = x the high filter gives −(a−1) − 3a + 3(a+1) + (a+2) = 6, and the vertical low pass
  // multiplies it by 8.
  expect_all(w.band(0, 2), 48.0f);
  expect_all(w.band(0, 1), 0.0f);
  expect_all(w.band(0, 0), 0.0f);
  // The low filter gives 8a + 4 along x, times 8 vertically; with anchor a = 2k that is 128k + 32.
  // Row 5 stands for all rows, since the ramp does not depend on y.
  for (int k = 1; k <= 10; ++k) EXPECT_EQ(w.band(0, 3)(k, 5), 128.0f * k + 32.0f);
}

TEST(WaveletTransform, KindsAndErrors) {
  const Float_Matrix in = plane(Rect_Generic<int>(0, 0, 40, 40), noise);
  Wavelet_Transform w;
  // 251 and 271 are the literals create hands to ZVR_RAISE; they tell a bad level count from an
  // unknown kind.
  expect_unimplemented_at([&] { w.create(in, 0, 1, 4); }, "Wavelet_Transform::create", 251);
  expect_unimplemented_at([&] { w.create(in, 0, 5, 2); }, "Wavelet_Transform::create", 271);
  w.create(in, 0, 1, 3);
  EXPECT_EQ(w.num_levels(), 3);
  // Each level shrinks the window: 0 … 39 → 1 … 18 → 1 … 8 → 1 … 3.
  EXPECT_EQ(w.band(2, 0).bounds(), Rect_Generic<int>::from_ranges(1, 3, 1, 3));
  // Runs after the three-level call on purpose: kind 0 has to bring num_levels back to 2 and empty
  // the third level as well.
  w.create(in, 0, 0, 2);
  EXPECT_EQ(w.num_levels(), 2);
  for (int l = 0; l < 3; ++l)
    for (int b = 0; b < 4; ++b) EXPECT_EQ(w.band(l, b).bounds(), Rect_Generic<int>());
  // The level count 0 is accepted because kind 2 ignores it. Its second level is not subsampled,
  // so 1 … 18 shrinks only to 2 … 16.
  w.create(in, 7, 2, 0);
  EXPECT_EQ(w.wavelet_type(), 7);
  EXPECT_EQ(w.band(1, 0).bounds(), Rect_Generic<int>::from_ranges(2, 16, 2, 16));
  // A source too small for the filters gives empty bands.
  w.create(plane(Rect_Generic<int>(0, 0, 3, 10), noise), 0, 1, 2);
  // Three columns cannot hold four taps. The second level then takes its empty source from band 3
  // of the first and must come out empty too.
  EXPECT_TRUE(w.band(0, 0).bounds().is_empty());
  EXPECT_TRUE(w.band(1, 3).bounds().is_empty());
}

TEST(WaveletTransform, UndecimatedAndDilatedWindowsAndValues) {
  const Float_Matrix in = plane(Rect_Generic<int>(0, 0, 24, 24), noise);
  Wavelet_Level u, d, c;
  undecimated_4_4(in, u);
  dilated_4_4(in, d);
  critically_sampled_4_4(in, c);
  EXPECT_EQ(u.band[0].bounds(), Rect_Generic<int>::from_ranges(1, 21, 1, 21));
  // Each phase of 0 … 23 has samples 0 … 11, which filter to 1 … 9. Interleaved, phase 0 lands on
  // 2 … 18 and phase 1 on 3 … 19.
  EXPECT_EQ(d.band[0].bounds(), Rect_Generic<int>::from_ranges(2, 19, 2, 19));
  // Even samples of the undecimated level are the decimated level.
  for (int b = 0; b < 4; ++b)
    for (int m = c.band[b].y_start(); m <= c.band[b].y_end(); ++m)
      for (int k = c.band[b].x_start(); k <= c.band[b].x_end(); ++k)
        ASSERT_EQ(u.band[b](2 * k, 2 * m), c.band[b](k, m));
  // Dilated band 0 is the high/high filter with taps two samples apart.
  for (int y = 2; y <= 19; ++y) {
    for (int x = 2; x <= 19; ++x) {
      float vl[4], vh[4];
      for (int i = 0; i < 4; ++i) {
        // i = 1 is the anchor; the columns are x − 2, x, x + 2 and x + 4. At x = 19 the last one
        // is 23, the edge of the source.
        const int cx = x + 2 * (i - 1);
        const float h = 3.0f * in(cx, y + 2) + in(cx, y + 4);
        const float l = 3.0f * in(cx, y) + in(cx, y - 2);
        vl[i] = h + l;
        vh[i] = h - l;
      }
      // The second pass runs along x over the four vertical results, with the same grouping of
      // terms as the code under test.
      const float h = 3.0f * vh[2] + vh[3];
      const float l = 3.0f * vh[1] + vh[0];
      ASSERT_EQ(d.band[0](x, y), h - l) << x << "," << y;
      const float hl = 3.0f * vl[2] + vl[3];
      const float ll = 3.0f * vl[1] + vl[0];
      ASSERT_EQ(d.band[3](x, y), hl + ll);
    }
  }
}

TEST(WaveletTransform, PhasesSplitAndInterleaveExactly) {
  const Float_Matrix in = plane(Rect_Generic<int>(-3, -3, 7, 7), noise);
  Float_Matrix p;
  // Phase 1 of −3 … 3 is the odd positions 2x' + 1, so x' runs over −2 … 1. Negative coordinates
  // show that halving must round down, not toward zero.
  p.allocate(-2, -2, 4, 4);
  extract_phase(in, p, 1, 1);
  EXPECT_EQ(p(-2, -2), in(-3, -3));
  EXPECT_EQ(p(1, 1), in(3, 3));
  EXPECT_EQ(p(0, -2), in(1, -3));

  Float_Matrix parts[2][2];
  for (int px = 0; px < 2; ++px) {
    for (int py = 0; py < 2; ++py) {
      Float_Matrix a;
      // The components differ in size: phase 0 has 3 positions per axis and phase 1 has 4, so 9 +
      // 12 + 12 + 16 = 49 samples cover the 7 × 7 plane exactly once.
      a.allocate(halve_bounds(in.bounds(), px, py));
      extract_phase(in, a, px, py);
      parts[px][py] = a;
    }
  }
  Float_Matrix back;
  interleave_phases(parts[0][0], parts[0][1], parts[1][0], parts[1][1], back);
  EXPECT_TRUE(same_bounds_and_bits(back, in));
}

TEST(WaveletTransform, SameBitsForAnyThreadCount) {
  const Float_Matrix in = plane(Rect_Generic<int>(0, 0, 517, 389), noise);
  Wavelet_Transform one, many;
  Normalized_Wavelet_Transform n_one, n_many;
  // The thread count must be set before each pair of calls, so that the normalisation is compared
  // under both counts as well as the transform.
  omp_set_num_threads(1);
  one.create(in, 0, 1, 3);
  n_one.create_from(one, 1, 2);
  omp_set_num_threads(3);
  many.create(in, 0, 1, 3);
  n_many.create_from(many, 1, 2);
  // The setting outlives this test, so it is put back to the processor count for the tests that
  // follow.
  omp_set_num_threads(omp_get_num_procs());
  for (int l = 0; l < 3; ++l)
    for (int b = 0; b < 4; ++b) EXPECT_TRUE(same_bounds_and_bits(one.band(l, b), many.band(l, b)));
  for (int l = 0; l < 2; ++l)
    for (int b = 0; b < 4; ++b)
      EXPECT_TRUE(same_bounds_and_bits(n_one.band(l, b), n_many.band(l, b)));
}

// ---- normalised transform

Wavelet_Level constant_level(const Rect_Generic<int>& r, float b0, float b1, float b2, float b3) {
  // All four bands share window r. With constant bands a 3 × 3 sum is simply 9 times the value,
  // which the expected energies below rely on.
  Wavelet_Level l;
  const float v[4] = {b0, b1, b2, b3};
  for (int b = 0; b < 4; ++b) {
    l.band[b].allocate(r);
    l.band[b].fill(v[b]);
  }
  return l;
}

TEST(NormalizedWaveletTransform, WindowsAndEmptyLowBand) {
  const Float_Matrix in = plane(Rect_Generic<int>(0, 0, 24, 32), noise);
  Wavelet_Transform w;
  w.create(in, 0, 1, 2);
  for (int method : {1, 2}) {
    Normalized_Wavelet_Transform n;
    n.create_from(w, 1, method);
    EXPECT_EQ(n.transform_kind(), 1);
    for (int b = 0; b < 3; ++b)
      EXPECT_EQ(n.band(0, b).bounds(), Rect_Generic<int>::from_ranges(2, 9, 2, 13));
    // Band 3 is left out at the first level only; at the second it is normalised like the others.
    EXPECT_EQ(n.band(0, 3).bounds(), Rect_Generic<int>());
    EXPECT_EQ(n.band(1, 3).bounds(), Rect_Generic<int>::from_ranges(2, 3, 2, 5));
  }
}

TEST(NormalizedWaveletTransform, Method2Floors) {
  const Rect_Generic<int> r(0, 0, 8, 6);
  const auto t = wavelets::get_normalization_thresholds(0, 0);
  for (float c : {5.0f, 0.0f, -7.0f}) {
    Wavelet_Level d;
    normalize2_wavelet(constant_level(r, c, 0, 0, 0), d, t.threshold_LL, t.threshold_HH,
                       t.threshold_oriented, t.skip_low_band);
    EXPECT_EQ(d.band[3].bounds(), Rect_Generic<int>());
    EXPECT_EQ(d.band[0].bounds(), Rect_Generic<int>(1, 1, 6, 4));
    // The floor of 30 keeps a zero band at 0 instead of 0/0, and the sign survives: 5 gives 5/35
    // and −7 gives −7/37.
    EXPECT_NEAR(d.band[0](3, 3), c / (std::fabs(c) + 30.0f), 1e-6);
  }
  // The oriented bands with an explicit weight of their energy: E = 9·(|2| + |−3|)·0.5 + 60.
  Wavelet_Level d;
  normalize2_wavelet(constant_level(r, 0, -3, 2, 0), d, t.threshold_LL, t.threshold_HH,
                     t.threshold_oriented, t.skip_low_band, 0.5f);
  // The energy is 45·0.5 + 60 = 82.5 for both oriented bands; magnitudes enter it, while each
  // numerator keeps its own sign.
  EXPECT_FLOAT_EQ(d.band[2](2, 2), 2.0f / (45.0f * 0.5f + 60.0f));
  EXPECT_FLOAT_EQ(d.band[1](2, 2), -3.0f / (45.0f * 0.5f + 60.0f));
  // The default weight is the process-wide constant.
  normalize2_wavelet(constant_level(r, 0, -3, 2, 0), d, t.threshold_LL, t.threshold_HH,
                     t.threshold_oriented, t.skip_low_band);
  EXPECT_FLOAT_EQ(d.band[2](2, 2), 2.0f / (45.0f * wavelets::normalization_scale + 60.0f));
}

TEST(NormalizedWaveletTransform, Method1Thresholds) {
  const Rect_Generic<int> r(0, 0, 7, 7);
  const auto t0 = wavelets::get_normalization_thresholds(0, 0);
  const auto t1 = wavelets::get_normalization_thresholds(0, 1);
  Wavelet_Level d;
  // Level 0: a band 0 whose mean absolute value is 30 passes (30 × 9 × (1/9) rounds to 30).
  normalize1_wavelet(constant_level(r, 30.0f, 0, 0, 0), d, t0.threshold_LL, t0.threshold_HH,
                     t0.threshold_oriented, t0.skip_low_band);
  EXPECT_NEAR(d.band[0](3, 3), 1.0f, 1e-6);
  normalize1_wavelet(constant_level(r, 29.9f, 0, 0, 0), d, t0.threshold_LL, t0.threshold_HH,
                     t0.threshold_oriented, t0.skip_low_band);
  EXPECT_EQ(d.band[0](3, 3), 0.0f);
  // Level 1, band 3: v / v − 1 = 0 above the threshold, 0 below it.
  for (float v : {600.0f, 5000.0f, 599.0f}) {
    normalize1_wavelet(constant_level(r, 0, 0, 0, v), d, t1.threshold_LL, t1.threshold_HH,
                       t1.threshold_oriented, t1.skip_low_band);
    EXPECT_NEAR(d.band[3](3, 3), 0.0f, 1e-6) << v;
  }
  // Oriented bands: E = 9·(|b2| + |b1|)·scale; zero below the threshold.
  normalize1_wavelet(constant_level(r, 0, 100, 200, 0), d, t1.threshold_LL, t1.threshold_HH,
                     t1.threshold_oriented, t1.skip_low_band, 1.0f);
  // 9·(200 + 100) = 2700 passes the threshold, whereas the next case reaches only 9·(90 + 100) =
  // 1710 and both oriented bands become exactly 0.
  EXPECT_FLOAT_EQ(d.band[2](3, 3), 200.0f / 2700.0f);
  normalize1_wavelet(constant_level(r, 0, 100, 90, 0), d, t1.threshold_LL, t1.threshold_HH,
                     t1.threshold_oriented, t1.skip_low_band, 1.0f);
  EXPECT_EQ(d.band[2](3, 3), 0.0f);
  EXPECT_EQ(d.band[1](3, 3), 0.0f);
}

TEST(NormalizedWaveletTransform, AllSourceKindsGiveTheSameTransform) {
  const Float_Matrix in = plane(Rect_Generic<int>(0, 0, 64, 48), noise);
  for (int method : {1, 2}) {
    Normalized_Wavelet_Transform n[3];
    for (int kind = 1; kind <= 3; ++kind) {
      Wavelet_Transform w;
      w.create(in, 0, kind, 2);
      // Coefficient k of the second level sits at index k for kind 1, 2k for kind 2 and 4k for
      // kind 3, so the denser kinds have to be subsampled to match. Kind 1, in n[0], is the
      // reference.
      n[kind - 1].create_from(w, 1, method);
    }
    for (int k = 1; k < 3; ++k)
      for (int l = 0; l < 2; ++l)
        for (int b = 0; b < 4; ++b)
          EXPECT_TRUE(same_bounds_and_bits(n[0].band(l, b), n[k].band(l, b)))
              << "method " << method << " kind " << k + 1 << " level " << l << " band " << b;
  }
}

TEST(NormalizedWaveletTransform, Errors) {
  const Float_Matrix in = plane(Rect_Generic<int>(0, 0, 24, 32), noise);
  Wavelet_Transform w;
  w.create(in, 0, 1, 2);
  Normalized_Wavelet_Transform n;
  expect_unimplemented_at([&] { n.create_from(w, 2, 1); },
                          "Normalized_Wavelet_Transform::create_from", 43);
  // The requested kind is stored before the exception is raised, so it reads 2 although nothing
  // was computed.
  EXPECT_EQ(n.transform_kind(), 2);
  expect_unimplemented_at([&] { n.create_from(w, 1, 3); },
                          "Normalized_Wavelet_Transform::normalize_wavelet", 96);
  // A default-constructed transform has kind 0, which is refused as a source.
  Wavelet_Transform empty;
  expect_unimplemented_at([&] { n.create_from(empty, 1, 1); },
                          "Normalized_Wavelet_Transform::create_from", 68);
  Wavelet_Transform other_type;
  // create accepts wavelet type 1 and merely stores it; the refusal comes later, from the
  // threshold lookup.
  other_type.create(in, 1, 1, 2);
  expect_unimplemented_at([&] { n.create_from(other_type, 1, 1); },
                          "wavelets::get_normalization_thresholds", 112);
  // Repeats the failing call to read the message text, which must name the file and number; the
  // check above already requires that it throws.
  try {
    n.create_from(other_type, 1, 1);
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("wavelets.hpp:112"), std::string::npos);
  }
  for (int b = 0; b < 4; ++b) EXPECT_EQ(n.band(0, b).bounds(), Rect_Generic<int>());
}

}  // namespace
}  // namespace wavelet_transform_test
