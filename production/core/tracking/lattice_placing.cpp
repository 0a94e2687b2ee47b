// Placing faces in the lattice: new tracks, matched faces and faces predicted by the model.
#include <algorithm>
#include <cmath>

#include "production/core/general/exception.hpp"
#include "production/core/tracking/lattice.hpp"

namespace {

// What the model is fed for a face: its tracked position, 4 * log2(scale factor) and its
// offset confidence as the weight.
struct measurement_t {
  float x, y, log_scale, weight;
};

measurement_t measure(const Tracked_Object& face, float confidence_offset) {
  return {face.x, face.y, std::log(face.scale_factor) * 4.0f / std::log(2.0f),
          face.confidence + confidence_offset};
}

// The fitted values of the newest frame go into the face; the width and pose stay.
void write_fit(Tracked_Object& face, const motion_model& model) {
  face.x = model.x.coefficients()[0];
  face.y = model.y.coefficients()[0];
  face.scale_factor = std::exp2(model.log_scale.coefficients()[0] * 0.25f);
}

// The track's strength as it stands after this frame's state step.
void stamp_strength(Tracked_Object& face, const Lattice_Track& track) {
  face.track_confidence = track.model.information;
  face.confidence_level = track.state.confidence_level;
}

void refuse_extended_motion(const association_parameters_t& parameters, const char* function,
                            int line) {
  if (parameters.extended_motion) ZVR_RAISE(ERR_UNIMPLEMENTED, function, line);
}

}  // namespace

void Lattice::begin_frame(int frame_number) { frames.emplace_back(frame_number); }

Lattice_Object& Lattice::place(Lattice_Track& track, const Object& face) {
  Lattice_Frame& frame = frames.back();
  auto placed = std::make_shared<Lattice_Object>();
  placed->object = face;
  placed->object_id = next_object_id;
  placed->frame = &frame;
  placed->track = &track;
  frame.objects.push_back(placed);
  track.objects.push_back(placed);
  ++next_object_id;
  placed->object.tracked_object.track_id = track.track_id;
  placed->object.tracked_object.frame_number = frame.frame_number;
  return *placed;
}

void Lattice::start_track(const Object& face, const tracker_parameters_t& parameters) {
  const association_parameters_t& p = parameters.association;
  refuse_extended_motion(p, "Lattice::start_track", 60);
  Lattice_Track& track = tracks.emplace_back(next_track_id++);
  Tracked_Object& placed = place(track, face).object.tracked_object;
  const measurement_t m = measure(placed, p.confidence_offset);
  track.model.start(m.x, m.y, m.log_scale, {}, m.weight, false);
  track.update_state(p);
  stamp_strength(placed, track);
}

void Lattice::extend_track(int track_id, const Object& face,
                           const tracker_parameters_t& parameters) {
  const association_parameters_t& p = parameters.association;
  refuse_extended_motion(p, "Lattice::extend_track", 72);
  const auto track = std::find_if(tracks.begin(), tracks.end(), [track_id](const Lattice_Track& t) {
    return t.track_id == track_id;
  });
  if (track == tracks.end()) return;
  Tracked_Object& placed = place(*track, face).object.tracked_object;
  const measurement_t m = measure(placed, p.confidence_offset);
  track->model.update(m.x, m.y, m.log_scale, {}, m.weight, p.motion_forgetting_position,
                      p.motion_forgetting_scale, p.motion_forgetting_extended, false);
  write_fit(placed, track->model);
  track->state.missed_frames = 0;
  track->update_state(p);
  stamp_strength(placed, *track);
}

void Lattice::coast_track(const std::shared_ptr<Lattice_Object>& newest,
                          const tracker_parameters_t& parameters) {
  const association_parameters_t& p = parameters.association;
  Lattice_Track& track = *newest->track;
  if (!track.state.confirmed || track.state.age_count < p.coast_min_age) return;
  // The track's own model moves, so that a face hidden for several frames keeps being
  // predicted along its path rather than where it was last seen.
  track.model.coast(p.motion_forgetting_position, p.motion_forgetting_scale,
                    p.motion_forgetting_extended, p.extended_motion, 1.0f);
  ++track.state.missed_frames;
  track.update_state(p);
  if (track.state.ended) return;

  Object predicted;
  predicted.detection = newest->object.detection;
  predicted.tracked_object = newest->object.tracked_object;
  Tracked_Object& face = predicted.tracked_object;
  write_fit(face, track.model);
  // A predicted face matches with weight 0.01 (confidence + offset).
  face.confidence = 0.01f - p.confidence_offset;
  Tracked_Object& placed = place(track, predicted).object.tracked_object;
  stamp_strength(placed, track);
}
