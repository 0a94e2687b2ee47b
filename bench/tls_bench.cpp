// TLS handshakes per second, each a full new session (TLS 1.3, RSA-2048 server certificate made
// by the openssl tool, verification on in our client):
//   BM_HandshakeOurs            our client (comm::ssl_connection) to our server (comm::ssl_server),
//                               or to `openssl s_server` (Arg 3)
//   BM_STimeAgainstOurServer    `openssl s_time -new` to our server
//   BM_STimeAgainstSServer      `openssl s_time -new` to `openssl s_server`
// The s_time figures are connections per real second (timed here), reported as the
// "handshakes/s" counter.  "cpu_ms/handshake" is this process's CPU per handshake: our client
// and server together, our client alone (Arg 3), or our server alone (s_time against it).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "comm/echo_protocol.hpp"
#include "comm/server.hpp"
#include "comm/tcp_connection.hpp"
#include "comm/test_ca.hpp"
#include "comm/tls_connection.hpp"
#include "openssl_server.hpp"
#include "bench/process_cpu.hpp"

namespace {

using comm::testing::test_ca;

// Tells the waiting thread that the handshake ended, either way.
class handshake_processor : public comm::testing::recording_processor {
 public:
  void connected() override {
    handshaken_ = true;
    done();
  }
  void connection_shutdown() override { done(); }
  // Whether the handshake completed (the peer may have closed since: s_server does at once).
  bool handshaken() const { return handshaken_; }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
  }

 private:
  void done() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::atomic<bool> handshaken_{false};
};

// Our TLS server on 127.0.0.1 with the test CA's server certificate, for the whole run.
struct our_server {
  our_server()
      : ca(test_ca::make()),
        pool(2, "BENCHS"),
        server(comm::ssl_server::create(pool, true, ca->context("server"), std::nullopt,
                                        boost::asio::ip::address_v4::loopback())) {
    server->set_factory(0, connections.factory());
  }
  static std::unique_ptr<our_server>& instance() {
    static std::unique_ptr<our_server> s;
    return s;
  }
  static our_server& get() {
    if (!instance()) instance() = std::make_unique<our_server>();
    return *instance();
  }
  ~our_server() {
    server->shutdown(0);
    pool.release_work();
    pool.interrupt();
    pool.join();
  }
  comm::testing::echo_registration echo;
  std::shared_ptr<test_ca> ca;
  comm::service_pool pool;
  comm::testing::accepted_connections connections;
  std::shared_ptr<comm::ssl_server> server;
};

void BM_HandshakeOurs(benchmark::State& state) {
  our_server& s = our_server::get();
  comm::service_pool client_pool(1, "BENCHC");
  auto ctx = s.ca->context("");
  const bool verify = state.range(0) != 2;
  if (!verify) ctx->set_verify_mode(boost::asio::ssl::verify_none);
  std::unique_ptr<bench::openssl_server> peer_server;
  if (state.range(0) == 3)
    peer_server =
        std::make_unique<bench::openssl_server>(s.ca->path("server.pem"), s.ca->path("server.key"));
  const std::string port =
      std::to_string(peer_server ? peer_server->port() : s.server->local_port());
  const char* host = state.range(0) == 0 ? "localhost" : "127.0.0.1";
  const double cpu_before = bench::process_cpu_seconds();
  for (auto _ : state) {
    auto c = comm::ssl_connection::create(client_pool, ctx);
    auto p = std::make_shared<handshake_processor>();
    comm::connect_client(*c, comm::protocol::JSON, p, host, port, verify);
    p->wait();
    if (!p->handshaken()) state.SkipWithError("handshake failed");
    c->stop();
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Client and server together, both in this process (the client alone against s_server).
  state.counters["cpu_ms/handshake"] =
      (bench::process_cpu_seconds() - cpu_before) * 1e3 / static_cast<double>(state.iterations());
  client_pool.release_work();
  client_pool.interrupt();
  client_pool.join();
}
// Arg 0: by name ("localhost", resolved each time); 1: by address; 2: by address without
// verifying the server (as s_time does), for comparison only; 3: by address to `openssl
// s_server` with the same certificate.
BENCHMARK(BM_HandshakeOurs)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->UseRealTime()->MinTime(3.0);

// The same round without TLS (tcp_connection to a tcp_server): what connecting, starting and
// stopping a connection costs by itself.
void BM_ConnectOursPlainTcp(benchmark::State& state) {
  our_server::get();  // the protocol makers
  comm::testing::accepted_connections accepted;
  auto server = comm::tcp_server::create(2, std::nullopt);
  server->set_factory(0, accepted.factory());
  comm::service_pool client_pool(1, "BENCHT");
  const std::string port = std::to_string(server->local_port());
  for (auto _ : state) {
    auto c = comm::tcp_connection::create(client_pool);
    auto p = std::make_shared<handshake_processor>();
    comm::connect_client(*c, comm::protocol::JSON, p, "127.0.0.1", port);
    p->wait();
    c->stop();
  }
  state.counters["connections/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  server->stop(0);
  client_pool.release_work();
  client_pool.interrupt();
  client_pool.join();
}
BENCHMARK(BM_ConnectOursPlainTcp)->UseRealTime()->MinTime(2.0);

// Runs `openssl s_time -new` for `seconds` against port; the connections per real second and
// their count.  s_time's first figure ("N connections in X s") divides by its user CPU time and
// its second by whole seconds, so the real time is taken here, around the whole run (its
// start-up included, which counts against it).
std::pair<double, long> s_time(std::uint16_t port, int seconds) {
  const std::string command = "openssl s_time -connect 127.0.0.1:" + std::to_string(port) +
                              " -new -time " + std::to_string(seconds) + " 2>/dev/null";
  const auto start = std::chrono::steady_clock::now();
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return {0, 0};
  char line[512];
  long count = 0;
  while (std::fgets(line, sizeof line, out) != nullptr) {
    long connections = 0, whole_seconds = 0;
    int end = 0;
    // The "-new" pass's summary; the reuse pass is not run.
    if (std::sscanf(line, "%ld connections in %ld real seconds%n", &connections, &whole_seconds,
                    &end) == 2 &&
        end > 0)
      count = connections;
  }
  const int status = ::pclose(out);
  const std::chrono::duration<double> real = std::chrono::steady_clock::now() - start;
  if (status != 0 || count == 0) return {0, 0};
  return {static_cast<double>(count) / real.count(), count};
}

// With `our_side`, the CPU this process spent per handshake: the server's part.
void report_s_time(benchmark::State& state, std::uint16_t port, bool our_side) {
  std::pair<double, long> result{0, 0};
  const double cpu_before = bench::process_cpu_seconds();
  for (auto _ : state) result = s_time(port, 3);
  if (result.first == 0) state.SkipWithError("openssl s_time gave no figure");
  state.counters["handshakes/s"] = result.first;
  if (our_side && result.second > 0)
    state.counters["cpu_ms/handshake"] =
        (bench::process_cpu_seconds() - cpu_before) * 1e3 / static_cast<double>(result.second);
}

void BM_STimeAgainstOurServer(benchmark::State& state) {
  report_s_time(state, our_server::get().server->local_port(), true);
}
BENCHMARK(BM_STimeAgainstOurServer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_STimeAgainstSServer(benchmark::State& state) {
  // `openssl s_server` with the same certificate.
  const test_ca& ca = *our_server::get().ca;
  bench::openssl_server server(ca.path("server.pem"), ca.path("server.key"));
  report_s_time(state, server.port(), false);
}
BENCHMARK(BM_STimeAgainstSServer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  our_server::instance().reset();  // before the leak check at exit
  benchmark::Shutdown();
  return 0;
}
