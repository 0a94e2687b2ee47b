// RPC calls end to end: small JSON calls per second and their p50/p99 latency with 1, 8 and 64
// loopback connections, each connection making one call at a time.  The engine's RPC server
// (tcp_server, JSON protocol, comm::state answering "echo" with its arguments, 4 "COMM" threads)
// beside a minimal Boost.Asio server with 4 threads that parses each line with RapidJSON and
// writes the same reply.  The clients are the same blocking sockets for both.
//
// The engine runs with the entropy collection of connections on (as from process start until
// the first registration connection succeeds: every read and write feeds the time and the bytes
// read to OpenSSL's random pool) and off (as after that); and without a sink taking INFO (the
// per-call log lines cost only their level check), with the file log written on the calling
// thread as the engine opens it (log:1) and behind a queued sink (log:2).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/crypto.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/state.hpp"
#include "file_log.hpp"
#include "rapidjson_reply.hpp"
#include "loopback_servers.hpp"

namespace {

using boost::asio::ip::tcp;
constexpr unsigned server_threads = 4;
constexpr int calls_per_round = 3200;

class echo_state : public comm::state {
 public:
  handler find_method(const std::string& method) override {
    if (method != "echo") return state::find_method(method);
    return [](state&, const json::value& args) { return json::value_puller(args); };
  }
};

using engine_server = bench::engine_server<echo_state>;

// One line in, one line out: {"type":2,"id":<id>,"code":0,"data":<args>}.
struct rapidjson_session : std::enable_shared_from_this<rapidjson_session> {
  explicit rapidjson_session(tcp::socket s) : socket(std::move(s)) {}
  void read() {
    socket.async_read_some(
        boost::asio::buffer(buffer),
        [self = shared_from_this()](boost::system::error_code error, std::size_t n) {
          if (error) return;
          self->input.append(self->buffer.data(), n);
          self->process();
        });
  }
  void process() {
    output.clear();
    std::size_t from = 0;
    for (std::size_t end; (end = input.find('\n', from)) != std::string::npos; from = end + 1) {
      reply(input.data() + from, end - from);
    }
    input.erase(0, from);
    if (output.empty()) return read();
    boost::asio::async_write(
        socket, boost::asio::buffer(output),
        [self = shared_from_this()](boost::system::error_code error, std::size_t) {
          if (!error) self->read();
        });
  }
  void reply(const char* text, std::size_t n) { output += bench::rapidjson_reply(text, n); }
  tcp::socket socket;
  std::array<char, 4096> buffer;
  std::string input;
  std::string output;
};
using rapidjson_server = bench::asio_server<rapidjson_session>;

// One blocking client connection making one call at a time.
class client {
 public:
  explicit client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    socket_.set_option(tcp::no_delay(true));
  }
  // Makes `calls` calls; appends each one's latency in microseconds.
  void run(int calls, std::vector<double>& latencies) {
    for (int i = 0; i < calls; ++i) {
      const std::string call = R"({"type":1,"id":)" + std::to_string(++id_) +
                               R"(,"method":"echo","args":{"photo":12,"name":"holiday"}})"
                               "\n";
      const auto start = std::chrono::steady_clock::now();
      boost::asio::write(socket_, boost::asio::buffer(call));
      read_line();
      latencies.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }

 private:
  void read_line() {
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        pending_.erase(0, end + 1);
        return;
      }
      char buf[4096];
      const std::size_t n = socket_.read_some(boost::asio::buffer(buf));
      pending_.append(buf, n);
    }
  }

  boost::asio::io_context io_;
  tcp::socket socket_;
  std::string pending_;
  std::int64_t id_ = 0;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

template <class Server>
void BM_SmallJsonCalls(benchmark::State& state) {
  comm::random_collection_enabled = state.range(1) != 0;
  const bench::scoped_file_log log(state.range(2));
  comm::register_rpc_protocols();
  Server server(server_threads);
  const int connections = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<client>> clients;
  for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<client>(server.port()));
  std::vector<std::vector<double>> latencies(connections);
  std::int64_t calls = 0;
  double seconds = 0;
  for (auto _ : state) {
    const int each = calls_per_round / connections;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
      threads.emplace_back([&, i] { clients[i]->run(each, latencies[i]); });
    }
    for (std::thread& t : threads) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    calls += static_cast<std::int64_t>(each) * connections;
  }
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  state.counters["calls_per_s"] = static_cast<double>(calls) / seconds;
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
  clients.clear();
  comm::random_collection_enabled = true;
}

BENCHMARK_TEMPLATE(BM_SmallJsonCalls, engine_server)
    ->ArgNames({"connections", "entropy", "log"})
    ->ArgsProduct({{1, 8, 64}, {1, 0}, {0}})
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SmallJsonCalls, engine_server)
    ->ArgNames({"connections", "entropy", "log"})
    ->ArgsProduct({{1, 8, 64}, {1}, {1, 2}})
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SmallJsonCalls, rapidjson_server)
    ->ArgNames({"connections", "entropy", "log"})
    ->ArgsProduct({{1, 8, 64}, {0}, {0}})
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
