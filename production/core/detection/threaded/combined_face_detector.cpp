#include "production/core/detection/threaded/combined_face_detector.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "production/core/detection/models/detection_model_manager.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/general/threading/parallel_rows.hpp"
#include "production/core/recognition/models/recognition_model_manager.hpp"

namespace {

// Lends each range of faces a landmark detector that no other range holds (a detector rewrites
// its enable flags and pyramids per face). No more ranges run at once than there are threads,
// and a team has a detector per thread, so the wait is only a guard.
class Detector_Lender {
 public:
  explicit Detector_Lender(std::span<Landmark_Detector* const> team)
      : free_(team.begin(), team.end()) {}

  Landmark_Detector* borrow() {
    std::unique_lock<std::mutex> lock(mutex_);
    returned_.wait(lock, [&] { return !free_.empty(); });
    Landmark_Detector* d = free_.back();
    free_.pop_back();
    return d;
  }

  void give_back(Landmark_Detector* d) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(d);
    }
    returned_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<Landmark_Detector*> free_;
};

// Landmarks for every face, side by side when the team has several detectors. Each face's
// landmarks depend on the image and that face alone, so the faces come out as one after the
// other would give them, and a failure raised is the first failing face's.
void find_landmarks(std::span<Landmark_Detector* const> team, const boost::shared_ptr<Image>& image,
                    const landmark_parameters_t& parameters, Array_List<Object>& faces) {
  const int count = faces.count();
  if (team.size() < 2 || count < 2) {
    for (Object& face : faces) team[0]->detect_landmarks(image, parameters, face);
    return;
  }
  // The crops read the image's grey planes, which the image makes on first use: made here,
  // before threads share the image.
  image->get_float_channels(Image::GRAY);
  Detector_Lender lender(team);
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(count));
  // A face's crop and search are worth a thread each.
  parallel_rows(0, count, kMinParallelSamples, [&](int first, int last) {
    Landmark_Detector* d = lender.borrow();
    for (int i = first; i < last; ++i) {
      try {
        d->detect_landmarks(image, parameters, faces[i]);
      } catch (...) {
        errors[static_cast<std::size_t>(i)] = std::current_exception();
      }
    }
    lender.give_back(d);
  });
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace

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

void Combined_Face_Detector::add_face_landmark_detectors(
    const detector_configuration_t& configuration, int count) {
  if (configuration.landmark_model_set == 0) return;
  Detection_Model_Manager& detection =
      Detection_Model_Manager::instance(configuration.models_directory, "detection");
  for (int i = 1; i < count; ++i) {
    face_landmark_detectors_.push_back(std::make_shared<Landmark_Detector>(
        detection.get_models(configuration.landmark_model_set)));
  }
}

std::vector<Landmark_Detector*> Combined_Face_Detector::landmark_team(int worker) const {
  std::vector<Landmark_Detector*> team{landmark_detectors_[static_cast<std::size_t>(worker)].get()};
  if (worker == 0) {
    for (const auto& d : face_landmark_detectors_) team.push_back(d.get());
  }
  return team;
}

std::vector<Object> Combined_Face_Detector::process_image(int worker,
                                                          const boost::shared_ptr<Image>& image) {
  const std::size_t w = static_cast<std::size_t>(worker);
  return run_pipeline(*detectors_[w], landmark_team(worker), *extractors_[w], image);
}

std::vector<Object> Combined_Face_Detector::run_pipeline(
    Detector& detector, std::span<Landmark_Detector* const> landmarks,
    const Template_Extractor& extractor, const boost::shared_ptr<Image>& image) const {
  const bool want_landmarks =
      detect_best_face_only_ || (landmark_parameters_.enabled && automatic_landmarks_);
  if (want_landmarks && (landmarks.empty() || landmarks[0] == nullptr))
    ZVR_RAISE(ERR_UNIMPLEMENTED, "Combined_Face_Detector::process_image", 71);
  Array_List<Object> found;
  if (detect_best_face_only_) {
    found = detector.detect(image, detection_parameters_, landmark_parameters_, landmarks[0], 1);
  } else {
    found = detector.detect_faces(image, detection_parameters_);
    if (want_landmarks) find_landmarks(landmarks, image, landmark_parameters_, found);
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
