// HTTP GET calls: requests per second that `wrk -c32` (2 threads, keep-alive, 3 seconds) gets
// from the engine's HTTP server protocol (tcp_server, 4 "COMM" threads, "/hello" answered by a
// comm::state method with a small JSON object) beside a minimal Boost.Beast server with 4 threads
// returning the same body and content type.  Needs wrk on the PATH
// (scripts/install-bench-deps.sh).  The engine runs with the entropy collection of connections on
// (from process start until the first registration connection succeeds) and off (after it), and
// with the file log at INFO written on the calling thread as the engine opens it (log:1) or behind
// a queued sink (log:2).  Both run with 32 and 64 connections.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/crypto.hpp"
#include "comm/protocol_http.hpp"
#include "comm/state.hpp"
#include "json/decode_json.hpp"
#include "file_log.hpp"
#include "loopback_servers.hpp"
#include "wrk_runs.hpp"

namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
constexpr unsigned server_threads = 4;
const char* const body_text = R"({"hello":"world","photos":12})";

class hello_state : public comm::state {
 public:
  handler find_method(const std::string& method) override {
    if (method != "hello") return state::find_method(method);
    return
        [](state&, const json::value&) { return json::value_puller(json::decode_json(body_text)); };
  }
};

using engine_server = bench::engine_server<hello_state>;

struct beast_session : std::enable_shared_from_this<beast_session> {
  explicit beast_session(tcp::socket s) : socket(std::move(s)) {}
  void read() {
    request = {};
    http::async_read(socket, buffer, request,
                     [self = shared_from_this()](boost::beast::error_code error, std::size_t) {
                       if (!error) self->respond();
                     });
  }
  void respond() {
    response = {};
    response.version(request.version());
    response.result(http::status::ok);
    response.set(http::field::content_type, "application/json");
    response.keep_alive(request.keep_alive());
    response.body() = body_text;
    response.prepare_payload();
    http::async_write(socket, response,
                      [self = shared_from_this()](boost::beast::error_code error, std::size_t) {
                        if (!error && self->response.keep_alive()) self->read();
                      });
  }
  tcp::socket socket;
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  http::response<http::string_body> response;
};
using beast_server = bench::asio_server<beast_session>;

// The average of wrk's "Latency" line ("123.45us", "1.20ms" or "1.01s") in microseconds.
double wrk_latency_us(const std::string& out) {
  const std::size_t at = out.find("Latency");
  if (at == std::string::npos) return 0;
  char* unit = nullptr;
  const double v = std::strtod(out.c_str() + at + 7, &unit);
  if (unit[0] == 'm' && unit[1] == 's') return v * 1e3;
  if (unit[0] == 's') return v * 1e6;
  return v;
}

template <class Server>
void BM_HttpGet(benchmark::State& state) {
  comm::random_collection_enabled = state.range(0) != 0;
  const bench::scoped_file_log log(state.range(2));
  comm::register_http_server_protocol();
  Server server(server_threads);
  const std::string out = bench::run_wrk(
      state, "wrk -t2 -c" + std::to_string(state.range(1)) +
                 " -d3s -H 'Connection: keep-alive' http://127.0.0.1:" +
                 std::to_string(server.port()) + "/hello");
  state.counters["requests_per_s"] = bench::wrk_figure(out, "Requests/sec:");
  state.counters["latency_avg_us"] = wrk_latency_us(out);
  comm::random_collection_enabled = true;
}

BENCHMARK_TEMPLATE(BM_HttpGet, engine_server)
    ->ArgNames({"entropy", "connections", "log"})
    ->ArgsProduct({{1, 0}, {32, 64}, {0}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_HttpGet, engine_server)
    ->ArgNames({"entropy", "connections", "log"})
    ->ArgsProduct({{1}, {32, 64}, {1, 2}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_HttpGet, beast_server)
    ->ArgNames({"entropy", "connections", "log"})
    ->ArgsProduct({{0}, {32, 64}, {0}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
