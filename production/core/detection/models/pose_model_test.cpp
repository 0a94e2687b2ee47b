/*
 * Checks the two compiled-in pose descriptors and the model built from them. The descriptor tests
 * cover lookup, detector order, table bounds and consistency, and selected exact values. The model
 * tests cover index conversion, buffer ownership, the regression arithmetic and the mapping
 * between detectors. Arithmetic is tried first on small hand-made regressions, then on the
 * built-in ones, whose expected results follow from weights checked in the descriptor tests.
 * Built-in descriptors are shared and read-only, so the test that needs to change one makes its
 * own.
 */
#include "production/core/detection/models/pose_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "production/core/detection/models/detection_model_meta_data.hpp"
#include "production/core/detection/models/pose_model_meta_data.hpp"
#include "production/core/general/exception_test_support.hpp"

namespace {

using Pose_Meta = Pose_Model_Meta_Data;

constexpr int kSide = 15;
// Detectors run in groups of three rolls per yaw, so yaw group 2 and roll 1 give 2 * 3 + 1 = 7.
constexpr int kFrontal = 7;

// Dereferencing is fine without a check because an unknown name raises instead of returning null.
const Pose_Meta& face_pose() { return *Pose_Meta::from_object_name("pose-y-r.4"); }
const Pose_Meta& head_pose() { return *Pose_Meta::from_object_name("pose-y-r.5"); }

TEST(PoseModelMetaData, RegistryHoldsTheFaceThenTheHeadDescriptor) {
  const auto& registry = Pose_Meta::registry();
  ASSERT_EQ(registry.count(), 2);
  // Comparing addresses shows that a lookup returns the registry's own object and not an equal
  // copy.
  EXPECT_EQ(registry[0], &face_pose());
  EXPECT_EQ(registry[1], &head_pose());
  EXPECT_EQ(face_pose().full_name(), "pose-y-r.4");
  EXPECT_EQ(face_pose().detector_set_name, "yaw_roll_face_detectors.2");
  EXPECT_EQ(head_pose().full_name(), "pose-y-r.5");
  EXPECT_EQ(head_pose().detector_set_name, "yaw_roll_face_detectors.3");
  // Near misses of a valid key: no version, a bare dot, an unregistered version, other letter
  // case, a trailing space. The detector key shows that detection models are not found among the
  // pose descriptors.
  for (const char* name : {"pose-y-r", "pose-y-r.", "pose-y-r.6", "POSE-Y-R.4", "pose-y-r.4 ",
                           "face-y0-yi60-p0-pi45-r0-ri30.3", ""}) {
    SCOPED_TRACE(name);
    // The lookup is wrapped in a lambda so that it does not throw before the helper has been
    // entered.
    exception_testing::expect_unimplemented_at([&] { Pose_Meta::from_object_name(name); },
                                               "Pose_Model_Meta_Data::from_object_name", 46);
  }
}

// The detectors are the fifteen models of the set, yaw yp90 .. yn90 and within a yaw roll
// rp30, r0, rn30; entry 7 is the frontal upright one.
TEST(PoseModelMetaData, DetectorsAreTheSetsFifteenModelsInPoseOrder) {
  const char* yaws[] = {"yp90", "yp45", "y0", "yn45", "yn90"};
  const char* rolls[] = {"rp30", "r0", "rn30"};
  for (const Pose_Meta* pose : Pose_Meta::registry()) {
    SCOPED_TRACE(pose->full_name());
    const bool face = pose->version == "4";
    ASSERT_EQ(pose->detectors.size(), kSide);
    std::set<std::string> full_names;
    for (int p = 0; p < kSide; ++p) {
      const auto& d = pose->detectors[p];
      // Integer division picks the yaw and the remainder picks the roll. Position 5 gives yaws[1]
      // and rolls[2], that is yp45 with rn30.
      const std::string yaw = yaws[p / 3];
      // Only the face set's y0 detectors carry yi60; the other names carry yi45. Position 7 of the
      // face set therefore reads "face-y0-yi60-p0-pi45-r0-ri30".
      const std::string expected_name = std::string(face ? "face-" : "head-") + yaw +
                                        (face && yaw == "y0" ? "-yi60" : "-yi45") + "-p0-pi45-" +
                                        rolls[p % 3] + "-ri30";
      EXPECT_EQ(d.name, expected_name);
      EXPECT_EQ(d.tag, 5);
      // Resolving the key proves that the name and version together lead to a registered detection
      // model, whose set must match the one the pose descriptor names.
      const Detection_Model_Meta_Data* model =
          Detection_Model_Meta_Data::from_object_name(d.name + "." + d.version);
      EXPECT_EQ(model->set_name, pose->detector_set_name);
      full_names.insert(model->full_name());
    }
    // A detector listed twice would leave fewer than fifteen entries in the set.
    EXPECT_EQ(full_names.size(), 15u);
  }
  EXPECT_EQ(head_pose().detectors[kFrontal].version, "4a");
  EXPECT_EQ(face_pose().detectors[kFrontal].version, "3");
}

// Inclusive limits for the table entries. The callers fill them by position, so the order of the
// fields matters.
struct Bounds {
  float offset_x_min, offset_x_max, offset_y_min, offset_y_max, scale_min, scale_max;
  float pair_min, pair_max;
};

// Walks every ordered pair with i as the row, the source detector, and j as the column, the
// target. Pass false for symmetric_pairs to leave symmetry unchecked; it does not demand that the
// table be asymmetric.
void expect_table_properties(const Pose_Meta& pose, const Bounds& b, bool symmetric_pairs) {
  // The four-number form takes kSide where the descriptor's corner form takes kSide - 1; both
  // describe columns and rows 0 to 14.
  const Rect_Generic<int> window(0, 0, kSide, kSide);
  EXPECT_EQ(pose.pair_table.bounds(), window);
  EXPECT_EQ(pose.pair_offsets.bounds(), window);
  EXPECT_EQ(pose.pair_scales.bounds(), window);
  for (int i = 0; i < kSide; ++i) {
    EXPECT_EQ(pose.pair_offsets(i, i), Point_Generic<float>(0, 0));
    EXPECT_EQ(pose.pair_scales(i, i), 1.0f);
    for (int j = 0; j < kSide; ++j) {
      SCOPED_TRACE(std::to_string(i) + ", " + std::to_string(j));
      const Point_Generic<float> o = pose.pair_offsets(j, i);
      EXPECT_GE(o.x, b.offset_x_min);
      EXPECT_LE(o.x, b.offset_x_max);
      EXPECT_GE(o.y, b.offset_y_min);
      EXPECT_LE(o.y, b.offset_y_max);
      EXPECT_GE(pose.pair_scales(j, i), b.scale_min);
      EXPECT_LE(pose.pair_scales(j, i), b.scale_max);
      // Going to another detector and back must restore the scale, so opposite entries are
      // reciprocals up to rounding. The face limits show the same relation: 0.559161 * 1.78839 is
      // about 0.999998.
      EXPECT_NEAR(pose.pair_scales(j, i) * pose.pair_scales(i, j), 1.0f, 6e-6f);
      EXPECT_GE(pose.pair_table(j, i), b.pair_min);
      EXPECT_LE(pose.pair_table(j, i), b.pair_max);
      if (symmetric_pairs) {
        EXPECT_EQ(pose.pair_table(j, i), pose.pair_table(i, j));
      }
    }
  }
}

TEST(PoseModelMetaData, PairTablesKeepTheirShapeAndBounds) {
  expect_table_properties(
      face_pose(),
      {-15.3006f, 15.3811f, -11.2192f, 9.05937f, 0.559161f, 1.78839f, 0.265794f, 0.872917f}, false);
  expect_table_properties(
      head_pose(), {-21.2251f, 21.2425f, -7.59386f, 6.4738f, 0.795438f, 1.25717f, 0, 1}, true);
  const Pose_Meta& head = head_pose();
  for (int i = 0; i < kSide; ++i) {
    EXPECT_EQ(head.pair_table(i, i), 1.0f);
    for (int j = 0; j < kSide; ++j) {
      if (i != j) {
        // The limit is reached: it equals the frontal row's entry for detector 6, checked in the
        // next test.
        EXPECT_LE(head.pair_table(j, i), 0.786838f);
      }
    }
  }
  // One orientation of each pair is enough, because the symmetry check above already ties (j, i)
  // to (i, j).
  for (auto [i, j] : {std::pair{2, 14}, {6, 8}, {6, 14}, {9, 14}}) {
    EXPECT_EQ(head.pair_table(j, i), 0.0f);
  }
}

// Row kFrontal holds the mappings that start at the frontal detector, with j as the target.
// Position 7 in each list is the detector mapped to itself, hence offset 0 and ratio 1.
// Comparisons are exact, so a change in the last bit of a listed entry fails.
TEST(PoseModelMetaData, FrontalRowsAreTheTrainedValues) {
  const float face_x[] = {-4.45393f, -5.98345f, -2.99804f, -5.10119f,  -4.84698f,
                          -3.85933f, 0.41303f,  0.0f,      -0.444525f, 3.51735f,
                          4.68582f,  4.91672f,  3.17164f,  5.80891f,   4.23053f};
  const float face_q[] = {0.679836f, 0.70703f,  0.737461f, 0.708628f, 0.721803f,
                          0.699446f, 1.00238f,  1.0f,      0.994235f, 0.715094f,
                          0.708062f, 0.696161f, 0.747166f, 0.704265f, 0.638606f};
  const float head_s[] = {0.22682f,  0.292659f, 0.57493f,  0.582772f, 0.593636f,
                          0.629137f, 0.786838f, 1.0f,      0.78477f,  0.653687f,
                          0.596535f, 0.578213f, 0.620726f, 0.291643f, 0.23706f};
  const float head_y[] = {4.5606f,   1.90086f,  0.12593f,   -0.924012f, 0.749349f,
                          -1.96839f, 1.62909f,  0.0f,       1.50624f,   -1.84611f,
                          0.71488f,  -1.04101f, -0.256647f, 1.79827f,   4.30818f};
  for (int j = 0; j < kSide; ++j) {
    EXPECT_EQ(face_pose().pair_offsets(j, kFrontal).x, face_x[j]);
    EXPECT_EQ(face_pose().pair_scales(j, kFrontal), face_q[j]);
    EXPECT_EQ(head_pose().pair_table(j, kFrontal), head_s[j]);
    EXPECT_EQ(head_pose().pair_offsets(j, kFrontal).y, head_y[j]);
  }
  EXPECT_EQ(face_pose().pair_offsets(14, kFrontal).y, 3.22575f);
  EXPECT_EQ(head_pose().pair_offsets(0, kFrontal).x, -9.13082f);
  EXPECT_EQ(head_pose().pair_scales(14, kFrontal), 0.85429f);
}

// Carrying a detection from i to the frontal detector and on to j agrees with the direct table
// entry, wherever the entry was not limited to the table's bounds.
TEST(PoseModelMetaData, PairTablesComposeThroughTheFrontalDetector) {
  for (const Pose_Meta* pose : Pose_Meta::registry()) {
    const Pose_Model model(*pose);
    int composed = 0;
    for (int i = 0; i < kSide; ++i) {
      for (int j = 0; j < kSide; ++j) {
        const auto via = model.map_to_detector(i, kFrontal, 10, 20, 2);
        // The second step must use via.scale and not the starting 2, since offsets are multiplied
        // by the scale of the detection being carried.
        const auto two_steps = model.map_to_detector(kFrontal, j, via.x, via.y, via.scale);
        const auto direct = model.map_to_detector(i, j, 10, 20, 2);
        // Agreement in position is counted rather than demanded for each pair. Pairs that start or
        // end at the frontal detector agree through its identity entry, so they say little about
        // the others.
        if (std::fabs(direct.x - two_steps.x) < 1e-3f &&
            std::fabs(direct.y - two_steps.y) < 1e-3f) {
          ++composed;
        }
        // The scale has to agree for every pair, including those whose position does not.
        EXPECT_NEAR(direct.scale, two_steps.scale, 1e-5f);
      }
    }
    // There are 15 * 15 = 225 ordered pairs, so at most 10 may disagree in position.
    EXPECT_GE(composed, 215) << pose->full_name();  // a few entries are clamped to the bounds
  }
}

TEST(PoseModelMetaData, RegressionRecordsCountInputsFromOne) {
  const Pose_Meta& head = head_pose();
  const auto& roll = head.roll_regression;
  // Counting from 1, these are the r0 detectors of the five yaws. They enter the roll total
  // without a weight and so pull the result toward zero.
  EXPECT_EQ(std::vector<int>(roll.reference_indices.begin(), roll.reference_indices.end()),
            (std::vector<int>{2, 5, 8, 11, 14}));
  EXPECT_EQ(roll.value_indices.size(), 10);
  // With no weighted references, the weights match the value indices one for one.
  EXPECT_EQ(roll.weights.size(), 10);
  EXPECT_EQ(roll.weights[4], 46.1399f);
  EXPECT_EQ(roll.weighted_reference_indices.size(), 0);
  EXPECT_EQ(roll.max_value, 45.0f);
  EXPECT_EQ(roll.min_value, -45.0f);
  EXPECT_EQ(head.yaw_regression.value_indices.size(), 12);
  EXPECT_EQ(head.yaw_regression.weights[1], 88.2103f);
  // Position 3 of the five yaw sectors is the middle one, sector 2 when counted from 0.
  EXPECT_EQ(head.sector_yaw_regression.reference_indices[0], 3);
  EXPECT_EQ(head.sector_yaw_regression.weights[3], 81.5857f);
  for (const Pose_Meta* pose : Pose_Meta::registry()) {
    for (const auto* r :
         {&pose->roll_regression, &pose->yaw_regression, &pose->sector_yaw_regression}) {
      // Later tests rely on these two values: a silent input gives 0, and a lone response of 1 is
      // divided by 1.2.
      EXPECT_EQ(r->default_value, 0.0f);
      EXPECT_EQ(r->damping, 0.2f);
    }
  }
}

TEST(PoseModel, BuildsZeroBasedRegressionsAndDeepCopiedTables) {
  const Pose_Meta& descriptor = face_pose();
  const Pose_Model model(descriptor);
  EXPECT_EQ(model.full_name, "pose-y-r.4");
  ASSERT_EQ(model.detector_names.size(), 15);
  EXPECT_EQ(model.detector_names[0], "face-yp90-yi45-p0-pi45-rp30-ri30.5");
  EXPECT_EQ(model.detector_names[7], "face-y0-yi60-p0-pi45-r0-ri30.3");
  // The key needs its version: the same name without ".4" is not found.
  EXPECT_EQ(model.detector_index("face-yn90-yi45-p0-pi45-rn30-ri30.4"), 14);
  EXPECT_EQ(model.detector_index("face-yn90-yi45-p0-pi45-rn30-ri30"), -1);
  // The descriptor stores positions one higher, as in 2, 5, 8, 11, 14 for the head's roll record.
  EXPECT_EQ(std::vector<int>(model.roll_regression.reference_indices.begin(),
                             model.roll_regression.reference_indices.end()),
            (std::vector<int>{1, 4, 7, 10, 13}));
  EXPECT_EQ(model.roll_regression.weights[0], 22.8864f);
  // Weights undergo no index shift, so equal contents could hide a shared buffer; only the
  // addresses tell a copy from sharing.
  EXPECT_NE(model.roll_regression.weights.data(), descriptor.roll_regression.weights.data());
  EXPECT_EQ(model.sector_yaw_regression.value_indices[3], 4);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      EXPECT_EQ(model.pair_scales(x, y), descriptor.pair_scales(x, y));
      EXPECT_EQ(model.pair_offsets(x, y), descriptor.pair_offsets(x, y));
      EXPECT_EQ(model.pair_table(x, y), descriptor.pair_table(x, y));
    }
  }
  EXPECT_NE(model.pair_scales.data(), descriptor.pair_scales.data());
  EXPECT_NE(model.pair_offsets.data(), descriptor.pair_offsets.data());
  EXPECT_NE(model.pair_table.data(), descriptor.pair_table.data());
}

TEST(PoseModel, ChangingTheDescriptorAfterwardsLeavesTheModelAlone) {
  // Built by hand because the registry hands out const descriptors. Fields left unset also
  // exercise the empty cases below.
  Pose_Meta descriptor;
  descriptor.name = "pose-y-r";
  descriptor.version = "9";
  descriptor.pair_scales.resize_to(Rect_Generic<int>(0, 0, 2, 2));
  descriptor.pair_scales.fill(1);
  descriptor.roll_regression.value_indices = Array<int>(1);
  descriptor.roll_regression.value_indices[0] = 2;
  const Pose_Model model(descriptor);
  // These writes would show through in the model if it still shared buffers with the descriptor.
  // The index was 2 when the model was built, so the model must keep 1 even after the source
  // becomes 9.
  descriptor.pair_scales(1, 0) = 5;
  descriptor.roll_regression.value_indices[0] = 9;
  EXPECT_EQ(model.pair_scales(1, 0), 1.0f);
  EXPECT_EQ(model.roll_regression.value_indices[0], 1);
  EXPECT_EQ(model.full_name, "pose-y-r.9");
  // No detectors were set and pair_table was never sized, so construction must cope with an empty
  // list and an empty matrix.
  EXPECT_EQ(model.detector_names.size(), 0);
  EXPECT_EQ(model.pair_table.bounds(), Rect_Generic<int>(0, 0, -1, -1));

  // Copies share buffers; one copy going leaves the other intact.
  auto copy = std::make_unique<Pose_Model>(model);
  EXPECT_EQ(copy->pair_scales.data(), model.pair_scales.data());
  // Destroying the copy must not release the buffers it shares, or the read that follows would
  // touch freed memory.
  copy.reset();
  EXPECT_EQ(model.pair_scales(1, 1), 1.0f);
}

// Assembles a regression directly, bypassing the converting constructor, so the indices passed
// here already count from 0. The default value stays 0 and the weighted references stay empty
// unless the caller sets them.
Pose_Regression_Model regression(std::vector<int> values, std::vector<float> weights,
                                 std::vector<int> references, float lo, float hi) {
  Pose_Regression_Model r;
  auto to_array = [](const auto& v) {
    // decay_t strips the const reference from the parameter type, so that value_type can be named
    // and one lambda serves both int and float vectors.
    Array<typename std::decay_t<decltype(v)>::value_type> a(static_cast<int>(v.size()));
    std::copy(v.begin(), v.end(), a.begin());
    return a;
  };
  r.value_indices = to_array(values);
  r.weights = to_array(weights);
  r.reference_indices = to_array(references);
  r.damping = 0.2f;
  r.min_value = lo;
  r.max_value = hi;
  return r;
}

TEST(PoseModel, RegressionIsAResponseWeightedMeanPulledTowardZero) {
  // Inputs 0 and 1 are weighted and input 2 only adds to the total. In the first case the
  // numerator is 30 * 1 - 30 * 0 = 30 and the total is 1 + 0 + 1 = 2, so the result is 30 / 2.2,
  // about 13.64. In the third, 1000 / 10.2 is about 98 and gets cut to 45. The negative response
  // gives -30 / -0.8 = 37.5, which is within the limits.
  const struct {
    std::vector<float> weights;
    std::vector<float> responses;
    float expected;
  } cases[] = {
      {{30, -30}, {1, 0, 1}, 30.0f / 2.2f},
      {{30, -30}, {10, 0, 0}, 300.0f / 10.2f},
      {{100, -100}, {10, 0, 0}, 45},            // limited to max_value
      {{100, -100}, {0, 10, 0}, -45},           // and to min_value
      {{30, -30}, {0, 0, 0}, 0},                // total 0: the default
      {{30, -30}, {0.1f, 0, 0.1f}, 0},          // total 0.2, not larger than the damping
      {{30, -30}, {-1, 0, 0}, -30.0f / -0.8f},  // |-1| > 0.2 is computed
      {{30, -30}, {NAN, 0, 0}, 0},              // a total that cannot be compared
  };
  for (const auto& c : cases) {
    const auto r = regression({0, 1}, c.weights, {2}, -45, 45);
    EXPECT_FLOAT_EQ(r.predict(c.responses), c.expected) << c.responses[0] << " " << c.responses[1];
  }
  // Weighted references count in the total only, times the weights after the value weights.
  auto r = regression({0}, {10, 3}, {}, -90, 90);
  r.weighted_reference_indices = Array<int>(1);
  r.weighted_reference_indices[0] = 1;
  // The numerator is 10 * 1. The total is 1 plus 1 * weights[1] = 3, giving 10 / 4.2, about 2.38.
  EXPECT_FLOAT_EQ(r.predict(std::vector<float>{1, 1}), 10.0f / (1 + 3 + 0.2f));
}

TEST(PoseModel, BuiltInRegressionsGiveTheDocumentedPoses) {
  const Pose_Model face(face_pose());
  std::vector<float> r(15, 0.0f);
  EXPECT_EQ(face.roll_regression.predict(r), 0.0f);
  EXPECT_EQ(face.yaw_regression.predict(r), 0.0f);
  r[6] = 1;  // "face-y0-yi60-p0-pi45-rp30-ri30" alone
  // A lone response of 1 yields its weight divided by 1.2, so this result corresponds to a weight
  // near 36.933.
  EXPECT_NEAR(face.roll_regression.predict(r), 30.7775f, 1e-4f);
  EXPECT_EQ(face.yaw_regression.predict(r), 0.0f);
  // Cleared first, or the next prediction would mix two detectors.
  r[6] = 0;
  r[1] = 1;  // "face-yp90-yi45-p0-pi45-r0-ri30" alone
  EXPECT_NEAR(face.yaw_regression.predict(r), 68.5234f, 1e-4f);
  EXPECT_EQ(face.roll_regression.predict(r), 0.0f);
  const std::vector<float> yn90_sector = {10, 0, 0, 0, 0};
  EXPECT_EQ(face.sector_yaw_regression.predict(yn90_sector), -90.0f);

  const Pose_Model head(head_pose());
  std::vector<float> h(15, 0.0f);
  // The values straddle the damping. 0.1 and 0.2 are not larger than it and give 0, while 0.5
  // gives 88.2103 * 0.5 / 0.7, about 63.0, and 3 gives about 82.7. Stronger responses approach the
  // full weight.
  for (float c : {0.1f, 0.2f, 0.5f, 3.0f}) {
    h[1] = c;  // yaw +90, roll 0
    EXPECT_FLOAT_EQ(head.yaw_regression.predict(h), c > 0.2f ? 88.2103f * c / (c + 0.2f) : 0) << c;
    // Input 1 is a reference in the roll regression, position 2 when counted from 1, so it adds to
    // the total and leaves the numerator at 0.
    EXPECT_EQ(head.roll_regression.predict(h), 0.0f);
  }
  h.assign(15, 0.0f);
  h[6] = h[7] = h[8] = 1;  // yaw-0 detectors only
  EXPECT_EQ(head.yaw_regression.predict(h), 0.0f);
  h.assign(15, 0.0f);
  // An index left counting from 1 would read past the end here, which makes the last input a good
  // check of the shift.
  h[14] = 1;  // position 15, the last input
  EXPECT_FLOAT_EQ(head.roll_regression.predict(h), -3.2832f / 1.2f);
  const std::vector<float> yp90_sector = {0, 0, 0, 0, 1};
  // 81.5857 is the fourth sector weight checked in the descriptor test; the response of 1 turns it
  // into about 67.99.
  EXPECT_FLOAT_EQ(head.sector_yaw_regression.predict(yp90_sector), 81.5857f / 1.2f);
}

TEST(PoseModel, MappingToTheSameDetectorChangesNothing) {
  const Pose_Model head(head_pose());
  for (int i = 0; i < kSide; ++i) {
    // The diagonal holds offset (0, 0) and ratio 1, so the arithmetic is exact and equality can be
    // tested without a tolerance.
    const auto m = head.map_to_detector(i, i, 12.5f, -3, 1.5f);
    EXPECT_EQ(m.x, 12.5f);
    EXPECT_EQ(m.y, -3.0f);
    EXPECT_EQ(m.scale, 1.5f);
  }
  const auto there = head.map_to_detector(kFrontal, 0, 100, 50, 2);
  // x moves by 2 * -9.13082 to about 81.74 and y by 2 * 4.5606 to about 59.12; the starting scale
  // of 2 multiplies both offsets.
  EXPECT_FLOAT_EQ(there.x, 100 + 2 * -9.13082f);
  EXPECT_FLOAT_EQ(there.y, 50 + 2 * 4.5606f);
  EXPECT_FLOAT_EQ(there.scale, 2 * 0.870055f);
  // The way back reads a different table entry and applies it at the new scale of about 1.74. The
  // two entries are stored separately and rounded, so the round trip is compared with a tolerance.
  const auto back = head.map_to_detector(0, kFrontal, there.x, there.y, there.scale);
  EXPECT_NEAR(back.x, 100, 1e-3f);
  EXPECT_NEAR(back.y, 50, 1e-3f);
  EXPECT_NEAR(back.scale, 2, 1e-5f);
}

}  // namespace
