// Lattices laid out by hand for tests: frames, tracks and faces placed the way the lattice's own
// operations place them, with the levels and values a test needs.
#pragma once

#include <memory>

#include "production/core/tracking/lattice.hpp"

namespace lattice_testing {

// The frame of that number, appended when the lattice has none.
inline Lattice_Frame& frame_of(Lattice& lattice, int number) {
  for (Lattice_Frame& f : lattice.frames)
    if (f.frame_number == number) return f;
  return lattice.frames.emplace_back(number);
}

inline Lattice_Track& new_track(Lattice& lattice) {
  return lattice.tracks.emplace_back(lattice.next_track_id++);
}

// A copy of `face` with the next object id in the track and the frame, stamped with the
// track's id, the frame's number and `level`.
inline std::shared_ptr<Lattice_Object> place(Lattice& lattice, Lattice_Track& track,
                                             int frame_number, int level,
                                             const Tracked_Object& face = Tracked_Object()) {
  Lattice_Frame& frame = frame_of(lattice, frame_number);
  auto o = std::make_shared<Lattice_Object>();
  o->object_id = lattice.next_object_id++;
  o->object.tracked_object = face;
  o->object.tracked_object.confidence_level = level;
  o->object.tracked_object.track_id = track.track_id;
  o->object.tracked_object.frame_number = frame_number;
  o->frame = &frame;
  o->track = &track;
  frame.objects.push_back(o);
  track.objects.push_back(o);
  return o;
}

}  // namespace lattice_testing
