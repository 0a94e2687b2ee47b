/*
 * Drives a Lattice of tracks one frame at a time. pre_process fixes the image size and scores the
 * frame for a scene cut, and track_objects reads that score back from the same frame record, so it
 * has to run second. Detections are filtered into candidates, matched to the open track heads, and
 * each head or candidate is then extended, coasted or started as a track. The track state lives in
 * the lattice, which gets the parameters with each operation.
 */
#include "production/core/tracking/tracker.hpp"

#include "production/core/general/exception.hpp"
#include "production/core/tracking/overlap_matching.hpp"
#include "production/core/tracking/track_match.hpp"

namespace {

constexpr int kShotWindow = 15;
constexpr float kShotFactor = 6.0f;

// The association presets switch extended_motion on and the track store refuses it, so it is
// cleared here. The record is taken by value, which leaves the caller's copy as it was.
tracker_parameters_t without_extended_motion(tracker_parameters_t p) {
  p.association.extended_motion = false;
  return p;
}

}  // namespace

// The detector is built even with shot-boundary detection off; pre_process then returns before
// using it.
Tracker::Tracker(const tracker_parameters_t& parameters)
    : parameters_(without_extended_motion(parameters)),
      shot_boundary_(
          std::make_unique<Histogram_Shot_Boundary>(Image::YUV, kShotWindow, kShotFactor)) {}

void Tracker::check_image_size(const Image& image, const char* function, int line) const {
  if (image.width() != image_width_ || image.height() != image_height_)
    ZVR_RAISE(ERR_INCONSISTENT_IMAGE_DIMENSIONS, function, line);
}

void Tracker::pre_process(tracker_frame_t& frame) {
  if (image_width_ == -1 || image_height_ == -1) {
    image_width_ = frame.image->width();
    image_height_ = frame.image->height();
  } else {
    check_image_size(*frame.image, "Tracker::pre_process", 69);
  }
  if (!parameters_.shot_boundary_detection) return;
  frame.shot_boundary_score = shot_boundary_->normalize(shot_boundary_->update(frame.image, true));
}

void Tracker::track_objects(const tracker_frame_t& frame) {
  // Without an earlier pre_process no size is fixed, and a frame may come without an image; the
  // check is skipped in both cases. It stands before the counter so that a refused frame leaves
  // everything unchanged.
  if (image_width_ != -1 && frame.image)
    check_image_size(*frame.image, "Tracker::track_objects", 90);
  ++frame_count_;
  // The comparison is strict, so a score equal to the threshold is no cut. Tracks must end before
  // the new frame begins, or its faces could extend tracks from before the cut.
  if (parameters_.shot_boundary_detection &&
      frame.shot_boundary_score > parameters_.shot_boundary_threshold)
    lattice_.complete_tracks(true, parameters_);  // a scene cut
  lattice_.begin_frame(frame.frame_number);
  process_detections(frame.objects);
  if (parameters_.visual_instances.count > 0 && frame.image)
    lattice_.update_visual_instances(frame.image, parameters_);
  lattice_.link_tracks(parameters_);
}

float Tracker::candidate_threshold() const {
  return parameters_.association.candidate_confidence - parameters_.association.confidence_offset;
}

std::vector<Object> Tracker::make_candidates(const std::vector<Object>& objects) const {
  const float threshold = candidate_threshold();
  std::vector<Object> candidates;
  for (const Object& o : objects) {
    // Written as a negated >= so that a NaN confidence is dropped too.
    if (!(o.detection.confidence >= threshold)) continue;
    Object& c = candidates.emplace_back(o);
    // Tracking data that came in with the object is replaced by a fresh record made from its
    // detection.
    c.tracked_object = Tracked_Object(o.detection);
  }
  return candidates;
}

void Tracker::process_detections(const std::vector<Object>& objects) {
  // The heads are taken before any track starts, so a track begun in this frame is not also
  // coasted in it.
  const std::vector<std::shared_ptr<Lattice_Object>> heads = lattice_.open_track_heads(true);
  const std::vector<Object> candidates = make_candidates(objects);
  if (heads.empty()) {
    for (const Object& c : candidates) lattice_.start_track(c, parameters_);
  } else if (candidates.empty()) {
    for (const std::shared_ptr<Lattice_Object>& head : heads)
      lattice_.coast_track(head, parameters_);
  } else {
    associate(heads, candidates);
  }
  lattice_.complete_tracks(false, parameters_);
}

void Tracker::associate(const std::vector<std::shared_ptr<Lattice_Object>>& heads,
                        const std::vector<Object>& candidates) {
  const association_parameters_t& a = parameters_.association;
  std::vector<object_match_t> predictions = make_track_matches(heads, a);
  std::vector<object_match_t> detections = make_candidate_matches(candidates, a);
  // Both vectors hold indices into the other list, negative for no match: track_match[i] is a
  // place in candidates, not in the frame's full object list.
  std::vector<int> track_match, candidate_match;
  match_tracks_to_candidates(predictions, detections, track_match, candidate_match, a.min_overlap,
                             a.weight_by_confidence, a.max_log_scale_difference,
                             a.max_yaw_difference);
  // A head without a match is carried on its model, so that a face hidden beside visible
  // ones keeps its track.
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (track_match[i] < 0)
      lattice_.coast_track(heads[i], parameters_);
    else
      lattice_.extend_track(heads[i]->track->track_id, candidates[track_match[i]], parameters_);
  }
  // Runs after the heads are served, so new tracks come from candidates that no head took.
  for (std::size_t j = 0; j < candidates.size(); ++j)
    if (candidate_match[j] < 0) lattice_.start_track(candidates[j], parameters_);
}

std::vector<Object> Tracker::latest_frame_results() const {
  return lattice_.latest_frame_objects();
}

std::vector<Track> Tracker::completed_tracks() const { return lattice_.completed_track_records(); }

void Tracker::clear_completed_tracks() { lattice_.clear_completed_tracks(); }

void Tracker::finalize() { lattice_.complete_tracks(true, parameters_); }
