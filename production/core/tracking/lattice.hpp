// The tracking lattice of one video stream: frames, tracks and the faces placed in both.
//
// WHAT THIS REPRESENTS
//   One Lattice_Frame per submitted frame (oldest first), one Lattice_Track per face followed
//   across frames, and one Lattice_Object per face placed in a track. Every placed object
//   belongs to one frame and one track at once, so the lattice can be walked frame by frame or
//   track by track. Ended tracks move (by splice, never by copy) to `completed_tracks` until
//   they are read out.
//
// OWNERSHIP
//   The Lattice owns frames and tracks in std::lists: splicing a track between lists keeps its
//   address, so the raw back-pointers of its objects stay valid. Frames and tracks share the
//   objects (shared_ptr); an object dies when both entries are gone. Back-pointers are raw and
//   own nothing, so there are no ownership cycles: objects die with the lattice.
//   A frame is dropped only after all its objects have left it.
//
// THREADS: none of its own; one tracker uses it from one thread at a time.
#pragma once

#include <list>
#include <memory>

#include "production/core/detection/object.hpp"
#include "production/core/general/io/compressed_image.hpp"
#include "production/core/tracking/motion_model.hpp"
#include "production/core/tracking/track_state.hpp"

struct Lattice_Frame;
struct Lattice_Track;

// A face image kept for a track, with the score it was chosen by and its frame.
struct Visual_Instance {
  Compressed_Image image;
  float score = 0.0f;
  int frame_number = -1;
};

struct Lattice_Object {
  Object object;  // the face as placed; its tracked object carries the track's stamp
  int object_id = -1;
  Lattice_Frame* frame = nullptr;  // not owned
  Lattice_Track* track = nullptr;  // not owned
};

using Lattice_Object_List = std::list<std::shared_ptr<Lattice_Object>>;

struct Lattice_Frame {
  explicit Lattice_Frame(int number) : frame_number(number) {}
  Lattice_Frame(const Lattice_Frame&) = delete;
  Lattice_Frame& operator=(const Lattice_Frame&) = delete;

  // Drops this frame's entries for the id; an id it does not hold changes nothing.
  void remove_object(int object_id);

  int frame_number;
  Lattice_Object_List objects;  // in placing order
};

struct Lattice_Track {
  explicit Lattice_Track(int id) : track_id(id) {}
  Lattice_Track(const Lattice_Track&) = delete;
  Lattice_Track& operator=(const Lattice_Track&) = delete;

  // Whether the frame spans of the two tracks (first to last object, frame numbers compared as
  // unsigned) share at least one frame. Both tracks must hold objects.
  bool overlaps_in_time(const Lattice_Track& other) const;
  // With `any`, the first (last) object, which requires a non-empty track; otherwise the first
  // (last) object whose tracked face has confidence level 2 or 3, or null.
  std::shared_ptr<Lattice_Object> first_confident_object(bool any) const;
  std::shared_ptr<Lattice_Object> last_confident_object(bool any) const;
  // Takes every object out of its frame and out of the track.
  void clear();
  // The state step after each model step: reads the model's last weight and information.
  void update_state(const association_parameters_t& parameters) {
    state.update(parameters, model.last_weight, model.information);
  }

  int track_id;
  Lattice_Object_List objects;  // frame order; the newest at the back
  motion_model model;
  track_state state;
  std::list<Visual_Instance> visual_instances;
};

class Lattice {
 public:
  Lattice() = default;
  Lattice(const Lattice&) = delete;
  Lattice& operator=(const Lattice&) = delete;

  std::list<Lattice_Frame> frames;            // submission order
  std::list<Lattice_Track> tracks;            // open tracks, creation order
  std::list<Lattice_Track> completed_tracks;  // ended, not yet read out, in ending order
  int next_track_id = 0;
  int next_object_id = 0;
};
