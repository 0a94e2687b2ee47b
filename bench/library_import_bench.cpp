// The photo import and the served thumbnail, each beside its peer in the same run:
//   - process_file of 1,000 new 300 KB JPEGs under one write handle (hash, EXIF, size, rows)
//     against `rhash --tiger` and `exiftool -fast2 -DateTimeOriginal -Orientation -ImageSize` on
//     the same files (run as processes over the whole folder, start-up included);
//   - the thumbnail of a 12-megapixel JPEG as an import makes it (the detection worker's path:
//     the proven file decoded whole, as detection needs it, then fitted to 200 x 200, compressed
//     at quality 85 and stored in its own transaction), and as get_thumbnail serves it when none
//     is stored (shrunk while it decodes), against libvips' vips_thumbnail +
//     vips_jpegsave_buffer in-process, its operation cache off, at one thread and at its default.
// Input files are made before the timed loops (LIBRARY_IMPORT_BENCH_DIR chooses the folder).
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <cstdlib>
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/library/library_detail.hpp"
#include "bench/photo_file.hpp"
#include "bench/vips_main.hpp"
#include "dba/transaction.hpp"
#include "icache/image.hpp"
#include "icache/xmp.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kPhotos = 1000;

fs::path bench_dir() {
  return bench::photo_folder("LIBRARY_IMPORT_BENCH_DIR", "library_import_bench");
}

// 1,000 distinct photos of about 300 KB: 640 x 480 of grain over a gradient at quality 95.
const fs::path& photo_folder() {
  static const fs::path folder = [] {
    const fs::path f = bench_dir() / "photos";
    fs::create_directories(f);
    cv::Mat img(480, 640, CV_8UC3);
    for (int i = 0; i < kPhotos; ++i) {
      const fs::path p = f / ("p" + std::to_string(i) + ".jpg");
      if (fs::exists(p)) continue;
      cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(160));
      img += cv::Scalar(i % 96, (i * 7) % 96, (i * 13) % 96);
      Image::SaveJPEG(XMPImage(img), p.string(), 95);
    }
    return f;
  }();
  return folder;
}

std::vector<std::string> photo_names() {
  std::vector<std::string> names;
  for (int i = 0; i < kPhotos; ++i) names.push_back("p" + std::to_string(i) + ".jpg");
  return names;
}

std::shared_ptr<Data::LibDB> fresh_library(const fs::path& base) {
  fs::remove_all(base / Data::LibDB::data_folder);
  auto db = Data::LibDB::make(base.string());
  db->create();
  return db;
}

void BM_Import_Ours(benchmark::State& state) {
  const fs::path& base = photo_folder();
  const auto names = photo_names();
  std::int64_t bytes = 0;
  for (const auto& n : names) bytes += static_cast<std::int64_t>(fs::file_size(base / n));
  for (auto _ : state) {
    state.PauseTiming();
    auto db = fresh_library(base);
    auto lib = std::make_shared<Logic::Library::detail>(base.string(), *db, nullptr, db);
    state.ResumeTiming();
    for (const auto& n : names) lib->process_file(n);
    state.PauseTiming();
    lib.reset();
    db->close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_Import_Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void run_tool(benchmark::State& state, const std::string& command) {
  const fs::path& base = photo_folder();
  const std::string line = "cd '" + base.string() + "' && " + command + " > /dev/null 2>&1";
  for (auto _ : state)
    if (std::system(line.c_str()) != 0) state.SkipWithError(command.c_str());
}

void BM_Import_Rhash(benchmark::State& state) { run_tool(state, "rhash --tiger p*.jpg"); }
BENCHMARK(BM_Import_Rhash)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Import_Exiftool(benchmark::State& state) {
  run_tool(state, "exiftool -fast2 -DateTimeOriginal -Orientation -ImageSize p*.jpg");
}
BENCHMARK(BM_Import_Exiftool)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---- Thumbnail of a 12 MP photo -------------------------------------------------------------

const fs::path& thumbnail_base() {
  static const fs::path base = [] {
    const fs::path b = bench_dir() / "thumb";
    fs::create_directories(b);
    const fs::path p = b / "photo12mp.jpg";
    if (!fs::exists(p)) {
      cv::Mat img(3000, 4000, CV_8UC3);
      for (int y = 0; y < img.rows; ++y)
        for (int x = 0; x < img.cols; ++x)
          img.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 255 / 4000, y * 255 / 3000, (x + y) % 256);
      cv::Mat grain(img.size(), CV_8UC3);
      cv::randu(grain, 0, 24);
      img += grain;
      Image::SaveJPEG(XMPImage(img), p.string(), 90);
    }
    return b;
  }();
  return base;
}

void BM_Thumbnail_Ours(benchmark::State& state) {
  const fs::path& base = thumbnail_base();
  auto db = fresh_library(base);
  {
    auto lib = std::make_shared<Logic::Library::detail>(base.string(), *db, nullptr, db);
    lib->process_file("photo12mp.jpg");
  }
  Data::Lib::ImagesThumbnails thumbnails(*db);
  for (auto _ : state)
    benchmark::DoNotOptimize(thumbnails.get_thumbnail({}, Data::Lib::ImageId(1)));
  db->close();
}
BENCHMARK(BM_Thumbnail_Ours)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// What the detection worker does for a new photo before it looks for faces (no edits).
void BM_Thumbnail_ImportPath(benchmark::State& state) {
  const fs::path& base = thumbnail_base();
  auto db = fresh_library(base);
  {
    auto lib = std::make_shared<Logic::Library::detail>(base.string(), *db, nullptr, db);
    lib->process_file("photo12mp.jpg");
  }
  const Data::Lib::ImageId id(1);
  Data::Lib::Images row(*db);
  if (dba::select_set(row.file_hash, row.file_size, row.serial_number).select(row.imageid == id) !=
      1) {
    state.SkipWithError("photo not imported");
    return;
  }
  Data::Lib::ImagesFiles files(*db);
  Data::Lib::ImagesThumbnails thumbnails(*db);
  for (auto _ : state) {
    const XMPImage loaded =
        Data::Lib::Images::loadImage(row.file_hash.get(), files, row.file_size.get(), id);
    if (loaded.image.empty()) state.SkipWithError("photo not loaded");
    dba::unique_transaction t(*db);
    thumbnails.make_thumbnail(row.serial_number.get(), id, loaded);
    t.commit();
  }
  db->close();
}
BENCHMARK(BM_Thumbnail_ImportPath)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_Thumbnail_Libvips(benchmark::State& state) {
  const std::string photo = (thumbnail_base() / "photo12mp.jpg").string();
  vips_concurrency_set(state.range(0) ? static_cast<int>(state.range(0)) : g_vips_default_threads);
  for (auto _ : state) {
    VipsImage* thumb = nullptr;
    void* buffer = nullptr;
    size_t size = 0;
    const bool ok = vips_thumbnail(photo.c_str(), &thumb, 200, nullptr) == 0 &&
                    vips_jpegsave_buffer(thumb, &buffer, &size, "Q", 85, nullptr) == 0;
    if (thumb) g_object_unref(thumb);
    g_free(buffer);
    if (!ok) state.SkipWithError(vips_error_buffer());
  }
  state.SetLabel("threads " + std::to_string(vips_concurrency_get()));
}
BENCHMARK(BM_Thumbnail_Libvips)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return run_vips_benchmarks(argc, argv); }
