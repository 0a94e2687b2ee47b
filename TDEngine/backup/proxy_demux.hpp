// Logic::ProxyDemux: the engine's end of one connection through which remote parties reach it:
// the proxy manager's connection to the relay server (a relay demux, with a status record and
// the local endpoints) or one connection accepted by the local TLS server (a direct demux,
// without either).
//
// A relay demux registers the engine, follows a redirect, maps the local TLS port on the router
// behind the address the relay sees, starts the peer monitor and keeps the registration alive
// with a ping whose interval it learns: it asks for 2, 3, ... 20 minutes, one more after each
// ping received; a connection idle for interval x 60 + 5 seconds steps the interval down one
// minute (not below 2) and freezes it once the relay acknowledges; another 30 silent seconds
// close the connection.  Incoming notifications: "ping", "logout" (one remote session ends)
// and the peer events, which go to the peer monitor once registered and are dropped before.
// Notifications of the session states below the demux go out as one "notification" naming
// their sessions in "dest".
//
// Thread-safety: handlers run on the connection's strand; m_mutex guards the members and the
// status record, m_monitor_mutex only the monitor (lock order: m_mutex, then the session table's
// mutex, then m_monitor_mutex).  The monitor and session states are called with neither held;
// reply and timer handlers keep weak references only.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/backup/proxy_session_manager.hpp"
#include "TDEngine/base/reconnect_backoff.hpp"
#include "comm/state.hpp"
#include "json/value.hpp"

namespace comm {
class upnp_port_mapping;
class connection;
}  // namespace comm

namespace Logic {

// One relay connection's record, shared with the proxy manager, which sets the starting ping
// interval and reads the outcome when the connection ends.  Written under the demux's mutex.
struct ProxyDemuxStatus {
  std::int32_t status = 0;         // 0 new, retry_status::redirected or ::working (registered)
  json::value data;                // the redirect {"host", "port"}, or null
  bool registered = false;         // the relay connection is up
  std::uint32_t ping_minutes = 2;  // the interval asked of the relay
  bool ping_learning = true;       // still raised after each ping
  bool ping_failed = false;        // a soft failure is not answered yet
};

// The proxy manager's local endpoints, filled before it connects.
struct DirectConnectParameters {
  std::uint16_t direct_port = 0;  // the local TLS server's port; 0: not listening
  std::uint16_t finder_port = 0;  // the LAN finder's UDP port
  std::string finder_key;
};

struct ProxyDemuxOptions {
  // Seconds since data last arrived on the connection; empty: the connection's own clock.
  std::function<unsigned(comm::connection&)> idle_seconds;
  // Runs `fire` once after `delay` (the ping timer and the login penalty; the demux tells a
  // cancelled wait apart itself).  Empty: a steady timer on the connection's strand.
  using schedule_type = std::function<void(std::chrono::seconds delay, std::function<void()> fire)>;
  schedule_type schedule;
  // The router mapping of the local TLS port; empty: comm::upnp_internal::map_port.
  std::function<std::shared_ptr<comm::upnp_port_mapping>(const boost::asio::ip::address&,
                                                         std::uint16_t)>
      map_port;
  // Completes the options of a new peer monitor; empty: RegManager::install_peer_monitor_hooks.
  std::function<void(PeerMonitorOptions&)> monitor_hooks;
};

class ProxyDemux : public comm::state, public PeerRelay {
  struct private_tag {};

 public:
  // What one step of the ping cycle asks of the connection.
  struct ping_action {
    std::optional<std::uint32_t> request;       // send "request_ping" with this interval
    std::optional<std::chrono::seconds> rearm;  // wait again this long
    bool close = false;                         // a hard failure: close the connection
  };
  static constexpr std::uint32_t min_ping_minutes = 2;
  static constexpr std::uint32_t max_ping_minutes = 20;
  static constexpr std::chrono::seconds soft_failure_grace{30};
  // A wrong password is answered this much later; logins arriving meanwhile wait their turn.
  static constexpr std::chrono::seconds login_penalty{5};
  // Remote-UI sessions that may wait for "login" at once on one demux.
  static constexpr std::size_t max_pending_logins = 64;

  // A relay demux.
  static std::shared_ptr<ProxyDemux> make(std::shared_ptr<ProxySessionManager> sessions,
                                          std::shared_ptr<ProxyDemuxStatus> status,
                                          std::shared_ptr<DirectConnectParameters> endpoints,
                                          ProxyDemuxOptions options = {});
  // A direct demux, for one connection the local TLS server accepted.
  static std::shared_ptr<ProxyDemux> make_direct(std::shared_ptr<ProxySessionManager> sessions,
                                                 ProxyDemuxOptions options = {});

  // The local TLS server's factory: a direct demux for each accepted connection.
  static std::function<
      std::shared_ptr<comm::message_processor>(const std::shared_ptr<comm::connection>&, int)>
  processor_factory(std::shared_ptr<ProxySessionManager> sessions, ProxyDemuxOptions options = {});

  ProxyDemux(std::shared_ptr<ProxySessionManager> sessions,
             std::shared_ptr<ProxyDemuxStatus> status,
             std::shared_ptr<DirectConnectParameters> endpoints, ProxyDemuxOptions options,
             private_tag);
  ~ProxyDemux() override;

  // comm::state
  void connected() override;
  void connection_shutdown() override;
  void notification(const std::string& name, const json::value& value) override;
  handler find_method(const std::string& method) override;
  // Every call of the connection: "connect" and "login" are the demux's own, the others go to
  // the state of their session, found by the first element of the id pair.
  void process_call(const std::string& method, const json::value& args,
                    const comm::call_context& context) override;
  // A session state's notification, sent as one "notification" naming its sessions.
  void child_notification(const std::string& name, const json::value& value,
                          std::set<std::shared_ptr<comm::state>>& children) override;

  // Handlers.
  json::value connect(const json::value& args);
  // {"Confirm"} when the password proof matches; comm::permission_denied otherwise (answered
  // after the penalty when it comes through process_call).
  json::value login(const json::value& args);
  // The relay ended one remote session.
  void logout(const json::value& session_id);

  // Open remote sessions (authenticated ones and remote UIs waiting for "login").
  std::size_t session_count() const;

  // PeerRelay: the monitor's calls, sent without waiting for the answer.
  void call(const std::string& method, const json::value& args) override;
  using comm::state::call;

  std::shared_ptr<PeerMonitor> get_monitor() const;
  // A relay demux whose registration the relay accepted.
  bool registered() const;
  // A copy of the status record, taken under the demux's mutex (a direct demux has none: an
  // empty record).
  ProxyDemuxStatus status() const;
  const std::string& salt() const { return m_salt; }
  bool is_relay() const { return static_cast<bool>(m_status); }

  // The ping cycle on the status record (the caller holds the demux's mutex).
  // The timer fired after `idle` seconds without traffic.
  static ping_action timer_step(ProxyDemuxStatus& status, unsigned idle);
  // The relay pinged: while learning, one minute more.
  static ping_action ping_step(ProxyDemuxStatus& status, const json::value& value);
  // The relay accepted a "request_ping": a soft failure is over and the interval stays.
  static void ping_answered(ProxyDemuxStatus& status);

 private:
  void register_handler(const json::value& reply);
  void request_ping(std::uint32_t minutes);
  void arm_timer(std::chrono::seconds delay);  // m_mutex held
  void on_timer(std::uint64_t generation);
  void apply(const ping_action& action);  // m_mutex not held
  void close();
  void start_monitor();
  // The member `key` of `v`; null when `v` is no object or lacks it.
  static const json::value& member(const json::value& v, std::string_view key);
  // 8 characters: 6 random bytes in standard base64 (salts and challenges).
  static std::string random_token();
  void after(std::chrono::seconds delay, std::function<void()> fire);
  // Retires the sessions of states the session table expired; m_mutex held.
  void drop_expired(const std::unique_lock<std::mutex>& lock,
                    const ProxySessionManager::expired_set& expired);
  // The id pair [session id, call id] of a call; std::logic_error "invalid id".
  json::value id_pair(const comm::call_context& context) const;
  // The penalised login is answered; the logins that waited are checked in order.
  void end_penalty();
  void check_login(const json::value& args, const comm::call_context& context);
  void send_logout(const json::value& session_id, const char* why);
  // The peer engine the certificate of `endpoint` proves, or empty.
  std::optional<Data::User::PeerId> known_peer(const json::value& endpoint,
                                               std::string& engine_id) const;

  struct connection_record {
    std::shared_ptr<comm::state> state;
    std::string challenge;  // empty for a peer
  };
  struct session_entry {
    json::value session_id;
    std::weak_ptr<comm::state> state;
  };
  struct by_session_id {};
  struct by_state {};
  using session_table = boost::multi_index_container<
      session_entry,
      boost::multi_index::indexed_by<
          boost::multi_index::ordered_unique<
              boost::multi_index::tag<by_session_id>,
              boost::multi_index::member<session_entry, json::value, &session_entry::session_id>>,
          boost::multi_index::ordered_non_unique<
              boost::multi_index::tag<by_state>,
              boost::multi_index::member<session_entry, std::weak_ptr<comm::state>,
                                         &session_entry::state>,
              std::owner_less<>>>>;
  struct pending_login {
    json::value args;
    comm::call_context context;
  };

  const std::shared_ptr<ProxySessionManager> m_session_manager;
  const std::string m_salt;
  const std::shared_ptr<ProxyDemuxStatus> m_status;
  const std::shared_ptr<DirectConnectParameters> m_endpoints;
  const ProxyDemuxOptions m_options;
  std::shared_ptr<comm::upnp_port_mapping> m_port_mapping;
  std::string m_external_address;
  bool m_timer = false;  // the ping timer was armed
  std::uint64_t m_timer_generation = 0;
  std::map<json::value, connection_record> m_connections;
  session_table m_sessions;
  // The failed login whose answer waits for the penalty, and the logins behind it.
  std::optional<pending_login> m_penalised;
  std::deque<pending_login> m_waiting_logins;
  mutable std::mutex m_mutex;
  std::shared_ptr<PeerMonitor> m_monitor;
  mutable std::mutex m_monitor_mutex;
};

}  // namespace Logic
