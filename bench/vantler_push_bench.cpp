// Photo push to contacts: "vantlersPushPhotos" of one photo of about 20 MB (a noise JPEG) to
// one contact, through the peer manager's connection to the fake mail service engine
// (TDEngine/testing/fake_mail.py, Python) over the engines' direct TLS session, beside what the
// same bytes cost without the engine:
//
//   BM_PushOurs   the whole call: the photo read and encrypted, "fileSend", 16 KiB
//                 "fileSendBlock" calls one after another, "emailSend"
//   BM_PushTls    the photo's ciphertext copied by `openssl s_server -WWW` to `openssl
//                 s_client` over TLS on loopback
//
// Figures are MB/s of the ciphertext (10^6 bytes per real second).  The service forgets what it
// holds before each push, so every push sends all the bytes.  Goal: ours >= 0.1x the copy.
// Needs python3 with pyOpenSSL (the fakes) and the openssl tool (the test PKI).
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/peers/peer_manager.hpp"
#include "TDEngine/testing/fake_relay_process.hpp"
#include "TDEngine/testing/parcelyn_mail_fixture.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "TDEngine/ui_sharing/ui_vantlers.hpp"
#include "bench_library.hpp"
#include "comm/protocol_rpc.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"
#include "fake_world.hpp"
#include "openssl_server.hpp"

namespace vantler_push_bench {

using namespace Logic::testing::parcelyn_mail;
using Logic::testing::fake_python;
using Logic::testing::test_pki;

const bool registered =
    (Logic::MethodTable::add_ui_registrar(&Logic::register_vantler_methods), true);

struct world : bench::fake_world<world> {
  world() {
    comm::register_rpc_protocols();
    Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
    users = Data::UserDB::create();
    users->open(dir.dir + "/tandorelle.db");
    Data::UserDB::install(users);
    {
      dba::unique_transaction t(*users);
      Data::User::Config(*users).set("reg/user/Email", json::value("ann@example.com"));
      Data::User::Config(*users).set("reg/user/AccountId", json::value("acc-a"));
      sqlite::exec(
          "INSERT INTO peers (peerid, account_id, link_id, peer_state) VALUES"
          " (1, 'acc-b', 'link-b', 0)",
          users->write_db());
      t.commit();
    }
    Logic::testing::store_engine_identity();

    // The photo: noise at quality 90 takes about 0.95 bytes a pixel.
    const int side = static_cast<int>(std::sqrt(20e6 / 0.95 / 1.5));
    photo = encrypt_photo(jpeg(side * 3 / 2, side, 7));
    const std::string base = dir.dir + "/photos";
    std::filesystem::create_directories(base);
    std::ofstream(base + "/photo.jpg", std::ios::binary) << text(photo.plain);
    library = Data::LibDB::make(base);
    library->create();
    Data::LibDB::set_current(library);
    {
      dba::unique_transaction t(*library);
      sqlite::exec(
          "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,image_date,"
          "present,hidden,add_date) VALUES (1," +
              std::to_string(photo.plain.size()) + ",'" + photo.plain_hash +
              "',1,1,'20100101T120000',1,0,'20110101T000000');"
              "INSERT INTO image_files(file_path,imageid) VALUES ('photo.jpg',1);",
          library->write_db());
      t.commit();
    }

    // The service answers "connect" with its own TLS endpoint (certificate engine-b), which
    // the connection takes as the engine's direct session.
    std::ifstream(test_pki::path("engine-b.id")) >> engine;
    relay = std::make_unique<td_testing::fake_relay_process>(
        fake_python(), td_tree::source_dir(), test_pki::folder(),
        R"({"mail": {}, "endpoints": ["engine-b"], "connect": {"*": [{"data": {"EngineDirect":)"
        R"( {"address": "127.0.0.1", "port": "endpoint:engine-b"}}}]}})");
    Logic::UI_Vantlers::set_push_engine(engine);
    Logic::PeerManagerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = relay->port();
    settings.service_ca_pem =
        dba::testing::command_output("cat '" + test_pki::path("service-ca.pem") + "'");
    Logic::PeerManager::configure(settings);
  }
  ~world() {
    Logic::PeerManager::stop();
    Logic::PeerManager::configure(std::nullopt);
    Logic::UI_Vantlers::set_push_engine({});
    relay.reset();
    Data::LibDB::clear_current();
    library->close();
    Data::UserDB::release();
    users.reset();
  }

  // Whether the calls go on the direct session, once the connection made it (a guard bounds
  // one that never comes).
  bool direct_session() {
    const auto service = Logic::PeerManager::instance()->get_connection(engine);
    if (!service.first) return false;
    service.first->call_and_wait("hello", json::value());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      const auto session = service.first->local_session();
      if (session && session->state() == Logic::PeerConnection::session_connected) return true;
      std::this_thread::yield();
    }
    return false;
  }
  void forget() {
    relay->send(R"({"cmd": "mail_forget"})");
    relay->events().wait(
        [](const json::value& e) { return td_testing::event_process::is(e, "mail_forgot"); },
        ++forgets);
  }
  std::string push() {
    const auto ui = std::make_shared<Logic::testing::test_local_ui>(true);
    json::value args = json::decode_json(R"({"ImageIds": [21]})");
    args["PeerIds"] = json::value(json::make_array(Data::id_to_json(Data::User::PeerId(1))));
    const Logic::testing::reply r = Logic::testing::call(*ui, "vantlersPushPhotos", args);
    return r.code == 0 ? std::string() : r.error;
  }

  bench::removed_at_exit dir{bench::new_library_dir("vantler_push_bench")};
  std::shared_ptr<Data::UserDB> users;
  std::shared_ptr<Data::LibDB> library;
  mailed_photo photo;
  std::string engine;
  std::unique_ptr<td_testing::fake_relay_process> relay;
  std::size_t forgets = 0;
};

void set_rate(benchmark::State& state, double bytes) {
  state.counters["MB/s"] =
      benchmark::Counter(bytes * state.iterations() / 1e6, benchmark::Counter::kIsRate);
  state.counters["MB"] = bytes / 1e6;
}

void BM_PushOurs(benchmark::State& state) {
  world* w = world::get();
  if (!w) return state.SkipWithError(Logic::testing::missing_fake_tools().c_str());
  if (!w->direct_session()) return state.SkipWithError("no direct session");
  for (auto _ : state) {
    state.PauseTiming();
    w->forget();
    state.ResumeTiming();
    if (const std::string error = w->push(); !error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  set_rate(state, static_cast<double>(w->photo.sent.size()));
}
BENCHMARK(BM_PushOurs)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PushTls(benchmark::State& state) {
  world* w = world::get();
  if (!w) return state.SkipWithError(Logic::testing::missing_fake_tools().c_str());
  const std::string folder = bench::new_library_dir("vantler_push_tls");
  bench::removed_at_exit removed{folder};
  std::ofstream(folder + "/photo.bin", std::ios::binary) << text(w->photo.sent);
  bench::openssl_server server(test_pki::path("server.pem"), test_pki::path("server.key"), {"-WWW"},
                               folder);
  for (auto _ : state) {
    if (bench::fetched_over_tls(server.port(), "photo.bin") <
        static_cast<long>(w->photo.sent.size()))
      state.SkipWithError("the copy was short");
  }
  set_rate(state, static_cast<double>(w->photo.sent.size()));
}
BENCHMARK(BM_PushTls)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace vantler_push_bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  vantler_push_bench::world::instance().reset();
  benchmark::Shutdown();
  return 0;
}
