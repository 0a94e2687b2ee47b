// The UI's photo import and photo edit, each beside its peer in the same run:
//   - "importPhotos" of 1,000 files of 2 MB into an album folder (each file copied under a
//     hidden name, synced, renamed without replacing; the library requests are no-ops here)
//     against a plain loop doing the same: std::filesystem::copy_file, fdatasync, rename;
//   - "setPhotoManipulation" turning a 12-megapixel JPEG by a quarter (edit list, serials, the
//     thumbnail made again and stored, in one transaction) against decoding, rotating, scaling
//     to 200 px and encoding through the image library directly.
// Inputs are made before the timed loops under UI_PHOTO_EDITS_BENCH_DIR (default: a new folder
// in the temporary directory, removed at exit; the library folder is always a new one).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "TDEngine/ui_library/ui_import.hpp"
#include "TDEngine/ui_library/ui_photos.hpp"
#include "bench/bench_library.hpp"
#include "dba/sqlite_db.hpp"
#include "icache/image.hpp"
#include "icache/manipulations.hpp"
#include "json/decode_json.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kFiles = 1000;
constexpr std::size_t kFileBytes = 2 << 20;

// The library (base folder, database with album 1 and photo 1) and the source files.
struct setting {
  fs::path base;
  fs::path sources;
  fs::path photo;
  bool remove_at_exit = false;
  std::shared_ptr<Data::LibDB> library;

  setting() {
    const char* d = std::getenv("UI_PHOTO_EDITS_BENCH_DIR");
    remove_at_exit = d == nullptr;
    const fs::path root = d ? fs::path(d) : fs::path(bench::new_library_dir("ui_photo_edits_"));
    base = bench::new_library_dir((root / "library_").string());
    sources = root / "sources";
    fs::create_directories(base);
    fs::create_directories(sources);
    std::mt19937_64 random(7);
    std::string bytes(kFileBytes, '\0');
    for (int i = 0; i < kFiles; ++i) {
      const fs::path p = sources / ("p" + std::to_string(i) + ".jpg");
      if (fs::exists(p)) continue;
      for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
        const std::uint64_t v = random();
        std::memcpy(bytes.data() + k, &v, 8);
      }
      FILE* f = std::fopen(p.c_str(), "wb");
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    // 4000 x 3000 of grain over a gradient.
    photo = base / "big.jpg";
    cv::Mat img(3000, 4000, CV_8UC3);
    cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(96));
    for (int y = 0; y < img.rows; ++y)
      img.row(y) += cv::Scalar(y * 128 / img.rows, 64, 128 - y * 128 / img.rows);
    Image::SaveJPEG(XMPImage(img), photo.string(), 90);

    Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
    library = Data::LibDB::make(base.string());
    library->create();
    Data::LibDB::set_current(library);
    const std::string mtime = boost::posix_time::to_iso_string(
        boost::posix_time::from_time_t(std::chrono::system_clock::to_time_t(
            std::chrono::file_clock::to_sys(fs::last_write_time(photo)))));
    sqlite::exec(
        "INSERT INTO albums(albumid, album_type, album_name) VALUES (1, 'fixed', 'Imports');"
        "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, present, "
        "processed, add_date) VALUES (1, " +
            std::to_string(fs::file_size(photo)) + ", '" + Data::Lib::file_hash(photo.string()) +
            "', 4000, 3000, 1, 1, '20200101T000000');"
            "INSERT INTO image_files(file_path, file_date, imageid) VALUES ('big.jpg', '" +
            mtime + "', 1);",
        library->write_db());
    Logic::UI_Import::set_library({[this] { return base.string(); },
                                   [](const std::string&, Data::Lib::AlbumId) {},
                                   [](const std::string&, const std::string&) {}});
    Logic::UI_Photos::set_process_now([](Data::Lib::ImageId) {});
  }
  ~setting() {
    Data::LibDB::clear_current();
    library->close();
    fs::remove_all(base);
    if (remove_at_exit) fs::remove_all(sources.parent_path());
  }
};

setting& the_setting() {
  static setting s;
  return s;
}

std::shared_ptr<Logic::LocalUI> ui() {
  static const auto u = Logic::LocalUI::create(nullptr);
  return u;
}

std::vector<fs::path> source_files() {
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i)
    files.push_back(the_setting().sources / ("p" + std::to_string(i) + ".jpg"));
  return files;
}

void BM_ImportPhotos(benchmark::State& state) {
  setting& s = the_setting();
  std::string list;
  for (const fs::path& p : source_files())
    list += (list.empty() ? "\"" : ",\"") + p.string() + "\"";
  const json::value args =
      json::decode_json(R"({"AlbumId":19,"DestinationFolder":"run","SourcePaths":[)" + list + "]}");
  for (auto _ : state) {
    Logic::UI_Import::importPhotos(*ui(), args);
    state.PauseTiming();
    fs::remove_all(s.base / "run");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(BM_ImportPhotos)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Peer: the same copies, each synced and renamed into place.
void BM_PlainCopySyncRename(benchmark::State& state) {
  setting& s = the_setting();
  const std::vector<fs::path> files = source_files();
  for (auto _ : state) {
    const fs::path to = s.base / "run";
    fs::create_directories(to);
    for (const fs::path& f : files) {
      const fs::path part = to / (f.filename().string() + ".part");
      fs::copy_file(f, part);
      const int fd = ::open(part.c_str(), O_RDONLY);
      ::fdatasync(fd);
      ::close(fd);
      fs::rename(part, to / f.filename());
    }
    state.PauseTiming();
    fs::remove_all(to);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(BM_PlainCopySyncRename)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_SetPhotoManipulation(benchmark::State& state) {
  the_setting();
  const json::value args = json::decode_json(R"({"ImageId":21,"Rotate":90})");
  for (auto _ : state)
    benchmark::DoNotOptimize(Logic::UI_Photos::setPhotoManipulation(*ui(), args));
}
BENCHMARK(BM_SetPhotoManipulation)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peer: decode, turn, fit into 200 x 200 and encode at the thumbnail's quality.
void BM_DecodeRotateScaleEncode(benchmark::State& state) {
  const std::string path = the_setting().photo.string();
  const json::value turn = json::decode_json(R"([{"rotate":90}])");
  const json::value box = json::decode_json(R"({"MaxWidth":200,"MaxHeight":200})");
  for (auto _ : state) {
    XMPImage photo = Image::Load(path);
    apply_manipulations(photo, turn);
    image_transformation::scale_to_fit(photo, box);
    benchmark::DoNotOptimize(Image::SaveJPEGData(photo, 85));
  }
}
BENCHMARK(BM_DecodeRotateScaleEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
