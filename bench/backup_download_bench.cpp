// Library copy download MB/s over loopback TLS, 200 MB in 64 KiB request/reply steps:
//   BM_DownloadLibrary   BackupDownload::download_library on a BackupConnection (AMF3 RPC,
//                        comm::ssl_connection, "BENCH" pool of 2) from an in-process comm server
//                        (comm::ssl_server) whose "downloadChunk" returns views of one buffer
//   BM_AsioRequestReply  a minimal Boost.Asio TLS client and server on 127.0.0.1: the client
//                        sends an 8-byte offset, the server answers 4 bytes of length and the
//                        64 KiB at that offset, until the client holds all the bytes
// Both ends run in this process; MB/s is the copy's size over the wall time of one download.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <filesystem>
#include <string>

#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/backup/backup_connection.hpp"
#include "TDEngine/backup/backup_download.hpp"
#include "applog/ostream_sink.hpp"
#include "bench/asio_tls_server.hpp"
#include "bench/bench_library.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/service_pool.hpp"
#include "comm/test_ca.hpp"
#include "comm/tls_connection.hpp"

namespace {

// At 64 KiB a step this takes 3,052 requests: 3,051 full chunks cover 199,950,336 bytes and the
// last one brings the remaining 49,664. Both benchmarks also use this figure to tell when a
// download is complete.
constexpr std::size_t copy_size = 200'000'000;
constexpr std::size_t chunk = Logic::BackupDownload::chunk;

stdx::binary make_copy() {
  std::string bytes(copy_size, '\0');
  // The product is computed in std::size_t and the cast keeps bits 13 to 20 of it, so the bytes
  // vary with the position but are the same in every run. For i = 1, 2654435761 >> 13 is 324027,
  // whose low byte is 187.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  return stdx::binary(std::move(bytes));
}

// The backup server's side of the download; the conversation's own backup run finds nothing to
// do ("startUploadLibrary" names nothing missing and gives no handle).
class copy_server : public comm::state {
 public:
  explicit copy_server(const stdx::binary& copy) : copy_(copy) {}
  handler find_method(const std::string& method) override {
    if (method == "authenticate") {
      return [](comm::state&, const json::value&) {
        json::value p = json::value::make_object();
        p["protocolVersion"] = json::value(1);
        p["maxMessageType"] = json::value(4);
        p["maxMessageSize"] = json::value(0x1000000);
        return json::value_puller(p);
      };
    }
    if (method == "startDownloadLibrary") {
      // The handler keeps a pointer to this object, so it must not be called after the copy_server
      // is gone; the same holds for "downloadChunk".
      return [this](comm::state&, const json::value&) {
        json::value r = json::value::make_object();
        r["size"] = json::value(static_cast<std::int64_t>(copy_.size()));
        r["handle"] = json::value("h");
        return json::value_puller(r);
      };
    }
    if (method == "downloadChunk") {
      return [this](comm::state&, const json::value& args) {
        const auto offset = static_cast<std::size_t>(args["offset"].get_integer());
        return json::value_puller(json::value(stdx::binary(copy_, offset, chunk)));
      };
    }
    if (method == "startUploadLibrary") {
      return [](comm::state&, const json::value&) {
        json::value r = json::value::make_object();
        r["handle"] = json::value();
        r["missing"] = json::value::make_array();
        return json::value_puller(r);
      };
    }
    // An empty handler is the answer for every method name not listed above.
    return {};
  }

 private:
  const stdx::binary copy_;
};

struct setup {
  setup() : ca(comm::testing::test_ca::make()), pool(2, "BENCH"), copy(make_copy()) {
    // Done before anything connects, so that log lines do not reach the console among the
    // benchmark's figures.
    applog::remove_sink(applog::console_sink());
    comm::register_rpc_protocols();
    dir = bench::new_library_dir("backup_download_bench_");
    library = Data::LibDB::make(dir);
    library->create();
    // The server has to exist before connect_client below, which reads the port from local_port().
    // It listens on the loopback address only.
    server = comm::ssl_server::create(pool, true, ca->context("server"), std::nullopt,
                                      boost::asio::ip::address_v4::loopback());
    // Each call makes a new copy_server over the setup's copy. The lambda holds `this`, so the
    // setup must outlive the server's use of the factory.
    server->set_factory(0, [this](const std::shared_ptr<comm::connection>&, int) {
      return std::static_pointer_cast<comm::message_processor>(std::make_shared<copy_server>(copy));
    });
    auto status = std::make_shared<Logic::BackupConnectionStatus>();
    conversation = Logic::BackupConnection::create(library, status, true, pool);
    auto tls = comm::ssl_connection::create(pool, ca->context("client"));
    comm::connect_client(*tls, comm::protocol::AMF3, conversation, "127.0.0.1",
                         std::to_string(server->local_port()), false);
    // The token is kept until the destructor. BM_DownloadLibrary tests it and skips its run when
    // it is empty.
    hold = conversation->hold_connection_open();
  }
  ~setup() {
    // The order matters: the hold goes first, then the connection and the server are closed, and
    // the pool's threads are joined before the library is closed. The folder is removed last, when
    // the library no longer uses its files.
    hold.reset();
    if (auto p = conversation->try_protocol()) p->close();
    conversation.reset();
    server->shutdown(0);
    pool.release_work();
    pool.interrupt();
    pool.join();
    library->close();
    std::filesystem::remove_all(dir);
  }

  // The peer server's connection: offsets answered with 64 KiB of the copy.
  void serve(bench::asio_tls_server::stream& stream) {
    boost::system::error_code e;
    while (!e) {
      std::uint64_t offset = 0;
      boost::asio::read(stream, boost::asio::buffer(&offset, sizeof offset), e);
      // An offset at or past the end finishes the conversation without a reply.
      // BM_AsioRequestReply ends this way by sending copy_size itself. The check also keeps the
      // subtraction on the next line from wrapping around.
      if (e || offset >= copy.size()) break;
      // Full chunks until the end of the copy: at offset 199,950,336 only 49,664 bytes are left,
      // so n is 49,664.
      const std::uint32_t n = static_cast<std::uint32_t>(std::min(chunk, copy.size() - offset));
      // Length and data go out in one write call, and the data is read straight from the copy
      // without being joined to the length first. Both integers travel in the machine's own byte
      // order, which suits two ends in one process.
      const std::array<boost::asio::const_buffer, 2> reply{
          boost::asio::buffer(&n, sizeof n), boost::asio::buffer(copy.data() + offset, n)};
      boost::asio::write(stream, reply, e);
    }
  }

  std::shared_ptr<comm::testing::test_ca> ca;
  comm::service_pool pool;
  const stdx::binary copy;
  std::string dir;
  std::shared_ptr<Data::LibDB> library;
  std::shared_ptr<comm::ssl_server> server;
  std::shared_ptr<Logic::BackupConnection> conversation;
  Logic::BackupConnection::hold_token hold;
  // Declared last because its initializer uses ca and its callback reads copy: members are built
  // in order of declaration, so both exist before this server does, and it is destroyed before
  // either of them.
  bench::asio_tls_server asio{*ca, 1, [this](bench::asio_tls_server::stream& s) { serve(s); }};
};

// Built on the first call and then shared by both benchmarks. Each calls it ahead of its timed
// loop, so making the copy, the library and the connections is not measured.
setup& shared() {
  static setup s;
  return s;
}

void BM_DownloadLibrary(benchmark::State& state) {
  setup& s = shared();
  if (!s.hold) {
    state.SkipWithError("no authenticated conversation");
    return;
  }
  for (auto _ : state) {
    // The result is released at the end of each pass, so freeing its memory counts in the time as
    // well.
    const stdx::binary got = Logic::BackupDownload::download_library(*s.conversation, "copy");
    if (got.size() != copy_size) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * copy_size));
}
// Wall time is used because much of the work runs on other threads, which the calling thread's CPU
// time would leave out.
BENCHMARK(BM_DownloadLibrary)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_AsioRequestReply(benchmark::State& state) {
  setup& s = shared();
  boost::asio::io_context io;
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  context.load_verify_file(s.ca->path("ca.pem"));
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, context);
  stream.lowest_layer().connect({boost::asio::ip::address_v4::loopback(), s.asio.port()});
  // Each request is only 8 bytes and the next step waits for its reply, so small writes must go
  // out at once instead of being held back to be merged.
  stream.lowest_layer().set_option(boost::asio::ip::tcp::no_delay(true));
  stream.handshake(boost::asio::ssl::stream_base::client);
  for (auto _ : state) {
    std::string buffer;
    // The reserve is 64 MiB, less than the copy, so the string has to grow and move its bytes
    // during the timed loop.
    buffer.reserve(64u << 20);
    std::vector<char> piece(chunk);
    while (buffer.size() < copy_size) {
      // The number of bytes held so far is the next offset. The server never sends past the end of
      // the copy, so the loop stops at exactly copy_size.
      const std::uint64_t offset = buffer.size();
      boost::asio::write(stream, boost::asio::buffer(&offset, sizeof offset));
      std::uint32_t n = 0;
      boost::asio::read(stream, boost::asio::buffer(&n, sizeof n));
      // The server caps n at chunk, which is the size of piece, so the reply fits.
      boost::asio::read(stream, boost::asio::buffer(piece.data(), n));
      buffer.append(piece.data(), n);
    }
    benchmark::DoNotOptimize(stdx::binary(std::move(buffer)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * copy_size));
  // This offset is the end of the copy, which makes serve() leave its loop. An error here is put
  // in e and ignored, as the measurement is already over.
  const std::uint64_t end = copy_size;
  boost::system::error_code e;
  boost::asio::write(stream, boost::asio::buffer(&end, sizeof end), e);
}
BENCHMARK(BM_AsioRequestReply)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
