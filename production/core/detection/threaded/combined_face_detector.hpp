// Combined_Face_Detector: the common base of the serial and the batch face detector.
//
// WHAT THIS REPRESENTS
//   One detection context's detector: a detector set per worker (face detector, landmark
//   detector, template extractor), for the serial detector a landmark detector per thread to
//   find its faces' landmarks side by side, one Tracker, the copied detection and landmark
//   parameters and a frame counter. process_image is the whole per-image pipeline both detectors
//   share: detection (or the best face), landmarks, the confidence cut and automatic extraction.
//
// OWNERSHIP: the detector sets are shared pointers; the models belong to the process-wide
//   model managers.
//
// THREADS: process_image(w, ...) may run on several threads at once for distinct w; all else
//   is the owner's, one call at a time.
#pragma once

#include <boost/shared_ptr.hpp>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "production/core/detection/detection_types.hpp"
#include "production/core/detection/detector.hpp"
#include "production/core/detection/landmark_detector.hpp"
#include "production/core/detection/object.hpp"
#include "production/core/recognition/template_extractor.hpp"
#include "production/core/tracking/tracker.hpp"
#include "production/core/types/image.hpp"

// Called by the batch detector once per finished frame; nonzero means failure. The faces are
// valid for the duration of the call only.
using detection_results_callback = int (*)(int frame_number, boost::shared_ptr<Image> image,
                                           std::vector<Object>* faces, void* user_data);

struct detector_configuration_t {
  // The defaults; tracker parameters of tracking cutoff 0 without face images.
  detector_configuration_t();

  int num_threads = 1;
  int image_queue_size = 40;
  std::string models_directory = "../../../models";
  int detector_model_set = 3;
  int landmark_model_set = 0;  // 0: no landmark detector
  bool detect_best_face_only = false;
  detection_parameters_t detection_parameters{0, 4};
  bool automatic_landmarks = false;
  landmark_parameters_t landmark_parameters;
  bool tracking_enabled = false;
  tracker_parameters_t tracker_parameters;
  detection_results_callback results_callback = nullptr;
  void* results_callback_data = nullptr;
  int extraction_recognizer = 0;  // 0: no automatic extraction
  float extraction_constant = 5.99f;
  int extraction_threads = 0;
  int extraction_argument = 0;
  bool extraction_thumbnails = false;
};

class Combined_Face_Detector {
 public:
  // Refuses, with ERR_UNSUPPORTED_USE, best face only or automatic extraction without
  // landmarks, and automatic extraction with tracking. With tracking, the tracker's detection
  // threshold replaces the configured one.
  explicit Combined_Face_Detector(detector_configuration_t configuration);
  virtual ~Combined_Face_Detector();
  Combined_Face_Detector(const Combined_Face_Detector&) = delete;
  Combined_Face_Detector& operator=(const Combined_Face_Detector&) = delete;

  virtual void finalize_tracks() = 0;
  virtual std::vector<Track> get_completed_tracks() = 0;

  // The faces of one image kept by the pipeline, on worker w's detector set.
  virtual std::vector<Object> process_image(int worker, const boost::shared_ptr<Image>& image);

  int frame_count() const { return frame_count_; }
  // Read-only; the batch detector's workers may be tracking meanwhile.
  const Tracker& tracker() const { return tracker_; }
  const detection_parameters_t& detection_parameters() const { return detection_parameters_; }
  const landmark_parameters_t& landmark_parameters() const { return landmark_parameters_; }

 protected:
  // The pipeline of process_image on a given set. `landmarks` holds the landmark detectors the
  // image's faces may use at once (one per thread); its first may be null only when no
  // landmarks are asked for (else ERR_UNIMPLEMENTED).
  std::vector<Object> run_pipeline(Detector& detector,
                                   std::span<Landmark_Detector* const> landmarks,
                                   const Template_Extractor& extractor,
                                   const boost::shared_ptr<Image>& image) const;
  // Builds `count` detector sets from the model managers.
  void build_detector_sets(const detector_configuration_t& configuration, int count);
  // Gives worker 0 `count` landmark detectors in all, so that the serial detector's faces of
  // one image find their landmarks side by side; none without a landmark model set.
  void add_face_landmark_detectors(const detector_configuration_t& configuration, int count);
  // The landmark detectors of worker w's images: its own, and worker 0's added ones.
  std::vector<Landmark_Detector*> landmark_team(int worker) const;

  std::vector<std::shared_ptr<Detector>> detectors_;
  std::vector<std::shared_ptr<Landmark_Detector>> landmark_detectors_;
  std::vector<std::shared_ptr<Landmark_Detector>> face_landmark_detectors_;
  std::vector<std::shared_ptr<Template_Extractor>> extractors_;
  bool detect_best_face_only_;
  bool automatic_landmarks_;
  bool tracking_enabled_;
  Tracker tracker_;
  int frame_count_ = 0;
  int num_threads_;
  detection_parameters_t detection_parameters_;
  landmark_parameters_t landmark_parameters_;
};
