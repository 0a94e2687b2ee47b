// tracker_parameters_t: the plain value record that steers tracking, and the preset functions
// that fill its sub-records by level. Every track-store operation receives the whole record by
// value. The presets are pure; a level outside a preset's range raises ERR_UNIMPLEMENTED
// (preset_b and preset_d accept any level). Fields a preset leaves unset are zero.
#pragma once

struct visual_instance_parameters_t {
  float min_log_scale = 0.0f;
  float size_weight = 0.0f;
  float min_confidence = 0.0f;
  float confidence_weight = 0.0f;
  bool limit_yaw = false;
  float max_abs_yaw = 0.0f;  // degrees
  int count = 0;             // visual instances kept per track
};

struct track_completion_parameters_t {
  bool keep_short_tracks = false;
  int min_track_length = 0;
  bool unimplemented_mode = false;  // must be false: completion refuses it
  int max_frame_gap = 0;
};

struct association_parameters_t {
  float confidence_offset = 0.0f;
  float motion_forgetting_position = 0.0f;
  float motion_forgetting_scale = 0.0f;
  float motion_forgetting_extended = 0.0f;
  bool extended_motion = false;  // refused by the track store; trackers clear it
  float confirm_weight = 0.0f;
  float confirm_information = 0.0f;
  float end_weight = 0.0f;
  float end_information = 0.0f;
  float candidate_confidence = 0.0f;
  float high_weight = 0.0f;
  float min_overlap = 0.0f;
  float max_yaw_difference = 0.0f;  // degrees
  float reserved_offset = 0.0f;     // must be 0.0
  float max_log_scale_difference = 0.0f;
  bool weight_by_confidence = false;
  int coast_min_age = 0;
  int max_missed_frames = 0;
  bool keep_track_head = false;
  bool keep_track_tail = false;
};

struct smoothing_group_t {
  bool disabled = false;
  int window = 0;
  float weight_a = 0.0f;
  float weight_b = 0.0f;
  float weight_c = 0.0f;
};

struct smoothing_parameters_t {
  bool disabled = false;
  smoothing_group_t pose;
  smoothing_group_t log_scale;
  smoothing_group_t position;
};

struct track_linking_parameters_t {
  bool disabled = false;
  int max_frame_gap = 0;
  float max_relative_distance = 0.0f;
  float max_log_scale_difference = 0.0f;
};

struct tracker_parameters_t {
  float shot_boundary_threshold = 0.0f;
  bool shot_boundary_detection = false;
  bool discard_completed_tracks = false;
  visual_instance_parameters_t visual_instances;
  track_completion_parameters_t completion;
  association_parameters_t association;
  smoothing_parameters_t smoothing;
  track_linking_parameters_t linking;
};

namespace tracker_presets {

visual_instance_parameters_t preset_a(int level);   // levels 0..8
track_completion_parameters_t preset_b(int level);  // any level; 0..2 fully defined
association_parameters_t cutoff_preset(int level);  // levels 0..11
smoothing_parameters_t preset_c(int level);         // levels 0..4
track_linking_parameters_t preset_d(int level);     // any level

// The association level a context's tracking cutoff (-5..5) selects; raises ERR_UNIMPLEMENTED
// outside that range.
int cutoff_level(int tracking_cutoff);

}  // namespace tracker_presets

// The record a context builds from its settings: visual instances at level 6 with `count`
// replaced, completion level 0, association at the cutoff's level, smoothing level 2, linking
// level 1. Raises ERR_UNIMPLEMENTED for a cutoff outside -5..5.
tracker_parameters_t make_context_tracker_parameters(int tracking_cutoff, int num_visual_instances,
                                                     bool discard_completed_tracks,
                                                     bool shot_boundary_detection,
                                                     float shot_boundary_threshold);
