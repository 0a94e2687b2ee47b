/*
 * Drives track_state in two ways: through a real motion model, wrapped in a small Track that steps
 * the model before the state, and with weight and information given directly. The first way shows
 * how many detections or misses a transition takes; the second pins down the exact comparisons at
 * the thresholds, including NaN.
 */
#include "production/core/tracking/track_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "production/core/tracking/motion_model.hpp"

namespace track_state_test {
namespace {

// A track fed the same detection every frame: model step, then state step, as the track
// store runs them.
struct Track {
  explicit Track(const association_parameters_t& p) : p(p) {}
  // The first detection starts the model and later ones update it. The missed count is cleared
  // before the state step, because that step reads it for both ending and confidence level.
  void detect(float weight) {
    if (started)
      model.update(0, 0, 0, {}, weight, p.motion_forgetting_position, p.motion_forgetting_scale,
                   p.motion_forgetting_extended, false);
    else
      model.start(0, 0, 0, {}, weight, false);
    started = true;
    state.missed_frames = 0;
    state.update(p, model.last_weight, model.information);
  }
  // The count is raised before the state step, so the state sees the current miss included.
  void miss() {
    model.coast(p.motion_forgetting_position, p.motion_forgetting_scale,
                p.motion_forgetting_extended, false, 1.0f);
    ++state.missed_frames;
    state.update(p, model.last_weight, model.information);
  }
  association_parameters_t p;
  motion_model model;
  track_state state;
  bool started = false;
};

}  // namespace

TEST(TrackState, ConfirmationFollowsWeightAndInformation) {
  const association_parameters_t p = tracker_presets::cutoff_preset(0);
  {
    Track strong(p);  // w = 3: information 54, 156.9, 343.0, 618.0, 987.3
    // The weight is reached at once, which gives level 1. The information crosses its threshold
    // between 618.0 and 987.3, and the level then jumps straight to 3 because a weight of 3 is
    // also high.
    const int levels[] = {1, 1, 1, 1, 3};
    for (int i = 0; i < 5; ++i) {
      strong.detect(3.0f);
      EXPECT_EQ(strong.state.confidence_level, levels[i]) << i;
      EXPECT_EQ(strong.state.confirmed, i == 4) << i;
    }
    // The confirming update sets the age to 1; counting up starts with the next one.
    EXPECT_EQ(strong.state.age_count, 1);
    EXPECT_TRUE(strong.state.high_reached);
  }
  {
    Track moderate(p);  // w = 1.5 reaches the weight at once, the information slowly
    int confirmed_at = 0;
    for (int i = 1; i <= 20 && !confirmed_at; ++i) {
      moderate.detect(1.5f);
      if (moderate.state.confirmed) confirmed_at = i;
    }
    // Information starts at 2 x 1.5^3 = 6.75 and needs 13 more detections. The level is then 2, as
    // 1.5 stays below the high weight.
    EXPECT_EQ(confirmed_at, 14);
    EXPECT_EQ(moderate.state.confidence_level, 2);
  }
}

TEST(TrackState, FirstDetectionLevels) {
  // One detection of weight w carries information 2 w^3: 7.3 gives 778.0 and passes 750, while 7.2
  // gives 746.5. A weight of 1.0 gives exactly 2, enough for a threshold of 2.0 because reaching
  // is inclusive.
  struct Case {
    float confirm_weight, confirm_information, w;
    int level;
  } cases[] = {
      {1.25f, 750.0f, 1.0f, 0},   // neither threshold
      {1.25f, 750.0f, 1.25f, 1},  // weight only: 2 w^3 = 3.9
      {1.25f, 750.0f, 7.3f, 3},   // 2 w^3 >= 750 and w >= high 2.0
      {1.25f, 750.0f, 7.2f, 1},   // just short of the information
      {5.0f, 2.0f, 1.0f, 1},      // information only
  };
  for (const Case& c : cases) {
    association_parameters_t p = tracker_presets::cutoff_preset(0);
    p.confirm_weight = c.confirm_weight;
    p.confirm_information = c.confirm_information;
    Track t(p);
    t.detect(c.w);
    EXPECT_EQ(t.state.confidence_level, c.level) << c.w;
  }
}

TEST(TrackState, ConfirmedTrackAgesMissesAndEnds) {
  const association_parameters_t p = tracker_presets::cutoff_preset(0);
  Track t(p);
  for (int i = 0; i < 5; ++i) t.detect(3.0f);
  ASSERT_TRUE(t.state.confirmed);
  t.detect(0.8f);  // below confirm_weight, above end_weight: stays confirmed and ages
  EXPECT_TRUE(t.state.confirmed);
  EXPECT_FALSE(t.state.ended);
  EXPECT_EQ(t.state.age_count, 2);
  EXPECT_EQ(t.state.confidence_level, 3);  // high stays reached

  for (int missed = 1; missed <= 3; ++missed) {
    t.miss();
    EXPECT_EQ(t.state.confidence_level, 1) << missed;
    EXPECT_FALSE(t.state.ended) << missed;
    // A confirmed track keeps ageing while it coasts: 3, 4, 5.
    EXPECT_EQ(t.state.age_count, 2 + missed);
  }
  t.miss();  // a fourth missed frame is more than max_missed_frames
  EXPECT_TRUE(t.state.ended);
  // The update that ends a track does not age it, so the count stays at 5.
  EXPECT_EQ(t.state.age_count, 5);
  t.detect(3.0f);
  EXPECT_TRUE(t.state.ended);  // never cleared
}

TEST(TrackState, WeakAndUninformedConfirmedTrackEnds) {
  association_parameters_t p = tracker_presets::cutoff_preset(2);
  track_state s;
  s.update(p, 5.0f, 500.0f);
  ASSERT_TRUE(s.confirmed);
  // The information of 99 is below its end threshold in both updates, so the weight alone decides:
  // 0.5 equals the threshold and survives, 0.49 does not.
  s.update(p, 0.5f, 99.0f);  // weight not below end_weight: goes on
  EXPECT_FALSE(s.ended);
  s.update(p, 0.49f, 99.0f);
  EXPECT_TRUE(s.ended);
}

TEST(TrackState, NotANumberReachesNothingAndEndsNothing) {
  const association_parameters_t p = tracker_presets::cutoff_preset(0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  track_state fresh;
  fresh.update(p, nan, nan);
  EXPECT_FALSE(fresh.weight_reached);
  EXPECT_FALSE(fresh.information_reached);
  EXPECT_EQ(fresh.confidence_level, 0);

  track_state confirmed;
  confirmed.update(p, 3.0f, 1000.0f);
  ASSERT_TRUE(confirmed.confirmed);
  // Both end comparisons are false for NaN and no frame is missed, so the update falls through to
  // ageing, from 1 to 2.
  confirmed.update(p, nan, nan);
  EXPECT_FALSE(confirmed.ended);
  EXPECT_EQ(confirmed.age_count, 2);
}
}  // namespace track_state_test
