// Linking: a face the tracker lost for a while and picked up again as a new track is joined
// back into its earlier track.
#include <cmath>
#include <cstdint>
#include <iterator>

#include "production/core/tracking/lattice.hpp"

namespace {

float log_scale_of(const Lattice_Object& o) {
  return std::log(o.object.tracked_object.scale_factor) * 4.0f / std::log(2.0f);
}

float size_of(const Lattice_Object& o) {
  const Tracked_Object& t = o.object.tracked_object;
  return static_cast<float>(t.width) * t.scale_factor;
}

unsigned frame_of(const Lattice_Object& o) { return static_cast<unsigned>(o.frame->frame_number); }

// The ends of two tracks that face each other: the earlier-starting track's last object and
// the later-starting track's first object.
struct facing_ends_t {
  std::shared_ptr<Lattice_Object> earlier_last, later_first;
  bool swapped = false;  // b starts before a
};

// With `from_first` (`from_last`) a track starts (ends) at its first (last) object, else at its
// first (last) confident one. Null ends when a track has no confident object.
facing_ends_t find_track_ends(const Lattice_Track& a, const Lattice_Track& b, bool from_first,
                              bool from_last) {
  const auto first_a = a.first_confident_object(from_first);
  const auto first_b = b.first_confident_object(from_first);
  facing_ends_t ends;
  ends.swapped = first_a && first_b && frame_of(*first_b) < frame_of(*first_a);
  if (!first_a || !first_b) return ends;
  ends.earlier_last = (ends.swapped ? b : a).last_confident_object(from_last);
  ends.later_first = ends.swapped ? first_a : first_b;
  return ends;
}

// Every comparison is written so that a NaN fails it.
bool ends_meet(const facing_ends_t& ends, const track_linking_parameters_t& limits) {
  const Lattice_Object& last = *ends.earlier_last;
  const Lattice_Object& first = *ends.later_first;
  const auto gap = static_cast<std::int32_t>(frame_of(first) - frame_of(last));
  if (gap > limits.max_frame_gap) return false;
  if (!(std::fabs(log_scale_of(first) - log_scale_of(last)) <= limits.max_log_scale_difference))
    return false;
  const Tracked_Object& f = first.object.tracked_object;
  const Tracked_Object& l = last.object.tracked_object;
  const float distance = std::hypot(f.x - l.x, f.y - l.y);
  const float mean_size = 0.5f * (size_of(first) + size_of(last));
  return distance / mean_size <= limits.max_relative_distance;
}

}  // namespace

void Lattice::link_tracks(const tracker_parameters_t& parameters) {
  if (parameters.linking.disabled) return;
  // A join erases a track, so the scan starts again from the first pair after each one.
  const auto link_first_pair = [&] {
    for (auto a = tracks.begin(); a != tracks.end(); ++a)
      for (auto b = std::next(a); b != tracks.end(); ++b)
        if (try_link(a, b, parameters)) return true;
    return false;
  };
  while (link_first_pair()) {
  }
}

bool Lattice::try_link(std::list<Lattice_Track>::iterator a, std::list<Lattice_Track>::iterator b,
                       const tracker_parameters_t& parameters) {
  if (!a->state.confirmed || !b->state.confirmed) return false;
  if (a->objects.empty() || b->objects.empty() || a->overlaps_in_time(*b)) return false;
  const association_parameters_t& p = parameters.association;
  const facing_ends_t ends = find_track_ends(*a, *b, p.keep_track_head, p.keep_track_tail);
  if (!ends.earlier_last || !ends.later_first) return false;
  if (!ends_meet(ends, parameters.linking)) return false;
  if (ends.swapped)
    link_pair(*b, a, parameters);
  else
    link_pair(*a, b, parameters);
  return true;
}

void Lattice::link_pair(Lattice_Track& earlier, std::list<Lattice_Track>::iterator later,
                        const tracker_parameters_t& parameters) {
  const association_parameters_t& p = parameters.association;
  if (!p.keep_track_tail) earlier.trim_tail();
  if (!p.keep_track_head) later->trim_head();
  for (const std::shared_ptr<Lattice_Object>& o : later->objects) {
    o->track = &earlier;
    o->object.tracked_object.track_id = earlier.track_id;
  }
  // The later piece knows the face's present motion and state; the earlier keeps its history.
  earlier.model = later->model;
  track_state& s = earlier.state;
  const track_state& t = later->state;
  s.missed_frames = t.missed_frames;
  s.age_count += t.age_count;
  s.confidence_level = t.confidence_level;
  s.confirmed = t.confirmed;
  s.ended = t.ended;
  s.weight_reached = s.weight_reached || t.weight_reached;
  s.information_reached = s.information_reached || t.information_reached;
  s.high_reached = s.high_reached || t.high_reached;
  merge_visual_instances(earlier.visual_instances, later->visual_instances,
                         parameters.visual_instances.count);
  earlier.objects.splice(earlier.objects.end(), later->objects);
  tracks.erase(later);
}
