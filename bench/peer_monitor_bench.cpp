// User-database commits with the peer monitor's commit hook installed beside the same commits
// without it (each on a database of its own, same schema and rows).  Two kinds of commit: a
// configuration value (the hook only looks at the table names) and a peer row (the hook also
// hands a presence refresh to the monitor's strand; here a scheduler that drops it, so only the
// hook's own cost is measured).  Both databases write without waiting for the disk
// (synchronous OFF): with a sync per commit the disk's latency would hide the hook entirely.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "applog/ostream_sink.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/transaction.hpp"

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    std::random_device rd;
    auto d =
        std::filesystem::temp_directory_path() / ("peer_monitor_bench_" + std::to_string(rd()));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(folder(), ignored);
    });
    return d;
  }();
  return dir;
}

struct NullRelay : Logic::PeerRelay {
  void call(const std::string&, const json::value&) override {}
};

// A user database with an account and a few peers; with `hooked`, a started monitor watches it.
struct Setup {
  explicit Setup(bool hooked) {
    applog::remove_sink(applog::console_sink());
    users = Data::UserDB::create();
    users->open(folder() / (hooked ? "hooked.db" : "plain.db"));
    db = *users;
    sqlite::exec("PRAGMA synchronous = OFF;", db.write_db());
    dba::unique_transaction t(db);
    Data::User::Config(db).set("reg/user/AccountId", json::value("acc-me"));
    for (int i = 1; i <= 20; ++i)
      sqlite::exec("INSERT INTO peers(peerid, link_hash, peer_state, peer_sn) VALUES(" +
                       std::to_string(i) + ", 'h" + std::to_string(i) + "', 3, 1)",
                   db.write_db());
    t.commit();
    if (hooked) {
      Logic::PeerMonitorOptions options;
      options.schedule = [](std::chrono::milliseconds, std::function<void()>) {};
      monitor = Logic::PeerMonitor::create(relay, db, options);
      monitor->start();
    }
  }
  std::shared_ptr<Data::UserDB> users;
  dba::db_sqlite db;
  std::shared_ptr<NullRelay> relay = std::make_shared<NullRelay>();
  std::shared_ptr<Logic::PeerMonitor> monitor;
};

Setup& setup(bool hooked) {
  static Setup plain(false), with_hook(true);
  return hooked ? with_hook : plain;
}

void BM_UserCommit_Config(benchmark::State& state) {
  const dba::db_sqlite& db = setup(state.range(0) != 0).db;
  std::int64_t n = 0;
  for (auto _ : state) {
    dba::unique_transaction t(db);
    Data::User::Config(db).set("bench/value", json::value(++n));
    t.commit();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "with monitor hook" : "without hook");
}
BENCHMARK(BM_UserCommit_Config)->Arg(0)->Arg(1)->UseRealTime();

void BM_UserCommit_Peer(benchmark::State& state) {
  const dba::db_sqlite& db = setup(state.range(0) != 0).db;
  std::int64_t n = 1;
  for (auto _ : state) {
    dba::unique_transaction t(db);
    Data::User::Peers peers(db);
    peers.peer_sn.set(++n);
    peers.update(peers.peerid == Data::User::PeerId(1 + n % 20));
    t.commit();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "with monitor hook" : "without hook");
}
BENCHMARK(BM_UserCommit_Peer)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
