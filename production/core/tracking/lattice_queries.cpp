// What the tracker reads from the lattice: the heads to match, the newest frame's faces and the
// completed tracks.
#include <algorithm>
#include <iterator>

#include "production/core/tracking/lattice.hpp"

// The heads come from the last frame but one, so the frame to be filled must have been begun
// already; with fewer than two frames there are none. A track without an object in that frame
// yields no head, even if it is open.
std::vector<std::shared_ptr<Lattice_Object>> Lattice::open_track_heads(bool only_open) const {
  std::vector<std::shared_ptr<Lattice_Object>> heads;
  if (frames.size() < 2) return heads;
  const Lattice_Frame& previous = *std::prev(frames.end(), 2);
  std::vector<int> open_ids;
  for (const Lattice_Track& t : tracks) open_ids.push_back(t.track_id);
  for (const std::shared_ptr<Lattice_Object>& o : previous.objects) {
    if (!only_open ||
        std::find(open_ids.begin(), open_ids.end(), o->track->track_id) != open_ids.end())
      heads.push_back(o);
  }
  return heads;
}

std::vector<Object> Lattice::latest_frame_objects() const {
  std::vector<Object> out;
  if (frames.empty()) return out;
  out.reserve(frames.back().objects.size());
  for (const std::shared_ptr<Lattice_Object>& o : frames.back().objects) out.push_back(o->object);
  return out;
}

// Records follow the order of completed_tracks. They hold Object values instead of the shared
// Lattice_Object, so they carry no pointers to frames or tracks.
std::vector<Track> Lattice::completed_track_records() const {
  std::vector<Track> out;
  out.reserve(completed_tracks.size());
  for (const Lattice_Track& t : completed_tracks) {
    Track& record = out.emplace_back(t.track_id);
    record.objects.reserve(t.objects.size());
    for (const std::shared_ptr<Lattice_Object>& o : t.objects) record.objects.push_back(o->object);
    record.visual_instances = t.visual_instances;
  }
  return out;
}
