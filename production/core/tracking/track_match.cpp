/*
 * Builds the records for both sides of a frame's association. A track's newest face is first moved
 * one frame ahead by its motion model, while a candidate is used as measured. Both then take their
 * boundary from the same call and add the same confidence offset, so that their fields compare
 * directly.
 */
#include "production/core/tracking/track_match.hpp"

#include <cmath>

#include "production/core/general/exception.hpp"

namespace {

void check_reserved_offset(const association_parameters_t& parameters, const char* function,
                           int line) {
  if (!(parameters.reserved_offset == 0.0f)) ZVR_RAISE(ERR_UNIMPLEMENTED, function, line);
}

}  // namespace

object_match_t make_track_match(const Object& newest, const motion_model& model,
                                float confidence_offset) {
  Tracked_Object predicted = newest.tracked_object;
  const float log_scale = model.log_scale.predict(1.0f);
  predicted.x = model.x.predict(1.0f);
  predicted.y = model.y.predict(1.0f);
  // Undoes log-scale = 4 log2(scale): 4 gives scale 2, and -4 gives 0.5.
  predicted.scale_factor = std::exp2(log_scale / 4.0f);
  object_match_t match;
  match.boundary = predicted.boundary(-1.0f);
  match.log_scale = log_scale;
  match.confidence = predicted.confidence + confidence_offset;
  match.yaw = predicted.yaw;
  return match;
}

std::vector<object_match_t> make_track_matches(
    const std::vector<std::shared_ptr<Lattice_Object>>& heads,
    const association_parameters_t& parameters) {
  // The number is the line reported with the exception; the tests expect 34 here and 47 below, so
  // it stays put when code moves.
  check_reserved_offset(parameters, "make_track_matches", 34);
  std::vector<object_match_t> matches;
  matches.reserve(heads.size());
  for (const std::shared_ptr<Lattice_Object>& head : heads) {
    matches.push_back(
        make_track_match(head->object, head->track->model, parameters.confidence_offset));
    // Holds the face as detected, not the predicted position that the boundary was built from.
    matches.back().object = head->object;
  }
  return matches;
}

std::vector<object_match_t> make_candidate_matches(const std::vector<Object>& candidates,
                                                   const association_parameters_t& parameters) {
  check_reserved_offset(parameters, "make_candidate_matches", 47);
  std::vector<object_match_t> matches;
  matches.reserve(candidates.size());
  for (const Object& candidate : candidates) {
    const Tracked_Object& t = candidate.tracked_object;
    object_match_t& match = matches.emplace_back();
    match.boundary = t.boundary(-1.0f);
    // The scale must be positive: 0 would give minus infinity.
    match.log_scale = std::log(t.scale_factor) * 4.0f / std::log(2.0f);
    match.confidence = t.confidence + parameters.confidence_offset;
    match.yaw = t.yaw;
    match.object = candidate;
  }
  return matches;
}
