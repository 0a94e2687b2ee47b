// Photo-by-mail receiving: whole cycles of the engine's receiver (a "parcelyn" notice, the
// listing passes, 16 KiB blocks, checks, decryption, the stored copy, its thumbnail and rows,
// "emailsDelete") against the fake mail service engine on the fake relay
// (TDEngine/testing/fake_mail.py, Python), beside what the same bytes cost without the engine:
//
//   BM_OneLargePhotoOurs      a mail of one photo of about 20 MB (a noise JPEG)
//   BM_OneLargePhotoTls       the same bytes copied by `openssl s_server -WWW` to `openssl
//                             s_client` over TLS on loopback
//   BM_FiftySmallPhotosOurs   a mail of 50 photos of about 60 KB
//   BM_FiftySmallPhotosLoop   a bare loop fetching the same blocks, one call at a time, from the
//                             same fake over a new peer connection
//   BM_OneLargePhotoLoop      the same loop over the large photo's blocks (what the fake costs)
//   BM_FiftyHeldPhotosOurs    the mail of 50 small photos when the library holds them: copied
//                             from the library (read, written, stored with a thumbnail), none
//                             fetched
//   BM_FiftyMailsOurs         a listing of 50 mails without files: each mail stored, then all
//                             deleted at the service
//
// The engine runs as a registered one does: the collection of network entropy is off (the
// registration manager ends it at its first connection), so no read or write of the cycles
// reseeds OpenSSL's generator.
//
// Figures are MB/s of the photos' sent bytes (10^6 bytes per real second).  Each iteration
// puts the mail back at the service and empties the receiver's tables and folder first.
// Needs python3 with pyOpenSSL (the fakes) and the openssl tool (the test PKI).
#include <benchmark/benchmark.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/parcelyn_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/peers/peer_connection.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/testing/fake_relay_process.hpp"
#include "TDEngine/testing/parcelyn_mail_fixture.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "applog/testing.hpp"
#include "bench_library.hpp"
#include "comm/crypto.hpp"
#include "comm/protocol_rpc.hpp"
#include "dba/transaction.hpp"
#include "fake_world.hpp"
#include "json/decode_json.hpp"
#include "openssl_server.hpp"

namespace parcelyn_bench {

using namespace Logic::testing::parcelyn_mail;
using Logic::testing::fake_python;
using Logic::testing::test_pki;

// Counts the receiver's completed cycles (INFO and above reach it, as in a production log).
class cycle_log : public applog::filter_sink {
 public:
  cycle_log() : applog::filter_sink(applog::INFO) {}
  void write(const std::string& text, bool date_line, bool) override {
    if (date_line || text.find("parcelyn: complete") == std::string::npos) return;
    std::lock_guard lock(mutex_);
    ++completed_;
    changed_.notify_all();
  }
  // Waits for the n-th completed cycle (a guard bounds a cycle that never ends).
  bool wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(5), [&] { return completed_ >= n; });
  }
  std::size_t completed() {
    std::lock_guard lock(mutex_);
    return completed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t completed_ = 0;
};

struct world : bench::fake_world<world> {
  world() : pool(2, "PARCELYN") {
    comm::register_rpc_protocols();
    comm::log_random_disabled();
    Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
    users = Data::UserDB::create();
    users->open(dir.dir + "/tandorelle.db");
    Data::UserDB::install(users);
    {
      dba::unique_transaction t(*users);
      Data::User::Config(*users).set("remote/parcelyn/enabled", json::value(true));
      sqlite::exec("INSERT INTO peers (peerid, account_id, link_id) VALUES (1, 'acc-a', 'link-a')",
                   users->write_db());
      t.commit();
    }
    std::filesystem::create_directories(dir.dir + "/photos");
    library = Data::LibDB::make(dir.dir + "/photos");
    library->create();
    Data::LibDB::set_current(library);
    std::ifstream(test_pki::path("engine-b.id")) >> engine;
    relay = std::make_unique<td_testing::fake_relay_process>(
        fake_python(), td_tree::source_dir(), test_pki::folder(), R"({"mail": {"mails": []}})");
    Logic::PeerMonitorOptions options;
    options.parcelyn.engine_id = engine;
    options.schedule = [](std::chrono::milliseconds, std::function<void()>) {};  // no restarts
    options.peer_connection = [this](const std::string& id) { return connect(id); };
    monitor = Logic::PeerMonitor::create(std::weak_ptr<Logic::PeerRelay>(), *users, options);
  }
  ~world() {
    monitor.reset();
    relay.reset();
    pool.release_work();
    pool.interrupt();
    pool.join();
    Data::LibDB::clear_current();
    library->close();
    Data::UserDB::release();
    users.reset();
  }

  std::shared_ptr<Logic::PeerConnection> connect(const std::string& id) {
    const auto context = [](const std::string& ca) {
      return td_testing::engine_tls_context(test_pki::folder(), "engine-a", ca);
    };
    return Logic::PeerConnection::create(id, "127.0.0.1", relay->port(), context("service-ca"),
                                         context("issuer-ca"), pool);
  }

  // The mail waits at the service again and the receiver has stored nothing.
  void put_mail(const json::value& mails, const json::value& files) {
    {
      dba::unique_transaction t(*library);
      sqlite::exec(
          "DELETE FROM parcelyn.parcelyn_email_files; DELETE FROM parcelyn.parcelyn_thumbs; "
          "DELETE FROM parcelyn.parcelyn_files; DELETE FROM parcelyn.parcelyn_emails;",
          library->write_db());
      t.commit();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir.dir + "/photos/Tandorelle Data/parcelyn", ignored);
    json::value command = json::value::make_object();
    command["cmd"] = "mail_put";
    command["mails"] = mails;
    command["files"] = files;
    relay->send(encode(command));
    relay->events().wait(
        [](const json::value& e) { return td_testing::event_process::is(e, "mail_put"); }, ++puts);
  }
  // The library holds `photos` (an image row and a file of each), or with none, nothing.
  void hold(const std::vector<mailed_photo>& photos) {
    if (held == !photos.empty()) return;
    held = !photos.empty();
    std::filesystem::create_directories(dir.dir + "/held");
    dba::unique_transaction t(*library);
    sqlite::exec("DELETE FROM image_files; DELETE FROM images;", library->write_db());
    for (std::size_t i = 0; i < photos.size(); ++i) {
      const std::string id = std::to_string(i + 1);
      const std::string file = dir.dir + "/held/" + id + ".jpg";
      std::ofstream(file, std::ios::binary) << text(photos[i].plain);
      sqlite::exec("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, "
                   "image_date, add_date, present) VALUES (" +
                       id + ", " + std::to_string(photos[i].plain.size()) + ", '" +
                       photos[i].plain_hash +
                       "', 1, 1, '20200101T000000', '20200101T000000', 1); INSERT INTO "
                       "image_files(file_path, imageid) VALUES ('" +
                       file + "', " + id + ")",
                   library->write_db());
    }
    t.commit();
  }
  // One whole cycle: a notice, then the wait for its end.
  bool cycle() {
    const std::size_t before = log->completed();
    Logic::PeerMonitor::notification(
        monitor, "peer_connect",
        json::decode_json(R"({"ids": [")" + engine + R"("], "message": {"type": "parcelyn"}})"));
    return log->wait(before + 1);
  }

  bench::removed_at_exit dir{bench::new_library_dir("parcelyn_bench")};
  std::shared_ptr<cycle_log> log = std::make_shared<cycle_log>();
  applog::testing::scoped_sink sink{log};
  comm::service_pool pool;
  std::shared_ptr<Data::UserDB> users;
  std::shared_ptr<Data::LibDB> library;
  std::string engine;
  std::unique_ptr<td_testing::fake_relay_process> relay;
  std::shared_ptr<Logic::PeerMonitor> monitor;
  std::size_t puts = 0;
  bool held = false;
};

// The photos of one benchmark: a mail of them and the fake's files.
struct mail_of {
  explicit mail_of(std::vector<mailed_photo> p) : photos(std::move(p)) {
    files = json::value::make_object();
    mails = json::value(json::make_array(mail(json::value(1), photos, files)));
    for (const mailed_photo& photo : photos) sent_bytes += static_cast<double>(photo.sent.size());
  }
  std::vector<mailed_photo> photos;
  json::value files;
  json::value mails;
  double sent_bytes = 0;
};

// Photos of noise JPEG bytes of about `bytes` each.
std::vector<mailed_photo> photos(int count, double bytes) {
  // Noise at quality 90 takes about 0.95 bytes a pixel.
  const int side = static_cast<int>(std::sqrt(bytes / 0.95 / 1.5));
  std::vector<mailed_photo> out;
  for (int i = 0; i < count; ++i) out.push_back(encrypt_photo(jpeg(side * 3 / 2, side, 100 + i)));
  return out;
}

const mail_of& large_mail() {
  static const mail_of m(photos(1, 20e6));
  return m;
}
const mail_of& small_mail() {
  static const mail_of m(photos(50, 60e3));
  return m;
}

void set_rate(benchmark::State& state, double bytes) {
  state.counters["MB/s"] =
      benchmark::Counter(bytes * state.iterations() / 1e6, benchmark::Counter::kIsRate);
  state.counters["MB"] = bytes / 1e6;
}

void run_ours(benchmark::State& state, const mail_of& m) {
  world* w = world::get();
  if (!w) return state.SkipWithError(Logic::testing::missing_fake_tools().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    w->put_mail(m.mails, m.files);
    state.ResumeTiming();
    if (!w->cycle()) state.SkipWithError("the cycle did not end");
    state.PauseTiming();
    for (const mailed_photo& p : m.photos)
      if (!std::filesystem::exists(w->dir.dir + "/photos/Tandorelle Data/parcelyn/" +
                                   Data::Lib::ParcelynFiles::stored_file_name(p.plain_hash)))
        state.SkipWithError("a photo was not stored");
    state.ResumeTiming();
  }
  set_rate(state, m.sent_bytes);
}

void BM_OneLargePhotoOurs(benchmark::State& state) { run_ours(state, large_mail()); }
BENCHMARK(BM_OneLargePhotoOurs)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneLargePhotoTls(benchmark::State& state) {
  const mail_of& m = large_mail();
  const std::string folder = bench::new_library_dir("parcelyn_tls");
  bench::removed_at_exit removed{folder};
  std::ofstream(folder + "/photo.bin", std::ios::binary) << text(m.photos[0].sent);
  bench::openssl_server server(test_pki::path("server.pem"), test_pki::path("server.key"), {"-WWW"},
                               folder);
  for (auto _ : state) {
    if (bench::fetched_over_tls(server.port(), "photo.bin") < static_cast<long>(m.sent_bytes))
      state.SkipWithError("the copy was short");
  }
  set_rate(state, m.sent_bytes);
}
BENCHMARK(BM_OneLargePhotoTls)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FiftySmallPhotosOurs(benchmark::State& state) {
  if (world* w = world::get()) w->hold({});
  run_ours(state, small_mail());
}
BENCHMARK(BM_FiftySmallPhotosOurs)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FiftyHeldPhotosOurs(benchmark::State& state) {
  if (world* w = world::get()) w->hold(small_mail().photos);
  run_ours(state, small_mail());
}
BENCHMARK(BM_FiftyHeldPhotosOurs)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FiftyMailsOurs(benchmark::State& state) {
  static const mail_of m = [] {
    mail_of fifty({});
    fifty.mails = json::value::make_array();
    for (int id = 1; id <= 50; ++id)
      fifty.mails.push_back(json::decode_json(R"({"id": )" + std::to_string(id) +
                                              R"(, "header": {}, "files": []})"));
    return fifty;
  }();
  run_ours(state, m);
}
BENCHMARK(BM_FiftyMailsOurs)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void run_loop(benchmark::State& state, const mail_of& m) {
  world* w = world::get();
  if (!w) return state.SkipWithError(Logic::testing::missing_fake_tools().c_str());
  w->put_mail(m.mails, m.files);
  constexpr std::int64_t block = 16384;
  for (auto _ : state) {
    auto connection = w->connect(w->engine);
    if (!connection->get_connection().first) state.SkipWithError("no connection");
    for (const mailed_photo& p : m.photos) {
      for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(p.sent.size());
           offset += block) {
        json::value args = json::value::make_object();
        args["hash"] = p.sent_hash;
        args["offset"] = json::value(offset);
        args["size"] = json::value(block);
        benchmark::DoNotOptimize(connection->call_and_wait("fileGetBlock", args));
      }
    }
    connection->stop();
  }
  set_rate(state, m.sent_bytes);
}

void BM_FiftySmallPhotosLoop(benchmark::State& state) { run_loop(state, small_mail()); }
BENCHMARK(BM_FiftySmallPhotosLoop)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneLargePhotoLoop(benchmark::State& state) { run_loop(state, large_mail()); }
BENCHMARK(BM_OneLargePhotoLoop)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace parcelyn_bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  parcelyn_bench::world::instance().reset();  // before the leak check at exit
  benchmark::Shutdown();
  return 0;
}
