// Logic::ProxyManager: keeps the engine reachable from outside while remote access is on.  It
// holds one relay conversation (a relay ProxyDemux over TLS, AMF3) registered with the relay
// server, and beside it a local TLS server for direct sessions of other engines and a LAN finder
// that advertises that server.  Both present the engine's certificate ("remote/certificate",
// "reg/rsakey"); the local server accepts only clients with a certificate issued under
// "remote/issuer_certificate".
//
// Reconnection follows the backoff variant of ServiceRetry (1 s after a registered conversation
// or a redirect, doubling after failures, the default endpoint from the eleventh).  Each
// attempt gets a new status record whose ping interval is carried over from the last one
// (next_ping).  "RemoteStatus" is 1 from construction and whenever the conversation has gone
// (the conversation sets 2 once registered), 0 on destruction; stop leaves it as it was.
// A Data::User::NewCertificate with other alternative names closes a live conversation so the
// next one presents the new certificate.
//
// The relay is always verified against the service CA and its host name; `proxy` and
// `proxy-test` only move the endpoint.
//
// Thread-safety: one mutex over every member; the conversation, the server, the finder and the
// timer run on the manager's "PROXY" pool.  stop() and the other calls run on the callers'
// threads (never on the pool); the peer tables are cleared outside the mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TDEngine/backup/proxy_demux.hpp"
#include "TDEngine/base/reconnect_backoff.hpp"
#include "TDEngine/registration/reg_manager.hpp"
#include "comm/managed_shared_ptr.hpp"
#include "comm/service_pool.hpp"
#include "comm/tls_connection.hpp"
#include "comm/udp_finder.hpp"
#include "json/value.hpp"
#include "stdext/binary.hpp"

namespace Logic {

struct ProxyManagerSettings {
  // Where the defaults of the retry rule point (the build's relay, port 443).
  Endpoint default_endpoint;
  // The first endpoint: the defaults moved by `proxy` and `proxy-test`.
  Endpoint endpoint;
  // The CA the relay must chain to, as PEM; empty: service_ca_pem().
  std::string service_ca_pem;
  std::chrono::seconds first_delay{1};
  // The reconnect timer; empty: a steady timer on the pool.
  RetryTimerFactory make_timer;
  // Handed to every relay and direct demux made (tests: no router mapping, own monitor hooks).
  ProxyDemuxOptions demux;

  // The build's defaults moved by the options `proxy` (host[:port], split at the last ':') and
  // `proxy-test` (port 8116).
  static ProxyManagerSettings from_options();
};

class ProxyManager final : public RemoteAccessProxy,
                           public std::enable_shared_from_this<ProxyManager> {
  struct passkey {};

 public:
  static constexpr const char* prefix = "ProxyManager: ";

  static std::shared_ptr<ProxyManager> create(ProxyManagerSettings settings);
  ProxyManager(passkey, ProxyManagerSettings settings);
  ~ProxyManager() override;
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  void start() override;
  // Ends everything for good; a new manager is made to go online again.
  void stop() override;
  bool is_connected() override;
  std::shared_ptr<PeerMonitor> get_monitor() override;

  // The ping interval of the next record, carried over from `previous` (none: the first).
  static void next_ping(const ProxyDemuxStatus* previous, ProxyDemuxStatus& next);

  // Tests.
  Endpoint endpoint();
  unsigned backoff();
  // The local TLS server's port and the finder's; 0 when there is none.
  DirectConnectParameters direct_parameters();

 private:
  using conversation_watch = boostx::managed_weak_ptr<ProxyDemux, std::function<void()>>;

  std::shared_ptr<ProxyDemux> connect();       // mutex held
  void arm_timer(std::chrono::seconds delay);  // mutex held
  void timer_handler(const boost::system::error_code& error);
  void connect_result(const std::shared_ptr<ProxyDemuxStatus>& status);
  static void new_cert_handler(const std::weak_ptr<ProxyManager>& weak, const stdx::binary& der);
  // Applies the stored certificate and key to both contexts when they changed (mutex held).
  void apply_certificate(const json::value& certificate, const json::value& key);
  // Starts the local server and the finder when an issuer certificate is stored (mutex held).
  void start_local_server(const json::value& issuer);
  static void clear_peer_tables();
  // The local server's port and the finder's (mutex held).
  DirectConnectParameters local_parameters() const;

  const ProxyManagerSettings settings_;
  comm::service_pool pool_;
  const std::shared_ptr<ProxySessionManager> session_manager_;
  std::shared_ptr<comm::tls_context> client_context_;
  std::shared_ptr<comm::tls_context> server_context_;
  json::value cert_cache_;
  json::value key_cache_;
  ServiceRetry retry_;
  std::shared_ptr<void> cert_subscription_;
  std::unique_ptr<RetryTimer> timer_;
  std::shared_ptr<ProxyDemuxStatus> status_;
  conversation_watch current_;
  std::shared_ptr<comm::ssl_server> local_server_;
  std::shared_ptr<comm::udp_finder> finder_;
  bool issuer_trusted_ = false;  // the issuer is in server_context_'s store
  bool stopped_ = false;
  std::mutex mutex_;
};

}  // namespace Logic
