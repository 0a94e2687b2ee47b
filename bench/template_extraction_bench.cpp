// Template extraction per face: kinds 2 (one template) and 3 (six templates at yaw 0), eyes 60
// and 200 px apart, 1 and 4 threads; the stage work split into warp, lighting, wavelets and
// quantisation (frontal model, its three stages). Peer: OpenCV doing the same stage work:
// pyrDown of the face region while the warp scale asks for halvings, warpAffine to the 134 x 142
// working plane, a 5-tap smoothing and three levels of four 4-tap bands.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "production/core/image_transformation/lighting_correction.hpp"
#include "production/core/image_transformation/point_set_alignment.hpp"
#include "production/core/recognition/models/recognition_model_files_test_support.hpp"
#include "production/core/recognition/models/recognition_model_manager.hpp"
#include "production/core/recognition/template_extractor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace model_files_testing;

// Model files for every name of kind 3 are written under a temporary folder and then loaded
// through one manager. The process id in the folder name keeps two runs at the same time apart.
struct Fixture {
  fs::path root = fs::temp_directory_path() / ("extraction_bench_" + std::to_string(::getpid()));
  Recognition_Model_Manager* manager = nullptr;
  Fixture() {
    // Each model gets the next seed, so the models differ from each other but are the same on
    // every run.
    unsigned seed = 1;
    for (const std::string& name : Recognition_Model_Manager::get_model_names(3)) {
      write_file(root / "recognition" / name / "full_model.bin",
                 full_model_bytes(tiny_model(3, 200, 64, seed++, 6, 3)));
    }
    // The manager is created after the loop because the files it is pointed at must exist by then.
    manager = new Recognition_Model_Manager(root.string(), "recognition");
  }
  ~Fixture() {
    delete manager;
    // With an error code, remove_all reports failure without throwing, which matters in a
    // destructor; a failed clean-up is ignored.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// Built on the first call, which the benchmarks make before their timed loops, and destroyed at
// normal process exit, when the folder is removed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// A 1280 x 960 face picture whose eyes lie eye_distance apart, and its landmarks.
struct Face {
  boost::shared_ptr<Image> image;
  cv::Mat mat;
  Object face;
};

// Places the first stage's reference points in the picture as landmarks: they are centred on their
// mean, scaled by k and moved to (640, 480), the middle of the picture. For eye_distance 60, k is
// about 0.202; for 200, about 0.674.
Face make_face(float eye_distance) {
  const Recognition_Model_Group g = fixture().manager->get_models(2);
  const auto& st = g.models[0]->sides[0].stages[0];
  const float k = eye_distance / 296.67f;
  Point_Generic<float> mean;
  for (const auto& q : st.reference_points) mean.x += q.x / 3, mean.y += q.y / 3;
  Face f;
  for (int i = 0; i < 3; ++i) {
    Detected_Object l;
    l.model_category = 3 + i;
    l.x = 640 + (st.reference_points[i].x - mean.x) * k;
    l.y = 480 + (st.reference_points[i].y - mean.y) * k;
    f.face.landmarks.append(l);
  }
  f.face.used_landmark_pose_determination = true;
  Float_Matrix plane;
  plane.allocate(0, 0, 1280, 960);
  // The fixed seed gives the same pixels on every call, so runs with different eye distances
  // differ only in their landmarks.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(0.0f, 40.0f);
  for (int y = 0; y < 960; ++y)
    for (int x = 0; x < 1280; ++x) plane(x, y) = 80.0f + 0.05f * x + noise(rng);
  // OpenCV wants the row step in bytes, hence the stride times 4 for floats. The clone gives mat
  // its own pixels, since plane is local to this function.
  f.mat = cv::Mat(960, 1280, CV_32F, plane.row(0) + plane.x_start(), plane.stride() * 4).clone();
  Array_List<Float_Matrix> channels;
  channels.append(plane);
  f.image = make_float_image(channels, Image::GRAY);
  // The result is dropped: asking once here keeps the work of a first request out of the timed
  // loops.
  f.image->get_float_channels(Image::GRAY);
  return f;
}

void BM_Extract(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const Face f = make_face(static_cast<float>(state.range(1)));
  const Template_Extractor e(fixture().manager->get_models(kind), 5.99f,
                             static_cast<int>(state.range(2)), 0, false);
  for (auto _ : state) {
    // Each iteration extracts into a fresh copy, so templates do not pile up from one to the next;
    // the copy is part of the measured time.
    Object face = f.face;
    e.extract(f.image, face);
    benchmark::DoNotOptimize(face.templates.count());
  }
  // Puts OpenMP back to one thread, so a 4-thread run does not affect the benchmarks after it.
  omp_set_num_threads(1);
}
BENCHMARK(BM_Extract)
    ->ArgNames({"kind", "eyes", "threads"})
    ->ArgsProduct({{2, 3}, {60, 200}, {1, 4}})
    ->Unit(benchmark::kMillisecond);

// The frontal model's three stages, one part at a time (the other parts prepared outside).
void BM_Part(benchmark::State& state) {
  const int part = static_cast<int>(state.range(0));
  const Face f = make_face(static_cast<float>(state.range(1)));
  const Recognition_Model_Group g = fixture().manager->get_models(2);
  const Template_Extractor e(g, 5.99f, 1, 0, false);
  const Recognition_Model& model = *g.models[0];
  const Float_Matrix plane = f.image->get_float_channels(Image::GRAY)[0];
  const auto& stages = model.sides[0].stages;
  Float_Matrix warped[3];
  Template_Extractor::transform_t transforms[3];
  for (int i = 0; i < 3; ++i) {
    // Inputs prepared outside the timing: warped feeds parts 1 and 2, transforms feeds part 3. The
    // transforms come from the warp without lighting correction.
    warped[i] = Template_Extractor::align_face(plane, f.face.landmarks, stages[i]);
    Wavelet_Transform w;
    w.create(warped[i], 0, 1, 3);
    transforms[i] = {Template_Extractor::gather_coefficients(w, stages[i].template_rect),
                     Template_Extractor::make_gains(1, 1, stages[i].level_scales, 3)};
  }
  for (auto _ : state) {
    // One iteration runs the chosen part for all three stages, so the reported time is per face
    // and not per stage.
    for (int i = 0; i < 3; ++i) {
      const auto& st = stages[i];
      switch (part) {
        case 0:
          benchmark::DoNotOptimize(Template_Extractor::align_face(plane, f.face.landmarks, st));
          break;
        case 1: {
          // Correcting a clone leaves warped[i] unchanged, so every iteration starts from the same
          // input. The copy and the mean and variance below count towards this part's time.
          const Float_Matrix w = warped[i].clone();
          lighting_correction::correct(w, e.lighting_filter(), st.lighting_correction_rect);
          benchmark::DoNotOptimize(region_mean_and_variance(w, st.lighting_correction_rect));
          break;
        }
        case 2: {
          Wavelet_Transform w;
          w.create(warped[i], 0, 1, 3);
          benchmark::DoNotOptimize(Template_Extractor::gather_coefficients(w, st.template_rect));
          break;
        }
        default:
          benchmark::DoNotOptimize(
              Template_Extractor::quantize_stage(transforms[i], model.features[i], 0));
      }
    }
  }
}
BENCHMARK(BM_Part)
    ->ArgNames({"part", "eyes"})
    ->ArgsProduct({{0, 1, 2, 3}, {60, 200}})
    ->Unit(benchmark::kMicrosecond);

// OpenCV doing the stage work of the frontal model's three stages.
void BM_PeerStages(benchmark::State& state) {
  const Face f = make_face(static_cast<float>(state.range(0)));
  cv::setNumThreads(static_cast<int>(state.range(1)));
  const Recognition_Model_Group g = fixture().manager->get_models(2);
  const auto& stages = g.models[0]->sides[0].stages;
  Array_List<Point_Generic<float>> p;
  for (const auto& l : f.face.landmarks) p.append({l.x, l.y});
  // These weights add up to 1, so smoothing keeps the brightness. The low filter below adds up to
  // 8 and is not normalised, so each low-low band scales flat areas by 64; only the time matters
  // here.
  const cv::Mat smooth5 = (cv::Mat_<float>(1, 5) << 0.0545f, 0.2442f, 0.4026f, 0.2442f, 0.0545f);
  const cv::Mat low = (cv::Mat_<float>(1, 4) << 1, 3, 3, 1);
  const cv::Mat high = (cv::Mat_<float>(1, 4) << -1, -3, 3, 1);
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      alignment_parameters a;
      a.reference_points = stages[i].reference_points;
      a.center_weights = stages[i].centre_weights;
      a.scale_weights = stages[i].scale_weights;
      a.rotation_weights = stages[i].rotation_weights;
      a.scale_factor = stages[i].alignment_scale;
      float s = estimate_alignment_scale(p, a);
      const float theta = estimate_alignment_rotation(p, a);
      Point_Generic<float> c = estimate_alignment_center(p, a);
      // The face region, halved while the scale asks for it.
      const int half = static_cast<int>(std::ceil(80.0f / s));
      cv::Rect roi(static_cast<int>(c.x) - half, static_cast<int>(c.y) - half, 2 * half, 2 * half);
      roi &= cv::Rect(0, 0, f.mat.cols, f.mat.rows);
      cv::Mat region = f.mat(roi);
      // The centre becomes relative to the region, so this must follow the clipping, which can
      // move the region's corner.
      c.x -= static_cast<float>(roi.x), c.y -= static_cast<float>(roi.y);
      cv::Mat halved;
      // Each halving doubles s and halves the centre, so the mapping to the working plane stays
      // the same. From s = 0.25 there is one halving, and the loop stops at 0.5.
      while (s < 0.5f) {
        cv::pyrDown(region, halved);
        region = halved;
        s *= 2, c.x /= 2, c.y /= 2;
      }
      cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(c.x, c.y), theta, s);
      // The rotation matrix leaves c in place; these shifts move it to (66.5, 70.5), the middle of
      // pixels 0 to 133 and 0 to 141.
      m.at<double>(0, 2) += 66.5 - c.x;
      m.at<double>(1, 2) += 70.5 - c.y;
      cv::Mat warped;
      cv::warpAffine(region, warped, m, cv::Size(134, 142), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                     cv::Scalar(127));
      cv::Mat smoothed;
      cv::sepFilter2D(warped, smoothed, -1, smooth5, smooth5);
      // The bands start from the unsmoothed warp; the smoothing is only there for its cost.
      cv::Mat source = warped;
      for (int level = 0; level < 3; ++level) {
        cv::Mat bands[4];
        cv::sepFilter2D(source, bands[0], -1, high, high);
        cv::sepFilter2D(source, bands[1], -1, low, high);
        cv::sepFilter2D(source, bands[2], -1, high, low);
        cv::sepFilter2D(source, bands[3], -1, low, low);
        cv::Mat next;
        // Halving drops the odd remainder: 134 x 142 becomes 67 x 71, then 33 x 35, then 16 x 17,
        // which is made but not filtered.
        cv::resize(bands[3], next, cv::Size(source.cols / 2, source.rows / 2), 0, 0,
                   cv::INTER_NEAREST);
        benchmark::DoNotOptimize(bands[0].data);
        source = next;
      }
      benchmark::DoNotOptimize(smoothed.data);
    }
  }
  // OpenCV's thread count is a global setting, so it is put back for the benchmarks that follow.
  cv::setNumThreads(1);
}
BENCHMARK(BM_PeerStages)
    ->ArgNames({"eyes", "threads"})
    ->ArgsProduct({{60, 200}, {1, 4}})
    ->Unit(benchmark::kMicrosecond);

// Ours doing the same three stages: warp, lighting and wavelets (no quantisation).
void BM_OurStages(benchmark::State& state) {
  const Face f = make_face(static_cast<float>(state.range(0)));
  const Recognition_Model_Group g = fixture().manager->get_models(2);
  // The thread count under test enters only through this extractor; otherwise the loop takes just
  // its lighting filter and calls the static stage functions.
  const Template_Extractor e(g, 5.99f, static_cast<int>(state.range(1)), 0, false);
  const auto& stages = g.models[0]->sides[0].stages;
  const Float_Matrix plane = f.image->get_float_channels(Image::GRAY)[0];
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      const auto& st = stages[i];
      // A new warp on each pass, so the correction needs no clone here, unlike in BM_Part.
      const Float_Matrix w = Template_Extractor::align_face(plane, f.face.landmarks, st);
      lighting_correction::correct(w, e.lighting_filter(), st.lighting_correction_rect);
      Wavelet_Transform t;
      t.create(w, 0, 1, 3);
      benchmark::DoNotOptimize(Template_Extractor::gather_coefficients(t, st.template_rect));
    }
  }
  omp_set_num_threads(1);
}
// The same arguments and unit as BM_PeerStages, so the two can be compared row by row.
BENCHMARK(BM_OurStages)
    ->ArgNames({"eyes", "threads"})
    ->ArgsProduct({{60, 200}, {1, 4}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
