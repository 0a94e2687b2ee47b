// track_state: how strong a track is, updated once per frame after its motion model step.
//
// A track is confirmed once its last weight (offset confidence of its newest detection) has
// reached `confirm_weight` and its information `confirm_information`; each threshold, once
// reached, stays reached. A confirmed track whose last weight reaches `high_weight` is high.
// A confirmed track ends when both its weight and information fall below the end thresholds,
// or when it has missed more than `max_missed_frames` frames in a row; otherwise its age count
// grows. `confidence_level` (0..3) is what the track's newest tracked face is stamped with.
// Flags are never cleared; linking tracks may set them. A plain value.
#pragma once

#include "production/core/tracking/tracker_parameters.hpp"

struct track_state {
  // One update from the model's newest weight and information. Comparisons are on floats: a
  // NaN reaches no threshold and meets no weight-and-information end condition.
  void update(const association_parameters_t& parameters, float last_weight, float information);

  int missed_frames = 0;  // the track store sets it before each update
  int age_count = 0;
  bool confirmed = false;
  int confidence_level = 0;
  bool weight_reached = false;
  bool information_reached = false;
  bool high_reached = false;
  bool ended = false;
};
