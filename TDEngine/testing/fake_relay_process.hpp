// Tests only: the fake relay (fake_relay.py with fake_peer.py) in a process of its own, for the
// tests of conversations that reach engines through the relay: its port, its recorded calls, a
// client TLS context with an engine certificate of the test PKI, and a wait for conditions that
// other threads make true.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TDEngine/testing/event_process.hpp"
#include "comm/tls_connection.hpp"
#include "json/value.hpp"

namespace td_testing {

class fake_relay_process {
 public:
  // Runs the relay of the source tree `source_dir` with `script` (JSON text) and the PKI in
  // `pki_folder` with `python`.
  fake_relay_process(const std::string& python, const std::string& source_dir,
                     const std::string& pki_folder, const std::string& script)
      : process_(std::vector<std::string>{python, source_dir + "/TDEngine/testing/fake_relay.py",
                                          pki_folder, "server", script}) {
    const std::string first = process_.first_line();
    port_ = first.rfind("PORT ", 0) == 0 ? first.substr(5) : "0";
  }

  const std::string& port() const { return port_; }
  event_process& events() { return process_; }
  void send(const std::string& command) { process_.send(command); }

  // The calls of `method` (every method when empty) once `n` of them came: the relay reports a
  // call before answering it, but its report may reach the test after the answer.
  std::vector<json::value> calls(const std::string& method = "", std::size_t n = 0) {
    return process_.wait(
        [&](const json::value& e) {
          return event_process::is(e, "call") &&
                 (method.empty() || e["method"].get_string().view() == method);
        },
        n);
  }

 private:
  event_process process_;
  std::string port_;
};

// A client context presenting `engine`'s certificate of the PKI and trusting `ca`.
inline std::shared_ptr<comm::tls_context> engine_tls_context(const std::string& pki_folder,
                                                             const std::string& engine,
                                                             const std::string& ca) {
  auto context = comm::make_tls_context(false);
  context->load_verify_file(pki_folder + "/" + ca + ".pem");
  context->use_certificate_chain_file(pki_folder + "/" + engine + ".pem");
  context->use_private_key_file(pki_folder + "/" + engine + ".key", boost::asio::ssl::context::pem);
  return context;
}

// Waits until `done()` holds; false after the guard (only a guard: it never paces a test).
template <class Predicate>
bool eventually(Predicate done, std::chrono::seconds guard = event_process::guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace td_testing
