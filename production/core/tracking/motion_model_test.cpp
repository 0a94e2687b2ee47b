/*
 * Checks the quadratic fit and the model built on it in three ways: against values that follow by
 * hand from the start rows, against properties that must hold for whatever weights and decays are
 * used, and against a file of precomputed least-squares solutions. Model tests leave the extended
 * fits off except for the one that checks their share of the information.
 */
#include "production/core/tracking/motion_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "cmake/test_tree.hpp"

namespace motion_model_test {

// Its square is 0.75, so an observation's squared weight falls by a quarter per frame.
constexpr float kDecay = 0.8660254f;
const motion_model::Extended kNoExtended{};

TEST(MotionFit, StartPredictsTheValueWithInformationTwoWCubed) {
  motion_fit f;
  f.start(12.5f, 1.5f);
  for (float t : {-2.0f, 0.0f, 1.0f, 7.0f}) EXPECT_FLOAT_EQ(f.predict(t), 12.5f) << t;
  EXPECT_FLOAT_EQ(f.information(), 2.0f * 1.5f * 1.5f * 1.5f);

  // Three equal fits average to the value of one: 2 * 3^3 = 54.
  motion_model m;
  m.start(1.0f, 2.0f, -4.0f, kNoExtended, 3.0f, false);
  EXPECT_FLOAT_EQ(m.information, 54.0f);
  EXPECT_EQ(m.last_weight, 3.0f);
}

// A constant solves the system exactly, so uneven weights and decays must not bend the fit.
TEST(MotionFit, ConstantObservationsKeepAConstantFit) {
  motion_fit f;
  f.start(-7.25f, 0.8f);
  const float weights[] = {2.0f, 0.3f, 1.1f, 5.0f, 0.9f};
  const float decays[] = {0.5f, 1.0f, 0.8660254f, 0.95f, 0.7f};
  for (int i = 0; i < 5; ++i) {
    f.update(-7.25f, weights[i], decays[i]);
    EXPECT_NEAR(f.coefficients()[0], -7.25f, 1e-4) << i;
    EXPECT_NEAR(f.coefficients()[1], 0.0f, 1e-4) << i;
    EXPECT_NEAR(f.coefficients()[2], 0.0f, 1e-4) << i;
  }
}

TEST(MotionFit, AgeingShiftsTimeAndScalesTheDeterminantByDecayCubed) {
  motion_fit f;
  f.start(3.0f, 2.0f);
  f.update(5.0f, 1.0f, 0.9f);
  const auto before = f.coefficients();
  const float info = f.information();
  // A decay of 1 isolates the time shift, which has determinant 1 and must leave the information
  // alone.
  motion_fit same = f;
  same.age(1.0f);
  EXPECT_NEAR(same.information(), info, 1e-4f * info);
  f.age(kDecay);
  EXPECT_NEAR(f.information(), info * kDecay * kDecay * kDecay, 1e-4f * info);
  EXPECT_EQ(f.coefficients(), before);
}

TEST(MotionModel, CoastMovesTheLevelToThePredictionAndKeepsSlopes) {
  motion_model m;
  m.start(0.0f, 10.0f, 1.0f, kNoExtended, 2.0f, false);
  for (int i = 1; i <= 4; ++i)
    m.update(4.0f * i, 10.0f - i, 1.0f + 0.5f * i, kNoExtended, 2.0f, kDecay, kDecay, kDecay,
             false);
  const motion_model before = m;
  m.coast(kDecay, kDecay, kDecay, false, 1.0f);
  for (auto fit : {&motion_model::x, &motion_model::y, &motion_model::log_scale}) {
    EXPECT_FLOAT_EQ((m.*fit).coefficients()[0], (before.*fit).predict(1.0f));
    // Exact equality is intended: coasting carries slope and curvature over without recomputing
    // them.
    EXPECT_EQ((m.*fit).coefficients()[1], (before.*fit).coefficients()[1]);
    EXPECT_EQ((m.*fit).coefficients()[2], (before.*fit).coefficients()[2]);
  }
  EXPECT_EQ(m.last_weight, before.last_weight);
  EXPECT_NEAR(m.information, before.information * kDecay * kDecay * kDecay,
              1e-4f * before.information);
}

// A face moving 16 px a frame, lost for three frames: the coasted model keeps predicting
// along the path.
TEST(MotionModel, CoastingFollowsASteadyPath) {
  motion_model m;
  m.start(0.0f, 0.0f, 0.0f, kNoExtended, 3.0f, false);
  for (int i = 1; i < 20; ++i)
    m.update(16.0f * i, 0.0f, 0.0f, kNoExtended, 3.0f, kDecay, kDecay, kDecay, false);
  // The last observation is 304 at frame 19. Three coasts bring t = 0 to frame 22, so predicting
  // one frame on means frame 23, at 368. The tolerance leaves room for the standstill that start
  // assumed.
  for (int i = 0; i < 3; ++i) m.coast(kDecay, kDecay, kDecay, false, 1.0f);
  EXPECT_NEAR(m.x.predict(1.0f), 16.0f * 23, 3.0f);
}

TEST(MotionModel, InformationGrowsWithRepeatedStrongDetections) {
  motion_model m;
  m.start(5.0f, 5.0f, 0.0f, kNoExtended, 3.0f, false);
  // The second value by hand: equal weights at t = 0, -1, -2 and -3 give sqrt(80) * 3^3 = 241.5
  // before decay, and kDecay cubed, 0.6495, brings that to 156.9.
  const float expected[] = {54.0f, 156.9f, 343.0f, 618.0f, 987.3f};
  EXPECT_NEAR(m.information, expected[0], 0.1f);
  for (int i = 1; i < 5; ++i) {
    m.update(5.0f, 5.0f, 0.0f, kNoExtended, 3.0f, kDecay, kDecay, kDecay, false);
    EXPECT_NEAR(m.information, expected[i], 0.1f) << i;
  }
}

TEST(MotionModel, ExtendedFitsCountAQuarterWhenUsed) {
  motion_model m;
  m.start(1.0f, 2.0f, 3.0f, {4.0f, 5.0f, 6.0f, 7.0f}, 1.0f, true);
  // Every |det R| is 2: (2 + 2 + 2 + 0.25 * 8) * 0.25.
  EXPECT_FLOAT_EQ(m.information, 2.0f);
  EXPECT_FLOAT_EQ(m.extended[3].predict(1.0f), 7.0f);
}

// Random runs against a weighted least-squares solve over the explicit observations
// (motion_model_reference.py wrote the file).
TEST(MotionFit, AgreesWithTheLeastSquaresReference) {
  std::ifstream in(td_tree::source_dir() +
                   "/production/core/tracking/motion_model_reference.txt");
  ASSERT_TRUE(in) << "reference data missing";
  int runs = 0, k;
  float d, v0, w0;
  // A run is k, decay, first value and weight, then k value-weight pairs, then three coefficients
  // and the information. Reading stops at the end of the file.
  while (in >> k >> d >> v0 >> w0) {
    motion_fit f;
    f.start(v0, w0);
    for (int j = 0; j < k; ++j) {
      float v, w;
      in >> v >> w;
      f.update(v, w, k == 0 ? 1.0f : d);
    }
    double c[3], info;
    in >> c[0] >> c[1] >> c[2] >> info;
    // The tolerance is relative for magnitudes above 1 and absolute below, so coefficients near
    // zero do not demand impossible precision.
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(f.coefficients()[i], c[i], 1e-3 * std::max(1.0, std::fabs(c[i])))
          << "run " << runs << " c" << i;
    EXPECT_NEAR(f.information(), info, 1e-3 * std::max(1.0, info)) << "run " << runs;
    ++runs;
  }
  // Catches a file that was cut short, which would otherwise pass with fewer runs.
  EXPECT_EQ(runs, 200);
}

}  // namespace motion_model_test
