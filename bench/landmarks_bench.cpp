// Landmark detection of one face on one thread (crop, search of the sector's models in their
// regions, combination, bonus), beside CascadeClassifier::detectMultiScale with
// haarcascade_eye.xml (factor 1.189, one thread) over the same face crop.
//
// Argument: the per-yaw scale_factor of a frontal face (1, 2, 4), or 0 for a face with three
// per-yaw detections (sectors 1 to 3, scale 2) searched with landmark pose determination.
// The models are the synthetic one-stage landmark set of the tests (real names and windows; no
// trained data ships with the sources), so the figures measure the search machinery around the
// models rather than trained cascades.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>
#include <vector>

#include "production/core/detection/landmark_detector.hpp"
#include "production/core/detection/landmark_test_support.hpp"

namespace {

using namespace landmark_testing;

constexpr float kFaceX = 320, kFaceY = 240;

struct fixture_t {
  Landmark_Models models;
  Landmark_Detector detector{models.set()};
  boost::shared_ptr<Image> image;

  fixture_t() {
    Float_Matrix plane = grey_plane(640, 480, kBackgroundGrey);
    draw_face(plane, kFaceX, kFaceY, 60, 75);
    for (const dot_t& d : kFrontalDots) draw_dot(plane, kFaceX + d.x, kFaceY + d.y, kDotRadius);
    image = image_of(plane);
  }
};

fixture_t& fixture() {
  static fixture_t f;
  return f;
}

Object face_for(int argument) {
  if (argument == 0) return face_at(kFaceX, kFaceY, 2.0f, 0, 0, {1, 2, 3});
  return face_at(kFaceX, kFaceY, static_cast<float>(argument), 0, 0, {2});
}

void BM_Landmarks_Ours(benchmark::State& state) {
  fixture_t& f = fixture();
  const Object face = face_for(static_cast<int>(state.range(0)));
  landmark_settings_t settings;
  settings.num_threads = 1;
  settings.yaw_limit = 36.0f;
  settings.use_landmark_pose_determination = state.range(0) == 0;
  for (auto _ : state) {
    Object copy = face;
    copy.landmarks = Array_List<Detected_Object>();
    f.detector.detect_landmarks(f.image, settings, copy);
    benchmark::DoNotOptimize(copy.landmarks.count());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Landmarks_EyeCascade(benchmark::State& state) {
  fixture_t& f = fixture();
  cv::CascadeClassifier cascade;
  if (!cascade.load("/usr/share/opencv4/haarcascades/haarcascade_eye.xml")) {
    state.SkipWithError("opencv-data's eye cascade is not installed");
    return;
  }
  const Object face = face_for(static_cast<int>(state.range(0)));
  Array<bool> sectors(5);
  for (int s = 0; s < 5; ++s) sectors[s] = face.detection_by_yaw[s].model_category != 0;
  const Float_Matrix crop =
      Landmark_Detector::face_crop(f.image, face, sectors, 0.0f)->get_float_channels(0)[0];
  cv::Mat gray;
  cv::Mat(crop.height(), crop.width(), CV_32F,
          crop.origin() + crop.y_start() * crop.stride() + crop.x_start(),
          static_cast<size_t>(crop.stride()) * sizeof(float))
      .convertTo(gray, CV_8U);
  const int saved = cv::getNumThreads();
  cv::setNumThreads(1);
  std::vector<cv::Rect> eyes;
  for (auto _ : state) {
    cascade.detectMultiScale(gray, eyes, 1.189, 3, 0, cv::Size(20, 20));
    benchmark::DoNotOptimize(eyes.data());
  }
  cv::setNumThreads(saved);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Landmarks_Ours)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Landmarks_EyeCascade)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
