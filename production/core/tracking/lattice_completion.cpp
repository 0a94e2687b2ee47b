// The end of a track's life in the lattice: completing it (keep or drop, trim, smooth) and
// releasing completed tracks.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "production/core/general/exception.hpp"
#include "production/core/image_transformation/rotation.hpp"
#include "production/core/tracking/lattice.hpp"

// Ends tracks and evens out the faces of those that are kept. Lattice::complete_tracks moves each
// ended track from tracks to completed_tracks and lets the track judge itself there; a refused
// track is removed at once. A kept track that reached the high state is trimmed first and then
// smoothed in place, by a centred weighted mean over its objects. Frames list the same objects as
// the tracks, so releasing a track also has to empty its frames' lists.
std::vector<float> make_smoothing_kernel(const smoothing_group_t& group) {
  const int r = std::max(group.window, 0);
  if (r == 0) return {1.0f};
  std::vector<float> kernel(2 * r + 1);
  for (int i = -r; i <= r; ++i) {
    const float distance = static_cast<float>(std::abs(i)) / static_cast<float>(r);
    // The centre gets weight_b and both edges weight_a. With window 2, a = 0, b = 1, c = 2, the
    // neighbour at distance 0.5 gets 1 - sqrt(0.5), about 0.29.
    kernel[i + r] = group.weight_b +
                    (group.weight_a - group.weight_b) * std::pow(distance, 1.0f / group.weight_c);
  }
  return kernel;
}

void smooth_sequence(std::vector<float>& values, const std::vector<float>& kernel) {
  const int n = static_cast<int>(values.size());
  const int r = static_cast<int>(kernel.size()) / 2;
  // Results go to a second vector because later positions still need the unsmoothed neighbours.
  std::vector<float> smoothed(n);
  for (int k = 0; k < n; ++k) {
    float sum = 0.0f, weights = 0.0f;
    // The window is cut at both ends: for k = 1 and r = 2 it covers values 0 to 3. Dividing by the
    // weights used keeps a constant sequence constant there.
    for (int i = std::max(-r, -k); i <= r && k + i < n; ++i) {
      sum += kernel[i + r] * values[k + i];
      weights += kernel[i + r];
    }
    smoothed[k] = sum / weights;
  }
  values = std::move(smoothed);
}

namespace {

// One float per tracked face, read and written in track order.
template <typename Get>
std::vector<float> sequence_of(const Lattice_Object_List& objects, Get get) {
  std::vector<float> out;
  out.reserve(objects.size());
  for (const std::shared_ptr<Lattice_Object>& o : objects)
    out.push_back(get(o->object.tracked_object));
  return out;
}

// Needs at least one value per object, since the iterator isn't checked against the end.
template <typename Set>
void write_sequence(const Lattice_Object_List& objects, const std::vector<float>& values, Set set) {
  auto v = values.begin();
  for (const std::shared_ptr<Lattice_Object>& o : objects) set(o->object.tracked_object, *v++);
}

}  // namespace

void Lattice_Track::smooth_pose(const smoothing_group_t& group) {
  std::vector<float> w, x, y, z;
  for (const std::shared_ptr<Lattice_Object>& o : objects) {
    const Tracked_Object& t = o->object.tracked_object;
    const Quaternion q(t.yaw, t.pitch, t.roll);
    w.push_back(q.w);
    x.push_back(q.x);
    y.push_back(q.y);
    z.push_back(q.z);
  }
  const std::vector<float> kernel = make_smoothing_kernel(group);
  for (std::vector<float>* component : {&w, &x, &y, &z}) smooth_sequence(*component, kernel);
  std::size_t k = 0;
  for (const std::shared_ptr<Lattice_Object>& o : objects) {
    Tracked_Object& t = o->object.tracked_object;
    const Rotation_Angles angles = Quaternion(w[k], x[k], y[k], z[k]).rotation_angles();
    t.yaw = angles.a1;
    t.roll = angles.a3;
    // Faces are cut and matched with pitch 0 only; what smoothing leaves of a pitch is noise.
    t.pitch = 0.0f;
    ++k;
  }
}

void Lattice_Track::smooth(const smoothing_parameters_t& smoothing) {
  if (!smoothing.pose.disabled) smooth_pose(smoothing.pose);
  if (!smoothing.log_scale.disabled) {
    std::vector<float> v = sequence_of(objects, [](const Tracked_Object& t) {
      // Four units per doubling, so the mean is geometric: scales 1 and 4 become 0 and 8, average
      // 4, and return as 2.
      return std::log(t.scale_factor) * 4.0f / std::log(2.0f);
    });
    smooth_sequence(v, make_smoothing_kernel(smoothing.log_scale));
    write_sequence(objects, v,
                   [](Tracked_Object& t, float s) { t.scale_factor = std::exp2(s / 4.0f); });
  }
  if (!smoothing.position.disabled) {
    const std::vector<float> kernel = make_smoothing_kernel(smoothing.position);
    std::vector<float> x = sequence_of(objects, [](const Tracked_Object& t) { return t.x; });
    std::vector<float> y = sequence_of(objects, [](const Tracked_Object& t) { return t.y; });
    smooth_sequence(x, kernel);
    smooth_sequence(y, kernel);
    write_sequence(objects, x, [](Tracked_Object& t, float v) { t.x = v; });
    write_sequence(objects, y, [](Tracked_Object& t, float v) { t.y = v; });
  }
}

// Returns 0 to keep the track and 1 to drop it. Length is counted before trimming.
int Lattice_Track::complete(const tracker_parameters_t& parameters) {
  const track_completion_parameters_t& c = parameters.completion;
  const bool long_enough =
      static_cast<unsigned>(objects.size()) >= static_cast<unsigned>(c.min_track_length);
  const bool high = state.weight_reached && state.information_reached && state.high_reached;
  if (long_enough || c.keep_short_tracks) {
    if (high) {
      // Trimming comes first so that dropped end faces don't weigh in the averages.
      if (!parameters.association.keep_track_tail) trim_tail();
      if (!parameters.association.keep_track_head) trim_head();
      if (!parameters.smoothing.disabled) smooth(parameters.smoothing);
      sort_visual_instances();
      return 0;
    }
    // A track that was never high needs both conditions and keeps its ends and raw values.
    if (c.keep_short_tracks && long_enough) {
      sort_visual_instances();
      return 0;
    }
  }
  clear();
  return 1;
}

void Lattice::complete_tracks(bool end_all, const tracker_parameters_t& parameters) {
  if (parameters.completion.unimplemented_mode)
    ZVR_RAISE(ERR_UNIMPLEMENTED, "Lattice::complete_tracks", 128);
  if (frames.empty()) return;
  const auto current = static_cast<unsigned>(frames.back().frame_number);
  for (auto t = tracks.begin(); t != tracks.end();) {
    // Stepping on before the splice matters: afterwards `ending` belongs to completed_tracks.
    const auto ending = t++;
    if (!end_all && !ending->objects.empty()) {
      const auto newest = static_cast<unsigned>(ending->objects.back()->frame->frame_number);
      // The gap must exceed the limit. A newest frame after the current one wraps to a huge gap
      // and ends the track.
      if (!(current - newest > static_cast<unsigned>(parameters.completion.max_frame_gap)))
        continue;
    }
    completed_tracks.splice(completed_tracks.end(), tracks, ending);
    if (completed_tracks.back().complete(parameters) == 1) completed_tracks.pop_back();
  }
  if (parameters.discard_completed_tracks) clear_completed_tracks();
}

void Lattice::clear_completed_tracks() {
  while (!completed_tracks.empty()) {
    // Clearing takes the objects out of their frames, which the loop below relies on to find empty
    // ones.
    completed_tracks.front().clear();
    completed_tracks.pop_front();
  }
  while (!frames.empty() && frames.front().objects.empty()) frames.pop_front();
}
