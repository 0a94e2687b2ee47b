/*
 * Checks how a pose model turns per-detector face detections into single faces with a yaw
 * estimate. Small helpers build a pose model, place detections in one list per detector name, and
 * hand both to the arbitration, whose faces are compared with values worked out by hand or
 * recomputed in double. The sector, name lookup and overlap functions that grouping depends on are
 * tested on their own as well. Detector indices are positions in detector_names and run through
 * every helper: the frontal model is 7, and a wrong index changes both the list and the name of a
 * detection.
 */
#include "production/core/detection/pose_determination.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "production/core/detection/models/pose_model_meta_data.hpp"
#include "production/core/detection/polygon.hpp"
#include "production/core/general/error_codes.hpp"
#include "production/core/general/exception_test_support.hpp"

namespace pd = pose_determination;
using exception_testing::raised;

namespace {

// The lookup result is dereferenced without a test, so the name must be one that the pose model
// table knows.
Pose_Model built_in(const char* name) {
  return Pose_Model(*Pose_Model_Meta_Data::from_object_name(name));
}

// The face set's pose model with every pair mapping a model onto itself unchanged.
Pose_Model identity_frames() {
  Pose_Model pose = built_in("pose-y-r.4");
  // The clones come before the writes, so the loop below changes arrays owned by this model and
  // not tables that another Pose_Model could be reading.
  pose.pair_offsets = pose.pair_offsets.clone();
  pose.pair_scales = pose.pair_scales.clone();
  for (int y = 0; y < pose.pair_scales.height(); ++y) {
    for (int x = 0; x < pose.pair_scales.width(); ++x) {
      // A mapped position is x plus scale times offset, and a mapped scale is scale times pair
      // scale. With offset 0 and pair scale 1, x = 50 at scale 1.5 stays 50 and 1.5, so tests can
      // state expected positions directly.
      pose.pair_offsets(x, y) = {0.0f, 0.0f};
      pose.pair_scales(x, y) = 1.0f;
    }
  }
  return pose;
}

// Fills a fresh name array and then swaps it in, leaving the names of the model passed by the
// caller alone. Each index must lie inside detector_names, and a later entry for the same index
// wins.
Pose_Model with_names(Pose_Model pose, std::initializer_list<std::pair<int, std::string>> renamed) {
  Array<std::string> names(pose.detector_names.size());
  for (int i = 0; i < names.size(); ++i) names[i] = pose.detector_names[i];
  for (const auto& [index, name] : renamed) names[index] = name;
  pose.detector_names = names;
  return pose;
}

// The name is taken from the pose model because arbitration identifies a detection by its name;
// one that is not listed there yields no face. Confidence and log likelihood get the same value.
Detected_Object detection(const Pose_Model& pose, int model, float x, float y, float scale,
                          float confidence, int width = 32, int height = 40) {
  Detected_Object d;
  d.set_model_name(pose.detector_names[model]);
  d.x = x;
  d.y = y;
  d.scale_factor = scale;
  d.confidence = confidence;
  d.log_likelihood = confidence;
  d.width = width;
  d.height = height;
  return d;
}

// Makes one list per detector name, empty ones included, since arbitration raises an error for any
// other number of lists. The index only picks the list; the pose of a detection still comes from
// its own name. Repeated indices append to the same list.
Array<Array_List<Detected_Object>> lists_of(
    const Pose_Model& pose, std::initializer_list<std::pair<int, Detected_Object>> ds) {
  Array<Array_List<Detected_Object>> lists(pose.detector_names.size());
  for (const auto& [model, d] : ds) lists[model].append(d);
  return lists;
}

// Recognises a sector slot that no member filled. Position, scale and confidence are not looked
// at.
bool is_default(const Detected_Object& d) {
  return d.model_category == 0 && d.model_name.empty() && d.width == -1 && d.height == -1;
}

}  // namespace

// Each bound belongs to the sector above it: -36.0001 is in sector 0 and -36 in sector 1. NaN is
// expected in the last sector, 4, together with everything from 36 up.
TEST(PoseSectors, YawToSectorAtTheBounds) {
  const struct {
    float yaw;
    int sector;
  } cases[] = {{-90, 0},       {-36.0001f, 0}, {-36, 1},
               {-12.0001f, 1}, {-12, 2},       {0, 2},
               {11.9999f, 2},  {12, 3},        {35.9999f, 3},
               {36, 4},        {90, 4},        {std::numeric_limits<float>::quiet_NaN(), 4}};
  for (const auto& c : cases) EXPECT_EQ(pd::yaw_to_sector(c.yaw), c.sector) << c.yaw;
}

TEST(PoseSectors, CompatibleUnlessThreeApart) {
  for (int a = -1; a <= 6; ++a) {
    for (int b = -1; b <= 6; ++b) {
      const bool in_range = a >= 0 && a <= 4;
      const bool b_in_range = b >= 0 && b <= 4;
      // The rule is not symmetric. A first sector outside 0 to 4 is compatible with nothing, while
      // a second one outside that range is compatible with every valid first sector. So (5, 2) is
      // false and (2, 5) is true, although both are three apart.
      const bool expected = in_range && (!b_in_range || std::abs(a - b) < 3);
      EXPECT_EQ(pd::are_compatible_sectors(a, b), expected) << a << "," << b;
    }
  }
  EXPECT_FALSE(pd::are_compatible_sectors(5, 2));
  EXPECT_TRUE(pd::are_compatible_sectors(2, 5));
}

TEST(PoseParameters, BothBuiltInPoseModels) {
  for (const char* name : {"pose-y-r.4", "pose-y-r.5"}) {
    const pd::parameters_t p = pd::initialize_parameters(built_in(name));
    EXPECT_EQ(p.frontal_model, 7) << name;
    // The roll-zero model is the middle one of each group of three, so sector k has model 13 - 3k:
    // sector 0 gives 13, sector 2 gives the frontal 7. The formula below agrees, as 4 - 13 / 3 is
    // 0 in integer division.
    const int upright[] = {13, 10, 7, 4, 1};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(p.upright_model_of_sector[k], upright[k]) << name << k;
    ASSERT_EQ(p.sector_of_model.size(), 15);
    // Models come in threes (rp30, r0, rn30) from yp90 down to yn90.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(p.sector_of_model[i], 4 - i / 3) << name << i;
  }
}

TEST(PoseParameters, ModelIndexNeedsTheExactFullName) {
  const Pose_Model pose = built_in("pose-y-r.4");
  const std::string frontal = pose.detector_names[7];
  EXPECT_EQ(pd::model_index(pose, frontal), 7);
  const std::string bare = frontal.substr(0, frontal.rfind('.'));
  EXPECT_EQ(bare, "face-y0-yi60-p0-pi45-r0-ri30");
  // One variant per way to be nearly right: changed case, a trailing space, an extra digit, the
  // suffix after the last dot removed, and the empty string. Each must give -1, not a neighbouring
  // model.
  for (const std::string& other :
       {"F" + frontal.substr(1), frontal + " ", frontal + "0", bare, std::string()}) {
    EXPECT_EQ(pd::model_index(pose, other), -1) << other;
  }
}

TEST(PoseParametersDeathTest, MissingRollZeroModelsEndTheProcess) {
  const Pose_Model pose = built_in("pose-y-r.4");
  const std::string prefix =
      "FATAL: error 'ERR_FATAL' \\(code=9\\) occured in function "
      "pose_determination::initialize_parameters\\(\\) at .*pose_determination.cpp:";
  // No "y0" "r0" model (and no "yn45" one either): the frontal test comes first.
  const Pose_Model no_frontal = with_names(
      pose, {{7, "face-y0-yi60-p0-pi45-r5-ri30.3"}, {10, "face-yn45-yi45-p0-pi45-r5-ri30.3"}});
  // The death assertion runs the call in a child process, so the test carries on afterwards. The
  // number after the file name is part of the pattern and tells the frontal check from the later
  // sector check.
  EXPECT_DEATH(pd::initialize_parameters(no_frontal), prefix + "83");
  const Pose_Model no_yn45 = with_names(pose, {{10, "face-yn45-yi45-p0-pi45-r5-ri30.3"}});
  EXPECT_DEATH(pd::initialize_parameters(no_yn45), prefix + "88");
}

TEST(PoseParameters, YawFromLandmarkScores) {
  Pose_Model pose = built_in("pose-y-r.4");
  // r = v / (v + 1) reads feature k back; |v| <= 1 (NaN included) gives the default -7.
  auto reading = [&](int k) {
    Pose_Regression_Model r;
    r.value_indices = Array<int>(1);
    r.value_indices[0] = k;
    r.weights = Array<float>(1);
    r.weights[0] = 1.0f;
    r.damping = 1.0f;
    r.default_value = -7.0f;
    r.max_value = 100.0f;
    r.min_value = -100.0f;
    return r;
  };
  Array<Detected_Object> list(3);
  list[0].model_category = 3;
  list[0].confidence = 0.5f;
  list[1].model_category = 4;
  list[1].confidence = 1.0f;
  list[2].confidence = 9.0f;  // missing: category 0
  Array<Array<Detected_Object>> landmarks(5);
  for (int k = 0; k < 5; ++k) landmarks[k] = list;
  landmarks[4] = Array<Detected_Object>();
  Array<bool> searched(5);
  // Every list but the first counts as searched. List 0 holds the same detections as the others,
  // so its default result comes from this flag alone.
  for (int k = 0; k < 5; ++k) searched[k] = k != 0;
  const struct {
    int sector;
    float feature;  // NaN: default expected
  } cases[] = {{0, 0.0f}, {1, 1.5f}, {2, 0.5f}, {3, 1.5f}, {4, NAN}};
  for (const auto& c : cases) {
    pose.sector_yaw_regression = reading(c.sector);
    // The present detections add up to 0.5 + 1.0 = 1.5, which gives 1.5 / 2.5 = 0.6; counting the
    // missing one would give 10.5 / 11.5. A NaN feature fails the comparison and so selects the
    // default. Features 0 and 0.5 also both give -7, so this test cannot tell them apart.
    const float expected = c.feature > 1.0f ? c.feature / (c.feature + 1.0f) : -7.0f;
    EXPECT_FLOAT_EQ(pd::estimate_yaw_from_landmarks(landmarks, pose, searched), expected)
        << c.sector;
  }
}

TEST(Arbitration, NoDetectionsNoFaces) {
  const Pose_Model pose = built_in("pose-y-r.4");
  EXPECT_EQ(pd::arbitrate_faces(lists_of(pose, {}), pose, -1.0f).count(), 0);
}

TEST(Arbitration, OneFrontalDetectionMakesOneFace) {
  const Pose_Model pose = identity_frames();
  const auto faces = pd::arbitrate_faces(
      lists_of(pose, {{7, detection(pose, 7, 50, 60, 1.5f, 2.0f, 24, 32)}}), pose, 0.0f);
  ASSERT_EQ(faces.count(), 1);
  const Detected_Object& d = faces[0].detection;
  EXPECT_EQ(d.model_name, "face-arbitrated");
  EXPECT_NE(d.model_category, 0);
  EXPECT_FLOAT_EQ(d.x, 50);
  EXPECT_FLOAT_EQ(d.y, 60);
  EXPECT_FLOAT_EQ(d.scale_factor, 1.5f);
  // The face's own confidence is the summed evidence less a constant, 2.0 - 1.4505 = 0.5495, while
  // the sector entry checked below keeps the raw 2.0.
  EXPECT_FLOAT_EQ(d.confidence, 2.0f - 1.4505f);
  EXPECT_EQ(d.confidence, d.log_likelihood);
  EXPECT_EQ(d.width, 24);
  EXPECT_EQ(d.height, 32);
  EXPECT_EQ(d.pitch, 0.0f);
  const Detected_Object& front = faces[0].detection_by_yaw[2];
  EXPECT_FLOAT_EQ(front.x, 50);
  EXPECT_FLOAT_EQ(front.scale_factor, 1.5f);
  EXPECT_FLOAT_EQ(front.confidence, 2.0f);
  EXPECT_EQ(front.model_name, "face-arbitrated");
  for (int k : {0, 1, 3, 4}) EXPECT_TRUE(is_default(faces[0].detection_by_yaw[k])) << k;
}

TEST(Arbitration, MembersNeedAnOverlapAboveThreeTenths) {
  const Pose_Model pose = identity_frames();
  // Squares of sides 20 and 30 sharing 15 x 20: 300 / (400 + 900 - 300), exactly 0.3.
  const Detected_Object a = detection(pose, 7, 0, 0, 1, 2.0f);
  const Detected_Object b = detection(pose, 6, 10, 0, 1.5f, 1.0f);
  // The first case tests the bound only if the overlap is exactly 0.3f, so this is asserted before
  // anything relies on it. Moving the weaker square to x = 9 makes the shared part 16 x 20, and
  // 320 / 980 is about 0.327, enough to join.
  ASSERT_EQ(pd::plain_overlap(a, b), 0.3f);
  Detected_Object closer = b;
  closer.x = 9.0f;
  const struct {
    Detected_Object weaker;
    float front_weight;  // of the stronger face: 3 when the weaker one joined
  } cases[] = {{b, 2.0f}, {closer, 3.0f}};
  for (const auto& c : cases) {
    const auto faces = pd::arbitrate_faces(lists_of(pose, {{7, a}, {6, c.weaker}}), pose, -1.0f);
    // Two faces overlapping by 0.3 keep only the stronger after the final suppression.
    ASSERT_EQ(faces.count(), 1);
    EXPECT_FLOAT_EQ(faces[0].detection_by_yaw[2].confidence, c.front_weight);
  }
}

TEST(Arbitration, FarSectorsNeverJoin) {
  const Pose_Model pose = identity_frames();
  // All three squares coincide, so only the sectors keep them apart. Models 13, 10 and 1 lie in
  // sectors 0, 1 and 4: 10 joins 13, while 1 is at least three sectors from both and its separate
  // face is then suppressed.
  const auto faces = pd::arbitrate_faces(lists_of(pose, {{13, detection(pose, 13, 0, 0, 1, 2.0f)},
                                                         {1, detection(pose, 1, 0, 0, 1, 1.0f)},
                                                         {10, detection(pose, 10, 0, 0, 1, 0.5f)}}),
                                         pose, -1.0f);
  ASSERT_EQ(faces.count(), 1);
  EXPECT_FLOAT_EQ(faces[0].detection_by_yaw[0].confidence, 2.0f);
  EXPECT_FLOAT_EQ(faces[0].detection_by_yaw[1].confidence, 0.5f);
  EXPECT_TRUE(is_default(faces[0].detection_by_yaw[4]));
}

TEST(Arbitration, MinimumConfidenceAndFinalSuppression) {
  const Pose_Model pose = identity_frames();
  const auto lists = lists_of(pose, {{7, detection(pose, 7, 0, 0, 1, 2.0f)},
                                     {4, detection(pose, 4, 100, 0, 1, 3.0f)},
                                     {10, detection(pose, 10, 6, 0, 1, 1.0f)}});
  // The yn45 detection overlaps the frontal face by less than 0.3 but more than 0.1.
  const auto faces = pd::arbitrate_faces(lists, pose, -1.0f);
  ASSERT_EQ(faces.count(), 2);
  EXPECT_FLOAT_EQ(faces[0].detection.confidence, 3.0f - 1.4505f);
  EXPECT_FLOAT_EQ(faces[1].detection.confidence, 2.0f - 1.4505f);
  // The minimum is compared with the reduced confidence, not the raw one. The weaker face has
  // 0.5495, so it survives a minimum of 0.5495 and falls to 0.5496.
  EXPECT_EQ(pd::arbitrate_faces(lists, pose, 0.5495f).count(), 2);
  EXPECT_EQ(pd::arbitrate_faces(lists, pose, 0.5496f).count(), 1);
}

TEST(Arbitration, ZeroWeightFaceKeepsItsLeader) {
  const Pose_Model pose = built_in("pose-y-r.4");
  const Detected_Object d = detection(pose, 4, 40, 50, 2.0f, 0.0f);
  // With no weight there is nothing to average by, so the face takes its leader's position, mapped
  // into the frontal frame. Its confidence is 0 - 1.4505, which is why the minimum has to be as
  // low as -2.
  const auto faces = pd::arbitrate_faces(lists_of(pose, {{4, d}}), pose, -2.0f);
  ASSERT_EQ(faces.count(), 1);
  const Pose_Model::mapped_t m = pose.map_to_detector(4, 7, 40, 50, 2.0f);
  EXPECT_FLOAT_EQ(faces[0].detection.x, m.x);
  EXPECT_FLOAT_EQ(faces[0].detection.y, m.y);
  EXPECT_FLOAT_EQ(faces[0].detection.scale_factor, m.scale);
  EXPECT_TRUE(is_default(faces[0].detection_by_yaw[3]));
}

TEST(Arbitration, UnlistedDetectionsAndWrongListCounts) {
  const Pose_Model pose = identity_frames();
  Detected_Object stranger = detection(pose, 7, 0, 0, 1, 5.0f);
  // The detection sits in the frontal list, but its name differs in the last digit from a listed
  // one, so its place in the lists does not rescue it.
  stranger.set_model_name("face-y0-yi60-p0-pi45-r0-ri30.9");
  EXPECT_EQ(pd::arbitrate_faces(lists_of(pose, {{7, stranger}}), pose, -1.0f).count(), 0);
  const Exception e =
      raised([&] { pd::arbitrate_faces(Array<Array_List<Detected_Object>>(14), pose, -1.0f); });
  EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED);
  EXPECT_NE(std::string(e.what()).find("pose_determination::arbitrate_faces"), std::string::npos);
}

TEST(Arbitration, TwoPoseMembersMatchADoubleRecomputation) {
  const Pose_Model pose = built_in("pose-y-r.5");
  const double fx = 200, fy = 150, fs = 2.5, fw = 1.7, yw = 0.9;
  // Putting the side detection exactly where the frontal one predicts it makes the two overlap
  // fully in the shared frame, so they must join.
  const Pose_Model::mapped_t predicted = pose.map_to_detector(7, 4, fx, fy, fs);
  const auto lists = lists_of(
      pose, {{7, detection(pose, 7, fx, fy, fs, fw, 32, 36)},
             {4, detection(pose, 4, predicted.x, predicted.y, predicted.scale, yw, 28, 40)}});
  const auto faces = pd::arbitrate_faces(lists, pose, -1.0f);
  ASSERT_EQ(faces.count(), 1);
  const Object& face = faces[0];

  // The yp45 member carried back into the frontal frame.
  const double ox = pose.pair_offsets(7, 4).x, oy = pose.pair_offsets(7, 4).y;
  const double back_x = predicted.x + predicted.scale * ox;
  const double back_y = predicted.y + predicted.scale * oy;
  const double back_s = predicted.scale * static_cast<double>(pose.pair_scales(7, 4));
  const double w = fw + yw;
  EXPECT_NEAR(face.detection.x, (fw * fx + yw * back_x) / w, 1e-4 * fx);
  EXPECT_NEAR(face.detection.y, (fw * fy + yw * back_y) / w, 1e-4 * fy);
  // Scales are averaged through their logarithms, weighted by confidence: with equal weights, 2
  // and 8 would give 4, not 5. Positions use the ordinary weighted mean.
  EXPECT_NEAR(face.detection.scale_factor,
              std::exp((fw * std::log(fs) + yw * std::log(back_s)) / w), 1e-4);
  // The expected size takes the larger width and the larger height separately, here from different
  // members: 32 from the frontal one and 40 from the side one.
  EXPECT_EQ(face.detection.width, 32);
  EXPECT_EQ(face.detection.height, 40);

  // The yaw regression over (0, .., 0.9 at 4, .., 1.7 at 7, ..), in double.
  const Pose_Regression_Model& r = pose.yaw_regression;
  double c[15] = {};
  c[4] = yw;
  c[7] = fw;
  double num = 0, den = 0;
  for (int i = 0; i < r.value_indices.size(); ++i) num += r.weights[i] * c[r.value_indices[i]];
  for (int i = 0; i < r.value_indices.size(); ++i) den += c[r.value_indices[i]];
  for (int j = 0; j < r.weighted_reference_indices.size(); ++j) {
    // The weights of these references follow the value weights in the same array, hence the shift
    // by the number of value indices.
    den += c[r.weighted_reference_indices[j]] * r.weights[r.value_indices.size() + j];
  }
  for (int k = 0; k < r.reference_indices.size(); ++k) den += c[r.reference_indices[k]];
  // A denominator no larger than the damping gives the default value. The limits are applied
  // afterwards, so they bound the default too.
  double yaw = std::fabs(den) > r.damping ? num / (den + r.damping) : r.default_value;
  yaw = std::max<double>(std::min<double>(yaw, r.max_value), r.min_value);
  EXPECT_NEAR(face.detection.yaw, yaw, 1e-4);

  const Detected_Object& front = face.detection_by_yaw[2];
  EXPECT_NEAR(front.x, fx, 1e-4 * fx);
  EXPECT_NEAR(front.scale_factor, fs, 1e-4);
  EXPECT_NEAR(front.confidence, fw, 1e-6);
  // Sector entries stay in the frame of their own upright model, so this one matches the predicted
  // side position and not the frontal one. Only its yaw is taken from the whole face.
  const Detected_Object& side = face.detection_by_yaw[3];
  EXPECT_NEAR(side.x, predicted.x, 1e-4 * fx);
  EXPECT_NEAR(side.y, predicted.y, 1e-4 * fy);
  EXPECT_NEAR(side.scale_factor, predicted.scale, 1e-4);
  EXPECT_NEAR(side.confidence, yw, 1e-6);
  EXPECT_FLOAT_EQ(side.yaw, face.detection.yaw);
  for (int k : {0, 1, 4}) EXPECT_TRUE(is_default(face.detection_by_yaw[k])) << k;
}

TEST(Arbitration, PlainOverlapIsTheSquaresIntersectionOverUnion) {
  std::mt19937 random(47);
  std::uniform_real_distribution<float> position(-30.0f, 30.0f), scale(0.25f, 3.0f);
  for (int i = 0; i < 10000; ++i) {
    Detected_Object a, b;
    a.x = position(random);
    a.y = position(random);
    a.scale_factor = scale(random);
    b.x = position(random);
    b.y = position(random);
    b.scale_factor = scale(random);
    const double ha = 10.0 * a.scale_factor, hb = 10.0 * b.scale_factor;
    // Without the clamp at zero, squares apart along both axes would have two negative extents,
    // and -5 times -4 would count as a shared area of 20.
    const double w = std::max(0.0, std::min(a.x + ha, b.x + hb) - std::max(a.x - ha, b.x - hb));
    const double h = std::max(0.0, std::min(a.y + ha, b.y + hb) - std::max(a.y - ha, b.y - hb));
    const double shared = w * h;
    const double iou = shared / (4 * ha * ha + 4 * hb * hb - shared);
    ASSERT_NEAR(pd::plain_overlap(a, b), iou, 2e-4) << i;
  }
}

// The overlaps skip the polygon work for squares clearly apart; they give the bits of the full
// intersection over union every time: squares touching, just apart, just overlapping, far apart,
// of any size and far from the origin, mapped through the pose model or not.
TEST(Arbitration, OverlapsGiveTheFullPolygonBitsForSquaresNearOrFar) {
  const auto full_iou = [](const Detected_Object& a, const Detected_Object& b) {
    const Polygon sa = pd::detection_square(a, 10.0f), sb = pd::detection_square(b, 10.0f);
    Polygon common;
    polygon::convex_polygon_intersection(sa, sb, common);
    const float shared = polygon::polygon_area(common);
    // Written as a negated comparison so that a NaN area also gives 0, along with areas too small
    // to count.
    if (!(shared >= 1e-5f)) return 0.0f;
    // The order of the subtraction and addition matters, because single precision rounds after
    // each step and the result is compared bit by bit.
    const float iou = shared / (polygon::polygon_area(sa) - shared + polygon::polygon_area(sb));
    return iou < 0.0f ? 0.0f : iou;
  };
  const Pose_Model pose = built_in("pose-y-r.5");
  std::mt19937 random(471);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const int models = pose.detector_names.size();
  for (int i = 0; i < 40000; ++i) {
    // Every fourth case lies up to 300000 from the origin, where neighbouring floats are as much
    // as 1/32 apart, so rounding can decide whether two squares touch.
    const float origin = i % 4 == 0 ? 3e5f * unit(random) : 500.0f * unit(random);
    const float sa = 0.2f + 4.0f * unit(random), sb = 0.2f + 4.0f * unit(random);
    // A gap along x or y around where the squares touch: below, at and beyond it.
    const float touch = 10.0f * (sa + sb);
    // For two squares of scale 1 the touching distance is 20, so the gap runs from about 18 to 22,
    // with a shift of at most 0.005 on top.
    const float gap = touch * (0.9f + 0.2f * unit(random)) + (unit(random) - 0.5f) * 0.01f;
    const bool along_x = i % 2 == 0;
    // Half the cases stay within half the touching distance on the other axis; the rest reach 1.5
    // times it, so the squares can be apart on both axes.
    const float across = (unit(random) - 0.5f) * touch * (i % 8 < 4 ? 1.0f : 3.0f);
    const Detected_Object a =
        detection(pose, static_cast<int>(random() % models), origin, origin + 1.0f, sa, 1.0f);
    const Detected_Object b =
        detection(pose, static_cast<int>(random() % models), origin + (along_x ? gap : across),
                  origin + 1.0f + (along_x ? across : gap), sb, 1.0f);
    const float plain = pd::plain_overlap(a, b);
    const float expected_plain = full_iou(a, b);
    // Comparing bits is stricter than comparing floats: it tells 0 from -0, which compare equal as
    // floats.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(plain), std::bit_cast<std::uint32_t>(expected_plain))
        << i;
    // The pose overlap maps a into b's frame first.
    const int from = pd::model_index(pose, a.model_name), to = pd::model_index(pose, b.model_name);
    const Pose_Model::mapped_t m = pose.map_to_detector(from, to, a.x, a.y, a.scale_factor);
    Detected_Object mapped = a;
    mapped.x = m.x;
    mapped.y = m.y;
    mapped.scale_factor = m.scale;
    const float expected_pose = full_iou(mapped, b);
    const float got_pose = pd::pose_overlap(pose, a, b);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got_pose), std::bit_cast<std::uint32_t>(expected_pose))
        << i;
  }
}
