// 50 photos of 4000 x 3000 uploaded as one public set with Logic::HollisantSetUploader to an
// in-process upload engine (AMF3 over TLS with the test CA, reached as a peer engine through a
// PeerConnection), beside the peer: the same work done directly, each photo's 640 x 480 derived
// JPEG made and read and its thumbnail made.  The derived-image cache is emptied before each
// round and the thumbnails are never stored, so both make everything anew.  Goal: the upload
// within 1.25x of the peer's time.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/sharing/hollisant_set_uploader.hpp"
#include "bench/bench_library.hpp"
#include "bench/direct_engine.hpp"
#include "comm/test_ca.hpp"
#include "dba/transaction.hpp"
#include "icache/image_fixtures.hpp"

namespace hollisant_upload_bench {

namespace fs = std::filesystem;
constexpr int photo_count = 50;

// The upload engine: "connect" (offering itself as the direct endpoint) and the set calls.
class upload_engine : public bench::direct_engine {
 public:
  using direct_engine::direct_engine;

 protected:
  handler serve(const std::string& method) override {
    if (method == "startSetUpload" || method == "uploadPhoto") {
      return [](state&, const json::value&) {
        json::value reply = json::value::make_object();
        reply["success"] = true;
        reply["hash"] = "bench-set";
        return json::value_puller(reply);
      };
    }
    return {};
  }
};

struct world {
  world() {
    dir = folder.dir;
    users = Data::UserDB::create();
    users->open(dir + "/tandorelle.db");
    Data::UserDB::install(users);
    library = Data::LibDB::make(dir + "/photos");
    fs::create_directories(dir + "/photos");
    library->create();
    Data::LibDB::set_current(library);
    Data::Lib::Images::set_derived_image_folder(dir + "/derived");
    // One 12-MP photo; each copy gets a trailing byte of its own (after the end of the image,
    // which decoders ignore), so every file has a hash of its own.
    const std::string first = dir + "/photos/p0.jpg";
    icache::testing::write_jpeg(first, 4000, 3000, icache::testing::jpeg_kind::baseline);
    std::string sql;
    for (int i = 1; i <= photo_count; ++i) {
      const std::string name = "p" + std::to_string(i) + ".jpg";
      const std::string path = dir + "/photos/" + name;
      fs::copy_file(first, path);
      std::ofstream(path, std::ios::binary | std::ios::app) << static_cast<char>(i);
      const std::string n = std::to_string(i);
      sql +=
          "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,image_date,"
          "add_date,present) VALUES (" +
          n + "," + std::to_string(fs::file_size(path)) + ",'" + Data::Lib::file_hash(path) +
          "',4000,3000,'20100101T000000','20100101T000000',1);"
          "INSERT INTO image_files(file_path,imageid) VALUES ('" +
          name + "'," + n + ");";
      photos.insert(Data::Lib::ImageId(i));
    }
    fs::remove(first);
    dba::unique_transaction tr(*library);
    sqlite::exec(sql, library->write_db());
    tr.commit();
  }
  ~world() {
    Data::LibDB::clear_current();
    library->close();
    Data::UserDB::release();
  }
  void empty_cache() const {
    fs::remove_all(dir + "/derived");
    fs::create_directories(dir + "/derived");
  }

  bench::removed_at_exit folder{bench::new_library_dir("hollisant_upload_bench_")};
  std::string dir;
  std::shared_ptr<Data::UserDB> users;
  std::shared_ptr<Data::LibDB> library;
  Logic::HollisantUploader::image_set photos;
};

world& the_world() {
  static world w;
  return w;
}

void BM_DerivedImagesDirectly(benchmark::State& state) {
  world& w = the_world();
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.empty_cache();
    state.ResumeTiming();
    json::value request = json::value::make_object();
    request["MaxWidth"] = 640;
    request["MaxHeight"] = 480;
    for (const Data::Lib::ImageId id : w.photos) {
      dba::shared_transaction tr(*w.library);
      Data::Lib::Images images(*w.library);
      images.select(images.imageid == id && images.present);
      std::ifstream in(Data::Lib::Images::processImage(images, request), std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), {});
      Data::Lib::ImagesThumbnails thumbnails(*w.library);
      bytes += content.size() + thumbnails.get_thumbnail({}, id).size();
    }
  }
  benchmark::DoNotOptimize(bytes);
}

void BM_UploadThroughTheUploader(benchmark::State& state) {
  world& w = the_world();
  const auto ca = comm::testing::test_ca::make();
  if (!ca) return state.SkipWithError("no openssl tool");
  bench::direct_link<upload_engine> link(*ca);
  Logic::HollisantSettings settings;
  settings.engine_id = "localhost";
  settings.connect = [&](const std::string&) { return link.connection->get_connection(); };
  for (auto _ : state) {
    state.PauseTiming();
    w.empty_cache();
    Logic::HollisantSetUploader::forget_process_state();
    state.ResumeTiming();
    benchmark::DoNotOptimize(Logic::HollisantSetUploader::create(settings)->upload(w.photos));
  }
}

BENCHMARK(BM_DerivedImagesDirectly)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadThroughTheUploader)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DerivedImagesDirectly)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadThroughTheUploader)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace hollisant_upload_bench

BENCHMARK_MAIN();
