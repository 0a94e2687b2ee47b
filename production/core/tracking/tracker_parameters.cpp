/*
 * Builds the tracking parameter record from small level tables. The context function turns a
 * tracking cutoff into an association level, fills each sub-record from its preset and then sets
 * the caller's own values on top. The functions share no state, and those that index a table by
 * level check the range before the first lookup.
 */
#include "production/core/tracking/tracker_parameters.hpp"

#include <array>

#include "production/core/general/exception.hpp"

namespace tracker_presets {

// The size and confidence weights add up to 1; level 5, for example, gives 0.8 and 0.2. The yaw
// limit is on for levels 1 to 3, and the 180 degrees of the other levels goes with limit_yaw off.
// The count stays 0 until the caller sets it.
visual_instance_parameters_t preset_a(int level) {
  static constexpr std::array<float, 9> size_weight{0.5f, 0.5f, 0.5f, 0.5f, 1.0f,
                                                    0.8f, 0.5f, 0.2f, 0.0f};
  static constexpr std::array<float, 9> max_abs_yaw{180.0f, 18.0f,  24.0f,  30.0f, 180.0f,
                                                    180.0f, 180.0f, 180.0f, 180.0f};
  if (level < 0 || level > 8) ZVR_RAISE(ERR_UNIMPLEMENTED, "preset_a", 14);
  visual_instance_parameters_t p;
  p.min_log_scale = -4.0f;
  p.size_weight = size_weight[level];
  p.min_confidence = 0.0f;
  p.confidence_weight = 1.0f - size_weight[level];
  p.limit_yaw = level >= 1 && level <= 3;
  p.max_abs_yaw = max_abs_yaw[level];
  p.count = 0;
  return p;
}

// Level 1 allows no frame gap, and other levels allow 150. A level outside 0..2 is accepted but
// keeps a minimum track length of 0 instead of 3.
track_completion_parameters_t preset_b(int level) {
  track_completion_parameters_t p;
  p.max_frame_gap = level == 1 ? 0 : 150;
  p.unimplemented_mode = level == 2;
  if (level >= 0 && level <= 2) {
    p.keep_short_tracks = false;
    p.min_track_length = 3;
  }
  return p;
}

// The least confidence tracked is candidate_confidence minus this offset, so a larger offset
// admits weaker detections: level 6 gives 0.5 - 2.0 = -1.5 and level 11 gives 0.7 - 0.0 = 0.7.
association_parameters_t cutoff_preset(int level) {
  // Levels 2..6 share level 2's thresholds, 7..11 level 7's; only the offset moves within them.
  static constexpr std::array<float, 12> offset{1.0f, 1.0f, 1.0f,  1.25f, 1.5f,  1.75f,
                                                2.0f, 1.0f, 0.75f, 0.5f,  0.25f, 0.0f};
  if (level < 0 || level > 11) ZVR_RAISE(ERR_UNIMPLEMENTED, "cutoff_preset", 41);
  association_parameters_t p;
  p.confidence_offset = offset[level];
  p.motion_forgetting_position = 0.8660254f;
  p.motion_forgetting_scale = 0.8660254f;
  p.motion_forgetting_extended = 0.8660254f;
  // Trackers clear this flag in their own copy before they use the record.
  p.extended_motion = true;
  // The track-state thresholds: levels 0-1, 2-6 and 7-11.
  struct Thresholds {
    float confirm_weight, confirm_information, end_weight, end_information, candidate, high;
  };
  static constexpr Thresholds kThresholds[3] = {{1.25f, 750.0f, 0.7f, 200.0f, 0.7f, 2.0f},
                                                {1.0f, 200.0f, 0.5f, 100.0f, 0.5f, 1.5f},
                                                {1.5f, 750.0f, 0.7f, 200.0f, 0.7f, 2.5f}};
  const Thresholds& t = kThresholds[level <= 1 ? 0 : level <= 6 ? 1 : 2];
  p.confirm_weight = t.confirm_weight;
  p.confirm_information = t.confirm_information;
  p.end_weight = t.end_weight;
  p.end_information = t.end_information;
  p.candidate_confidence = t.candidate;
  p.high_weight = t.high;
  p.min_overlap = 0.3f;
  p.max_yaw_difference = 60.0f;
  p.reserved_offset = 0.0f;
  p.max_log_scale_difference = 4.0f;
  p.weight_by_confidence = true;
  p.coast_min_age = 2;
  p.max_missed_frames = 3;
  p.keep_track_head = true;
  p.keep_track_tail = false;
  return p;
}

smoothing_parameters_t preset_c(int level) {
  if (level < 0 || level > 4) ZVR_RAISE(ERR_UNIMPLEMENTED, "preset_c", 75);
  smoothing_parameters_t p;
  // Levels 0 and 4 return here with smoothing off and windows of 0. Level 4 must not get further,
  // since the tables below end at index 3.
  if (level == 0 || level == 4) {
    p.disabled = true;
    return p;
  }
  static constexpr std::array<int, 4> window{0, 3, 5, 15};
  static constexpr std::array<int, 4> position_window{0, 1, 2, 2};
  const smoothing_group_t group{false, window[level], 1.0f, 1.0f, 1.0f};
  p.pose = group;
  p.log_scale = group;
  p.position = group;
  // Position starts as a copy of the shared group and then gets its own shorter window, for
  // example 2 instead of 5 at level 2.
  p.position.window = position_window[level];
  return p;
}

// Only level 0 disables linking. Levels other than 0 and 1 leave it enabled with limits of zero.
track_linking_parameters_t preset_d(int level) {
  track_linking_parameters_t p;
  p.disabled = level == 0;
  if (level == 1) {
    p.max_frame_gap = 100;
    p.max_relative_distance = 0.5f;
    p.max_log_scale_difference = 4.0f;
  }
  return p;
}

// The cutoff plus 5 is the index: -5 picks level 6, 0 picks level 0 and 3 picks level 9. The order
// makes candidate_confidence minus the offset rise or stay equal with the cutoff, from -1.5 at -5
// through -0.3 at 0 to 0.7 at 5.
int cutoff_level(int tracking_cutoff) {
  // Level 1 (a copy of level 0) is never chosen.
  static constexpr std::array<int, 11> levels{6, 5, 4, 3, 2, 0, 7, 8, 9, 10, 11};
  if (tracking_cutoff < -5 || tracking_cutoff > 5)
    ZVR_RAISE(ERR_UNIMPLEMENTED, "cutoff_level", 106);
  return levels[tracking_cutoff + 5];
}

}  // namespace tracker_presets

tracker_parameters_t make_context_tracker_parameters(int tracking_cutoff, int num_visual_instances,
                                                     bool discard_completed_tracks,
                                                     bool shot_boundary_detection,
                                                     float shot_boundary_threshold) {
  tracker_parameters_t p;
  p.shot_boundary_threshold = shot_boundary_threshold;
  p.shot_boundary_detection = shot_boundary_detection;
  p.discard_completed_tracks = discard_completed_tracks;
  p.visual_instances = tracker_presets::preset_a(6);
  // Must follow the preset_a call, which resets the whole sub-record with a count of 0.
  p.visual_instances.count = num_visual_instances;
  p.completion = tracker_presets::preset_b(0);
  p.association = tracker_presets::cutoff_preset(tracker_presets::cutoff_level(tracking_cutoff));
  p.smoothing = tracker_presets::preset_c(2);
  p.linking = tracker_presets::preset_d(1);
  return p;
}
