// Tests and benchmarks only: detectors whose per-image step is scripted (a fake cost, faces
// per frame, failures, waits on latches) or runs the real pipeline on planted models, and the
// marker-face scenes those models find.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "production/core/detection/landmark_test_support.hpp"
#include "production/core/detection/threaded/offline_face_detector.hpp"
#include "production/core/detection/threaded/online_face_detector.hpp"

namespace pipeline_testing {

// A configuration that loads no model files: the test's per-image step replaces detection.
inline detector_configuration_t no_models(int num_threads = 1, bool tracking = false) {
  detector_configuration_t c;
  c.detector_model_set = 0;
  c.landmark_model_set = 0;
  c.num_threads = num_threads;
  c.tracking_enabled = tracking;
  return c;
}

// A detector of kind Base whose per-image step is `step(worker, frame)`; the frame is the
// number the test gave the image with number_image.
template <typename Base>
class Scripted : public Base {
 public:
  using Step = std::function<std::vector<Object>(int worker, int frame)>;

  Scripted(detector_configuration_t configuration, Step step)
      : Base(std::move(configuration)), step_(std::move(step)) {}
  ~Scripted() override {
    if constexpr (std::is_base_of_v<Offline_Face_Detector, Base>) this->stop_jobs();
  }

  // An image of the size, known to the step as `frame`.
  boost::shared_ptr<Image> image(int frame, int width = 32, int height = 24) {
    Byte_Matrix plane;
    plane.allocate(0, 0, width, height);
    plane.fill(static_cast<unsigned char>(frame & 0xFF));
    Array_List<Byte_Matrix> planes(1);
    planes.append(plane);
    boost::shared_ptr<Image> made = make_byte_image(planes, Image::GRAY);
    std::lock_guard<std::mutex> lock(mutex_);
    frames_[made.get()] = frame;
    return made;
  }

  std::vector<Object> process_image(int worker, const boost::shared_ptr<Image>& image) override {
    int frame = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = frames_.find(image.get());
      if (found != frames_.end()) frame = found->second;
    }
    return step_(worker, frame);
  }

 private:
  Step step_;
  std::mutex mutex_;
  std::unordered_map<const Image*, int> frames_;
};

// Detection models planted by the landmark tests: marker faces and their eye and nose dots.
class Planted_Models {
 public:
  explicit Planted_Models(int workers) {
    for (int i = 0; i < workers; ++i) {
      detectors_.push_back(std::make_unique<Detector>(faces_.set()));
      landmarks_.push_back(std::make_unique<Landmark_Detector>(landmark_models_.set()));
    }
  }
  Detector& detector(int worker) { return *detectors_[static_cast<std::size_t>(worker)]; }
  // The landmark detectors of workers first .. first + count - 1.
  std::vector<Landmark_Detector*> landmarks(int first, int count) {
    std::vector<Landmark_Detector*> team;
    for (int i = first; i < first + count; ++i) {
      team.push_back(landmarks_[static_cast<std::size_t>(i)].get());
    }
    return team;
  }

 private:
  landmark_testing::Face_Models faces_;
  landmark_testing::Landmark_Models landmark_models_;
  std::vector<std::unique_ptr<Detector>> detectors_;
  std::vector<std::unique_ptr<Landmark_Detector>> landmarks_;
};

// A detector of kind Base that runs the real per-image pipeline on planted models, with the
// extractors it built itself. A batch worker has its own landmark detector, the serial detector
// one per thread (as the detectors' own sets are given out).
template <typename Base>
class Planted : public Base {
 public:
  Planted(detector_configuration_t configuration, Planted_Models& models)
      : Base(std::move(configuration)), models_(models) {}
  ~Planted() override {
    if constexpr (std::is_base_of_v<Offline_Face_Detector, Base>) this->stop_jobs();
  }
  std::vector<Object> process_image(int worker, const boost::shared_ptr<Image>& image) override {
    const int team = std::is_base_of_v<Offline_Face_Detector, Base> ? 1 : this->num_threads_;
    return this->run_pipeline(models_.detector(worker), models_.landmarks(worker, team),
                              *this->extractors_[static_cast<std::size_t>(worker)], image);
  }

 private:
  Planted_Models& models_;
};

// The face search at the markers' level only.
inline detection_parameters_t marker_parameters() {
  detection_parameters_t p(landmark_testing::kMarkerLevel, 4);
  p.set_max_size(landmark_testing::kMarkerLevel);
  return p;
}

// A marker face (frontal) with its eye and nose dots at the centre of window (ax, ay).
inline void draw_marker_face(Float_Matrix& plane, int ax, int ay, bool with_dots = true) {
  using namespace landmark_testing;
  const float cx = marker_face_centre(ax), cy = marker_face_centre(ay);
  draw_face(plane, cx, cy, 14, 18);
  draw_face_markers(plane, cx, cy, kFrontalInset);
  if (!with_dots) return;
  for (const dot_t& d : kFrontalDots) draw_dot(plane, cx + d.x, cy + d.y, kDotRadius);
}

}  // namespace pipeline_testing
