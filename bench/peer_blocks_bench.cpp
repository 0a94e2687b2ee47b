// "getPhotoBlock" throughput over loopback TLS: a 20 MiB photo fetched in 64 KiB blocks, one call
// after the other, by one C++ client on the benchmark's thread (JSON lines, the same for both
// servers):
//   BM_BlocksFromPeerState   our TLS server (comm::ssl_server, "BENCH" pool of 2) serving a peer
//                            session on a shared library
//   BM_BlocksFromAsioServer  a minimal Boost.Asio TLS server answering the same reads (pread of
//                            the file, base64, one reply line, TCP_NODELAY), on 2 threads
// MB/s is the file size over the client's wall time, its connection and handshake included on
// both sides.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/peers/peer_state.hpp"
#include "applog/ostream_sink.hpp"
#include "bench/asio_tls_server.hpp"
#include "bench/bench_library.hpp"
#include "bench/served_photo.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/service_pool.hpp"
#include "comm/test_ca.hpp"
#include "comm/tls_connection.hpp"
#include "dba/sqlite_db.hpp"
#include "dba/transaction.hpp"

namespace {

constexpr std::size_t file_size = 20u << 20;
constexpr std::size_t block = 65536;

// The client of both servers: one TLS connection that checks the server's certificate, one call
// line after the other, each reply read to its line feed.  The data's length is taken from its
// base64 text; the same parse for both servers, so it costs both alike.
class block_client {
 public:
  block_client(const std::string& ca_file, std::uint16_t port) : stream_(io_, tls_) {
    tls_.load_verify_file(ca_file);
    stream_.set_verify_mode(boost::asio::ssl::verify_peer);
    stream_.set_verify_callback(boost::asio::ssl::host_name_verification("localhost"));
    stream_.lowest_layer().connect({boost::asio::ip::address_v4::loopback(), port});
    stream_.lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true));
    stream_.handshake(boost::asio::ssl::stream_base::client);
  }

  // Fetches `size` bytes of the file of `hash`; false on an error reply or a broken connection.
  bool fetch(const std::string& hash, std::size_t size) {
    std::size_t got = 0;
    for (std::int64_t n = 1; got < size; ++n) {
      const std::string call = R"({"type": 1, "id": )" + std::to_string(n) +
                               R"(, "method": "getPhotoBlock", "args": {"FileHash": ")" + hash +
                               R"(", "Offset": )" + std::to_string(got) +
                               R"(, "Size": 65536}})"
                               "\n";
      boost::system::error_code e;
      boost::asio::write(stream_, boost::asio::buffer(call), e);
      const std::size_t line = e ? 0 : boost::asio::read_until(stream_, in_, '\n', e);
      if (e) return false;
      const std::string_view reply(static_cast<const char*>(in_.data().data()), line);
      const std::size_t bytes = data_bytes(reply);
      in_.consume(line);
      if (bytes == 0) return false;
      got += bytes;
    }
    return true;
  }

 private:
  // The decoded length of the reply's "data", 0 unless its "code" is 0.
  static std::size_t data_bytes(std::string_view reply) {
    constexpr std::string_view code = R"("code":0)", data = R"("data":")";
    const std::size_t at = reply.find(data);
    if (reply.find(code) == std::string_view::npos || at == std::string_view::npos) return 0;
    const std::size_t begin = at + data.size(), end = reply.find('"', begin);
    if (end == std::string_view::npos || end == begin) return 0;
    const std::string_view text = reply.substr(begin, end - begin);
    return text.size() / 4 * 3 - (text.back() == '=') - (text.ends_with("==") ? 1 : 0);
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  boost::asio::streambuf in_;
};

// The shared library with its one large photo, the user database and both servers.
struct setup {
  setup()
      : ca(comm::testing::test_ca::make()),
        pool(2, "BENCH"),
        photo((applog::remove_sink(applog::console_sink()), "peer_blocks_bench_"), file_size),
        dir(photo.dir),
        file(photo.file),
        hash(photo.hash) {
    comm::register_rpc_protocols();
    ours = comm::ssl_server::create(pool, true, ca->context("server"), std::nullopt,
                                    boost::asio::ip::address_v4::loopback());
    ours->set_factory(0, [](const std::shared_ptr<comm::connection>&, int) {
      return std::static_pointer_cast<comm::message_processor>(
          Logic::PeerState::create(Data::User::PeerId(1), nullptr));
    });
  }
  ~setup() {
    ours->shutdown(0);
    pool.release_work();
    pool.interrupt();
    pool.join();
  }

  // The peer server's connection: its reads answered in order.
  void serve(bench::asio_tls_server::stream& stream) {
    boost::system::error_code e;
    const int fd = ::open(file.c_str(), O_RDONLY);
    boost::asio::streambuf in;
    std::vector<unsigned char> bytes(block);
    static const std::regex id(R"re("id": (\d+))re"), offset(R"re("Offset": (\d+))re");
    while (!e) {
      boost::asio::read_until(stream, in, '\n', e);
      if (e) break;
      std::string line(boost::asio::buffers_begin(in.data()), boost::asio::buffers_end(in.data()));
      in.consume(line.size());
      std::smatch m, o;
      std::regex_search(line, m, id);
      std::regex_search(line, o, offset);
      const ssize_t n = ::pread(fd, bytes.data(), block, std::stoll(o[1]));
      std::string reply = R"({"type":2,"id":)" + m[1].str() + R"(,"code":0,"data":")";
      const std::size_t got = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      const std::size_t at = reply.size();
      reply.resize(at + (got + 2) / 3 * 4);
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reply.data() + at), bytes.data(),
                      static_cast<int>(got));
      reply += "\"}\n";
      boost::asio::write(stream, boost::asio::buffer(reply), e);
    }
    ::close(fd);
  }

  std::shared_ptr<comm::testing::test_ca> ca;
  comm::service_pool pool;
  bench::served_photo photo;
  std::string dir, file, hash;
  std::shared_ptr<comm::ssl_server> ours;
  bench::asio_tls_server asio{*ca, 2, [this](bench::asio_tls_server::stream& s) { serve(s); }};
};

setup& shared() {
  static setup s;
  return s;
}

void fetch(benchmark::State& state, std::uint16_t port) {
  setup& s = shared();
  for (auto _ : state) {
    block_client client(s.ca->path("ca.pem"), port);
    if (!client.fetch(s.hash, file_size)) {
      state.SkipWithError("client failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void BM_BlocksFromPeerState(benchmark::State& state) { fetch(state, shared().ours->local_port()); }
BENCHMARK(BM_BlocksFromPeerState)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BlocksFromAsioServer(benchmark::State& state) { fetch(state, shared().asio.port()); }
BENCHMARK(BM_BlocksFromAsioServer)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Without the network: the same calls made on a peer session directly.
void BM_BlocksInProcess(benchmark::State& state) {
  setup& s = shared();
  const auto peer = Logic::PeerState::create(Data::User::PeerId(1), nullptr);
  for (auto _ : state) {
    for (std::size_t at = 0; at < file_size; at += block) {
      json::value args = json::value::make_object();
      args["FileHash"] = json::value(s.hash);
      args["Offset"] = json::value(static_cast<std::int64_t>(at));
      args["Size"] = json::value(static_cast<std::int64_t>(block));
      benchmark::DoNotOptimize(peer->getPhotoBlock(args));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}
BENCHMARK(BM_BlocksInProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
