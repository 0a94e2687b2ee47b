// A 64 MiB photo fetched from a contact's engine by the peer monitor's downloader (16 KiB
// "getPhotoBlock" calls, each block written to the transfer file and its progress committed,
// the Tiger digest checked, the file moved into the library), MB/s beside its peers, one run:
//   BM_DownloadDirect    the downloader over the engines' direct TLS session: a peer connection
//                        whose relay stand-in (in process, AMF3) offers the serving engine as its
//                        direct endpoint; that engine answers with the peer server's
//                        getPhotoBlock on a shared library
//   BM_BareBlockLoop     16 KiB "getPhotoBlock" calls one after the other on the same session
//                        (comm::state::call, the next sent from the reply's handler), nothing
//                        written: the connection's own rate; "us/call" is one round trip,
//                        "cpu_us/call" the CPU both engines (this process) spent on it
//   BM_OpensslCopy       the same bytes copied over loopback TLS by `openssl s_server -WWW` to
//                        `openssl s_client` (client start-up and handshake included)
//   BM_DownloadRelayed   the downloader through the fake relay (TDEngine/testing/fake_relay.py)
//                        standing in for the engine: a Python server, so a floor, not a peer
// Goals: direct >= 0.1x the openssl copy; direct >= 0.7x the bare loop.
//
// The engines run as engines with peers do: registered, so the collection of network entropy
// is off (the registration manager ends it at its first connection, and a peer is reached
// through the relay of a registered account); no read of the runs reseeds OpenSSL's generator.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/transfer_tables.hpp"
#include "TDEngine/peers/peer_connection.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/peers/peer_state.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/testing/fake_relay_process.hpp"
#include "applog/ostream_sink.hpp"
#include "bench/direct_engine.hpp"
#include "bench/served_photo.hpp"
#include "comm/connection.hpp"
#include "comm/crypto.hpp"
#include "comm/test_ca.hpp"
#include "dba/expression.hpp"
#include "dba/transaction.hpp"
#include "json/encode_json.hpp"
#include "bench/process_cpu.hpp"

namespace peer_transfers_bench {

constexpr std::size_t photo_size = 64u << 20;
constexpr std::int64_t block = Logic::PeerMonitor::transfer_block_size;

// The serving engine: "connect" answered with itself as the direct endpoint (the relay's part
// and the direct session's), "getPhotoBlock" by the peer server of peer 1.
class serving_engine : public bench::direct_engine {
 public:
  explicit serving_engine(std::uint16_t port)
      : direct_engine(port), peer_(Logic::PeerState::create(Data::User::PeerId(1), nullptr)) {}

 protected:
  handler serve(const std::string& method) override {
    if (method != "getPhotoBlock") return {};
    return [peer = peer_](state&, const json::value& args) {
      return json::value_puller(peer->getPhotoBlock(args));
    };
  }

 private:
  std::shared_ptr<Logic::PeerState> peer_;
};

// Waits for one event another thread signals.
class event_latch {
 public:
  void reset() {
    std::lock_guard lock(mutex_);
    done_ = false;
  }
  void set() {
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// The serving library and engine, and the downloading library (wanting the photo from engine
// "localhost", the server certificate's name) with its monitor.
struct world {
  world()
      : ca(comm::testing::test_ca::make()),
        served((applog::remove_sink(applog::console_sink()), "peer_transfers_bench_"), photo_size),
        link(*ca) {
    comm::log_random_disabled();
    base = served.dir + "/downloads";
    std::filesystem::create_directories(base);
    library = Data::LibDB::make(base);
    library->create();
    {
      dba::unique_transaction t(*library);
      sqlite::exec(
          "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,present) "
          "VALUES (1," +
              std::to_string(photo_size) + ",'" + served.hash +
              "',1,1,0);"
              "INSERT INTO image_thumbnails(imageid,serial_number,image_thumbnail) "
              "VALUES (1,1,x'00');"
              "INSERT INTO transfers(transferid,transfer_imageid,transfer_peerid,transfer_state) "
              "VALUES (1,1,'peer-a',0);",
          library->write_db());
      t.commit();
    }
    // Done when the transfer row leaves state 0.
    library->add_commit_listener([this](const dba::db_sqlite&, const std::set<std::string>& t) {
      if (t.count("main.transfers")) finished.set();
      return true;
    });
  }
  ~world() {
    link.stop();
    library->close();
  }

  // A monitor whose link to every engine is `connection`.
  std::shared_ptr<Logic::PeerMonitor> monitor(std::shared_ptr<Logic::PeerConnection> connection) {
    Logic::PeerMonitorOptions options;
    options.schedule = [](std::chrono::milliseconds, std::function<void()>) {};
    options.peer_link = Logic::PeerMonitorOptions::through(
        [connection](const std::string&) { return connection->get_connection_async(); });
    return Logic::PeerMonitor::create(std::weak_ptr<Logic::PeerRelay>(), *served.users, options);
  }

  // One download of the photo from `engine` by `m`; false when it did not land.
  bool download(Logic::PeerMonitor& m, const std::string& engine) {
    {
      dba::unique_transaction t(*library);
      sqlite::exec(
          "UPDATE transfers SET transfer_state = 0; DELETE FROM temp.transfers_current;"
          "INSERT INTO temp.transfers_current(imageid,engineid,accountid,available) "
          "VALUES (1,'" +
              engine + "','peer-a',1);",
          library->write_db());
      t.commit();
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(base, ignored))
      if (entry.path().extension() == ".jpg") std::filesystem::remove(entry.path(), ignored);
    finished.reset();
    m.download_sync(library);
    finished.wait();
    dba::shared_transaction t(*library);
    Data::Lib::Transfers transfers(*library);
    return transfers.select(dba::sql_boolean::constant(true)) > 0 &&
           transfers.transfer_state.get() == Data::Lib::Transfers::transfer_state_type(4);
  }

  std::shared_ptr<comm::testing::test_ca> ca;
  bench::served_photo served;
  bench::direct_link<serving_engine> link;
  std::string base;
  std::shared_ptr<Data::LibDB> library;
  event_latch finished;
};

world& shared() {
  static world w;
  return w;
}

void bytes_per_iteration(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * photo_size));
}

void BM_DownloadDirect(benchmark::State& state) {
  world& w = shared();
  const auto m = w.monitor(w.link.connection);
  for (auto _ : state)
    if (!w.download(*m, "localhost")) return state.SkipWithError("the photo did not land");
  bytes_per_iteration(state);
}
BENCHMARK(BM_DownloadDirect)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareBlockLoop(benchmark::State& state) {
  world& w = shared();
  const double cpu_before = bench::process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const auto session = w.link.connection->local_session();
  event_latch done;
  std::int64_t offset = 0;
  std::function<void(const json::value&)> next = [&](const json::value& reply) {
    if (reply["code"].get_integer_or(-1) != 0 || (offset += block) >= std::int64_t{photo_size}) {
      done.set();
      return;
    }
    json::value args = json::value::make_object();
    args["FileHash"] = w.served.hash;
    args["Offset"] = offset;
    args["Size"] = block;
    // As the downloader asks for its next block: from the reply's thread.
    comm::connection::inline_writes writes;
    session->call("getPhotoBlock", args, applog::DEBUG, next);
    writes.run();
  };
  for (auto _ : state) {
    done.reset();
    offset = -block;
    json::value ok = json::value::make_object();
    ok["code"] = std::int64_t{0};
    next(ok);
    done.wait();
    if (offset < std::int64_t{photo_size}) return state.SkipWithError("a block call failed");
  }
  bytes_per_iteration(state);
  const double calls = static_cast<double>(state.iterations() * (photo_size / block));
  // Both engines' CPU (caller and server) per call, and the real time of one round trip.
  state.counters["cpu_us/call"] = (bench::process_cpu_seconds() - cpu_before) * 1e6 / calls;
  const std::chrono::duration<double, std::micro> real = std::chrono::steady_clock::now() - start;
  state.counters["us/call"] = real.count() / calls;
}
BENCHMARK(BM_BareBlockLoop)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OpensslCopy(benchmark::State& state) {
  world& w = shared();
  for (auto _ : state) {
    state.PauseTiming();
    FILE* server = ::popen(("cd '" + w.served.dir + "' && exec openssl s_server -accept " +
                            "127.0.0.1:0 -naccept 1 -WWW -cert '" + w.ca->path("server.pem") +
                            "' -key '" + w.ca->path("server.key") + "' < /dev/null 2>&1")
                               .c_str(),
                           "r");
    char line[256];
    std::string port;
    while (port.empty() && std::fgets(line, sizeof line, server)) {
      const std::string text(line);
      if (text.rfind("ACCEPT", 0) == 0) port = text.substr(text.rfind(':') + 1);
    }
    state.ResumeTiming();
    const std::string client =
        "printf 'GET /large.bin HTTP/1.0\\r\\n\\r\\n' | openssl s_client "
        "-connect 127.0.0.1:" +
        port.substr(0, port.find('\n')) + " -quiet -ign_eof 2>/dev/null | wc -c";
    FILE* copy = ::popen(client.c_str(), "r");
    std::size_t got = 0;
    if (std::fgets(line, sizeof line, copy)) got = std::stoull(line);
    ::pclose(copy);
    state.PauseTiming();
    while (std::fgets(line, sizeof line, server)) {
    }
    ::pclose(server);
    state.ResumeTiming();
    if (got < photo_size) return state.SkipWithError("openssl copied too little");
  }
  bytes_per_iteration(state);
}
BENCHMARK(BM_OpensslCopy)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DownloadRelayed(benchmark::State& state) {
  world& w = shared();
  using Logic::testing::test_pki;
  if (!Logic::testing::missing_fake_tools().empty())
    return state.SkipWithError("no python3 with pyOpenSSL or no openssl tool");
  json::value script = json::value::make_object();
  script["transfers"] = json::value::make_object();
  script["transfers"]["files"] = json::value::make_object();
  script["transfers"]["files"][w.served.hash] = json::value::make_object();
  script["transfers"]["files"][w.served.hash]["path"] = w.served.file;
  std::string text;
  json::encode_json(text, script);
  td_testing::fake_relay_process relay(Logic::testing::fake_python(), td_tree::source_dir(),
                                       test_pki::folder(), text);
  const auto context = [](const std::string& ca) {
    return td_testing::engine_tls_context(test_pki::folder(), "engine-a", ca);
  };
  const auto connection =
      Logic::PeerConnection::create("e1", "127.0.0.1", relay.port(), context("service-ca"),
                                    context("issuer-ca"), w.link.client_pool);
  const auto m = w.monitor(connection);
  for (auto _ : state)
    if (!w.download(*m, "e1")) return state.SkipWithError("the photo did not land");
  connection->stop();
  bytes_per_iteration(state);
}
BENCHMARK(BM_DownloadRelayed)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace peer_transfers_bench

BENCHMARK_MAIN();
