/*
 * Checks the association records against faces with hand-picked fields. Candidates are compared
 * with their own detection, tracks with a motion model that is either freshly started or moving
 * steadily along x. The last test covers the refusal of a non-zero reserved offset by both list
 * builders.
 */
#include "production/core/tracking/track_match.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "production/core/general/exception_test_support.hpp"

namespace {

Object face(float x, float y, float scale, float confidence, float yaw) {
  Object o;
  o.tracked_object.x = x;
  o.tracked_object.y = y;
  o.tracked_object.scale_factor = scale;
  o.tracked_object.confidence = confidence;
  o.tracked_object.yaw = yaw;
  o.tracked_object.width = 24;
  o.tracked_object.height = 32;
  return o;
}

void expect_same_polygon(const Polygon& a, const Polygon& b, float tolerance) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(a[i].x, b[i].x, tolerance) << i;
    EXPECT_NEAR(a[i].y, b[i].y, tolerance) << i;
  }
}

}  // namespace

TEST(TrackMatch, CandidatesCarryLogScaleOffsetConfidenceAndYaw) {
  const association_parameters_t p = tracker_presets::cutoff_preset(3);  // offset 1.25
  const std::vector<Object> candidates{face(10, 20, 1.0f, 0.5f, -15.0f),
                                       face(30, 40, 2.0f, 1.0f, 0.0f),
                                       face(50, 60, 0.5f, -0.25f, 45.0f)};
  const auto matches = make_candidate_matches(candidates, p);
  ASSERT_EQ(matches.size(), 3u);
  // Each doubling of the scale adds 4, so scales 1, 2 and 0.5 give 0, 4 and -4.
  const float log_scales[] = {0.0f, 4.0f, -4.0f};
  for (int i = 0; i < 3; ++i) {
    const Tracked_Object& t = candidates[i].tracked_object;
    EXPECT_FLOAT_EQ(matches[i].log_scale, log_scales[i]) << i;
    EXPECT_FLOAT_EQ(matches[i].confidence, t.confidence + 1.25f) << i;
    EXPECT_EQ(matches[i].yaw, t.yaw) << i;
    EXPECT_EQ(matches[i].object.tracked_object.x, t.x) << i;
    // Zero tolerance holds because both polygons come from the same call on the same values.
    expect_same_polygon(matches[i].boundary, t.boundary(-1.0f), 0.0f);
  }
  EXPECT_TRUE(make_candidate_matches({}, p).empty());
  EXPECT_TRUE(make_track_matches({}, p).empty());
}

TEST(TrackMatch, NewTrackPredictsItsFirstDetection) {
  const Object o = face(120.0f, 80.0f, 1.5f, 2.0f, 10.0f);
  Lattice_Track track(0);
  // The model starts on the face's own position and log-scale, so its first prediction should land
  // on the face itself.
  track.model.start(120.0f, 80.0f, 4.0f * std::log2(1.5f), {}, 3.0f, false);
  auto head = std::make_shared<Lattice_Object>();
  head->object = o;
  // The head only points to its track, so the local track has to outlive the call.
  head->track = &track;
  const auto matches = make_track_matches({head}, tracker_presets::cutoff_preset(0));
  ASSERT_EQ(matches.size(), 1u);
  // The scale passes through log2 and exp2 on its way to the boundary, hence a small tolerance.
  expect_same_polygon(matches[0].boundary, o.tracked_object.boundary(-1.0f), 1e-3f);
  EXPECT_FLOAT_EQ(matches[0].log_scale, 4.0f * std::log2(1.5f));
  // The face's 2.0 plus this preset's offset of 1.0.
  EXPECT_FLOAT_EQ(matches[0].confidence, 3.0f);
  EXPECT_EQ(matches[0].yaw, 10.0f);
  EXPECT_EQ(matches[0].object.tracked_object.x, 120.0f);
}

TEST(TrackMatch, MovingTrackIsPredictedOneFrameAhead) {
  const Object newest = face(40.0f, 10.0f, 1.0f, 1.0f, 0.0f);
  motion_model m;
  m.start(0.0f, 10.0f, 0.0f, {}, 2.0f, false);
  // x runs 0, 10, 20, 30, 40 and so ends on the newest face; y and log-scale stay constant, which
  // is why only x is replaced in the expected face below.
  for (int i = 1; i <= 4; ++i) m.update(10.0f * i, 10.0f, 0.0f, {}, 2.0f, 0.9f, 0.9f, 0.9f, false);
  const object_match_t match = make_track_match(newest, m, 0.0f);
  Tracked_Object expected = newest.tracked_object;
  expected.x = m.x.predict(1.0f);
  // A full step would reach 50; the bound asks for more than half of it, leaving room for the
  // filter's estimate.
  EXPECT_GT(expected.x, 45.0f);  // ahead of the newest face at 40
  expect_same_polygon(match.boundary, expected.boundary(-1.0f), 1e-3f);
}

TEST(TrackMatch, ReservedOffsetIsRefusedBeforeAnyWork) {
  using exception_testing::expect_unimplemented_at;
  for (float offset : {0.5f, std::numeric_limits<float>::quiet_NaN()}) {
    association_parameters_t p = tracker_presets::cutoff_preset(0);
    p.reserved_offset = offset;
    expect_unimplemented_at([&] { make_candidate_matches({face(0, 0, 1, 1, 0)}, p); },
                            "make_candidate_matches", 47);
    // With no heads the loop would do nothing, so the raise shows that the check comes before it.
    expect_unimplemented_at([&] { make_track_matches({}, p); }, "make_track_matches", 34);
  }
}
