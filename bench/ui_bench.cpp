// UI conversations: one "GetStatus" call per line over JSON text, N client connections (1, 8,
// 16, 64) each calling in turn (send a line, read the reply line), against the engine's UI server
// and against a minimal Boost.Asio server that parses each line with RapidJSON and writes a reply
// line carrying the call's id and arguments (same pool size, same loopback sockets, same
// clients).  Reported: calls per second (items) and the p50/p99 latency in microseconds.  The UI
// server runs without a log sink ("log" 0), with the engine's file log at INFO as the built
// program opens it ("log" 1: it logs every call) and with that log behind a queued sink ("log"
// 2, whose group commit has each line wait for the thread writing the others'; file_log.hpp).
// Then Logic::StaticArray::slice_delta on 100k elements beside its floor: a std::map from value
// to index built over the old slice and looked up for every element of the new one.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TDEngine/ui_core/comm_ui_server.hpp"
#include "TDEngine/ui_core/static_array.hpp"
#include "file_log.hpp"
#include "line_client.hpp"
#include "rapidjson_reply.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr unsigned k_pool = 4;
constexpr int k_calls_per_connection = 200;

// The peer: reads lines, parses each and writes its reply.
class echo_server {
 public:
  echo_server() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accept();
    for (unsigned i = 0; i < k_pool; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~echo_server() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct session : std::enable_shared_from_this<session> {
    explicit session(tcp::socket s) : socket(std::move(s)) {}
    void read() {
      asio::async_read_until(
          socket, buffer, '\n',
          [self = shared_from_this()](boost::system::error_code e, std::size_t n) {
            if (e) return;
            const std::string call(asio::buffers_begin(self->buffer.data()),
                                   asio::buffers_begin(self->buffer.data()) + n);
            self->buffer.consume(n);
            self->reply(call);
            asio::async_write(self->socket, asio::buffer(self->line),
                              [self](boost::system::error_code e2, std::size_t) {
                                if (!e2) self->read();
                              });
          });
    }
    void reply(const std::string& text) { line = bench::rapidjson_reply(text.data(), text.size()); }
    tcp::socket socket;
    asio::streambuf buffer;
    std::string line;
  };
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code e, tcp::socket s) {
      if (e) return;
      s.set_option(tcp::no_delay(true));
      std::make_shared<session>(std::move(s))->read();
      accept();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

const std::string k_call =
    R"({"type":1,"id":1,"method":"GetStatus","args":{"Name":"EngineStatus"}})"
    "\n";

void run_clients(benchmark::State& state, std::uint16_t port) {
  const int connections = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<line_client>> clients;
  for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<line_client>(port));
  for (auto& c : clients) c->call(k_call);  // warm: the first reply makes a conversation ready
  std::vector<double> latencies;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(connections);
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
      threads.emplace_back([&, i] {
        per[i].reserve(k_calls_per_connection);
        for (int k = 0; k < k_calls_per_connection; ++k) {
          const auto t0 = std::chrono::steady_clock::now();
          clients[i]->call(k_call);
          per[i].push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                  .count());
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& p : per) latencies.insert(latencies.end(), p.begin(), p.end());
  }
  std::sort(latencies.begin(), latencies.end());
  state.SetItemsProcessed(state.iterations() * connections * k_calls_per_connection);
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  }
}

void BM_GetStatus_UiServer(benchmark::State& state) {
  const bench::scoped_file_log log(state.range(1));
  auto server = Logic::make_comm_ui_server(k_pool, std::nullopt);
  server->set_factory({});
  run_clients(state, server->local_port());
  server->stop(std::chrono::seconds(0));
}
BENCHMARK(BM_GetStatus_UiServer)
    ->ArgNames({"connections", "log"})
    ->ArgsProduct({{1, 8, 16, 64}, {0, 1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_GetStatus_AsioRapidJson(benchmark::State& state) {
  echo_server server;
  run_clients(state, server.port());
}
BENCHMARK(BM_GetStatus_AsioRapidJson)
    ->Arg(1)
    ->Arg(8)
    ->Arg(16)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// 100k integers; the new slice drops, inserts and moves a few percent of them.
struct slices {
  json::array_type old_slice, new_slice;
  slices() {
    std::mt19937 rng(7);
    std::vector<std::int64_t> values(100000);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int64_t>(i) * 3;
    for (std::int64_t v : values) old_slice.push_back(json::value(v));
    std::uniform_int_distribution<int> pick(0, 99);
    for (std::int64_t v : values) {
      const int p = pick(rng);
      if (p == 0) continue;                                 // dropped
      if (p == 1) new_slice.push_back(json::value(v + 1));  // new
      new_slice.push_back(json::value(v));
    }
  }
};
const slices& data() {
  static const slices s;
  return s;
}

void BM_SliceDelta_100k(benchmark::State& state) {
  const slices& s = data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Logic::StaticArray::slice_delta(s.old_slice, s.new_slice));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(s.new_slice.size()));
}
BENCHMARK(BM_SliceDelta_100k)->Unit(benchmark::kMillisecond);

void BM_StdMapOfOldSlice_100k(benchmark::State& state) {
  const slices& s = data();
  for (auto _ : state) {
    std::map<json::value, std::size_t> index;
    for (std::size_t i = 0; i < s.old_slice.size(); ++i) index.emplace(s.old_slice[i], i);
    std::size_t found = 0;
    for (const json::value& v : s.new_slice) found += index.count(v);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(s.new_slice.size()));
}
BENCHMARK(BM_StdMapOfOldSlice_100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
