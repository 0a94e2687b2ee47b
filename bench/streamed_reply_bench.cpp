// The peak memory a 40 MiB "getPhoto" reply adds to the engine's RPC server, over JSON text and
// over AMF3, beside the file's size.  The reply is the one the UI's "getPhoto" builds (a file
// puller under "Content", its headers before it), answered by a comm::state on the engine's
// tcp_server; "streamed" hands the result to the call context as it is (it is pulled as the
// connection writes), "whole" loads it into a json::value first, as replies were built before.
//
// Each run forks: the child is the server (its peak resident size, getrusage, is taken around the
// call after a warm-up call), the parent the client that reads the reply off the socket.
// Counters: "peak_MiB" what serving the call added to the server's peak, "file_MiB" the photo.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench/line_client.hpp"
#include "bench/loopback_servers.hpp"
#include "comm/message_keys.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/state.hpp"
#include "json/encode_json.hpp"
#include "json/file_puller.hpp"
#include "json/whole_value.hpp"

namespace streamed_reply_bench {

constexpr std::size_t file_size = std::size_t{40} << 20;

std::string& photo_file() {
  static std::string path = [] {
    std::string p = "/tmp/streamed_reply_bench_" + std::to_string(::getpid()) + ".jpg";
    std::string bytes(file_size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>('A' + (i * 2654435761u >> 13) % 26);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }();
  return path;
}

// The UI's photo reply: headers, then the file as it is read.
json::value_puller photo_reply() {
  json::binary_puller content = json::pull_file(photo_file());
  json::object_puller reply(4);
  reply.push_back("Cache-Control", json::value_puller("private, max-age=3600"));
  reply.push_back("Content-Type", json::value_puller("image/jpeg"));
  reply.push_back("Content-Length", json::value_puller(static_cast<long long>(file_size)));
  reply.push_back("Content", json::value_puller(content));
  return json::value_puller(reply);
}

class photo_state : public comm::state {
 public:
  handler find_method(const std::string& method) override {
    if (method == "small") return [](state&, const json::value&) { return json::value_puller(7); };
    if (method == "streamed") return [](state&, const json::value&) { return photo_reply(); };
    if (method == "whole") {
      return [](state&, const json::value&) { return json::value_puller(photo_reply().to_value()); };
    }
    return state::find_method(method);
  }
};

std::string call_bytes(bool amf3, int id, const std::string& method) {
  json::value call = comm::make_message_object();
  call["type"] = json::value(1);
  call["id"] = json::value(id);
  call["method"] = json::value(method);
  call["args"] = json::value::make_object();
  if (!amf3) return json::encode_json(call) + "\n";
  const stdx::binary b = json::encode_amf3(call);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The bytes that end a reply stream: the answer to "small" with `id`.
std::string small_reply(bool amf3, int id) {
  json::value reply = comm::make_message_object();
  reply["type"] = json::value(2);
  reply["id"] = json::value(id);
  reply["code"] = json::value(0);
  reply["data"] = json::value(7);
  if (!amf3) return json::encode_json(reply) + "\n";
  const stdx::binary b = json::encode_amf3(reply);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Reads until the stream ends with `tail`; returns the bytes read.
std::size_t read_until(int fd, const std::string& tail) {
  std::string last;
  std::size_t total = 0;
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) std::abort();
    total += static_cast<std::size_t>(n);
    last.append(chunk, static_cast<std::size_t>(n));
    if (last.size() > tail.size()) last.erase(0, last.size() - tail.size());
    if (last == tail) return total;
  }
}

// KiB the server's peak grew by while it answered `method`.
long serving_peak_kib(bool amf3, const std::string& method) {
  photo_file();
  int port_pipe[2], done_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(done_pipe) != 0) return -1;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    comm::register_rpc_protocols();
    bench::engine_server<photo_state> server(2);
    const std::uint16_t port = server.port();
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) std::_Exit(255);
    char step = 0;
    // Warmed up by the client's first call; then measured around the photo.
    if (::read(done_pipe[0], &step, 1) != 1) std::_Exit(255);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    if (::write(port_pipe[1], &step, 1) != 1) std::_Exit(255);
    if (::read(done_pipe[0], &step, 1) != 1) std::_Exit(255);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const long kib = after.ru_maxrss - before.ru_maxrss;
    std::_Exit(::write(port_pipe[1], &kib, sizeof kib) == sizeof kib ? 0 : 255);
  }
  std::uint16_t port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return -1;
  {
    line_client client(port);
    const int fd = client.fd();
    client.send(call_bytes(amf3, 1, "small"));
    read_until(fd, small_reply(amf3, 1));
    char step = 1;
    if (::write(done_pipe[1], &step, 1) != 1 || ::read(port_pipe[0], &step, 1) != 1) return -1;
    client.send(call_bytes(amf3, 2, method) + call_bytes(amf3, 3, "small"));
    if (read_until(fd, small_reply(amf3, 3)) < file_size) return -1;
    if (::write(done_pipe[1], &step, 1) != 1) return -1;
  }
  long kib = -1;
  if (::read(port_pipe[0], &kib, sizeof kib) != sizeof kib) kib = -1;
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {port_pipe[0], port_pipe[1], done_pipe[0], done_pipe[1]}) ::close(fd);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? kib : -1;
}

void run(benchmark::State& state, bool amf3, const char* method) {
  long peak = -1;
  for (auto _ : state) peak = serving_peak_kib(amf3, method);
  if (peak < 0) return state.SkipWithError("serving failed");
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
  state.counters["file_MiB"] = static_cast<double>(file_size >> 20);
}

void BM_GetPhotoJsonStreamed(benchmark::State& s) { run(s, false, "streamed"); }
void BM_GetPhotoJsonWhole(benchmark::State& s) { run(s, false, "whole"); }
void BM_GetPhotoAmf3Streamed(benchmark::State& s) { run(s, true, "streamed"); }
void BM_GetPhotoAmf3Whole(benchmark::State& s) { run(s, true, "whole"); }

BENCHMARK(BM_GetPhotoJsonStreamed)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetPhotoJsonWhole)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetPhotoAmf3Streamed)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetPhotoAmf3Whole)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace streamed_reply_bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::remove(streamed_reply_bench::photo_file().c_str());
}
