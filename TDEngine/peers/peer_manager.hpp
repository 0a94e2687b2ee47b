// Logic::PeerManager: the process-wide owner of this engine's client connections to other
// engines and of the client identity they present.
//
// The engine's client certificate ("remote/certificate") and RSA key ("reg/rsakey") sit in two
// TLS contexts on the manager's "PEER" pool: one for sessions through the relay server (always
// verified under the service CA, host name included, also with `proxy`/`proxy-test`, which only
// move the endpoint) and one for direct sessions to other engines (verified under the stored
// issuer certificate; that the peer's certificate names its engine id is the connection's
// check).  A Data::User::NewCertificate event rebuilds them; connections made earlier keep the
// contexts they were built with.  Without a loaded certificate the manager is "not running"
// and hands out nothing.
//
// Callers share one PeerConnection per peer engine id; a connection unused for its expiry
// (a day) is stopped at the next request for any engine.
//
// Thread-safety: every member may be called from any thread except the PEER pool's: the
// blocking get_connection holds the manager's mutex through the peer's login.  The instance
// slot has its own lock, since UI threads may ask for the manager while the stop step empties
// the slot.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TDEngine/peers/peer_connection.hpp"
#include "TDEngine/base/reconnect_backoff.hpp"
#include "comm/service_pool.hpp"
#include "comm/tls_connection.hpp"
#include "json/value.hpp"

namespace Logic {

// The relay service's default host and endpoint (port 443), shared by the peer manager, the
// proxy manager and the remote UI relay.
const char* default_relay_host();
Endpoint default_relay_endpoint();
// default_relay_endpoint() moved by the options `proxy` (host[:port], split at the last ':') and
// `proxy-test` (port 8116); none when neither is given.
std::optional<Endpoint> relay_endpoint_option();

struct PeerManagerSettings {
  std::string host = default_relay_host();
  std::string port = "443";
  // False once `proxy` or `proxy-test` moved the endpoint (informational: the relay is
  // verified either way).
  bool default_endpoint = true;
  unsigned threads = 2;
  // The CA relay servers must chain to, as PEM; empty: the service CA (service_ca_pem()).
  std::string service_ca_pem;
  // UTC now of the idle sweep; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Handed to every connection made.
  PeerConnectionSettings connection;

  // The defaults moved by the options `proxy` (host[:port], split at the last ':') and
  // `proxy-test` (port 8116).
  static PeerManagerSettings from_options();
};

class PeerManager : public std::enable_shared_from_this<PeerManager> {
  struct passkey {};

 public:
  using pointer = std::shared_ptr<PeerManager>;
  using connection_pair = PeerConnection::connection_pair;

  struct deleter {
    void operator()(PeerManager* manager) const { delete manager; }
  };

  // The settings of the managers made from now on (tests); empty: from_options().
  static void configure(std::optional<PeerManagerSettings> settings);
  // The process-wide manager, made and started when the slot is empty.
  static pointer instance();
  // Empties the slot and stops the manager it held (no-op when empty).
  static void stop();

  PeerManager(passkey, PeerManagerSettings settings);
  PeerManager(const PeerManager&) = delete;
  PeerManager& operator=(const PeerManager&) = delete;

  // Loads the stored certificate and key, then follows Data::User::NewCertificate.  A
  // certificate or key the TLS library refuses is logged at ERROR and leaves the manager not
  // running.
  void start();
  // Builds the contexts from certificate `certificate` and DER RSA key `key` (binary, or text
  // in base64), unless both equal the last ones loaded and both contexts exist.  Throws
  // applog::assertion_failure when the TLS library refuses the pair (nothing changes then).
  void load_certificate(const json::value& certificate, const json::value& key);

  // Blocks until the peer's session is logged in or failed; both null when not running or
  // failed.
  connection_pair get_connection(const std::string& key);
  // Starts the connection when needed and returns at once; both null when not running.
  connection_pair get_connection_async(const std::string& key);

  bool running();
  const std::string& host() const { return settings_.host; }
  const std::string& port() const { return settings_.port; }
  // The contexts (tests); null when not loaded.
  std::shared_ptr<comm::tls_context> relay_context();
  std::shared_ptr<comm::tls_context> peer_context();

 private:
  friend struct deleter;
  ~PeerManager();

  static void new_cert_handler(const std::weak_ptr<PeerManager>& weak, const stdx::binary& der);
  std::shared_ptr<PeerConnection> lookup(const std::string& key);
  std::chrono::system_clock::time_point now() const;
  void sweep(std::chrono::system_clock::time_point now);
  void shut_down();

  const PeerManagerSettings settings_;
  std::shared_ptr<void> cert_subscription_;
  comm::service_pool pool_;
  std::mutex mutex_;
  std::shared_ptr<comm::tls_context> relay_context_;
  std::shared_ptr<comm::tls_context> peer_context_;
  json::value certificate_;
  json::value private_key_;
  std::map<std::string, std::shared_ptr<PeerConnection>> connections_;
  std::optional<std::chrono::system_clock::time_point> next_sweep_;
  bool stopped_ = false;
};

}  // namespace Logic
