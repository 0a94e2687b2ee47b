// Online_Face_Detector: the serial detector. The whole pipeline of one image, and tracking,
// on the caller's thread; num_threads above 1 parallelises the search inside the image, and the
// landmarks of its faces on a landmark detector per thread.
//
// THREADS: one caller at a time; no lock.
#pragma once

#include "production/core/detection/threaded/combined_face_detector.hpp"

class Online_Face_Detector : public Combined_Face_Detector {
 public:
  explicit Online_Face_Detector(detector_configuration_t configuration);

  // The kept faces of the image; with tracking, as the tracker now sees them. frame_count
  // advances also when a later step fails.
  std::vector<Object> detect(const boost::shared_ptr<Image>& image);
  // Manual landmarks for one face, without checks of its own.
  void detect_landmarks(const boost::shared_ptr<Image>& image, Object& face);

  // Both raise ERR_UNSUPPORTED_USE without tracking. Each completed track is returned once.
  void finalize_tracks() override;
  std::vector<Track> get_completed_tracks() override;
};
