// A whole 20 MB photo fetched from another engine: "getPhoto" through
// Logic::PeerConnection::call_and_wait on its direct session, answered behind comm::ssl_server
// by the peer server's reply writer (the file streamed into the AMF3 reply; the library lookup
// before it is left out),
// beside a minimal Boost.Asio TLS server that streams the same file to a Boost.Asio TLS
// client for a one-byte request.  Both servers run in this process on loopback with the test
// CA's certificate; MB/s is the photo's size over the wall time of one fetch.  Goal: the peer
// call keeps at least 0.3 of the plain stream's rate.  The engines run registered, as engines
// with peers do: the collection of network entropy is off.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <iterator>
#include <thread>

#include "TDEngine/peers/peer_connection.hpp"
#include "TDEngine/ui_core/photo_replies.hpp"
#include "applog/logger.hpp"
#include "applog/ostream_sink.hpp"
#include "bench/direct_engine.hpp"
#include "bench/served_photo.hpp"
#include "comm/crypto.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/test_ca.hpp"
#include "comm/tls_connection.hpp"

namespace peer_photo_bench {

constexpr std::size_t photo_size = 20'000'000;

// The serving engine: "connect" answered with itself as the direct endpoint, "getPhoto" with
// the peer server's reply writer for the photo's file (the file streamed into the reply).
class serving_engine : public bench::direct_engine {
 public:
  serving_engine(std::uint16_t port, std::string file)
      : direct_engine(port), file_(std::move(file)) {}

 protected:
  handler serve(const std::string& method) override {
    if (method != "getPhoto") return {};
    return [file = file_](state&, const json::value&) {
      return Logic::jpeg_file_reply(file);
    };
  }

 private:
  std::string file_;
};

struct world {
  world()
      : ca(comm::testing::test_ca::make()),
        served((applog::remove_sink(applog::console_sink()), "peer_photo_bench_"), photo_size),
        link(*ca, served.file) {
    comm::log_random_disabled();
    start_asio();
  }
  ~world() {
    link.stop();
    asio.stop();
    for (std::thread& t : asio_threads) t.join();
  }

  // The plain server: each one-byte request is answered with the whole file, read anew.
  void start_asio() {
    tls.use_certificate_chain_file(ca->path("server.pem"));
    tls.use_private_key_file(ca->path("server.key"), boost::asio::ssl::context::pem);
    acceptor.open(boost::asio::ip::tcp::v4());
    acceptor.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
    acceptor.async_accept([this](boost::system::error_code e, boost::asio::ip::tcp::socket s) {
      if (!e) std::thread([this, s = std::move(s)]() mutable { stream_file(std::move(s)); }).detach();
    });
    asio_threads.emplace_back([this] { asio.run(); });
  }
  void stream_file(boost::asio::ip::tcp::socket socket) {
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code e;
    stream.handshake(boost::asio::ssl::stream_base::server, e);
    char request = 0;
    while (!e && boost::asio::read(stream, boost::asio::buffer(&request, 1), e) == 1) {
      std::ifstream in(served.file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      boost::asio::write(stream, boost::asio::buffer(bytes), e);
    }
  }

  std::shared_ptr<comm::testing::test_ca> ca;
  bench::served_photo served;
  bench::direct_link<serving_engine> link;
  boost::asio::io_context asio;
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor{asio};
  std::vector<std::thread> asio_threads;
};

void set_rate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * photo_size));
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * photo_size / 1e6, benchmark::Counter::kIsRate);
}

void BM_PeerGetPhoto(benchmark::State& state) {
  world w;
  if (!w.ca) return state.SkipWithError("no openssl tool");
  json::value args = json::value::make_object();
  args["ImageId"] = "i1";
  args["NoProcess"] = true;
  for (auto _ : state) {
    const json::value reply = w.link.connection->call_and_wait("getPhoto", args);
    if (reply["Content"].get_binary().size() != photo_size)
      return state.SkipWithError("wrong photo size");
  }
  set_rate(state);
}

void BM_AsioStream(benchmark::State& state) {
  world w;
  if (!w.ca) return state.SkipWithError("no openssl tool");
  boost::asio::io_context io;
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, tls);
  stream.next_layer().connect(w.acceptor.local_endpoint());
  stream.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
  stream.handshake(boost::asio::ssl::stream_base::client);
  std::string bytes(photo_size, '\0');
  for (auto _ : state) {
    boost::asio::write(stream, boost::asio::buffer("g", 1));
    boost::asio::read(stream, boost::asio::buffer(bytes));
  }
  set_rate(state);
}

BENCHMARK(BM_PeerGetPhoto)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_AsioStream)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_PeerGetPhoto)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_AsioStream)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace peer_photo_bench

BENCHMARK_MAIN();
