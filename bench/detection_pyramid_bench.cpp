// The detection hot path on a 1920 x 1080 image, 4 levels per octave, beside OpenCV:
//  - all pyramid levels and both wavelet transforms of each, beside the same-shaped OpenCV
//    pipeline (5-tap sepFilter2D for level 0, resize inside an octave, pyrDown across one, and
//    four 4-tap sepFilter2D per wavelet level for two levels);
//  - the first stage (8 x 10 table, three coefficients) over all levels, beside cv::filter2D
//    of the same planes with an 8 x 10 kernel;
//  - the whole search, Detector::detect_faces with the planted-face head models
//    (production/testing) on a 1920 x 1080 photo of twelve planted faces, beside
//    CascadeClassifier::detectMultiScale (haarcascade_frontalface_default.xml, factor 1.189,
//    3 neighbours, minimum 32 pixels) on the same photo; argument: threads (0 = all). The
//    models differ (ours are untrained planted models, the cascade a trained one), so the ratio
//    is a yardstick of scale, not of like work. Counter "faces": what each side found;
//  - each feature kernel on 2,000 candidates (20 clusters of 10 x 10) beside the plain
//    per-candidate reference.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "bench/planted_world.hpp"
#include "production/core/detection/detector.hpp"
#include "production/core/detection/feature_kernels_test_support.hpp"
#include "production/core/detection/first_stage.hpp"
#include "production/core/detection/pyramid_test_support.hpp"
#include "production/core/detection/wavelet_pyramid.hpp"
#include "production/core/image_transformation/filter/smoothing_taps.hpp"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// Smooth shapes on a gradient with noise: content a cascade does not reject at once everywhere.
boost::shared_ptr<Image> test_image() {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 6.0f);
  std::uniform_int_distribution<int> cx(0, kWidth), cy(0, kHeight), radius(10, 120);
  cv::Mat m(kHeight, kWidth, CV_32F);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) m.at<float>(y, x) = 60.0f + 80.0f * x / kWidth;
  for (int i = 0; i < 300; ++i)
    cv::circle(m, {cx(rng), cy(rng)}, radius(rng), cv::Scalar(40 + (i * 37) % 180), -1);
  cv::GaussianBlur(m, m, {0, 0}, 2.0);
  Float_Matrix plane;
  plane.allocate(0, 0, kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      plane(x, y) = std::clamp(m.at<float>(y, x) + noise(rng), 0.0f, 255.0f);
  Array_List<Float_Matrix> channels(1);
  channels.append(plane);
  return make_float_image(channels, Image::GRAY);
}

cv::Mat as_mat(const Float_Matrix& m) {
  return cv::Mat(m.height(), m.width(), CV_32F, m.origin() + m.y_start() * m.stride() + m.x_start(),
                 static_cast<size_t>(m.stride()) * sizeof(float));
}

struct fixture_t {
  pyramid_testing::Model_Set_Builder builder;
  Detection_Model_Set set;
  boost::shared_ptr<Image> image = test_image();
  detection_parameters_t parameters{0, 4};
  Stage_Model stage;

  fixture_t() {
    builder.add_model(24, 32);
    set = builder.set();
    parameters.region_at_scale(image->bounds(), 24, 32, 0.0f, 1.0f);
    stage = first_stage_model();
  }

  // Three coefficients of levels 1 and 2, an 8 x 10 table, a threshold few windows pass.
  static Stage_Model first_stage_model() {
    std::mt19937 rng(5);
    Detection_Feature f;
    f.extractions = Array<kernel_testing::Extraction>(3);
    f.extractions[0] = {1.0f, 0, 0, 0, 2, 1, 0};
    f.extractions[1] = {1.0f, 0, 1, 0, 1, 2, 1};
    f.extractions[2] = {1.0f, 0, 0, 1, 1, 2, 2};
    model_io::projected_quantizer_t q;
    q.thresholds = Array<Array<float>>(3);
    for (int j = 0; j < 3; ++j) q.thresholds[j] = model_testing::array_of<float>({-40, -8, 8, 40});
    f.quantizer.reset(new Projected_Scalar_Quantizer(q));
    return kernel_testing::first_stage_of(f, 8, 10, rng, -1.0f, 0.3f, 0.0f);
  }
};

fixture_t& fixture() {
  static fixture_t f;
  return f;
}

void BM_Pyramids_Ours(benchmark::State& state) {
  fixture_t& f = fixture();
  Wavelet_Pyramid pyramid(&f.set);
  for (auto _ : state) {
    pyramid.set_image(f.image, f.parameters);
    for (int k = f.parameters.min_size; k <= f.parameters.max_size; ++k) {
      benchmark::DoNotOptimize(&pyramid.transform(k, true));
    }
  }
  state.counters["levels"] = f.parameters.max_size - f.parameters.min_size + 1;
}

void BM_Pyramids_OpenCV(benchmark::State& state) {
  fixture_t& f = fixture();
  const cv::Mat image = as_mat(f.image->get_float_channels(Image::GRAY)[0]);
  const cv::Mat taps5(1, 5, CV_32F, const_cast<float*>(smoothing_taps[1]));
  const float low[4] = {1, 3, 3, 1}, high[4] = {-1, -3, 3, 1};
  const cv::Mat l4(1, 4, CV_32F, const_cast<float*>(low)),
      h4(1, 4, CV_32F, const_cast<float*>(high));
  std::vector<cv::Mat> levels(f.parameters.max_size + 1);
  cv::Mat band[4], current;
  for (auto _ : state) {
    for (int k = 0; k <= f.parameters.max_size; ++k) {
      if (k == 0) {
        cv::sepFilter2D(image, levels[0], CV_32F, taps5, taps5);
      } else if (k < 4) {
        const double s = std::pow(2.0, -k / 4.0);
        cv::resize(levels[0], levels[k], {}, s, s, cv::INTER_LINEAR);
      } else {
        cv::pyrDown(levels[k - 4], levels[k]);
      }
      current = levels[k];
      for (int w = 0; w < 2; ++w) {
        cv::sepFilter2D(current, band[0], CV_32F, h4, h4);
        cv::sepFilter2D(current, band[1], CV_32F, l4, h4);
        cv::sepFilter2D(current, band[2], CV_32F, h4, l4);
        cv::sepFilter2D(current, band[3], CV_32F, l4, l4);
        current = band[3];
      }
      benchmark::DoNotOptimize(current.data);
    }
  }
}

// The search region at level k: the level's plane without the search margins.
Rect_Generic<int> search_at(Wavelet_Pyramid& pyramid, int k) {
  return pyramid.image_pyramid().shrunk(pyramid.image_pyramid().level(k).bounds());
}

// Transforms of every level, computed once for the first-stage benchmarks.
Wavelet_Pyramid& prepared_pyramid() {
  fixture_t& f = fixture();
  static Wavelet_Pyramid* pyramid = [&] {
    auto* p = new Wavelet_Pyramid(&f.set);
    p->set_image(f.image, f.parameters);
    for (int k = f.parameters.min_size; k <= f.parameters.max_size; ++k) p->transform(k, false);
    return p;
  }();
  return *pyramid;
}

void BM_FirstStage_Ours(benchmark::State& state) {
  fixture_t& f = fixture();
  Wavelet_Pyramid& pyramid = prepared_pyramid();
  std::int64_t candidates = 0;
  for (auto _ : state) {
    for (int k = f.parameters.min_size; k <= f.parameters.max_size; ++k) {
      const Candidate_List list = first_stage::evaluate_first_stage(
          f.stage, pyramid.transform(k, false), search_at(pyramid, k));
      candidates += list.count();
    }
  }
  state.counters["candidates"] =
      benchmark::Counter(static_cast<double>(candidates), benchmark::Counter::kAvgIterations);
}

void BM_FirstStage_Filter2D(benchmark::State& state) {
  fixture_t& f = fixture();
  Wavelet_Pyramid& pyramid = prepared_pyramid();
  cv::Mat kernel(10, 8, CV_32F, cv::Scalar(0.0125f));
  cv::Mat out;
  for (auto _ : state) {
    for (int k = f.parameters.min_size; k <= f.parameters.max_size; ++k) {
      cv::filter2D(as_mat(pyramid.transform(k, false).band(1, 3)), out, CV_32F, kernel);
      benchmark::DoNotOptimize(out.data);
    }
  }
}

// The planted-face world: twelve planted faces on a 1920 x 1080 photo of the pictures' own
// gradient.
planted_bench::World& planted_world() {
  static planted_bench::World w("detection_pyramid_bench", kWidth, kHeight, 4, 3);
  return w;
}

int threads_of(const benchmark::State& state) {
  return state.range(0) == 0 ? omp_get_num_procs() : static_cast<int>(state.range(0));
}

void BM_DetectFaces_Ours(benchmark::State& state) {
  planted_bench::detect_faces(state, planted_world(),
                              planted_bench::World::parameters(0, threads_of(state)));
}

void BM_DetectFaces_CascadeClassifier(benchmark::State& state) {
  planted_bench::cascade_faces(state, planted_world(), threads_of(state));
}

// Kernels: argument 0 scalar, 1..5 projected n = 3 (weighted), 6, 7, 12, 14; 6..9 tree n = 8,
// 10, 16, 20.
struct kernel_case_t {
  Wavelet_Transform transform;
  Detection_Feature feature;
  std::vector<Candidate> candidates;
  kernel_testing::Lighting lighting = kernel_testing::lighting_of(2000, 0.8f, 1.2f);

  explicit kernel_case_t(int which) {
    transform.create(fixture().image->get_float_channels(Image::GRAY)[0], 0, 3, 2);
    kernel_testing::random_case_t rc{std::mt19937(which), 2};
    const int projected[] = {3, 6, 7, 12, 14}, tree[] = {8, 10, 16, 20};
    feature = which == 0  ? rc.scalar()
              : which < 6 ? rc.projected(projected[which - 1], 0.5f, 8)
                          : rc.tree(tree[which - 6], true);
    // Survivors of a stage lie in clusters: 20 blocks of 10 x 10 neighbouring windows.
    std::uniform_int_distribution<int> cx(10, 1800), cy(10, 950);
    for (int b = 0; b < 20; ++b) {
      const int x0 = cx(rc.rng), y0 = cy(rc.rng);
      for (int i = 0; i < 100; ++i) candidates.push_back({x0 + i % 10, y0 + i / 10, 0.0f, 0});
    }
  }
};

const char* kernel_name(int which) {
  static const char* names[] = {"scalar",      "projected3",  "projected6", "projected7",
                                "projected12", "projected14", "tree8",      "tree10",
                                "tree16",      "tree20"};
  return names[which];
}

void BM_Kernel_Ours(benchmark::State& state) {
  const kernel_case_t c(static_cast<int>(state.range(0)));
  const Candidate_List list = kernel_testing::candidates(c.candidates, 0);
  for (auto _ : state) {
    feature_kernels::accumulate_feature(list, c.feature, c.transform, c.lighting);
    benchmark::DoNotOptimize(list[0].score);
  }
  state.SetLabel(kernel_name(static_cast<int>(state.range(0))));
  state.SetItemsProcessed(state.iterations() * 2000);
}

void BM_Kernel_PlainReference(benchmark::State& state) {
  const kernel_case_t c(static_cast<int>(state.range(0)));
  const Candidate_List list = kernel_testing::candidates(c.candidates, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kernel_testing::plain_scores(list, c.feature, c.transform, c.lighting));
  }
  state.SetLabel(kernel_name(static_cast<int>(state.range(0))));
  state.SetItemsProcessed(state.iterations() * 2000);
}

BENCHMARK(BM_Pyramids_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pyramids_OpenCV)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstStage_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstStage_Filter2D)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetectFaces_Ours)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetectFaces_CascadeClassifier)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Kernel_Ours)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Kernel_PlainReference)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
