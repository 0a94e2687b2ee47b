// The face library's image transformations beside OpenCV, in the same run: the five-tap filter
// (both passes) beside cv::sepFilter2D, the halving beside cv::pyrDown, scaling beside the same
// smoothing done by cv::sepFilter2D followed by cv::resize (INTER_LINEAR), and beside the plain
// cv::resize for reference, face chips (float and byte planes) beside cv::warpAffine, and one
// wavelet level.
// Items per second are pixels (or chips) per second. Argument 0 is the size (0.5, 2, 12, 48 MP),
// argument 1 the thread count (0 = all processors). The "Loaded" runs of the five-tap filter
// keep every core busy with background threads of their own while they measure, as a desktop
// whose other programs are working would; "Small" runs measure planes around the size below
// which the library stays on the calling thread.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <atomic>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <vector>

#include "production/core/general/halve_bounds.hpp"
#include "production/core/image_transformation/filter/filter_5.hpp"
#include "production/core/image_transformation/image_scaler.hpp"
#include "production/core/image_transformation/wavelet_transform.hpp"

namespace {

struct Size {
  int width, height;
};
// 0.5, 2, 12 and 48 megapixels.
constexpr Size kSizes[] = {{816, 612}, {1632, 1224}, {4000, 3000}, {8000, 6000}};
constexpr int kSizeCount = 4;
// Square planes of 2^12 … 2^19 samples (64² … 724²).
constexpr int kSmallSides[] = {64, 90, 128, 181, 256, 362, 512, 724};

Float_Matrix test_plane(int w, int h) {
  Float_Matrix m;
  m.allocate(0, 0, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m(x, y) = static_cast<float>((x * 7 + y * 13 + x * y) % 256);
  return m;
}

cv::Mat as_mat(const Float_Matrix& m) {
  return cv::Mat(m.height(), m.width(), CV_32F, m.data(), sizeof(float) * m.stride());
}

int threads_of(const benchmark::State& state) {
  return state.range(1) == 0 ? omp_get_num_procs() : static_cast<int>(state.range(1));
}

void set_threads(int n) {
  omp_set_num_threads(n);
  cv::setNumThreads(n);
}

// The plane of the size argument 0 names, with the threads argument 1 names set.
Float_Matrix plane_for(const benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  set_threads(threads_of(state));
  return test_plane(s.width, s.height);
}

// Reports the pixels of `in` processed per iteration as the items.
void count_pixels(benchmark::State& state, const Float_Matrix& in) {
  state.SetItemsProcessed(state.iterations() * in.width() * in.height());
}

// Filters `in` both ways (level 2) in every iteration.
void filter_plane(benchmark::State& state, const Float_Matrix& in) {
  Float_Matrix out;
  out.allocate(in.bounds());
  const Filter_5 f(2);
  for (auto _ : state) {
    f.apply(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  count_pixels(state, in);
}

void BM_Filter5(benchmark::State& state) { filter_plane(state, plane_for(state)); }

// Busy threads, one per processor, spinning until destroyed: the background load of a machine
// whose other programs keep every core working.
class Background_Load {
 public:
  Background_Load() {
    for (int i = 0; i < omp_get_num_procs(); ++i) {
      threads_.emplace_back([this] {
        unsigned x = 1;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 1664525u + 1013904223u;
        benchmark::DoNotOptimize(x);
      });
    }
  }
  ~Background_Load() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void BM_Filter5Loaded(benchmark::State& state) {
  const Background_Load load;
  BM_Filter5(state);
}

void BM_Filter5Small(benchmark::State& state) {
  set_threads(threads_of(state));
  const int side = kSmallSides[state.range(0)];
  filter_plane(state, test_plane(side, side));
}

void BM_OpenCvSepFilter2D(benchmark::State& state) {
  const Float_Matrix in = plane_for(state);
  const cv::Mat src = as_mat(in);
  cv::Mat dst(in.height(), in.width(), CV_32F);
  const float taps[5] = {0.0103f, 0.2076f, 0.5642f, 0.2076f, 0.0103f};
  const cv::Mat kernel(1, 5, CV_32F, const_cast<float*>(taps));
  for (auto _ : state) {
    cv::sepFilter2D(src, dst, CV_32F, kernel, kernel);
    benchmark::DoNotOptimize(dst.data);
  }
  count_pixels(state, in);
}

void BM_Downsample(benchmark::State& state) {
  const Float_Matrix in = plane_for(state);
  Float_Matrix out;
  out.allocate(halve_bounds(in.bounds(), 0, 0));
  const Filter_5 f(2);
  for (auto _ : state) {
    f.downsample(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  count_pixels(state, in);
}

void BM_OpenCvPyrDown(benchmark::State& state) {
  const Float_Matrix in = plane_for(state);
  const cv::Mat src = as_mat(in);
  cv::Mat dst;
  for (auto _ : state) {
    cv::pyrDown(src, dst);
    benchmark::DoNotOptimize(dst.data);
  }
  count_pixels(state, in);
}

void BM_Scale(benchmark::State& state) {
  const Float_Matrix in = plane_for(state);
  Float_Matrix out;
  out.allocate(in.bounds().scaled(0.75f));
  const Image_Scaler scaler(2, 1);
  for (auto _ : state) {
    scaler.scale(in, 0.75f, out);
    benchmark::DoNotOptimize(out.data());
  }
  count_pixels(state, in);
}

// The work scale() does, done by OpenCV: the same smoothing (level 1), then the resize.
void BM_OpenCvSmoothAndResize(benchmark::State& state) {
  const Float_Matrix in = plane_for(state);
  const cv::Mat src = as_mat(in);
  cv::Mat smoothed(in.height(), in.width(), CV_32F);
  cv::Mat dst;
  const float taps[5] = {0.0003f, 0.1065f, 0.7866f, 0.1065f, 0.0003f};
  const cv::Mat kernel(1, 5, CV_32F, const_cast<float*>(taps));
  for (auto _ : state) {
    cv::sepFilter2D(src, smoothed, CV_32F, kernel, kernel);
    cv::resize(smoothed, dst, cv::Size(), 0.75, 0.75, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(dst.data);
  }
  count_pixels(state, in);
}

void BM_OpenCvResize(benchmark::State& state) {
  const Float_Matrix in = plane_for(state);
  const cv::Mat src = as_mat(in);
  cv::Mat dst;
  for (auto _ : state) {
    cv::resize(src, dst, cv::Size(), 0.75, 0.75, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(dst.data);
  }
  count_pixels(state, in);
}

// 60 × 60 chips of faces about 100 pixels wide (scale 0.6), turned by 17°, from a 4 MP image.
constexpr int kChip = 60;
constexpr float kChipScale = 0.6f;
constexpr float kChipAngle = 17.0f;

// The chip's centre moves along a row of the image from one iteration to the next.
void next_centre(float& cx) { cx = cx > 2000 ? 200 : cx + 37; }

template <typename E>
void face_chips(benchmark::State& state, const Matrix<E>& in) {
  Matrix<E> out;
  out.allocate(0, 0, kChip, kChip);
  const Image_Scaler scaler(2, 1);
  float cx = 200;
  for (auto _ : state) {
    scaler.rotate_and_scale(in, cx, 800, kChipAngle, kChipScale, kChipScale, 29.5f, 29.5f, out);
    benchmark::DoNotOptimize(out.data());
    next_centre(cx);
  }
  state.SetItemsProcessed(state.iterations());
}

void opencv_chips(benchmark::State& state, const cv::Mat& src) {
  cv::Mat dst(kChip, kChip, src.type());
  float cx = 200;
  for (auto _ : state) {
    cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(cx, 800), -kChipAngle, kChipScale);
    m.at<double>(0, 2) += 29.5 - cx;
    m.at<double>(1, 2) += 29.5 - 800;
    cv::warpAffine(src, dst, m, dst.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(127));
    benchmark::DoNotOptimize(dst.data);
    next_centre(cx);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FaceChips(benchmark::State& state) {
  set_threads(threads_of(state));
  face_chips(state, test_plane(2309, 1732));
}

void BM_OpenCvWarpAffineChips(benchmark::State& state) {
  set_threads(threads_of(state));
  const Float_Matrix in = test_plane(2309, 1732);
  opencv_chips(state, as_mat(in));
}

void BM_FaceChipsBytes(benchmark::State& state) {
  set_threads(threads_of(state));
  face_chips(state, test_plane(2309, 1732).to_byte());
}

void BM_OpenCvWarpAffineChipsBytes(benchmark::State& state) {
  set_threads(threads_of(state));
  const Byte_Matrix in = test_plane(2309, 1732).to_byte();
  opencv_chips(state, cv::Mat(in.height(), in.width(), CV_8U, in.data(), in.stride()));
}

void BM_WaveletLevel(benchmark::State& state) {
  const Float_Matrix in = plane_for(state);
  Wavelet_Level level;
  for (auto _ : state) {
    critically_sampled_4_4(in, level);
    benchmark::DoNotOptimize(level.band[0].data());
  }
  count_pixels(state, in);
}

void sizes_and_threads(benchmark::internal::Benchmark* b) {
  for (int size = 0; size < kSizeCount; ++size)
    for (int threads : {1, 0}) b->Args({size, threads});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void small_sizes_and_threads(benchmark::internal::Benchmark* b) {
  for (int size = 0; size < 8; ++size)
    for (int threads : {1, 0}) b->Args({size, threads});
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

void chip_threads(benchmark::internal::Benchmark* b) {
  b->Args({0, 1})->Args({0, 0})->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_Filter5)->Apply(sizes_and_threads);
BENCHMARK(BM_Filter5Loaded)->Apply(sizes_and_threads);
BENCHMARK(BM_Filter5Small)->Apply(small_sizes_and_threads);
BENCHMARK(BM_OpenCvSepFilter2D)->Apply(sizes_and_threads);
BENCHMARK(BM_Downsample)->Apply(sizes_and_threads);
BENCHMARK(BM_OpenCvPyrDown)->Apply(sizes_and_threads);
BENCHMARK(BM_Scale)->Apply(sizes_and_threads);
BENCHMARK(BM_OpenCvSmoothAndResize)->Apply(sizes_and_threads);
BENCHMARK(BM_OpenCvResize)->Apply(sizes_and_threads);
BENCHMARK(BM_FaceChips)->Apply(chip_threads);
BENCHMARK(BM_OpenCvWarpAffineChips)->Apply(chip_threads);
BENCHMARK(BM_FaceChipsBytes)->Apply(chip_threads);
BENCHMARK(BM_OpenCvWarpAffineChipsBytes)->Apply(chip_threads);
BENCHMARK(BM_WaveletLevel)->Apply(sizes_and_threads);

}  // namespace

BENCHMARK_MAIN();
