// RGB -> YUV and BGR -> gray of the raw-image library beside cv::cvtColor on the same pixels.
// Figures are Mpixel/s (items_per_second / 1e6). OpenCV runs once with its default thread pool
// and once on one thread, since our converters run on the calling thread.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "raw_image/raw_image.hpp"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Source {
  zvr_raw_image_type rgb;
  Source() {
    zvr_raw_image_create(&rgb, kWidth, kHeight, ZVR_RAW_IMAGE_RGB);
    unsigned state = 12345;
    for (int i = 0; i < rgb.bytes_per_line * kHeight; ++i) {
      state = state * 1103515245u + 12345u;
      rgb.data[i] = static_cast<unsigned char>(state >> 16);
    }
  }
  ~Source() { zvr_raw_image_empty(&rgb); }
  cv::Mat mat() const { return cv::Mat(kHeight, kWidth, CV_8UC3, rgb.data); }
};

const Source& source() {
  static Source s;
  return s;
}

void BM_ours_rgb_to_yuv(benchmark::State& state) {
  zvr_raw_image_type yuv;
  zvr_raw_image_create(&yuv, kWidth, kHeight, ZVR_RAW_IMAGE_YUV);
  for (auto _ : state) {
    zvr_raw_image_convert_rgb_to_yuv(&yuv, &source().rgb);
    benchmark::DoNotOptimize(yuv.data);
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
  zvr_raw_image_empty(&yuv);
}

void BM_opencv_rgb_to_ycrcb(benchmark::State& state) {
  cv::setNumThreads(static_cast<int>(state.range(0)));
  cv::Mat in = source().mat(), out(kHeight, kWidth, CV_8UC3);
  for (auto _ : state) {
    cv::cvtColor(in, out, cv::COLOR_RGB2YCrCb);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
  cv::setNumThreads(-1);
}

// The pairwise converter alone, into a buffer made once.
void BM_ours_rgb_to_gray_pairwise(benchmark::State& state) {
  zvr_raw_image_type gray;
  zvr_raw_image_create(&gray, kWidth, kHeight, ZVR_RAW_IMAGE_GRAY);
  for (auto _ : state) {
    zvr_raw_image_convert_rgb_to_gray(&gray, &source().rgb);
    benchmark::DoNotOptimize(gray.data);
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
  zvr_raw_image_empty(&gray);
}

void BM_opencv_rgb_to_gray_into(benchmark::State& state) {
  cv::setNumThreads(static_cast<int>(state.range(0)));
  cv::Mat in = source().mat(), out(kHeight, kWidth, CV_8UC1);
  for (auto _ : state) {
    cv::cvtColor(in, out, cv::COLOR_RGB2GRAY);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
  cv::setNumThreads(-1);
}

// Through the in-place conversion, as the engine calls it: a copy of the decoded rows, then
// BGR to gray in one pass (the bytes of BGR to RGB to gray).
void BM_ours_bgr_to_gray(benchmark::State& state) {
  for (auto _ : state) {
    zvr_raw_image_type img;
    zvr_raw_image_copy(&img, source().rgb.data, kWidth, kHeight, source().rgb.bytes_per_line,
                       ZVR_RAW_IMAGE_BGR);
    zvr_raw_image_convert(&img, ZVR_RAW_IMAGE_GRAY);
    benchmark::DoNotOptimize(img.data);
    zvr_raw_image_empty(&img);
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_opencv_bgr_to_gray(benchmark::State& state) {
  cv::setNumThreads(static_cast<int>(state.range(0)));
  cv::Mat in = source().mat();
  for (auto _ : state) {
    cv::Mat copy = in.clone();  // matches the copy our in-place call starts from
    cv::Mat out;
    cv::cvtColor(copy, out, cv::COLOR_BGR2GRAY);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
  cv::setNumThreads(-1);
}

BENCHMARK(BM_ours_rgb_to_yuv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_opencv_rgb_to_ycrcb)->Arg(1)->Arg(-1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ours_rgb_to_gray_pairwise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_opencv_rgb_to_gray_into)->Arg(1)->Arg(-1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ours_bgr_to_gray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_opencv_bgr_to_gray)->Arg(1)->Arg(-1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
