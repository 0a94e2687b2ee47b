// The planted-face world of the detection benches (production/testing): the planted models in a
// folder of their own for the run, the head models' set that the library's detection contexts
// use, and a gray photo with faces planted on a grid; the whole search on it, and OpenCV's
// trained frontal-face cascade (CascadeClassifier::detectMultiScale, factor 1.189, 3
// neighbours, minimum 32 pixels) on the same photo with the same thread count. The models
// differ (ours are untrained planted models, the cascade a trained one), so a ratio is a
// yardstick of scale, not of like work; counter "faces" says what each side found.
#pragma once

#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <vector>

#include "production/core/detection/detector.hpp"
#include "production/core/detection/models/detection_model_manager.hpp"
#include "production/testing/planted_models.hpp"
#include "production/testing/planted_pictures.hpp"

namespace planted_bench {

class World {
 public:
  // Faces on a columns x rows grid of a width x height photo, planted on `background` (gray
  // bytes, row by row) or, without one, on the planted pictures' own gradient.
  World(const std::string& name, int width, int height, int columns, int rows,
        const unsigned char* background = nullptr)
      : root_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))),
        manager_(root_.string(), "detection"),
        detector_(load_models(root_, manager_)),
        picture_(width, height) {
    if (background != nullptr) {
      std::copy_n(background, static_cast<std::size_t>(width) * height, picture_.data());
    }
    for (const planted_faces::face_t& f : planted_faces::grid_faces(width, height, columns, rows))
      picture_.plant(f);
    Byte_Matrix plane;
    plane.allocate(0, 0, width, height);
    for (int y = 0; y < height; ++y)
      std::copy_n(picture_.pixels().data() + static_cast<std::size_t>(y) * width, width,
                  plane.row(y));
    Array_List<Byte_Matrix> channels(1);
    channels.append(plane);
    image_ = make_byte_image(channels, Image::GRAY);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  Detector& detector() { return detector_; }
  const boost::shared_ptr<Image>& image() const { return image_; }
  cv::Mat gray() const {
    return cv::Mat(picture_.height(), picture_.width(), CV_8UC1,
                   const_cast<unsigned char*>(picture_.pixels().data()));
  }
  double megapixels() const { return 1e-6 * picture_.width() * picture_.height(); }

  // The library's defaults for a detection context (minimum size 0, at most 100), at the
  // planted benches' threshold.
  static detection_parameters_t parameters(int pruning, int threads) {
    detection_parameters_t p(0, 4);
    p.set_max_size(100);
    p.set_search_pruning_aggressiveness(pruning);
    p.detection_threshold = 2.0f;
    p.num_threads = threads;
    return p;
  }

 private:
  static Detection_Model_Set load_models(const std::filesystem::path& root,
                                         Detection_Model_Manager& manager) {
    planted_faces::write_models(root);
    return manager.get_models(3);
  }

  std::filesystem::path root_;
  Detection_Model_Manager manager_;
  Detector detector_;
  planted_faces::Picture picture_;
  boost::shared_ptr<Image> image_;
};

// Detector::detect_faces on the world's photo in every iteration; "faces": those above the
// detection threshold.
inline void detect_faces(benchmark::State& state, World& world,
                         const detection_parameters_t& parameters) {
  const int saved = omp_get_max_threads();
  std::int64_t faces = 0;
  for (auto _ : state) {
    const Array_List<Object> found = world.detector().detect_faces(world.image(), parameters);
    faces = 0;
    for (const Object& face : found)
      if (face.detection.confidence > parameters.detection_threshold) ++faces;
  }
  omp_set_num_threads(saved);
  state.counters["faces"] = static_cast<double>(faces);
}

// The trained cascade on the world's photo with `threads` threads in every iteration.
inline void cascade_faces(benchmark::State& state, const World& world, int threads) {
  cv::CascadeClassifier cascade;
  if (!cascade.load("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml")) {
    state.SkipWithError("opencv-data's frontal face cascade is not installed");
    return;
  }
  const cv::Mat gray = world.gray();
  const int saved = cv::getNumThreads();
  cv::setNumThreads(threads);
  std::vector<cv::Rect> faces;
  for (auto _ : state) {
    cascade.detectMultiScale(gray, faces, 1.189, 3, 0, cv::Size(32, 32));
    benchmark::DoNotOptimize(faces.data());
  }
  cv::setNumThreads(saved);
  state.counters["faces"] = static_cast<double>(faces.size());
}

}  // namespace planted_bench
