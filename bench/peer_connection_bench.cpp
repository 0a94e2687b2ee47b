// 10,000 small calls through Logic::PeerConnection::call on a local session, beside
// comm::state::call on the same session (the peer connection's own conversation), against an
// in-process TLS server (AMF3, the test CA's certificate) that answers "connect" (offering
// itself as the direct endpoint) and "echo".  Each round sends all calls, then waits for every
// reply; the goal is that the peer connection keeps at least 0.9 of the bare calls' rate.
//
// Logging: no sink takes INFO here, so the per-call log lines cost only their level check.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "TDEngine/peers/peer_connection.hpp"
#include "bench/direct_engine.hpp"
#include "comm/test_ca.hpp"

namespace peer_connection_bench {

constexpr int calls_per_round = 10'000;

// The peer: "connect" offers itself as the direct endpoint; "echo" answers its arguments.
class peer_state : public bench::direct_engine {
 public:
  using direct_engine::direct_engine;

 protected:
  handler serve(const std::string& method) override {
    if (method != "echo") return {};
    return [](state&, const json::value& args) { return json::value_puller(args); };
  }
};

// Counts replies down to zero.
class latch {
 public:
  void reset(int n) {
    std::lock_guard lock(mutex_);
    left_ = n;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--left_ == 0) changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int left_ = 0;
};

struct fixture {
  std::shared_ptr<comm::testing::test_ca> ca = comm::testing::test_ca::make();
  bench::direct_link<peer_state> link{*ca};
};

void BM_SmallCalls(benchmark::State& state) {
  fixture f;
  if (!f.ca) return state.SkipWithError("no openssl tool");
  const bool through_peer_connection = state.range(0) == 1;
  auto session = f.link.connection->local_session();
  json::value args = json::value::make_object();
  args["n"] = 1;
  args["s"] = "small";
  latch replies;
  const auto count = [&replies](const json::value&) { replies.done(); };
  for (auto _ : state) {
    replies.reset(calls_per_round);
    for (int i = 0; i < calls_per_round; ++i) {
      if (through_peer_connection) {
        f.link.connection->call("echo", args, count);
      } else {
        session->call("echo", args, applog::INFO, count);
      }
    }
    replies.wait();
  }
  state.counters["calls/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * calls_per_round, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SmallCalls)
    ->ArgName("peer_connection")
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace peer_connection_bench

BENCHMARK_MAIN();
