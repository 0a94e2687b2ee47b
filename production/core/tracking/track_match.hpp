// object_match_t: one open track's prediction or one candidate detection, prepared so that the
// frame's assignment can compare them (boundary overlap, yaw, log-scale, offset confidence).
// The records live for one frame's association. Values; copies share what Object shares.
#pragma once

#include <vector>

#include "production/core/detection/object.hpp"
#include "production/core/tracking/lattice.hpp"
#include "production/core/tracking/motion_model.hpp"
#include "production/core/tracking/tracker_parameters.hpp"

struct object_match_t {
  Polygon boundary;         // Detected_Object::boundary(-1) of the (predicted) tracked face
  float log_scale = 0.0f;   // 4 * log2(scale factor); for a track, the predicted value
  float confidence = 0.0f;  // tracked confidence + confidence_offset
  float yaw = 0.0f;         // degrees
  Object object;            // the track's newest face, or the candidate
};

// The record of a track one frame after its newest detection, without `object`: the newest
// tracked face moved to the predicted x, y and scale; width, height, pose and confidence stay.
// The model must be started. Raises as Detected_Object::boundary.
object_match_t make_track_match(const Object& newest, const motion_model& model,
                                float confidence_offset);

// One record per head (the newest object of each open track, placed in its track) / candidate,
// in order. A `reserved_offset` other than 0.0 (NaN included)
// raises ERR_UNIMPLEMENTED before any work.
std::vector<object_match_t> make_track_matches(
    const std::vector<std::shared_ptr<Lattice_Object>>& heads,
    const association_parameters_t& parameters);
std::vector<object_match_t> make_candidate_matches(const std::vector<Object>& candidates,
                                                   const association_parameters_t& parameters);
