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
// PLACING AND LINKING
//   Per frame the tracker calls begin_frame, then places faces: start_track for a face no open
//   track took, extend_track for a face matched to an open track, coast_track for an open track
//   whose face was not found; then link_tracks joins confirmed tracks that are two pieces of
//   one face's path. Placed faces are stamped (tracked object) with the track's id,
//   information, confidence level and the frame number. The placing operations require a
//   current frame (begin_frame) and refuse `extended_motion` with an Exception
//   ERR_UNIMPLEMENTED before they change anything.
//
// THREADS: none of its own; one tracker uses it from one thread at a time.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "production/core/detection/object.hpp"
#include "production/core/tracking/motion_model.hpp"
#include "production/core/tracking/track.hpp"
#include "production/core/tracking/track_state.hpp"
#include "production/core/tracking/tracker_parameters.hpp"
#include "production/core/tracking/visual_instance.hpp"

struct Lattice_Frame;
struct Lattice_Track;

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
  // Take the trailing (leading) objects of confidence level 0 or 1 out of their frames and out
  // of the track; stop at the first object of level 2 or 3.
  void trim_tail();
  void trim_head();
  // Highest score first; equal scores keep their order; NaN scores last.
  void sort_visual_instances();
  // The newest face's score for keeping its image: its quality score (visual-instance
  // parameters), a tenth of it when less than 99 % of its enlarged region lies in the image.
  float visual_instance_score(const Image& image, const tracker_parameters_t& parameters) const;
  // The newest face cut upright from the image's native planes: padding 0.1, 64 px high.
  boost::shared_ptr<Image> face_chip(const boost::shared_ptr<Image>& image) const;
  // Offers the newest face's image: kept while the track holds fewer than `count` images,
  // otherwise it takes the place of the lowest-scoring one (the first of equals; NaN scores
  // rank lowest) when it scores higher. Raises what the chip and JPEG export raise.
  void offer_visual_instance(const boost::shared_ptr<Image>& image,
                             const tracker_parameters_t& parameters);
  // Finishes an ended track: 1 when it is dropped (every object taken out of its frame), 0
  // when it is kept. Kept are tracks of at least `min_track_length` objects that reached level
  // 3 (trimmed at the ends `keep_track_head` / `keep_track_tail` do not keep, smoothed, images
  // sorted), and with `keep_short_tracks` any track that long (images sorted only).
  int complete(const tracker_parameters_t& parameters);
  // Smooths the tracked faces over time: pose, then log-scale, then position, each unless its
  // group is disabled.
  void smooth(const smoothing_parameters_t& smoothing);
  // Smooths the pose as quaternion components, then sets every pitch to 0.
  void smooth_pose(const smoothing_group_t& group);
  // The state step after each model step: reads the model's last weight and information.
  void update_state(const association_parameters_t& parameters) {
    state.update(parameters, model.last_weight, model.information);
  }

  int track_id;
  Lattice_Object_List objects;  // frame order; the newest at the back
  motion_model model;
  track_state state;
  std::vector<Visual_Instance> visual_instances;
};

// The weights of a moving average over -window .. window (a negative window counts as 0):
// weight_b at the centre moving to weight_a at both ends, shaped by weight_c. Index i + window.
std::vector<float> make_smoothing_kernel(const smoothing_group_t& group);
// Weighted moving average in place; the window is cut at both ends and its weights
// renormalised. Every output is computed from the unsmoothed values.
void smooth_sequence(std::vector<float>& values, const std::vector<float>& kernel);

// Joins the later track's visual instances into the earlier track's, keeping at most `limit`
// of the best (earlier first on equal scores); with room for all, simply appends and sorts.
// `later` may be left reordered.
void merge_visual_instances(std::vector<Visual_Instance>& earlier,
                            std::vector<Visual_Instance>& later, int limit);

class Lattice {
 public:
  Lattice() = default;
  Lattice(const Lattice&) = delete;
  Lattice& operator=(const Lattice&) = delete;

  // Appends an empty frame; it becomes the current frame.
  void begin_frame(int frame_number);
  // Opens a track with the next track id whose first object is a copy of `face` in the current
  // frame, and starts its motion model from the face's tracked x, y, log-scale and offset
  // confidence.
  void start_track(const Object& face, const tracker_parameters_t& parameters);
  // Places a copy of `face` in the open track `track_id` and the current frame, feeds it to the
  // track's model and writes the fitted x, y and scale into the placed copy. An id that names
  // no open track changes nothing.
  void extend_track(int track_id, const Object& face, const tracker_parameters_t& parameters);
  // Carries the track of `newest` (its newest object) through the current frame on its model:
  // only a confirmed track of age count at least `coast_min_age` moves; it counts a missed
  // frame and, unless that ends it, gains a predicted face (confidence 0.01 - offset) in the
  // current frame. An ended track gains nothing, so a lost face is predicted at most
  // `max_missed_frames` times.
  void coast_track(const std::shared_ptr<Lattice_Object>& newest,
                   const tracker_parameters_t& parameters);
  // Joins pairs of confirmed open tracks that do not overlap in time and whose facing ends
  // (first / last objects, or confident ones unless `keep_track_head` / `keep_track_tail`) are
  // close in frames, size and position (the `linking` limits): the later track's objects,
  // model and state pass to the earlier one, which keeps its id; the later track disappears.
  // After each join the scan starts again. Nothing with `linking.disabled`.
  void link_tracks(const tracker_parameters_t& parameters);
  // Offers the current frame's image to the track of every face of that frame whose track is
  // confirmed.
  void update_visual_instances(const boost::shared_ptr<Image>& image,
                               const tracker_parameters_t& parameters);
  // Ends every open track when `end_all` is set, else those whose newest object lies more than
  // `completion.max_frame_gap` frames (unsigned difference) before the current frame: each is
  // completed and kept in `completed_tracks` or dropped. With `discard_completed_tracks` the
  // completed tracks are released at once and the leading empty frames dropped. Nothing
  // without frames. `completion.unimplemented_mode` raises an Exception ERR_UNIMPLEMENTED
  // before any change.
  void complete_tracks(bool end_all, const tracker_parameters_t& parameters);
  // Releases the completed tracks with their objects, then drops the leading empty frames.
  void clear_completed_tracks();

  // The objects of the frame before the current one, in that frame's order; with `only_open`
  // only those of open tracks. Empty while the lattice holds fewer than two frames.
  std::vector<std::shared_ptr<Lattice_Object>> open_track_heads(bool only_open) const;
  // Copies of the newest frame's faces, stamped by their tracks.
  std::vector<Object> latest_frame_objects() const;
  // Copies of the completed tracks (id, faces, images sharing their JPEG bytes) in the order
  // they ended; the lattice does not change.
  std::vector<Track> completed_track_records() const;

  std::list<Lattice_Frame> frames;            // submission order
  std::list<Lattice_Track> tracks;            // open tracks, creation order
  std::list<Lattice_Track> completed_tracks;  // ended, not yet read out, in ending order
  int next_track_id = 0;
  int next_object_id = 0;

 private:
  // A copy of `face` with the next object id, placed in the current frame and in `track` and
  // stamped with the track's id and the frame's number.
  Lattice_Object& place(Lattice_Track& track, const Object& face);
  bool try_link(std::list<Lattice_Track>::iterator a, std::list<Lattice_Track>::iterator b,
                const tracker_parameters_t& parameters);
  void link_pair(Lattice_Track& earlier, std::list<Lattice_Track>::iterator later,
                 const tracker_parameters_t& parameters);
};
