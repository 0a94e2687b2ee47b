#include "production/core/detection/threaded/combined_face_detector.hpp"

#include "production/core/detection/models/detection_model_manager.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/recognition/models/recognition_model_manager.hpp"

detector_configuration_t::detector_configuration_t()
    : tracker_parameters(make_context_tracker_parameters(0, 0, false, false, 0.0f)) {}

Combined_Face_Detector::Combined_Face_Detector(detector_configuration_t configuration)
    : detect_best_face_only_(configuration.detect_best_face_only),
      automatic_landmarks_(configuration.automatic_landmarks),
      tracking_enabled_(configuration.tracking_enabled),
      tracker_(configuration.tracker_parameters),
      num_threads_(configuration.num_threads),
      detection_parameters_(configuration.detection_parameters),
      landmark_parameters_(configuration.landmark_parameters) {
  const bool landmarks = landmark_parameters_.enabled;
  if (detect_best_face_only_ && !landmarks)
    ZVR_RAISE(ERR_UNSUPPORTED_USE, "Combined_Face_Detector::Combined_Face_Detector", 32);
  if (configuration.extraction_recognizer != 0 && !landmarks)
    ZVR_RAISE(ERR_UNSUPPORTED_USE, "Combined_Face_Detector::Combined_Face_Detector", 36);
  if (tracking_enabled_ && configuration.extraction_recognizer != 0)
    ZVR_RAISE(ERR_UNSUPPORTED_USE, "Combined_Face_Detector::Combined_Face_Detector", 40);
  // The detector and the cut below both use the tracker's threshold.
  if (tracking_enabled_) detection_parameters_.detection_threshold = tracker_.candidate_threshold();
}

Combined_Face_Detector::~Combined_Face_Detector() = default;

void Combined_Face_Detector::build_detector_sets(const detector_configuration_t& configuration,
                                                 int count) {
  Detection_Model_Manager& detection =
      Detection_Model_Manager::instance(configuration.models_directory, "detection");
  Recognition_Model_Manager& recognition =
      Recognition_Model_Manager::instance(configuration.models_directory, "recognition");
  for (int i = 0; i < count; ++i) {
    detectors_.push_back(
        std::make_shared<Detector>(detection.get_models(configuration.detector_model_set)));
    // Set 0 has no models, which a landmark detector refuses: no landmark detector then.
    landmark_detectors_.push_back(configuration.landmark_model_set == 0
                                      ? nullptr
                                      : std::make_shared<Landmark_Detector>(detection.get_models(
                                            configuration.landmark_model_set)));
    extractors_.push_back(std::make_shared<Template_Extractor>(
        recognition.get_models(configuration.extraction_recognizer),
        configuration.extraction_constant, configuration.extraction_threads,
        configuration.extraction_argument, configuration.extraction_thumbnails));
  }
}

std::vector<Object> Combined_Face_Detector::process_image(int worker,
                                                          const boost::shared_ptr<Image>& image) {
  const std::size_t w = static_cast<std::size_t>(worker);
  return run_pipeline(*detectors_[w], landmark_detectors_[w].get(), *extractors_[w], image);
}

std::vector<Object> Combined_Face_Detector::run_pipeline(
    Detector& detector, Landmark_Detector* landmarks, const Template_Extractor& extractor,
    const boost::shared_ptr<Image>& image) const {
  const bool want_landmarks =
      detect_best_face_only_ || (landmark_parameters_.enabled && automatic_landmarks_);
  if (want_landmarks && landmarks == nullptr)
    ZVR_RAISE(ERR_UNIMPLEMENTED, "Combined_Face_Detector::process_image", 71);
  Array_List<Object> found;
  if (detect_best_face_only_) {
    found = detector.detect(image, detection_parameters_, landmark_parameters_, landmarks, 1);
  } else {
    found = detector.detect_faces(image, detection_parameters_);
    if (want_landmarks) {
      for (Object& face : found) landmarks->detect_landmarks(image, landmark_parameters_, face);
    }
  }
  std::vector<Object> kept;
  kept.reserve(static_cast<std::size_t>(found.count()));
  const float threshold = detection_parameters_.detection_threshold;
  for (const Object& face : found) {
    if (face.detection.confidence > threshold) kept.push_back(face);
  }
  for (Object& face : kept) extractor.extract(image, face);
  return kept;
}
