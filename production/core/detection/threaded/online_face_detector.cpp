/*
 * Runs one image at a time through detector set 0 and, with tracking, passes the faces on to the
 * tracker and returns its view of them. Finished tracks gather in the tracker until
 * get_completed_tracks takes them out.
 */
#include "production/core/detection/threaded/online_face_detector.hpp"

#include "production/core/general/exception.hpp"

namespace {

// The search inside one image runs on num_threads threads when that is above 1.
detector_configuration_t with_serial_threads(detector_configuration_t configuration) {
  if (configuration.num_threads > 1) {
    configuration.detection_parameters.num_threads = configuration.num_threads;
    configuration.landmark_parameters.num_threads = configuration.num_threads;
  }
  return configuration;
}

}  // namespace

Online_Face_Detector::Online_Face_Detector(detector_configuration_t configuration)
    : Combined_Face_Detector(with_serial_threads(configuration)) {
  // The local configuration still has its own parameters, as the copy with the thread counts went
  // to the base alone; one set serves the single caller.
  build_detector_sets(configuration, 1);
  add_face_landmark_detectors(configuration, configuration.num_threads);
}

std::vector<Object> Online_Face_Detector::detect(const boost::shared_ptr<Image>& image) {
  tracker_frame_t frame;
  frame.frame_number = frame_count_++;
  frame.image = image;
  // Goes before the costly detection so that an image of the wrong size is refused early.
  if (tracking_enabled_) tracker_.pre_process(frame);
  std::vector<Object> faces = process_image(0, image);
  if (!tracking_enabled_) return faces;
  frame.objects = std::move(faces);
  tracker_.track_objects(frame);
  return tracker_.latest_frame_results();
}

void Online_Face_Detector::detect_landmarks(const boost::shared_ptr<Image>& image, Object& face) {
  if (landmark_detectors_[0] == nullptr)
    ZVR_RAISE(ERR_UNIMPLEMENTED, "Online_Face_Detector::detect_landmarks", 92);
  landmark_detectors_[0]->detect_landmarks(image, landmark_parameters_, face);
}

void Online_Face_Detector::finalize_tracks() {
  if (!tracking_enabled_)
    ZVR_RAISE(ERR_UNSUPPORTED_USE, "Online_Face_Detector::finalize_tracks", 100);
  tracker_.finalize();
}

std::vector<Track> Online_Face_Detector::get_completed_tracks() {
  if (!tracking_enabled_)
    ZVR_RAISE(ERR_UNSUPPORTED_USE, "Online_Face_Detector::get_completed_tracks", 108);
  std::vector<Track> tracks = tracker_.completed_tracks();
  // Cleared after the tracks are copied out, so the next call hands out later ones only.
  tracker_.clear_completed_tracks();
  return tracks;
}
