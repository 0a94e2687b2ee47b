// A relayed call through Logic::ProxyDemux::process_call (id pair, session lookup, touch of the
// session table, hand-over) beside the same call given to the session's state directly: the
// remote UI of a logged-in session answering "version".  The goal is at least 0.8 of the direct
// rate.  Also the session table's touch with 10,000 peer states in it.
//
// Logging: no sink takes INFO here, so the per-call log lines cost only their level check.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "TDEngine/backup/proxy_demux.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/peers/transfer_ui_connection.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "comm/call_context.hpp"
#include "dba/transaction.hpp"

namespace proxy_demux_bench {

// Keeps the last answer only.
class sink_context : public comm::call_context::internal {
 public:
  explicit sink_context(json::value id) : id_(std::move(id)) {}
  json::value id() const override { return id_; }
  // Status messages are dropped; the false result is the same for both forms.
  bool send_call_status(const json::value_pusher&) override { return false; }
  bool send_call_status(const json::value_puller&) override { return false; }
  void send_reply(const json::value_pusher&) override {}
  // Turning the result into a value here makes building the reply part of the measured call.
  // Errors and pushed replies leave `last` as it was.
  void send_reply(const json::value_puller& result) override { last = result.to_value(); }
  void send_error(const comm::exception&) override {}
  json::value last;

 private:
  json::value id_;
};

// The first element is the same for every id and only the number changes: pair(11) gives ["ui",
// 11].
json::value pair(std::int64_t call) {
  return json::value(json::array_type{json::value("ui"), json::value(call)});
}

// Logs in one remote UI session that both call benchmarks share. The order matters: the database
// is filled and installed before the demux is made, and "connect" comes before "login" because the
// login proof needs the challenge from its reply.
struct fixture {
  fixture() {
    std::filesystem::create_directories(dir);
    auto db = Data::UserDB::create();
    db->open((dir / "users.db").string());
    Data::UserDB::install(db);
    {
      dba::unique_transaction t(*db);
      Data::User::Config(*db).set("remote/enabled", json::value(true));
      // Must equal the last argument of login_proof below.
      Data::User::Config(*db).set("remote/password", json::value("pw"));
      t.commit();
    }
    demux = Logic::ProxyDemux::make(sessions, std::make_shared<Logic::ProxyDemuxStatus>(),
                                    nullptr);
    json::value args = json::value::make_object();
    args["endpoint"] = json::value::make_object();
    args["endpoint"]["address"] = "198.51.100.1";
    args["endpoint"]["port"] = 1;
    args["protocolVersion"] = 1;
    // Kept in a variable because its reply is read right after the call returns, so "connect" has
    // to be answered within process_call.
    auto connected = std::make_shared<sink_context>(pair(1));
    demux->process_call("connect", args, comm::call_context(connected));
    json::value login = json::value::make_object();
    login["Verifier"] = "v";
    // The first argument repeats the Verifier sent beside it; the challenge and the salt come from
    // this demux, so a proof cannot be prepared in advance.
    login["Password"] = Logic::TransferUIConnection::login_proof(
        "v", std::string(connected->last["PasswordChallenge"].get_string().view()),
        demux->salt(), "pw");
    demux->process_call("login", login, comm::call_context(std::make_shared<sink_context>(pair(2))));
    // The session's state is picked out by its type from all live states; with several matches the
    // last one would be kept.
    for (const auto& s : comm::state::live_states()) {
      if (dynamic_cast<Logic::RemoteUI*>(s.get())) ui = s;
    }
    version_args["protocolVersion"] = 1;
  }
  // The demux and the state are let go before the database is released, and the folder goes last
  // because the database file lies in it.
  ~fixture() {
    demux.reset();
    ui.reset();
    Data::UserDB::release();
    std::filesystem::remove_all(dir);
  }
  // Built on first use, before the timed loop of whichever benchmark asks first, then reused.
  static fixture& get() {
    static fixture f;
    return f;
  }

  // The process id keeps the folders of simultaneous runs apart.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("proxy_demux_bench." + std::to_string(::getpid()));
  std::shared_ptr<Logic::ProxySessionManager> sessions =
      std::make_shared<Logic::ProxySessionManager>();
  std::shared_ptr<Logic::ProxyDemux> demux;
  std::shared_ptr<comm::state> ui;
  json::value version_args = json::value::make_object();
};

void BM_RelayedCall(benchmark::State& state) {
  fixture& f = fixture::get();
  // Ids start at 11, clear of the 1 and 2 used by the fixture.
  std::int64_t n = 10;
  for (auto _ : state) {
    auto context = std::make_shared<sink_context>(pair(++n));
    f.demux->process_call("version", f.version_args, comm::call_context(context));
    benchmark::DoNotOptimize(context->last);
  }
  if (f.ui == nullptr) state.SkipWithError("no session");
}
BENCHMARK(BM_RelayedCall);

void BM_DirectCallOnTheState(benchmark::State& state) {
  fixture& f = fixture::get();
  std::int64_t n = 10;
  for (auto _ : state) {
    // Context and id are made afresh as in the relayed loop, so their cost weighs on both sides
    // alike.
    auto context = std::make_shared<sink_context>(pair(++n));
    f.ui->process_call("version", f.version_args, comm::call_context(context));
    benchmark::DoNotOptimize(context->last);
  }
}
BENCHMARK(BM_DirectCallOnTheState);

void BM_TouchAmong10kSessions(benchmark::State& state) {
  Logic::ProxySessionManager table;
  // Holds a reference to each state, so all 10,000 stay alive throughout the run.
  std::vector<std::shared_ptr<comm::state>> states;
  for (int i = 0; i < 10'000; ++i) {
    states.push_back(
        table.get_session("engine-" + std::to_string(i), [] {
          return std::make_shared<comm::state>();
        }).first);
  }
  // The fixed seed repeats the same picks in every run; the range includes both ends, hence 0 to
  // 9,999.
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, states.size() - 1);
  // Drawing the random index is timed along with the touch.
  for (auto _ : state) benchmark::DoNotOptimize(table.touch(states[pick(random)]));
}
BENCHMARK(BM_TouchAmong10kSessions);

}  // namespace proxy_demux_bench

BENCHMARK_MAIN();
