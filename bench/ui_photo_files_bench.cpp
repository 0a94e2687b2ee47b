// Photos and thumbnails over HTTP GET: `wrk -t2` with 16 and 64 connections (keep-alive, 3
// seconds) against the engine's UI server (4 threads, the photo methods bound as at start-up)
// beside nginx (4 worker processes) serving the same bytes as files:
//   - "getPhotoThumbnail" cycling over 1,000 photos with stored thumbnails (about 8 KB each),
//     beside nginx serving the 1,000 thumbnails;
//   - "getPhoto" of one cached rendering of about 2 MB, beside nginx serving that cached file;
//   - the thumbnail look-up alone on one thread, through the table layer beside the same
//     statement prepared once on raw SQLite (no HTTP, no wrk or nginx needed).
// Needs wrk and nginx on the PATH (scripts/install-bench-deps.sh).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/ui_core/comm_ui_server.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "bench/bench_library.hpp"
#include "bench/wrk_runs.hpp"
#include "dba/sqlite_db.hpp"
#include "icache/image_fixtures.hpp"
#include "json/decode_json.hpp"

// A single lazily built world() supplies the library, the files for nginx and the wrk scripts to
// all the benchmarks here. The HTTP ones go through engine_run or nginx_run, which start a server
// for that run, hand its port to run_wrk and stop it afterwards. World() has to come first in
// both, because it sets the current library and the folder of derived images that the engine works
// with, and writes the files nginx serves. The two look-up benchmarks read the same stored
// thumbnails directly, without a server.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int thumbnail_count = 1000;
// Lies above the thumbnail ids 1 to 1000, so the big photo's row cannot collide with theirs.
constexpr int big_photo = 5000;
// Also written into the nginx configuration as worker_processes, so both servers get the same
// number of workers.
constexpr unsigned server_threads = 4;

// The comma expression registers the photo methods while statics are initialised, before main and
// so before a server is made. The constant itself is never read.
[[maybe_unused]] const bool methods_bound =
    (Logic::MethodTable::add_ui_registrar(&Logic::register_photo_query_methods), true);

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The library, the files nginx serves ("www/t/<id>.jpg", "www/big.jpg") and the wrk scripts.
struct setup {
  fs::path dir;
  std::shared_ptr<Data::LibDB> library;
  // This size and the next are shown as the "bytes" counter, the size of one response body.
  std::size_t thumbnail_bytes = 0;
  std::size_t rendering_bytes = 0;
};

// The lambda runs once, on the first call from whichever benchmark comes first, so each benchmark
// also works when it is selected alone.
const setup& world() {
  static const setup s = [] {
    setup w;
    // This static is complete before s is, so at exit s is destroyed first and the folder object
    // after it.
    static const bench::removed_at_exit folder{bench::new_library_dir("ui_photo_files_bench_")};
    w.dir = folder.dir;
    Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
    w.library = Data::LibDB::make(w.dir.string());
    w.library->create();
    Data::LibDB::set_current(w.library);
    fs::create_directories(w.dir / "www" / "t");
    fs::create_directories(w.dir / "derived");
    Data::Lib::Images::set_derived_image_folder((w.dir / "derived").string());

    const fs::path thumb = w.dir / "thumb.jpg";
    // One image is made and its bytes are stored for all the thumbnail ids, so each thumbnail
    // response has the same size.
    icache::testing::write_jpeg(thumb.string(), 200, 150, icache::testing::jpeg_kind::baseline);
    const std::string bytes = read_whole(thumb);
    w.thumbnail_bytes = bytes.size();
    const fs::path photo = w.dir / "big.jpg";
    icache::testing::write_jpeg(photo.string(), 1600, 1200, icache::testing::jpeg_kind::baseline,
                                icache::testing::noise_colour);

    // The recursive query counts from 1 to 1000 and gives each row its own hash, 'h1' to 'h1000'.
    // Only the big photo has a file behind it, so its row carries the file's real size and hash.
    sqlite::exec(
        "BEGIN; WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
            std::to_string(thumbnail_count) +
            ") INSERT INTO images(imageid, file_size, file_hash, image_width, image_height,"
            " image_date, add_date, present, processed) SELECT i, 1, 'h' || i, 200, 150,"
            " '20100101T000000', '20100101T000000', 1, 1 FROM k;"
            "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height,"
            " image_date, add_date, present, processed) VALUES (" +
            std::to_string(big_photo) + ", " + std::to_string(fs::file_size(photo)) + ", '" +
            Data::Lib::file_hash(photo.string()) +
            "', 1600, 1200, '20100101T000000', '20100101T000000', 1, 1);"
            "INSERT INTO image_files(file_path, imageid) VALUES ('big.jpg', " +
            std::to_string(big_photo) + "); COMMIT;",
        w.library->write_db());
    sqlite3* db = w.library->write_db()->get();
    sqlite3_stmt* insert = nullptr;
    // BM_ThumbnailLookUpRaw finds a row only if the serial number stored here equals the one in
    // main.images, so the 0 must stay in step with the image rows above.
    sqlite3_prepare_v2(db,
                       "INSERT INTO images.image_thumbnails(imageid, serial_number,"
                       " image_thumbnail, version) VALUES (?, 0, ?, 2);",
                       -1, &insert, nullptr);
    // One transaction around the loop avoids a commit for each of the 1000 inserts.
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    for (int id = 1; id <= thumbnail_count; ++id) {
      sqlite3_bind_int(insert, 1, id);
      // SQLITE_STATIC makes SQLite use the buffer without copying it, so bytes must stay unchanged
      // until the statement is finalized.
      sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      std::ofstream(w.dir / "www" / "t" / (std::to_string(id) + ".jpg"), std::ios::binary) << bytes;
    }
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);

    // The rendering the engine serves, made once into the cache; nginx serves the same file.
    {
      dba::shared_transaction tr(*w.library);
      Data::Lib::Images row(*w.library);
      row.select(row.imageid == Data::Lib::ImageId(big_photo));
      // BM_CachedPhotoEngine asks for the same JPEGQuality of 95; change both together, or the
      // request no longer names the rendering made here.
      const std::string cached =
          Data::Lib::Images::processImage(row, json::decode_json(R"({"JPEGQuality":95})"));
      fs::copy_file(cached, w.dir / "www" / "big.jpg");
      w.rendering_bytes = fs::file_size(cached);
    }
    // n runs from 1 to 1000 and starts over: 0 gives 1, and 1000 gives 1 again. The request
    // carries n * 16 + 5, so photo 1 is asked for as 21 and photo 1000 as 16005. Each wrk thread
    // has its own Lua state and so its own n.
    std::ofstream(w.dir / "engine_thumbs.lua")
        << "n = 0\nrequest = function()\n  n = n % " << thumbnail_count
        << " + 1\n  return wrk.format(\"GET\", \"/getPhotoThumbnail?ImageId=\" .. (n * 16 + 5))\n"
           "end\n";
    std::ofstream(w.dir / "nginx_thumbs.lua")
        << "n = 0\nrequest = function()\n  n = n % " << thumbnail_count
        << " + 1\n  return wrk.format(\"GET\", \"/t/\" .. n .. \".jpg\")\nend\n";
    return w;
  }();
  return s;
}

// A free port on 127.0.0.1 (closed again; nginx binds it right after).
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port stays 0 and bind lets the kernel choose one; getsockname then
  // reads back which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A connection that succeeds shows that something listens on the port; it is closed at once
// without sending a request.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// nginx in the foreground over www/, stopped (by its process id) when the object goes.
class nginx_server {
 public:
  explicit nginx_server(const fs::path& dir) : port_(free_port()) {
    const fs::path conf = dir / "nginx.conf";
    // Started as root, nginx would switch its workers to an unprivileged user, who may not be able
    // to read the temporary folder; "user root" prevents that. "daemon off" keeps nginx in the
    // spawned process, so pid_ is the process to signal. The temporary stream is closed at the end
    // of this statement, so the file is complete before nginx reads it.
    std::ofstream(conf) << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes "
                        << server_threads << ";\ndaemon off;\npid " << (dir / "nginx.pid").string()
                        << ";\nerror_log " << (dir / "nginx_error.log").string()
                        << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                        << "  sendfile on;\n  types { image/jpeg jpg; }\n  server {\n"
                        << "    listen 127.0.0.1:" << port_ << ";\n    root "
                        << (dir / "www").string() << ";\n  }\n}\n";
    const std::string prefix = dir.string() + "/";
    std::vector<std::string> args{"nginx", "-p", prefix, "-c", conf.string()};
    // These pointers refer to the strings in args, which must therefore outlive the spawn call and
    // not be changed after this. The list has to end in a null pointer.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A result other than 0 means nothing was spawned; pid_ = 0 records that for the wait below,
    // running() and the destructor.
    if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    // Started in the background: wait (a guard of 10 s) until it listens.
    for (int i = 0; pid_ != 0 && i < 1000 && !accepts(port_); ++i) ::usleep(10000);
  }
  // The check for 0 matters: kill with process id 0 would signal the benchmark's own process
  // group. Waiting for the child reaps it and lets the next run start only after this nginx has
  // gone.
  ~nginx_server() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Connects once more, because the wait in the constructor can also end by running out of tries.
  bool running() const { return pid_ != 0 && accepts(port_); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = 0;
};

// The benchmark argument is the number of connections, so 16 becomes "-c16". With a script, the
// script builds the request paths and the target only completes the URL; without one, wrk repeats
// the target itself. The single quotes keep a shell from acting on the "&" in a target such as
// "/getPhoto?ImageId=80005&JPEGQuality=95".
void run_wrk(benchmark::State& state, std::uint16_t port, const std::string& target,
             const std::string& script) {
  const std::string out =
      bench::run_wrk(state, "wrk -t2 -c" + std::to_string(state.range(0)) +
                                " -d3s -H 'Connection: keep-alive' " +
                                (script.empty() ? "" : "-s '" + script + "' ") +
                                "'http://127.0.0.1:" + std::to_string(port) + target + "'");
  state.counters["requests_per_s"] = bench::wrk_figure(out, "Requests/sec:");
  state.counters["MB_per_s"] = bench::wrk_figure(out, "Transfer/sec:");
}

// Script is a file name inside the world's folder, or empty for a fixed target. The server is
// stopped before returning, so it does not run beside the next benchmark.
void engine_run(benchmark::State& state, const std::string& target, const std::string& script) {
  const setup& w = world();
  const std::shared_ptr<Logic::UiServer> server =
      Logic::make_comm_ui_server(server_threads, std::nullopt);
  server->set_factory({});
  run_wrk(state, server->local_port(), target, script.empty() ? "" : (w.dir / script).string());
  server->stop(std::chrono::seconds(0));
}

void nginx_run(benchmark::State& state, const std::string& target, const std::string& script) {
  const setup& w = world();
  // The exit status tells whether the shell finds nginx on the PATH; if not, the benchmark is
  // reported as skipped with an error instead of giving figures.
  if (std::system("command -v nginx >/dev/null 2>&1") != 0) {
    state.SkipWithError("nginx missing");
    return;
  }
  // Lives until the function returns, so nginx serves throughout the wrk run and is stopped on
  // each way out.
  nginx_server nginx(w.dir);
  if (!nginx.running()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  run_wrk(state, nginx.port(), target, script.empty() ? "" : (w.dir / script).string());
}

void BM_ThumbnailsEngine(benchmark::State& state) {
  engine_run(state, "/", "engine_thumbs.lua");
  state.counters["bytes"] = static_cast<double>(world().thumbnail_bytes);
}
void BM_ThumbnailsNginx(benchmark::State& state) {
  nginx_run(state, "/", "nginx_thumbs.lua");
  state.counters["bytes"] = static_cast<double>(world().thumbnail_bytes);
}
void BM_CachedPhotoEngine(benchmark::State& state) {
  // Photo ids take the same form as in the Lua script: 5000 * 16 + 5 = 80005.
  engine_run(state, "/getPhoto?ImageId=" + std::to_string(big_photo * 16 + 5) + "&JPEGQuality=95",
             "");
  state.counters["bytes"] = static_cast<double>(world().rendering_bytes);
}
void BM_CachedPhotoNginx(benchmark::State& state) {
  nginx_run(state, "/big.jpg", "");
  state.counters["bytes"] = static_cast<double>(world().rendering_bytes);
}
// A single iteration is enough, since it holds a whole wrk run of 3 seconds. Real time is used
// because the load comes from other processes, whose work this thread's CPU time would not show.
BENCHMARK(BM_ThumbnailsEngine)
    ->ArgName("connections")
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThumbnailsNginx)
    ->ArgName("connections")
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedPhotoEngine)
    ->ArgName("connections")
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedPhotoNginx)
    ->ArgName("connections")
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The look-up alone, on one thread: the table layer's select of a stored thumbnail (as
// "getPhotoThumbnail" runs it) beside the same statement prepared once on raw SQLite.
void BM_ThumbnailLookUpLayer(benchmark::State& state) {
  const setup& w = world();
  Data::Lib::ImagesThumbnails thumbnails(*w.library);
  int n = 0;
  for (auto _ : state) {
    // Steps through the ids 1 to 1000 and starts over, as the wrk scripts do, so the look-ups do
    // not keep hitting one row.
    n = n % thumbnail_count + 1;
    const stdx::binary bytes = thumbnails.get_thumbnail({}, Data::Lib::ImageId(n));
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_ThumbnailLookUpRaw(benchmark::State& state) {
  const setup& w = world();
  sqlite3* db = w.library->write_db()->get();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT image_thumbnail FROM images.image_thumbnails WHERE imageid = ? AND"
                     " serial_number IN (SELECT serial_number FROM main.images WHERE imageid = ?);",
                     -1, &stmt, nullptr);
  int n = 0;
  for (auto _ : state) {
    n = n % thumbnail_count + 1;
    // A transaction is opened and committed for each look-up, so its cost is part of the measured
    // time.
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_bind_int(stmt, 1, n);
    sqlite3_bind_int(stmt, 2, n);
    if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("row missing");
    const void* blob = sqlite3_column_blob(stmt, 0);
    // The column's pointer is valid only until the reset, so the value is built before it.
    const stdx::binary bytes(blob, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    benchmark::DoNotOptimize(bytes.data());
    // The reset ends the read, so that the COMMIT leaves no statement still active, and makes the
    // statement ready for the next id.
    sqlite3_reset(stmt);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThumbnailLookUpLayer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThumbnailLookUpRaw)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
