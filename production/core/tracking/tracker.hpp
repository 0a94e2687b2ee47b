// Tracker: follows faces through an ordered stream of frames.
//
// WHAT THIS REPRESENTS
//   For each frame, pre_process (with the image, before detection) checks the image size and,
//   with shot-boundary detection on, scores the frame against the previous ones; track_objects
//   (with the detected faces) then ends every open track at a scene cut, keeps the detections
//   of at least candidate_threshold() as candidates, matches them to the open tracks'
//   predicted boxes, extends matched tracks, carries unmatched ones on their motion model,
//   starts tracks for unmatched candidates, ends quiet tracks, lets confirmed tracks keep face
//   images and links fragments of one face's path. Ended tracks wait until read out.
//
// OWNERSHIP: owns its Lattice, its shot-boundary detector and its copy of the parameters
//   (with `extended_motion` cleared).
//
// THREADS: no lock. One caller at a time; frames in order. pre_process alone writes the image
//   size and the shot-boundary state, so a pipeline runs it on the thread that produces frames.
#pragma once

#include <boost/shared_ptr.hpp>
#include <memory>
#include <vector>

#include "production/core/tracking/lattice.hpp"
#include "production/core/tracking/shot_boundary.hpp"
#include "production/core/tracking/track.hpp"
#include "production/core/tracking/tracker_parameters.hpp"

// One frame handed to the tracker.
struct tracker_frame_t {
  static constexpr float kNoScore = -99999.0f;

  int frame_number = 0;
  std::vector<Object> objects;  // the frame's detected faces
  boost::shared_ptr<Image> image;
  float shot_boundary_score = kNoScore;  // written by Tracker::pre_process
};

class Tracker {
 public:
  explicit Tracker(const tracker_parameters_t& parameters);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  virtual ~Tracker() = default;

  // Requires frame.image. The first frame fixes the image size; a frame of another size raises
  // ERR_INCONSISTENT_IMAGE_DIMENSIONS and changes nothing. With shot-boundary detection on,
  // writes the frame's normalised score.
  void pre_process(tracker_frame_t& frame);
  // One tracking step for the frame (see above). A frame whose size differs from the one
  // pre_process fixed raises ERR_INCONSISTENT_IMAGE_DIMENSIONS before any change.
  void track_objects(const tracker_frame_t& frame);

  // candidate_confidence - confidence_offset: the least detection confidence tracked.
  float candidate_threshold() const;
  // Copies of the newest frame's faces with their tracked detections.
  std::vector<Object> latest_frame_results() const;
  // Copies of the ended tracks kept so far, in ending order.
  std::vector<Track> completed_tracks() const;
  void clear_completed_tracks();
  // Ends every open track.
  void finalize();

  // Number of track_objects calls: the number the next frame must carry.
  int frame_count() const { return frame_count_; }
  const Lattice& lattice() const { return lattice_; }
  const tracker_parameters_t& parameters() const { return parameters_; }

 private:
  void check_image_size(const Image& image, const char* function, int line) const;
  void process_detections(const std::vector<Object>& objects);
  std::vector<Object> make_candidates(const std::vector<Object>& objects) const;
  void associate(const std::vector<std::shared_ptr<Lattice_Object>>& heads,
                 const std::vector<Object>& candidates);

  Lattice lattice_;
  tracker_parameters_t parameters_;
  std::unique_ptr<Shot_Boundary> shot_boundary_;
  int image_width_ = -1;
  int image_height_ = -1;
  int frame_count_ = 0;
};
