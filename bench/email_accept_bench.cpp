// Accepting photos received by mail ("parcelynAcceptFiles") beside its peer in the same run:
//   - ours: one call accepting 100 received photos of about 3 MB, each with a caption and a date
//     (read, Tiger-checked, images row made from the stored copy, copy landed whole into a new
//     folder of the library, synced and published without replacing);
//   - peer: the same 100 files read, Tiger-hashed and written into a new folder directly;
//   - ours of 150 small photos (about 0.1 MB, as mailed from a phone's share), each with a caption
//     and a date: there the rows and their commits weigh more than the bytes.
// The library is open through the library service with its import switched off, so that only
// the call is measured.  Input files are made before the timed loops.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/media/image_fragments.hpp"
#include "TDEngine/data/parcelyn_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/library/library.hpp"
#include "TDEngine/ui_core/face_detection.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "TDEngine/ui_library/ui_system.hpp"
#include "TDEngine/ui_sharing/ui_email.hpp"
#include "bench/bench_library.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/transaction.hpp"
#include "icache/image.hpp"
#include "json/value.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kPhotos = 100;
constexpr int kSmallPhotos = 150;

class no_import : public Logic::Library::file_changes {
 public:
  void process_file(Logic::Library::detail&, const std::string&) override {}
  void rename_file(Logic::Library::detail&, const std::string&, const std::string&) override {}
  void rename_dir(Logic::Library::detail&, const std::string&, const std::string&) override {}
  void remove_dir(Logic::Library::detail&, const std::string&) override {}
};

class bench_ui : public Logic::LocalUI {};

struct world {
  world() {
    Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
    users = Data::UserDB::create();
    users->open(dir.dir + "/tandorelle.db");
    Data::UserDB::install(users);
    base = dir.dir + "/photos";
    fs::create_directories(base);
    {
      auto made = Data::LibDB::make(base);
      made->create();
      made->close();
    }
    Logic::Library::set_file_changes(std::make_shared<no_import>());
    Logic::Library::open(base, Logic::idle_face_detection()).reset();
    library = Data::LibDB::db();
    const fs::path received = Data::Lib::ParcelynFiles::stored_files_folder(*library);
    fs::create_directories(received);

    dba::unique_transaction t(*library);
    sqlite::exec(
        "INSERT INTO parcelyn.parcelyn_emails(emailid, email_hash, header, date_received) "
        "VALUES (1, 'm1', '{}', '20200101T000000')",
        library->write_db());
    // 2,000 x 1,500 of noise at quality 92: about 3 MB each; 360 x 270: about 0.1 MB.
    receive(received, kPhotos, cv::Size(2000, 1500), file_ids, total_bytes, &stored_files);
    receive(received, kSmallPhotos, cv::Size(360, 270), small_ids, small_bytes, nullptr);
    t.commit();
  }
  // `n` photos of noise of `size` stored as received in mail 1, their ids as the call names them.
  void receive(const fs::path& received, int n, cv::Size size, json::value& ids,
               std::int64_t& bytes_total, std::vector<fs::path>* files) {
    cv::Mat pixels(size, CV_8UC3);
    ids = json::value::make_array();
    for (int i = 0; i < n; ++i) {
      cv::randu(pixels, cv::Scalar::all(0), cv::Scalar::all(256));
      const stdx::binary bytes = Image::SaveJPEGData(XMPImage(pixels), 92);
      const std::string hash = Data::Lib::tiger_hash(bytes.data(), bytes.size());
      const fs::path stored = received / Data::Lib::ParcelynFiles::stored_file_name(hash);
      std::ofstream(stored, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      bytes_total += static_cast<std::int64_t>(bytes.size());
      if (files) files->push_back(stored);
      sqlite::exec("INSERT INTO parcelyn.parcelyn_files(file_hash, file_size) VALUES ('" + hash +
                       "', " + std::to_string(bytes.size()) +
                       "); INSERT INTO parcelyn.parcelyn_email_files(emailid, file_hash, "
                       "file_metadata) VALUES (1, '" +
                       hash +
                       "', '{\"caption\": \"photo\", \"date\": \"20190704\", "
                       "\"date_precision\": 3}')",
                   library->write_db());
      json::value id = json::value::make_array();
      id.push_back(json::value(hash));
      id.push_back(json::value("e1"));
      ids.push_back(id);
    }
  }
  ~world() {
    library.reset();
    Logic::Library::close();
    Logic::Library::set_file_changes({});
    Data::UserDB::release();
    users.reset();
  }

  // Forgets the images an earlier run made, so that every file is accepted again.
  void forget_images() {
    dba::unique_transaction t(*library);
    sqlite::exec("DELETE FROM images", library->write_db());
    t.commit();
  }

  bench::removed_at_exit dir{bench::new_library_dir("email_accept_bench")};
  std::shared_ptr<Data::UserDB> users;
  std::string base;
  std::shared_ptr<dba::db_sqlite> library;
  std::vector<fs::path> stored_files;
  std::int64_t total_bytes = 0;
  json::value file_ids;
  std::int64_t small_bytes = 0;
  json::value small_ids;
};

world& the_world() {
  static world w;
  return w;
}

// The call accepting the files `ids` (of `bytes` in all), each run into a folder of its own.
void accept(benchmark::State& state, const json::value& ids, std::int64_t bytes, int photos,
            const std::string& prefix) {
  world& w = the_world();
  bench_ui ui;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.forget_images();
    json::value args = json::value::make_object();
    args["FileIds"] = ids;
    args["DestinationFolder"] = json::value(prefix + std::to_string(++run));
    state.ResumeTiming();
    Logic::UI_Email::parcelynAcceptFiles(ui, args);
    state.PauseTiming();
    const fs::path folder = fs::path(w.base) / (prefix + std::to_string(run));
    std::int64_t landed = 0;
    for (const auto& entry : fs::directory_iterator(folder))
      landed += static_cast<std::int64_t>(entry.file_size());
    if (landed != bytes) state.SkipWithError("not every photo was accepted");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["MB_per_photo"] = static_cast<double>(bytes) / photos / 1e6;
}
void BM_Accept_Ours(benchmark::State& state) {
  world& w = the_world();
  accept(state, w.file_ids, w.total_bytes, kPhotos, "ours");
}
BENCHMARK(BM_Accept_Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
void BM_Accept_OursSmall(benchmark::State& state) {
  world& w = the_world();
  accept(state, w.small_ids, w.small_bytes, kSmallPhotos, "small");
}
BENCHMARK(BM_Accept_OursSmall)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The peer: read, hash, write; with `synced`, each written file's data synced as well.
void read_hash_write(benchmark::State& state, bool synced) {
  world& w = the_world();
  int run = 0;
  for (auto _ : state) {
    // Beside the library, not in it: no folder monitor looks at the peer's files.
    const fs::path folder =
        fs::path(w.dir.dir) / ((synced ? "synced" : "peer") + std::to_string(++run));
    fs::create_directories(folder);
    for (const fs::path& stored : w.stored_files) {
      const stdx::binary bytes = Logic::read_file_to_string(stored.string());
      benchmark::DoNotOptimize(Data::Lib::tiger_hash(bytes.data(), bytes.size()));
      const fs::path copy = folder / (stored.filename().string() + ".jpg");
      std::ofstream(copy, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      if (synced) platform::sync_file_data(copy);
    }
  }
  state.SetBytesProcessed(state.iterations() * w.total_bytes);
}
void BM_Accept_ReadHashWrite(benchmark::State& state) { read_hash_write(state, false); }
BENCHMARK(BM_Accept_ReadHashWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
void BM_Accept_ReadHashWriteSync(benchmark::State& state) { read_hash_write(state, true); }
BENCHMARK(BM_Accept_ReadHashWriteSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
