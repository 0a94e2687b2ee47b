// Tests only: what the registration tests share.
//
//   test_pki       the certificates of TDEngine/testing/make_test_pki.sh, made once per process
//   fake_server    TDEngine/testing/fake_reg_server.py in a process of its own on 127.0.0.1,
//                  its events (JSON lines) collected by a reader thread and waited for
//   waiting_log    a log sink whose lines can be waited for
//   certificate_events  the NewCertificate events of the process's event pool
//   service_test   the fixture of the tests of a service against the fakes
//
// Waits have generous guards; they return as soon as what they wait for happened.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options/variables_map.hpp>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/base/app_options.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "TDEngine/base/service_tls.hpp"
#include "TDEngine/testing/waiting_log.hpp"
#include "applog/logger.hpp"
#include "applog/testing.hpp"
#include "cmake/test_child.hpp"
#include "cmake/test_tree.hpp"
#include "comm/certificates.hpp"
#include "comm/event_pool.hpp"
#include "comm/protocol_rpc.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"
#include "json/value.hpp"

namespace Logic::testing {

// A python3 that has pyOpenSSL and cryptography, or "" when none.
inline const std::string& fake_python() {
  static const std::string python = [] {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      const std::string probe =
          std::string(candidate) + " -c 'import OpenSSL, cryptography' >/dev/null 2>&1";
      if (std::system(probe.c_str()) == 0) return std::string(candidate);
    }
    return std::string();
  }();
  return python;
}

// Made once into the build tree and shared by the test processes (each ctest case is a process
// of its own, and making the keys takes seconds); made again when a week old, since its
// certificates last 30 days.
class test_pki {
 public:
  // The folder, or "" when the openssl tool or the script failed.
  static const std::string& folder() {
    static const std::string made = [] {
      namespace fs = std::filesystem;
      const fs::path dir = fs::path(td_tree::binary_dir()) / "TDEngine" / "testing" / "pki";
      const auto fresh = [&] {
        std::error_code ec;
        const auto when = fs::last_write_time(dir / "ready", ec);
        if (!fs::exists(dir / "engine-b-otherca.pem")) return false;  // an older set
        return !ec && fs::file_time_type::clock::now() - when < std::chrono::hours(24 * 7);
      };
      if (fresh()) return dir.string();
      const fs::path work = dir.string() + ".tmp" + std::to_string(::getpid());
      const std::string command = "bash '" + td_tree::source_dir() +
                                  "/TDEngine/testing/make_test_pki.sh' '" + work.string() +
                                  "' >/dev/null 2>&1 && touch '" + (work / "ready").string() + "'";
      if (std::system(command.c_str()) != 0) return std::string();
      std::error_code ec;
      if (!fresh()) {
        if (fs::exists(dir / "ready")) fs::remove_all(dir, ec);  // a stale set
        fs::rename(work, dir, ec);  // fails when another process won: its set serves as well
      }
      fs::remove_all(work, ec);
      return fresh() ? dir.string() : std::string();
    }();
    return made;
  }
  static std::string path(const std::string& name) { return folder() + "/" + name; }
};

// What a test against the Python fakes lacks here ("" when nothing): the fixture skips on it.
inline std::string missing_fake_tools() {
  if (fake_python().empty()) return "no python3 with pyOpenSSL";
  if (test_pki::folder().empty()) return "no openssl tool";
  return "";
}

class fake_server {
 public:
  // `cert` names the server certificate of the PKI ("server", "other", "elsewhere", "expired").
  explicit fake_server(const json::value& script, const std::string& cert = "server") {
    std::string script_text;
    json::encode_json(script_text, script);
    const td_tree::piped_child child = td_tree::start_piped(
        {fake_python(), td_tree::source_dir() + "/TDEngine/testing/fake_reg_server.py",
         test_pki::folder(), cert, script_text});
    pid_ = child.pid;
    from_ = child.from_stdout;
    unsigned port = 0;
    if (std::fscanf(from_, "PORT %u", &port) == 1) port_ = static_cast<std::uint16_t>(port);
    reader_ = std::thread([this] { read_events(); });
  }
  ~fake_server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (from_) std::fclose(from_);
  }
  fake_server(const fake_server&) = delete;
  fake_server& operator=(const fake_server&) = delete;

  std::uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }

  std::vector<json::value> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The calls received, in order, as their method names.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const json::value& e : events()) {
      if (e["event"].as_string().view() == "call") out.emplace_back(e["method"].as_string().view());
    }
    return out;
  }
  // The first event for which `match` holds, waiting for it; null after the guard.
  json::value wait(const std::function<bool(const json::value&)>& match) const {
    std::unique_lock lock(mutex_);
    json::value found;
    changed_.wait_for(lock, guard, [&] {
      for (const json::value& e : events_) {
        if (match(e)) {
          found = e;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  // The n-th (from 1) call of `method`.
  json::value wait_call(const std::string& method, int n = 1) const {
    int seen = 0;
    return wait([&](const json::value& e) {
      if (&e == &events_.front()) seen = 0;  // every pass counts afresh
      return e["event"].as_string().view() == "call" && e["method"].as_string().view() == method &&
             ++seen == n;
    });
  }
  json::value wait_event(const std::string& kind, int n = 1) const {
    int seen = 0;
    return wait([&](const json::value& e) {
      if (&e == &events_.front()) seen = 0;  // every pass counts afresh
      return e["event"].as_string().view() == kind && ++seen == n;
    });
  }

 private:
  void read_events() {
    char* line = nullptr;
    std::size_t size = 0;
    while (from_ && ::getline(&line, &size, from_) > 0) {
      if (line[0] != '{') continue;  // the rest of the port line
      json::value event;
      try {
        event = json::decode_json(std::string(line));
      } catch (const std::exception&) {
        continue;
      }
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    }
    std::free(line);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  FILE* from_ = nullptr;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<json::value> events_;
  bool ended_ = false;
};

// Starts the process's event pool with one worker, the first time only: every fixture that
// needs the pool calls this one, so a run of many suites still has the single worker that
// some tests hold to keep events queued.  The worker is joined when the tests end, as the
// engine joins it on its way out: left running into the program's exit, it would end after
// the libraries' exit handlers and leave what they keep per thread (an event handler's TLS
// error queue) behind as a leak.
inline void start_event_pool() {
  struct joined_at_the_end : ::testing::Environment {
    void TearDown() override { comm::global_event_pool().stop(); }
  };
  static const bool started = [] {
    comm::global_event_pool().start(1);
    ::testing::AddGlobalTestEnvironment(new joined_at_the_end);
    return true;
  }();
  (void)started;
}

// A user database at `path`, opened and installed as the process's.
inline std::shared_ptr<Data::UserDB> install_user_db(const std::string& path) {
  auto db = Data::UserDB::create();
  db->open(path);
  Data::UserDB::install(db);
  return db;
}

// The default options with "service-ca" naming the test PKI's service CA (the CA of every
// fake's server certificate).
inline void use_test_service_ca() {
  parse_default_options();
  app_options.insert_or_assign(
      k_service_ca_option,
      boost::program_options::variable_value(test_pki::path("service-ca.pem"), false));
}

// The frame of the tests that run a service against the fakes: a folder of its own, skipped
// when missing_tools() names something absent (a derived SetUp checks IsSkipped()), the RPC
// protocols registered and every log line in `log_`.  open_user_db() and use_service_ca() are
// undone by TearDown, which a derived TearDown calls after stopping what it started.
class service_test : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    if (const std::string missing = missing_tools(); !missing.empty()) GTEST_SKIP() << missing;
    comm::register_rpc_protocols();
    log_ = std::make_shared<waiting_log>();
    sink_ = std::make_unique<applog::testing::scoped_sink>(log_);
  }
  void TearDown() override {
    sink_.reset();
    if (user_db_opened_) Data::UserDB::release();
    if (options_changed_) parse_default_options();
    temp_dir_test::TearDown();
  }

  // What the test cannot run without, "" when all is there.
  virtual std::string missing_tools() const { return missing_fake_tools(); }

  // A user database `name` in the folder, installed as the process's instead of any other.
  std::shared_ptr<Data::UserDB> open_user_db(const std::string& name) {
    Data::UserDB::release();
    user_db_opened_ = true;
    return install_user_db(path(name));
  }
  // use_test_service_ca(); the default options come back at the end.
  void use_service_ca() {
    use_test_service_ca();
    options_changed_ = true;
  }

  std::shared_ptr<waiting_log> log_;
  std::unique_ptr<applog::testing::scoped_sink> sink_;

 private:
  bool user_db_opened_ = false;
  bool options_changed_ = false;
};

// Collects the NewCertificate events of the process's event pool.
class certificate_events {
 public:
  certificate_events() {
    start_event_pool();
    subscription_ = comm::global_event_pool().subscribe<Data::User::NewCertificate>(
        [this](const Data::User::NewCertificate& e) {
          std::lock_guard lock(mutex_);
          received_.emplace_back(reinterpret_cast<const char*>(e.der.data()), e.der.size());
          changed_.notify_all();
        });
  }
  std::vector<std::string> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, guard, [&] { return received_.size() >= n; });
    return received_;
  }

 private:
  comm::event_pool::subscription subscription_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> received_;
};

// Sets one key of the installed user database's configuration, committed.
inline void store_user_config(const std::string& key, const json::value& value) {
  const auto db = Data::UserDB::get();
  dba::unique_transaction transaction(*db);
  Data::User::Config(*db).set(key, value);
  transaction.commit();
}

// The bytes of a file ("" when it cannot be read).
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The DER bytes of a certificate of the test PKI ("engine-a", "issuer-ca" ...) and of a key.
inline stdx::binary pki_certificate_der(const std::string& name) {
  return comm::x509_write(comm::x509_parse_pem(read_file(test_pki::path(name + ".pem"))));
}
inline stdx::binary pki_key_der(const std::string& name) {
  const std::string text = read_file(test_pki::path(name + ".key"));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  comm::rsa_key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  return comm::rsa_write_private_key(key);
}

// Stores the engine identity of PKI `engine` as the engine keeps it: its certificate (base64
// text), the RSA key `key` (DER) and, `with_issuer`, the issuer certificate.
inline void store_engine_identity(const std::string& engine = "engine-a", bool with_issuer = true,
                                  const std::string& key = "") {
  store_user_config("remote/certificate",
                    json::value(json::value(pki_certificate_der(engine)).as_string()));
  store_user_config("reg/rsakey", json::value(pki_key_der(key.empty() ? engine : key)));
  if (with_issuer) {
    store_user_config("remote/issuer_certificate", json::value(pki_certificate_der("issuer-ca")));
  }
}

}  // namespace Logic::testing
