// A 200-pixel thumbnail of a 12-megapixel JPEG, our way beside a peer doing the same steps in
// the same run:
//   - ours: Image::LoadFitted (the photo shrunk by area while it decodes) + SaveJPEGData at
//     quality 85, as the library makes a thumbnail;
//   - whole: the steps as they were before (Load, apply_manipulations, scale_to_fit,
//     SaveJPEGData), kept to show what the band decode changes;
//   - peer: libjpeg-turbo's TurboJPEG API decoding the whole file (the same default DCT, no
//     scaling) into a buffer it keeps between calls, cv::resize with INTER_AREA at OpenCV's
//     default thread count, and tjCompress2 at quality 85.
// Argument: 0 for a 4000 × 3000 photo (a whole factor of 20), 1 for 4032 × 3024 (20.16, the
// weighted area path), 2 for 4032 × 3024 with a quarter turn in its edit list.
// BM_Thumbnail_PeakMemory: the peak resident memory four threads add while each makes
// thumbnails of the photo (the kernel's high-water mark, reset before the run).
// THUMBNAIL_BENCH_DIR chooses where the photos go (default: the temp folder).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/photo_file.hpp"
#include "icache/image.hpp"
#include "icache/manipulations.hpp"
#include "icache/xmp.hpp"

namespace {

constexpr int kSide = 200;
constexpr int kQuality = 85;

std::filesystem::path bench_dir() {
  return bench::photo_folder("THUMBNAIL_BENCH_DIR", "thumbnail_bench");
}

std::string photo(int width, int height) {
  return bench::photo_like_jpeg(
      (bench_dir() / ("photo" + std::to_string(width) + "x" + std::to_string(height) + ".jpg"))
          .string(),
      width, height);
}

struct variant {
  std::string path;
  json::value list;
};

variant of(int arg) {
  variant v{arg == 0 ? photo(4000, 3000) : photo(4032, 3024), json::value::make_array()};
  if (arg == 2) {
    json::value turn = json::value::make_object();
    turn["rotate"] = json::value(90);
    v.list.get_array().push_back(turn);
  }
  return v;
}

const json::value& box() {
  static const json::value b = [] {
    json::value v = json::value::make_object();
    v["MaxWidth"] = json::value(kSide);
    v["MaxHeight"] = json::value(kSide);
    return v;
  }();
  return b;
}

std::size_t ours(const variant& v) {
  return Image::SaveJPEGData(Image::LoadFitted(v.path, v.list, box()), kQuality).size();
}

std::size_t whole(const variant& v) {
  XMPImage img = Image::Load(v.path);
  apply_manipulations(img, v.list);
  image_transformation::scale_to_fit(img, box());
  return Image::SaveJPEGData(img, kQuality).size();
}

// The peer keeps its handles and its decode buffer from one photo to the next.
struct turbo_peer {
  tjhandle decoder = tjInitDecompress(), encoder = tjInitCompress();
  std::vector<unsigned char> file, pixels;
  ~turbo_peer() {
    tjDestroy(decoder);
    tjDestroy(encoder);
  }
  std::size_t thumbnail(const variant& v) {
    std::ifstream in(v.path, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
    int w = 0, h = 0, sub = 0, space = 0;
    if (tjDecompressHeader3(decoder, file.data(), file.size(), &w, &h, &sub, &space) != 0)
      return 0;
    pixels.resize(std::size_t(w) * h * 3);
    if (tjDecompress2(decoder, file.data(), file.size(), pixels.data(), w, 0, h, TJPF_BGR, 0) != 0)
      return 0;
    cv::Mat decoded(h, w, CV_8UC3, pixels.data());
    if (!v.list.get_array().empty()) cv::rotate(decoded, decoded, cv::ROTATE_90_CLOCKWISE);
    const double f = double(kSide) / std::max(decoded.cols, decoded.rows);
    cv::Mat small;
    cv::resize(decoded, small, {int(std::lround(decoded.cols * f)), int(std::lround(decoded.rows * f))},
               0, 0, cv::INTER_AREA);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(encoder, small.data, small.cols, int(small.step), small.rows, TJPF_BGR, &out, &size,
                TJSAMP_420, kQuality, 0);
    tjFree(out);
    return size;
  }
};

void BM_Thumbnail_Ours(benchmark::State& state) {
  const variant v = of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ours(v));
}
void BM_Thumbnail_Whole(benchmark::State& state) {
  const variant v = of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(whole(v));
}
void BM_Thumbnail_TurboPeer(benchmark::State& state) {
  const variant v = of(static_cast<int>(state.range(0)));
  static turbo_peer peer;  // its buffer stays from run to run, as a thumbnailing worker's would
  for (auto _ : state)
    if (peer.thumbnail(v) == 0) state.SkipWithError("turbojpeg failed");
}
BENCHMARK(BM_Thumbnail_Ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Thumbnail_Whole)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Thumbnail_TurboPeer)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// ---- The import's steps: the photo decoded whole (it is kept for detection), its thumbnail
// and, with argument 1, the detection picture (at most 2,097,152 pixels, by area).
//   - ours: Image::LoadShrinking, both pictures shrunk from the rows as they decode;
//   - whole: Image::Load, then cv::resize of the whole photo for each picture, as before;
//   - peer: tjDecompress2 of the whole photo, cv::resize for each picture, tjCompress2.

cv::Size detection_target(cv::Size s) {
  const double scale = std::sqrt(double(s.width) * s.height / 2097152.0);
  return {cvRound(s.width / scale), cvRound(s.height / scale)};
}

std::size_t import_ours(const std::string& path, bool detection) {
  std::vector<icache::shrink_request> requests{
      {json::value::make_array(),
       [](cv::Size e) { return image_transformation::fitted_size(box(), e); }}};
  if (detection) requests.push_back({json::value::make_array(), detection_target});
  icache::shrunk_photo photo = Image::LoadShrinking(path, requests);
  XMPImage thumbnail = photo.image;
  image_transformation::scale_to_fit(thumbnail, box(), photo.shrunk[0]);
  benchmark::DoNotOptimize(photo.shrunk.back().data);
  return Image::SaveJPEGData(thumbnail, kQuality).size();
}

std::size_t import_whole(const std::string& path, bool detection) {
  const XMPImage photo = Image::Load(path);
  XMPImage thumbnail = photo;
  image_transformation::scale_to_fit(thumbnail, box());
  if (detection) {
    cv::Mat picture;
    cv::resize(photo.image, picture, detection_target(photo.image.size()), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(picture.data);
  }
  return Image::SaveJPEGData(thumbnail, kQuality).size();
}

void BM_ImportDecode_Ours(benchmark::State& state) {
  const std::string path = photo(4032, 3024);
  for (auto _ : state) benchmark::DoNotOptimize(import_ours(path, state.range(0) != 0));
}
void BM_ImportDecode_Whole(benchmark::State& state) {
  const std::string path = photo(4032, 3024);
  for (auto _ : state) benchmark::DoNotOptimize(import_whole(path, state.range(0) != 0));
}
void BM_ImportDecode_TurboPeer(benchmark::State& state) {
  const variant v{photo(4032, 3024), json::value::make_array()};
  static turbo_peer peer;
  for (auto _ : state) {
    if (peer.thumbnail(v) == 0) state.SkipWithError("turbojpeg failed");
    if (state.range(0) != 0) {
      const cv::Mat decoded(3024, 4032, CV_8UC3, peer.pixels.data());
      cv::Mat picture;
      cv::resize(decoded, picture, detection_target(decoded.size()), 0, 0, cv::INTER_AREA);
      benchmark::DoNotOptimize(picture.data);
    }
  }
}
BENCHMARK(BM_ImportDecode_Ours)
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ImportDecode_Whole)
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ImportDecode_TurboPeer)
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// A line of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// Argument: 0 ours, 1 whole, 2 peer; four threads, three thumbnails each.
void BM_Thumbnail_PeakMemory(benchmark::State& state) {
  const variant v = of(1);
  const int way = static_cast<int>(state.range(0));
  long mib = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again
    const long before = status_kib("VmRSS:");
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
      workers.emplace_back([&] {
        turbo_peer peer;
        for (int i = 0; i < 3; ++i)
          benchmark::DoNotOptimize(way == 0 ? ours(v) : way == 1 ? whole(v) : peer.thumbnail(v));
      });
    for (std::thread& w : workers) w.join();
    mib = (status_kib("VmHWM:") - before) / 1024;
  }
  state.counters["peak_MiB"] = static_cast<double>(mib);
  state.SetLabel(way == 0 ? "ours" : way == 1 ? "whole" : "peer");
}
BENCHMARK(BM_Thumbnail_PeakMemory)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  xmp_initialize();
  install_cv_error_redirect();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  xmp_shutdown();
  return 0;
}
