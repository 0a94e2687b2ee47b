#include "production/core/detection/arbitrator.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

constexpr int kW = 24, kH = 32;  // base radius 14
constexpr float kThreshold = 1.31f;

Detected_Object det(float x, float y, float scale, float ll, float confidence = 0.0f) {
  Detected_Object d;
  d.x = x;
  d.y = y;
  d.scale_factor = scale;
  d.log_likelihood = ll;
  d.confidence = confidence;
  d.width = kW;
  d.height = kH;
  return d;
}

Array_List<Detected_Object> list(std::initializer_list<Detected_Object> items) {
  Array_List<Detected_Object> l;
  for (const Detected_Object& d : items) l.append(d);
  return l;
}

const Arbitrator arbitrator(1.0f, 3.5f, 0.5f, 1.5f);

TEST(ArbitratorTest, EmptyAndThreshold) {
  Array_List<Detected_Object> none;
  EXPECT_EQ(arbitrator.arbitrate(none, kW, kH, kThreshold).count(), 0);
  EXPECT_EQ(arbitrator.merge_detections(none, kW, kH, kThreshold).count(), 0);
  EXPECT_EQ(arbitrator.suppress_non_maxima(none, kW, kH).count(), 0);
  EXPECT_EQ(arbitrator.refine_centers(none, none, kW, kH, kThreshold).count(), 0);
  // No centres: members are skipped.
  EXPECT_EQ(arbitrator.refine_centers(none, list({det(0, 0, 1, 5)}), kW, kH, kThreshold).count(),
            0);
  EXPECT_EQ(
      arbitrator
          .arbitrate(list({det(0, 0, 1, kThreshold), det(90, 0, 1, 0.5f)}), kW, kH, kThreshold)
          .count(),
      0);

  Array_List<Detected_Object> one = list({det(17.3f, 9.1f, 1.19f, 2.0f, 0.7f)});
  Array_List<Detected_Object> out = arbitrator.arbitrate(one, kW, kH, kThreshold);
  ASSERT_EQ(out.count(), 1);
  const float w = 2.0f - kThreshold;
  EXPECT_EQ(out[0].x, (17.3f * w) / w);
  EXPECT_EQ(out[0].y, (w * 9.1f) / w);
  EXPECT_EQ(out[0].scale_factor, (1.19f * w) / w);
  EXPECT_EQ(one.count(), 1);  // input untouched
}

TEST(ArbitratorTest, Suppression) {
  struct Case {
    const char* what;
    Detected_Object a, b;
    bool a_survives, b_survives;
  } cases[] = {
      {"equal ll, 5 px: the later survives", det(0, 0, 1, 3), det(5, 0, 1, 3), false, true},
      {"stronger earlier suppresses", det(0, 0, 1, 4), det(5, 0, 1, 3), true, false},
      // 20 px apart: within b's radius 28 (784 > 400), not within a's 14 (196).
      {"radius of the larger", det(0, 0, 1, 2), det(20, 0, 2, 3), false, true},
      {"d2 equal to r2[b] does not overlap", det(0, 0, 1, 2), det(28, 0, 2, 3), true, true},
      {"scales beyond 3.5 never compared", det(0, 0, 1, 2), det(0, 0, 3.6f, 3), true, true},
      {"scale ratio of exactly 3.5 is compared", det(0, 0, 1, 2), det(0, 0, 3.5f, 3), false, true},
  };
  for (const Case& c : cases) {
    Array_List<Detected_Object> kept = arbitrator.suppress_non_maxima(list({c.a, c.b}), kW, kH);
    bool a = false, b = false;
    for (const Detected_Object& d : kept) {
      a = a || (d.x == c.a.x && d.scale_factor == c.a.scale_factor);
      b = b || (d.x == c.b.x && d.scale_factor == c.b.scale_factor);
    }
    EXPECT_EQ(a, c.a_survives) << c.what;
    EXPECT_EQ(b, c.b_survives) << c.what;
  }

  // A suppressed detection suppresses nothing afterwards: a is beaten by b, and a would have
  // beaten c, which b does not reach.
  Array_List<Detected_Object> chain = list({det(0, 0, 1, 5), det(-10, 0, 1, 6), det(10, 0, 1, 4)});
  EXPECT_EQ(arbitrator.suppress_non_maxima(chain, kW, kH).count(), 2);
}

TEST(ArbitratorTest, Refinement) {
  // Member at 1.5 times the centre's scale: rejected, even with a compatible centre nearby.
  Array_List<Detected_Object> centers = list({det(0, 0, 1, 5), det(3, 0, 1.4f, 5)});
  Array_List<Detected_Object> members = list({det(0.5f, 0, 1.5f, 5)});
  EXPECT_EQ(arbitrator.refine_centers(centers, members, kW, kH, kThreshold).count(), 0);

  // q = d2 / s_min^2 / 49 exactly 0.5 is rejected: d2 = 24.5 at scale 1 (x = 4.949... is not
  // exact), so use d2 = 24.5 through x = 3.5, y = 3.5.
  Array_List<Detected_Object> c1 = list({det(0, 0, 1, 5)});
  EXPECT_EQ(
      arbitrator.refine_centers(c1, list({det(3.5f, 3.5f, 1, 5)}), kW, kH, kThreshold).count(), 0);
  EXPECT_EQ(
      arbitrator.refine_centers(c1, list({det(3.5f, 3.4f, 1, 5)}), kW, kH, kThreshold).count(), 1);

  // The first of equally near centres wins.
  Array_List<Detected_Object> twins = list({det(-1, 0, 1, 5), det(1, 0, 1, 5)});
  Array_List<Detected_Object> out =
      arbitrator.refine_centers(twins, list({det(0, 0, 1, 5)}), kW, kH, kThreshold);
  ASSERT_EQ(out.count(), 1);
  EXPECT_EQ(out[0].x, 0.0f);
}

TEST(ArbitratorTest, MergeKeepsTheStrongestScores) {
  // A cluster around (100, 100) at one scale: the strongest survives suppression, moves to the
  // weighted mean, and keeps its own confidence and log-likelihood.
  Array_List<Detected_Object> raw =
      list({det(98, 100, 1, 2.31f, 0.1f), det(100, 100, 1, 4.31f, 0.9f),
            det(102, 101, 1, 2.31f, 0.1f), det(300, 50, 1.19f, 3.31f, 0.5f)});
  Array_List<Detected_Object> out = arbitrator.arbitrate(raw, kW, kH, kThreshold);
  ASSERT_EQ(out.count(), 2);
  EXPECT_LE(out[0].scale_factor, out[1].scale_factor);  // ascending scale
  EXPECT_EQ(out[0].log_likelihood, 4.31f);
  EXPECT_EQ(out[0].confidence, 0.9f);
  EXPECT_NEAR(out[0].x, (98 * 1 + 100 * 3 + 102 * 1) / 5.0f, 1e-4f);
  EXPECT_NEAR(out[0].y, (100 * 4 + 101) / 5.0f, 1e-4f);
  EXPECT_EQ(out[1].x, 300.0f);
}

}  // namespace
