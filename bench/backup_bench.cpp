// Backup and restore throughput: 100 photos of 3 MiB (incompressible bytes, one fragment each).
//
//   BM_BackupOurs          a Logic::BackupConnection backs the library up to an in-process
//                          backup server (TLS, the AMF3 calls answered from memory and each
//                          fragment's SHA-256 checked as the real server does)
//   BM_ReadEncrypt         the same files read and encrypted with EVP AES-128-CBC in process
//   BM_ReadDeflateEncrypt  the same, compressed with zlib level 1 before the encryption
//   BM_TarOpensslEnc       `tar cf - photos | openssl enc -aes-128-cbc > /dev/null`, timed
//   BM_RestoreOurs         every photo marked for restore comes back from that server
//   BM_DecryptWrite        the same cipher texts decrypted in process and written (fsync each)
//
// The engine runs as a registered one does: the collection of network entropy is off (the
// registration manager ends it at its first connection, and backups need an account), so no
// read or write of the runs reseeds OpenSSL's generator.
//
// The engine's pool has one thread, as the backup manager's has.  The server is a lean loop on
// a thread of its own (see backup_server): with the engine's connection code on both ends, the
// server's side of every round trip (its hand-overs between threads, level 1 deflate of cipher
// text) took as long as the engine's, and the figures measured the fake as much as the engine.
//
// Figures are MB/s of photo bytes (10^6 bytes per real second).  The CPU split of our runs:
// the server's threads (what a remote server would spend), the engine's threads (the rest of
// the process), user and system time, each in seconds per iteration.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/media/image_fragments.hpp"
#include "TDEngine/backup/backup_connection.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "bench_library.hpp"
#include "comm/crypto.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/test_ca.hpp"
#include "comm/tls_connection.hpp"
#include "dba/handles.hpp"
#include "dba/transaction.hpp"
#include "json/amf3_decoder.hpp"
#include "json/whole_value.hpp"

namespace backup_bench {

constexpr int photo_count = 100;
constexpr std::size_t photo_size = 3 << 20;
constexpr double total_bytes = static_cast<double>(photo_count) * photo_size;

// ---- CPU per thread ----

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// User + system seconds of every thread of the process, by thread id.
std::map<pid_t, double> thread_seconds() {
  std::map<pid_t, double> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    double user = 0, system = 0;
    fields >> user >> system;
    out[std::stoi(task.path().filename().string())] = (user + system) / tick;
  }
  return out;
}

struct cpu_sample {
  std::map<pid_t, double> threads = thread_seconds();
  rusage usage = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u;
  }();
};

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// ---- the in-process backup server ----

struct server_store {
  std::mutex mutex;
  // A download shares its fragment's bytes, as a server streams a stored file without a copy.
  using bytes_ptr = std::shared_ptr<const std::string>;
  std::map<std::string, bytes_ptr> fragments;                          // cipher hash -> bytes
  std::map<std::string, std::pair<std::string, std::string>> uploads;  // handle -> (hash, bytes)
  std::map<std::string, bytes_ptr> downloads;                          // handle -> bytes
  std::set<pid_t> threads;  // the threads that answered calls
  std::string library;      // the last database copy
  int next_handle = 0;

  std::string handle(const char* kind) { return kind + std::to_string(++next_handle); }
};

server_store& store() {
  static server_store s;
  return s;
}

// The answers to the calls, from the store: the reply's "data", or an exception for an error
// reply.
json::value answer(const std::string& method, const json::value& args) {
  using json::value;
  server_store& s = store();
  if (method == "authenticate") {
    value p = value::make_object();
    p["protocolVersion"] = value(1);
    p["maxMessageType"] = value(4);
    p["maxMessageSize"] = value(0x1000000);
    return p;
  }
  if (method == "startUploadImage") {
    const std::string hash(args["hash"].get_string().view());
    std::lock_guard lock(s.mutex);
    if (s.fragments.count(hash)) return value();
    const std::string h = s.handle("up-");
    s.uploads[h] = {hash, {}};
    return value(h);
  }
  if (method == "uploadChunk") {
    const std::string h(args["handle"].get_string().view());
    const stdx::binary data = args["data"].as_binary();
    std::unique_lock lock(s.mutex);
    auto upload = s.uploads.find(h);
    if (upload == s.uploads.end()) throw std::runtime_error("unknown handle");
    upload->second.second.append(data.chars());
    if (!args["complete"].get_boolean()) return value();
    auto [hash, bytes] = std::move(upload->second);
    s.uploads.erase(upload);
    lock.unlock();
    if (h.rfind("lib-", 0) == 0) {
      std::lock_guard relock(s.mutex);
      s.library = std::move(bytes);
    } else if (Data::Lib::backup_hash(bytes.data(), bytes.size()) == hash) {
      std::lock_guard relock(s.mutex);
      s.fragments[hash] = std::make_shared<const std::string>(std::move(bytes));
    }
    return value();
  }
  if (method == "startUploadLibrary") {
    std::lock_guard lock(s.mutex);
    value missing = value::make_array();
    for (const value& h : args["images"].get_array())
      if (!s.fragments.count(std::string(h.get_string().view()))) missing.push_back(h);
    value reply = value::make_object();
    if (!missing.get_array().empty()) {
      reply["handle"] = value();
      reply["missing"] = missing;
      return reply;
    }
    const std::string h = s.handle("lib-");
    s.uploads[h] = {std::string(args["hash"].get_string().view()), {}};
    reply["handle"] = value(h);
    reply["guid"] = value("guid-1");
    reply["id"] = value(static_cast<std::int64_t>(s.next_handle));
    reply["date"] = value("2026-01-02T03:04:05");
    return reply;
  }
  if (method == "startDownloadImage") {
    std::lock_guard lock(s.mutex);
    auto f = s.fragments.find(std::string(args["hash"].get_string().view()));
    if (f == s.fragments.end()) throw std::runtime_error("not found");
    const std::string h = s.handle("down-");
    s.downloads[h] = f->second;
    value reply = value::make_object();
    reply["handle"] = value(h);
    reply["size"] = value(static_cast<std::int64_t>(f->second->size()));
    return reply;
  }
  if (method == "downloadChunk") {
    std::lock_guard lock(s.mutex);
    auto d = s.downloads.find(std::string(args["handle"].get_string().view()));
    if (d == s.downloads.end()) throw std::runtime_error("unknown handle");
    const auto offset = static_cast<std::size_t>(args["offset"].get_integer());
    const auto size = static_cast<std::size_t>(args["size"].get_integer());
    const server_store::bytes_ptr kept = d->second;
    const std::string& bytes = *kept;
    value chunk(stdx::binary(bytes.data() + std::min(offset, bytes.size()),
                             std::min(size, bytes.size() - std::min(offset, bytes.size()))));
    if (args["complete"].get_boolean()) s.downloads.erase(d);
    return chunk;
  }
  throw std::runtime_error("unknown method " + method);
}

// The server: one thread, blocking OpenSSL on a loopback socket, one conversation at a time, as
// lean as a remote server's worker may be, so that the round trips measure the engine.  It reads
// the engine's stream (inflated when it starts with a zlib header) as back-to-back AMF3 calls
// {"type": 1, "id", "method", "args"} with the json decoder, answers each from the store
// ({"type": 2, "id", "code", "data" | "error"}) and deflates its answers in stored blocks, which
// any inflater reads.  An empty object is a ping: answered with null once a reply has gone out.
class backup_server {
 public:
  explicit backup_server(std::shared_ptr<comm::tls_context> ctx) : ctx_(std::move(ctx)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("backup server: cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~backup_server() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // ends the blocked accept
    if (const int c = current_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // One direction of the connection's stream compression.
  struct zstream {
    z_stream z{};
    bool deflating = false;
    ~zstream() { deflating ? deflateEnd(&z) : inflateEnd(&z); }
  };

  void run() {
    {
      std::lock_guard lock(store().mutex);
      store().threads.insert(this_thread_id());
    }
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      current_ = fd;
      if (!stopping_) serve(fd);
      current_ = -1;
      ::close(fd);
    }
  }

  void serve(int fd) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_->native_handle()), &SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
    std::unique_ptr<zstream> inflater, deflater;
    bool decided = false, replied = false;
    json::decoder_input_fn decoder;
    json::value_pusher message;
    std::string received(1 << 16, '\0');
    while (true) {
      const int n = SSL_read(ssl.get(), received.data(), static_cast<int>(received.size()));
      if (n <= 0) return;
      std::string chunk;
      std::size_t skip = 0;
      if (!decided && n >= 2) {
        decided = true;
        const auto b0 = static_cast<unsigned char>(received[0]);
        const auto b1 = static_cast<unsigned char>(received[1]);
        if ((b0 & 0x0F) == 8 && (b0 * 256 + b1) % 31 == 0) {
          // The header is read here and the stream inflated raw: no checksum of the server's
          // own to compute (the engine never ends its stream, so it never sends one).
          skip = 2;
          inflater = std::make_unique<zstream>();
          deflater = std::make_unique<zstream>();
          deflater->deflating = true;
          if (inflateInit2(&inflater->z, -MAX_WBITS) != Z_OK ||
              deflateInit2(&deflater->z, 0, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return;
          pending_header_ = true;
        }
      }
      if (inflater) {
        if (!inflate_into(inflater->z, received.data() + skip, static_cast<std::size_t>(n) - skip,
                          chunk))
          return;
      } else {
        chunk.assign(received.data(), static_cast<std::size_t>(n));
      }
      json::decoder_input_type in{&chunk, chunk.begin()};
      while (in.data && in.pos != in.data->end()) {
        if (!decoder)
          decoder = json::make_amf3_push_decoder(true, [&](json::value_pusher p) { message = p; });
        try {
          decoder(in);
        } catch (const std::exception&) {
          return;  // not AMF3: the conversation ends
        }
        if (!in.data) break;
        decoder = nullptr;
        std::optional<json::value> reply = answer_message(message.final_value(), replied);
        if (reply && !send(*ssl, deflater.get(), json::encode_amf3(*reply))) return;
      }
    }
  }

  // The reply to one message, or nothing (a ping before any reply).
  static std::optional<json::value> answer_message(const json::value& m, bool& replied) {
    if (m.is_object() && m.get_object().empty()) {
      if (!replied) return std::nullopt;
      return json::value();
    }
    json::value reply = json::value::make_object();
    reply["type"] = json::value(2);
    reply["id"] = m["id"];
    try {
      json::value data = answer(std::string(m["method"].get_string().view()), m["args"]);
      reply["code"] = json::value(0);
      reply["data"] = std::move(data);
    } catch (const std::exception& e) {
      reply["code"] = json::value(2);
      reply["error"] = json::value(e.what());
    }
    replied = true;
    return reply;
  }

  static bool inflate_into(z_stream& z, char* in, std::size_t size, std::string& out) {
    z.next_in = reinterpret_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(size);
    do {
      const std::size_t at = out.size();
      out.resize(at + size + 1024);  // stored blocks: about as long as their input
      z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z.avail_out = static_cast<uInt>(out.size() - at);
      const int rc = inflate(&z, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      out.resize(out.size() - z.avail_out);
    } while (z.avail_in > 0 || z.avail_out == 0);
    return true;
  }

  bool send(SSL& ssl, zstream* deflater, const stdx::binary& bytes) {
    std::string out;
    if (deflater) {
      if (pending_header_) out = "\x78\x01";  // the zlib header of a level 1 stream
      pending_header_ = false;
      z_stream& z = deflater->z;
      z.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(bytes.data()));
      z.avail_in = static_cast<uInt>(bytes.size());
      do {
        const std::size_t at = out.size();
        out.resize(at + deflateBound(&z, bytes.size()) + 64);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
        z.avail_out = static_cast<uInt>(out.size() - at);
        if (deflate(&z, Z_SYNC_FLUSH) == Z_STREAM_ERROR) return false;
        out.resize(out.size() - z.avail_out);
      } while (z.avail_in > 0 || z.avail_out == 0);
    } else {
      out.assign(bytes.chars());
    }
    return SSL_write(&ssl, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
  }

  std::shared_ptr<comm::tls_context> ctx_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> current_{-1};
  std::atomic<bool> stopping_{false};
  bool pending_header_ = false;  // used by the server's thread only
  std::thread thread_;
};

// ---- the library, the server and the engine's pool, made once ----

struct world {
  world()
      : ca(comm::testing::test_ca::make()), engine_pool(1, "BACKUP") {
    comm::register_rpc_protocols();
    comm::log_random_disabled();
    Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
    library = Data::LibDB::make(dir.dir);
    library->create();
    std::filesystem::create_directories(dir.dir + "/photos");
    std::mt19937_64 random(77);
    std::string sql;
    for (int id = 1; id <= photo_count; ++id) {
      std::string bytes(photo_size, '\0');
      for (std::size_t i = 0; i < photo_size; i += 8) {
        const std::uint64_t r = random();
        std::memcpy(bytes.data() + i, &r, 8);
      }
      bytes[0] = 0x42;  // not a JPEG marker: one fragment per photo
      const std::string name = "photos/photo-" + std::to_string(id) + ".jpg";
      std::ofstream(dir.dir + "/" + name, std::ios::binary) << bytes;
      const std::string n = std::to_string(id);
      sql +=
          "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, "
          "image_date, add_date, present) VALUES (" +
          n + ", " + std::to_string(photo_size) + ", '" +
          Data::Lib::tiger_hash(bytes.data(), bytes.size()) +
          "', 4000, 3000, '20200101T000000', '20200101T000000', 1);"
          "INSERT INTO image_files(file_path, imageid) VALUES ('" +
          name + "', " + n + ");";
      files.push_back(dir.dir + "/" + name);
    }
    exec(sql);
    server = std::make_unique<backup_server>(ca->context("server"));
  }
  ~world() {
    engine_pool.release_work();
    engine_pool.interrupt();
    engine_pool.join();
    server.reset();
    library->close();
  }
  static std::unique_ptr<world>& instance() {
    static std::unique_ptr<world> w;
    return w;
  }
  static world& get() {
    if (!instance()) instance() = std::make_unique<world>();
    return *instance();
  }

  void exec(const std::string& sql) {
    dba::unique_transaction transaction(*library);
    transaction.read_handle()->exec(sql);
    transaction.commit();
  }
  void set_last_backup(std::chrono::system_clock::time_point t) {
    dba::unique_transaction transaction(*library);
    Data::Lib::Config(*library).set("backup/last_date_local",
                                    json::value(Logic::local_date_text(t)));
    transaction.commit();
  }

  // One conversation, from connection to the end of its work; its final status.
  std::int32_t run_conversation() {
    struct idle_signal {
      std::mutex mutex;
      std::condition_variable changed;
      bool idle = false;
    };
    auto signal = std::make_shared<idle_signal>();  // the conversation may outlive this call
    Logic::BackupConnectionSettings settings;
    settings.schedule = [signal](std::chrono::seconds, Logic::BackupConnectionSettings::timer_job) {
      std::lock_guard lock(signal->mutex);
      signal->idle = true;
      signal->changed.notify_all();
      return std::function<void()>([] {});
    };
    auto status = std::make_shared<Logic::BackupConnectionStatus>();
    auto conversation =
        Logic::BackupConnection::create(library, status, false, engine_pool, std::move(settings));
    auto connection = comm::ssl_connection::create(engine_pool, ca->context(""));
    comm::connect_client(*connection, comm::protocol::AMF3, conversation, "127.0.0.1",
                         std::to_string(server->port()), true);
    {
      std::unique_lock lock(signal->mutex);
      signal->changed.wait_for(lock, std::chrono::minutes(10), [&] { return signal->idle; });
    }
    if (auto p = conversation->try_protocol()) p->close();
    return status->status.load();
  }

  bench::removed_at_exit dir{bench::new_library_dir("backup_bench")};
  std::shared_ptr<comm::testing::test_ca> ca;
  comm::service_pool engine_pool;
  std::shared_ptr<Data::LibDB> library;
  std::unique_ptr<backup_server> server;
  std::vector<std::string> files;
};

// The server forgets everything, the library its fragments, and every photo is present again
// (a restore run before leaves them missing): the next conversation backs all of them up.
void forget_backup(world& w) {
  {
    std::lock_guard lock(store().mutex);
    store().fragments.clear();
  }
  w.exec("DELETE FROM image_fragments; UPDATE images SET present = 1, restore_flag = 0;");
  w.set_last_backup(std::chrono::system_clock::now() - std::chrono::hours(2));
}

// Backs the library up from scratch.
bool backup_from_scratch(world& w) {
  forget_backup(w);
  const std::int32_t status = w.run_conversation();
  std::lock_guard lock(store().mutex);
  return status == Logic::BackupConnectionStatus::COMPLETE &&
         store().fragments.size() == static_cast<std::size_t>(photo_count) &&
         !store().library.empty();
}

void report(benchmark::State& state, const cpu_sample& before, const cpu_sample& after) {
  const double iterations = static_cast<double>(state.iterations());
  double server = 0, all = 0;
  std::set<pid_t> server_threads;
  {
    std::lock_guard lock(store().mutex);
    server_threads = store().threads;
  }
  for (const auto& [tid, seconds] : after.threads) {
    const auto b = before.threads.find(tid);
    const double used = seconds - (b == before.threads.end() ? 0 : b->second);
    all += used;
    if (server_threads.count(tid)) server += used;
  }
  state.counters["cpu_server_s"] = server / iterations;
  state.counters["cpu_engine_s"] = (all - server) / iterations;
  state.counters["cpu_user_s"] =
      (seconds_of(after.usage.ru_utime) - seconds_of(before.usage.ru_utime)) / iterations;
  state.counters["cpu_sys_s"] =
      (seconds_of(after.usage.ru_stime) - seconds_of(before.usage.ru_stime)) / iterations;
}

void set_rate(benchmark::State& state) {
  state.counters["MB/s"] =
      benchmark::Counter(total_bytes * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_BackupOurs(benchmark::State& state) {
  world& w = world::get();
  const cpu_sample before;
  for (auto _ : state) {
    state.PauseTiming();
    forget_backup(w);
    state.ResumeTiming();
    const bool complete = w.run_conversation() == Logic::BackupConnectionStatus::COMPLETE;
    std::unique_lock lock(store().mutex);
    if (!complete || store().fragments.size() != static_cast<std::size_t>(photo_count)) {
      // A ranged loop goes on after an error unless left: its next PauseTiming would abort.
      state.SkipWithError("the backup did not complete");
      break;
    }
  }
  report(state, before, cpu_sample());
  set_rate(state);
}
BENCHMARK(BM_BackupOurs)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the in-process peers ----

const unsigned char peer_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char peer_iv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

std::string read_whole(const std::string& path) {
  std::string bytes(std::filesystem::file_size(path), '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  return bytes;
}

// AES-128-CBC of `in` (encrypting or decrypting).
std::string aes(const std::string& in, bool encrypt) {
  std::string out(in.size() + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, last = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, peer_key, peer_iv, encrypt ? 1 : 0);
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &last);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + last));
  return out;
}

std::string deflate1(const std::string& in) {
  uLongf size = compressBound(in.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
            in.size(), 1);
  out.resize(size);
  return out;
}

void BM_ReadEncrypt(benchmark::State& state) {
  world& w = world::get();
  for (auto _ : state)
    for (const std::string& file : w.files) benchmark::DoNotOptimize(aes(read_whole(file), true));
  set_rate(state);
}
BENCHMARK(BM_ReadEncrypt)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadDeflateEncrypt(benchmark::State& state) {
  world& w = world::get();
  for (auto _ : state)
    for (const std::string& file : w.files)
      benchmark::DoNotOptimize(aes(deflate1(read_whole(file)), true));
  set_rate(state);
}
BENCHMARK(BM_ReadDeflateEncrypt)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TarOpensslEnc(benchmark::State& state) {
  world& w = world::get();
  const std::string command =
      "tar cf - -C '" + w.dir.dir +
      "' photos | openssl enc -aes-128-cbc -K 0102030405060708090a0b0c0d0e0f10 -iv "
      "100f0e0d0c0b0a090807060504030201 > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("tar | openssl enc failed");
      break;
    }
  }
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  state.counters["cpu_user_s"] = seconds_of(children.ru_utime) / state.iterations();
  state.counters["cpu_sys_s"] = seconds_of(children.ru_stime) / state.iterations();
  set_rate(state);
}
BENCHMARK(BM_TarOpensslEnc)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- restore ----

void BM_RestoreOurs(benchmark::State& state) {
  world& w = world::get();
  if (!backup_from_scratch(w)) {
    state.SkipWithError("the backup before the restore did not complete");
    return;
  }
  const cpu_sample before;
  for (auto _ : state) {
    state.PauseTiming();
    for (int id = 1; id <= photo_count; ++id)
      std::filesystem::remove(w.dir.dir + "/restore_" + std::to_string(id) + ".jpg");
    w.exec("UPDATE images SET present = 0, restore_flag = 2;");
    w.set_last_backup(std::chrono::system_clock::now());  // no backup run after the restore
    state.ResumeTiming();
    w.run_conversation();
    state.PauseTiming();
    bool restored = true;
    for (int id = 1; id <= photo_count; ++id) {
      std::error_code error;
      restored = restored && std::filesystem::file_size(w.dir.dir + "/restore_" +
                                                            std::to_string(id) + ".jpg",
                                                        error) == photo_size;
    }
    state.ResumeTiming();
    if (!restored) {
      state.SkipWithError("a photo was not restored");
      break;
    }
  }
  report(state, before, cpu_sample());
  set_rate(state);
}
BENCHMARK(BM_RestoreOurs)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DecryptWrite(benchmark::State& state) {
  world& w = world::get();
  std::vector<std::string> ciphers;
  for (const std::string& file : w.files) ciphers.push_back(aes(read_whole(file), true));
  for (auto _ : state) {
    bool written = true;
    for (std::size_t i = 0; i < ciphers.size(); ++i) {
      const std::string plain = aes(ciphers[i], false);
      const std::string out = w.dir.dir + "/peer_restore_" + std::to_string(i) + ".jpg";
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0 || ::write(fd, plain.data(), plain.size()) != static_cast<ssize_t>(plain.size()) ||
          ::fsync(fd) != 0)
        written = false;
      if (fd >= 0) ::close(fd);
    }
    if (!written) {
      state.SkipWithError("write failed");
      break;
    }
    state.PauseTiming();
    for (std::size_t i = 0; i < ciphers.size(); ++i)
      std::filesystem::remove(w.dir.dir + "/peer_restore_" + std::to_string(i) + ".jpg");
    state.ResumeTiming();
  }
  set_rate(state);
}
BENCHMARK(BM_DecryptWrite)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace backup_bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  backup_bench::world::instance().reset();  // before the leak check at exit
  benchmark::Shutdown();
  return 0;
}
