// "getPhotoBlock" throughput over loopback TLS: a 20 MiB photo fetched in 64 KiB blocks, one call
// after the other, by one Python client (JSON lines, the same for both servers):
//   BM_BlocksFromPeerState   our TLS server (comm::ssl_server, "BENCH" pool of 2) serving a peer
//                            session on a shared library
//   BM_BlocksFromAsioServer  a minimal Boost.Asio TLS server answering the same reads (pread of
//                            the file, base64, one reply line, TCP_NODELAY), on 2 threads
// MB/s is the file size over the client's wall time, its start-up included on both sides.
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
#include <fstream>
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

constexpr const char* client_script = R"PY(
import json, socket, ssl, sys
port, hash_, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
context = ssl.create_default_context(cafile=sys.argv[4])
sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
stream = sock.makefile("rwb")
got = 0
n = 0
while got < size:
    n += 1
    call = {"type": 1, "id": n, "method": "getPhotoBlock",
            "args": {"FileHash": hash_, "Offset": got, "Size": 65536}}
    stream.write(json.dumps(call).encode() + b"\n")
    stream.flush()
    reply = json.loads(stream.readline())
    if reply.get("code") != 0:
        sys.exit("error " + str(reply))
    got += (len(reply["data"]) // 4) * 3 - reply["data"][-2:].count("=")
print(got)
)PY";

// The shared library with its one large photo, the user database and both servers.
struct setup {
  setup()
      : ca(comm::testing::test_ca::make()),
        pool(2, "BENCH"),
        photo((applog::remove_sink(applog::console_sink()), "peer_blocks_bench_"), file_size),
        dir(photo.dir),
        file(photo.file),
        hash(photo.hash) {
    std::ofstream(dir + "/client.py") << client_script;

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
  const std::string command = "python3 '" + s.dir + "/client.py' " + std::to_string(port) + " " +
                              s.hash + " " + std::to_string(file_size) + " '" +
                              s.ca->path("ca.pem") + "'";
  for (auto _ : state) {
    if (std::system((command + " > /dev/null").c_str()) != 0) {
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
