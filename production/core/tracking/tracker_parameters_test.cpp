/*
 * Pins the values that the tracking presets return, level by level, so that a changed table entry
 * shows up as a failed row. The first tests call each preset directly. Later ones check the errors
 * for levels out of range, the step from cutoff to association level, and the full record put
 * together from all presets. The presets keep no state, so the tests can run in any order.
 */
#include "production/core/tracking/tracker_parameters.hpp"

#include <gtest/gtest.h>

#include "production/core/general/exception_test_support.hpp"

using namespace tracker_presets;

// Walks all nine levels, so both edges of the yaw-limited range are covered: levels 0 and 4 are
// off, 1 and 3 are on.
TEST(TrackerPresets, VisualInstanceLevels) {
  struct Row {
    int level;
    float size_weight, confidence_weight;
    bool limit_yaw;
    float max_abs_yaw;
  };
  const Row rows[] = {{0, 0.5f, 0.5f, false, 180.0f}, {1, 0.5f, 0.5f, true, 18.0f},
                      {2, 0.5f, 0.5f, true, 24.0f},   {3, 0.5f, 0.5f, true, 30.0f},
                      {4, 1.0f, 0.0f, false, 180.0f}, {5, 0.8f, 0.2f, false, 180.0f},
                      {6, 0.5f, 0.5f, false, 180.0f}, {7, 0.2f, 0.8f, false, 180.0f},
                      {8, 0.0f, 1.0f, false, 180.0f}};
  for (const Row& r : rows) {
    const auto p = preset_a(r.level);
    EXPECT_EQ(p.min_log_scale, -4.0f) << r.level;
    EXPECT_FLOAT_EQ(p.size_weight, r.size_weight) << r.level;
    // The preset computes this weight as 1 minus the size weight, which can miss the literal by a
    // rounding step: 1.0f - 0.8f is not exactly 0.2f. An exact comparison would fail at level 5.
    EXPECT_FLOAT_EQ(p.confidence_weight, r.confidence_weight) << r.level;
    EXPECT_EQ(p.min_confidence, 0.0f) << r.level;
    EXPECT_EQ(p.limit_yaw, r.limit_yaw) << r.level;
    EXPECT_EQ(p.max_abs_yaw, r.max_abs_yaw) << r.level;
    EXPECT_EQ(p.count, 0) << r.level;
  }
}

// The rows fall into three threshold groups, 0-1, 2-6 and 7-11, and within the last two only the
// offset changes. Exact comparison works because the preset copies its literals without
// arithmetic.
TEST(TrackerPresets, AssociationLevels) {
  struct Row {
    int level;
    float offset, confirm_weight, confirm_information, end_weight, end_information, candidate, high;
  };
  const Row rows[] = {
      {0, 1.0f, 1.25f, 750, 0.7f, 200, 0.7f, 2.0f},  {1, 1.0f, 1.25f, 750, 0.7f, 200, 0.7f, 2.0f},
      {2, 1.0f, 1.0f, 200, 0.5f, 100, 0.5f, 1.5f},   {3, 1.25f, 1.0f, 200, 0.5f, 100, 0.5f, 1.5f},
      {4, 1.5f, 1.0f, 200, 0.5f, 100, 0.5f, 1.5f},   {5, 1.75f, 1.0f, 200, 0.5f, 100, 0.5f, 1.5f},
      {6, 2.0f, 1.0f, 200, 0.5f, 100, 0.5f, 1.5f},   {7, 1.0f, 1.5f, 750, 0.7f, 200, 0.7f, 2.5f},
      {8, 0.75f, 1.5f, 750, 0.7f, 200, 0.7f, 2.5f},  {9, 0.5f, 1.5f, 750, 0.7f, 200, 0.7f, 2.5f},
      {10, 0.25f, 1.5f, 750, 0.7f, 200, 0.7f, 2.5f}, {11, 0.0f, 1.5f, 750, 0.7f, 200, 0.7f, 2.5f}};
  for (const Row& r : rows) {
    const auto p = cutoff_preset(r.level);
    EXPECT_EQ(p.confidence_offset, r.offset) << r.level;
    EXPECT_EQ(p.confirm_weight, r.confirm_weight) << r.level;
    EXPECT_EQ(p.confirm_information, r.confirm_information) << r.level;
    EXPECT_EQ(p.end_weight, r.end_weight) << r.level;
    EXPECT_EQ(p.end_information, r.end_information) << r.level;
    EXPECT_EQ(p.candidate_confidence, r.candidate) << r.level;
    EXPECT_EQ(p.high_weight, r.high) << r.level;
    // Level-independent fields.
    EXPECT_EQ(p.motion_forgetting_position, 0.8660254f);
    EXPECT_EQ(p.motion_forgetting_scale, 0.8660254f);
    EXPECT_EQ(p.motion_forgetting_extended, 0.8660254f);
    // The preset itself leaves extended motion on; clearing it is the Tracker constructor's job.
    EXPECT_TRUE(p.extended_motion);
    EXPECT_EQ(p.min_overlap, 0.3f);
    EXPECT_EQ(p.max_yaw_difference, 60.0f);
    EXPECT_EQ(p.reserved_offset, 0.0f);
    EXPECT_EQ(p.max_log_scale_difference, 4.0f);
    EXPECT_TRUE(p.weight_by_confidence);
    EXPECT_EQ(p.coast_min_age, 2);
    EXPECT_EQ(p.max_missed_frames, 3);
    EXPECT_TRUE(p.keep_track_head);
    EXPECT_FALSE(p.keep_track_tail);
  }
}

TEST(TrackerPresets, CompletionSmoothingAndLinking) {
  for (int level : {0, 1, 2}) {
    const auto b = preset_b(level);
    EXPECT_FALSE(b.keep_short_tracks);
    EXPECT_EQ(b.min_track_length, 3);
    EXPECT_EQ(b.unimplemented_mode, level == 2);
    // Only level 1 forbids a gap; levels 0 and 2 share the 150 frames.
    EXPECT_EQ(b.max_frame_gap, level == 1 ? 0 : 150);
  }
  // Level 7 stands for the levels outside 0..2. It raises nothing and keeps the 150-frame gap, but
  // the minimum length stays at the record's default of 0.
  const auto other = preset_b(7);
  EXPECT_EQ(other.max_frame_gap, 150);
  EXPECT_FALSE(other.unimplemented_mode);
  EXPECT_EQ(other.min_track_length, 0);

  // Disabled smoothing returns before any group is filled, so windows and weights keep their zero
  // defaults.
  for (int level : {0, 4}) {
    const auto c = preset_c(level);
    EXPECT_TRUE(c.disabled);
    EXPECT_EQ(c.pose.window, 0);
    EXPECT_EQ(c.position.weight_a, 0.0f);
  }
  struct Smooth {
    int level, window, position_window;
  };
  // The position window differs from the other two and stops growing at 2, while pose and scale go
  // from 5 to 15 between levels 2 and 3.
  for (const Smooth& s : {Smooth{1, 3, 1}, Smooth{2, 5, 2}, Smooth{3, 15, 2}}) {
    const auto c = preset_c(s.level);
    EXPECT_FALSE(c.disabled);
    for (const smoothing_group_t* g : {&c.pose, &c.log_scale, &c.position}) {
      EXPECT_FALSE(g->disabled);
      EXPECT_EQ(g->weight_a, 1.0f);
      EXPECT_EQ(g->weight_b, 1.0f);
      EXPECT_EQ(g->weight_c, 1.0f);
    }
    EXPECT_EQ(c.pose.window, s.window);
    EXPECT_EQ(c.log_scale.window, s.window);
    EXPECT_EQ(c.position.window, s.position_window);
  }

  EXPECT_TRUE(preset_d(0).disabled);
  EXPECT_EQ(preset_d(0).max_frame_gap, 0);
  const auto d1 = preset_d(1);
  EXPECT_FALSE(d1.disabled);
  EXPECT_EQ(d1.max_frame_gap, 100);
  EXPECT_EQ(d1.max_relative_distance, 0.5f);
  EXPECT_EQ(d1.max_log_scale_difference, 4.0f);
  // A level above 1 counts as enabled, yet its limits are all left at zero.
  const auto d5 = preset_d(5);
  EXPECT_FALSE(d5.disabled);
  EXPECT_EQ(d5.max_frame_gap, 0);
}

// Besides the error code, each check names the function and the number passed to ZVR_RAISE. Those
// numbers are literals in the presets, so changing one there means changing it here. Both ends are
// tried for preset_a and cutoff_level, the upper end for the others.
TEST(TrackerPresets, LevelsOutsideRangeRaise) {
  using exception_testing::expect_unimplemented_at;
  expect_unimplemented_at([] { preset_a(-1); }, "preset_a", 14);
  expect_unimplemented_at([] { preset_a(9); }, "preset_a", 14);
  expect_unimplemented_at([] { cutoff_preset(12); }, "cutoff_preset", 41);
  expect_unimplemented_at([] { preset_c(5); }, "preset_c", 75);
  expect_unimplemented_at([] { cutoff_level(6); }, "cutoff_level", 106);
  expect_unimplemented_at([] { cutoff_level(-6); }, "cutoff_level", 106);
}

TEST(TrackerPresets, ContextRecordFollowsCutoff) {
  const int expected[] = {6, 5, 4, 3, 2, 0, 7, 8, 9, 10, 11};
  for (int cutoff = -5; cutoff <= 5; ++cutoff)
    EXPECT_EQ(cutoff_level(cutoff), expected[cutoff + 5]) << cutoff;

  // A higher cutoff never lowers the offset-free thresholds and never raises the offset.
  for (int cutoff = -5; cutoff < 5; ++cutoff) {
    // Neighbouring cutoffs are compared, ten pairs in all. From -1 to 0 the level goes from 2 to
    // 0: the offset stays at 1.0, confirm_weight rises from 1.0 to 1.25 and high_weight from 1.5
    // to 2.0.
    const auto lo = cutoff_preset(cutoff_level(cutoff));
    const auto hi = cutoff_preset(cutoff_level(cutoff + 1));
    EXPECT_GE(lo.confidence_offset, hi.confidence_offset) << cutoff;
    EXPECT_LE(lo.confirm_weight, hi.confirm_weight) << cutoff;
    EXPECT_LE(lo.high_weight, hi.high_weight) << cutoff;
  }

  // The arguments differ from the preset and record defaults, so a value that is not passed
  // through would be noticed. The count of 5, for instance, has to replace the preset's 0.
  const auto p = make_context_tracker_parameters(3, 5, true, true, 0.25f);
  EXPECT_EQ(p.shot_boundary_threshold, 0.25f);
  EXPECT_TRUE(p.shot_boundary_detection);
  EXPECT_TRUE(p.discard_completed_tracks);
  EXPECT_EQ(p.visual_instances.count, 5);
  EXPECT_EQ(p.visual_instances.size_weight, 0.5f);
  EXPECT_EQ(p.completion.max_frame_gap, 150);
  EXPECT_EQ(p.association.confidence_offset, 0.5f);  // level 9
  EXPECT_EQ(p.smoothing.pose.window, 5);
  EXPECT_EQ(p.linking.max_frame_gap, 100);
}
