// icache benchmarks, each beside its peer in the same run:
//   - a 200-pixel thumbnail of a 12-megapixel JPEG (decode, then scale_to_fit with MaxWidth
//     and MaxHeight 200) against vipsthumbnail on the same file;
//   - Tiger over a 200 MB file against rhash --tiger.
// Peers run as processes (their start-up is part of their figure, as it is of a user's).
// Set ICACHE_BENCH_DIR to choose where the two test files go (default: the temp folder).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>

#include "icache/image.hpp"
#include "icache/manipulations.hpp"
#include "icache/tiger.hpp"
#include "icache/xmp.hpp"

namespace {

std::filesystem::path bench_dir() {
  const char* d = std::getenv("ICACHE_BENCH_DIR");
  std::filesystem::path p = d ? d : std::filesystem::temp_directory_path() / "icache_bench";
  std::filesystem::create_directories(p);
  return p;
}

// A photo-like 4000 × 3000 picture: smooth gradients, shapes and grain, saved at quality 90.
const std::string& photo_path() {
  static const std::string path = [] {
    const std::string p = (bench_dir() / "photo12mp.jpg").string();
    if (!std::filesystem::exists(p)) {
      cv::Mat img(3000, 4000, CV_8UC3);
      for (int y = 0; y < img.rows; ++y)
        for (int x = 0; x < img.cols; ++x)
          img.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 255 / 4000, y * 255 / 3000, (x + y) % 256);
      for (int i = 0; i < 60; ++i)
        cv::circle(img, {(i * 977) % 4000, (i * 613) % 3000}, 40 + (i * 37) % 300,
                   cv::Scalar((i * 50) % 256, (i * 90) % 256, (i * 20) % 256), cv::FILLED);
      cv::Mat grain(img.size(), CV_8UC3);
      cv::randu(grain, 0, 24);
      img += grain;
      Image::SaveJPEG(XMPImage(img), p, 90);
    }
    return p;
  }();
  return path;
}

const std::string& big_file_path() {
  static const std::string path = [] {
    const std::string p = (bench_dir() / "tiger200mb.bin").string();
    constexpr std::size_t kSize = 200u << 20;
    if (!std::filesystem::exists(p) || std::filesystem::file_size(p) != kSize) {
      std::ofstream out(p, std::ios::binary);
      std::mt19937_64 rng(1);
      std::vector<std::uint64_t> chunk(1 << 17);
      for (std::size_t written = 0; written < kSize; written += chunk.size() * 8) {
        for (auto& w : chunk) w = rng();
        out.write(reinterpret_cast<const char*>(chunk.data()), chunk.size() * 8);
      }
    }
    return p;
  }();
  return path;
}

void run_or_skip(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      break;
    }
  }
}

void BM_Thumbnail_Ours(benchmark::State& state) {
  json::value spec = json::value::make_object();
  spec["MaxWidth"] = 200;
  spec["MaxHeight"] = 200;
  const std::string out = (bench_dir() / "thumb_ours.jpg").string();
  for (auto _ : state) {
    XMPImage img = Image::Load(photo_path());
    image_transformation::scale_to_fit(img, spec);
    Image::SaveJPEG(img, out, 85);
    benchmark::DoNotOptimize(img.image.data);
  }
}
BENCHMARK(BM_Thumbnail_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Thumbnail_Vipsthumbnail(benchmark::State& state) {
  run_or_skip(state, "vipsthumbnail '" + photo_path() + "' -s 200 -o '" +
                         (bench_dir() / "thumb_vips.jpg").string() + "[Q=85]' 2>/dev/null");
}
BENCHMARK(BM_Thumbnail_Vipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two halves of ours, to show where the time goes.
void BM_Thumbnail_DecodeOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Image::Load(photo_path()).image.data);
}
BENCHMARK(BM_Thumbnail_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Thumbnail_ScaleOnly(benchmark::State& state) {
  const XMPImage decoded = Image::Load(photo_path());
  json::value spec = json::value::make_object();
  spec["MaxWidth"] = 200;
  spec["MaxHeight"] = 200;
  for (auto _ : state) {
    XMPImage img = decoded;
    image_transformation::scale_to_fit(img, spec);
    benchmark::DoNotOptimize(img.image.data);
  }
}
BENCHMARK(BM_Thumbnail_ScaleOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Tiger_File_Ours(benchmark::State& state) {
  const std::string& path = big_file_path();
  for (auto _ : state) benchmark::DoNotOptimize(icache::read_file(path).length);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(200u << 20));
}
BENCHMARK(BM_Tiger_File_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Tiger_File_Rhash(benchmark::State& state) {
  run_or_skip(state, "rhash --tiger '" + big_file_path() + "' > /dev/null");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(200u << 20));
}
BENCHMARK(BM_Tiger_File_Rhash)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Tiger_Memory_Ours(benchmark::State& state) {
  std::vector<unsigned char> data(16u << 20, 0x5A);
  for (auto _ : state) {
    icache::tiger_context ctx;
    icache::tiger_init(ctx);
    icache::tiger_update(ctx, data.data(), static_cast<std::uint32_t>(data.size()));
    benchmark::DoNotOptimize(icache::tiger_digest_string(ctx));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Tiger_Memory_Ours)->Unit(benchmark::kMillisecond);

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
