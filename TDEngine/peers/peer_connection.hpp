// Logic::PeerConnection: this engine's client connection to one other engine (a peer), named by
// its 40-hex engine id.
//
// A connection first reaches the peer through the relay server (TLS verified under the service
// CA with the host name checked, AMF3 RPC, "connect" with the engine id).  The relay's reply may
// redirect to another relay, refuse, or carry a LAN finder record ("EngineFinder") and a direct
// address ("EngineDirect") of the peer; the connection then opens a second, local session
// straight to the peer, whose TLS chain must verify under the local context and whose
// certificate must name the engine id (subject CN or a subjectAltName dirName CN, exact).  The
// name is checked when the TLS session is up, before "connect" is sent: a refused session is
// closed and never carries a call.  Calls prefer the local session, use the relay session
// otherwise, and wait in a queue while the relay session is connecting.
//
// Holders of the connection share one hold token; while it exists the idle timer only polls.
// Without a hold, both sessions close once the idle time has passed since the last use; the
// owner (the peer manager) drops the object once seconds_to_expiry() reaches 0.
//
// Session states (remote_state::state()): 0 connecting, 1 connected, 2 lost after 1,
// 3 redirected (replaced by a new relay session), 4 failed before 1 or refused.
//
// Thread-safety: every public member may be called from any thread.  One mutex guards the
// sessions, queue, hold, finder and times; reply handlers run on the pool's threads, never
// under that mutex (except that issuing the queue sends under it).  get_connection() and
// call_and_wait() block their caller (bounded by the settings); never call them on the pool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "comm/service_pool.hpp"
#include "comm/state.hpp"
#include "comm/tls_connection.hpp"
#include "comm/udp_finder.hpp"
#include "json/value.hpp"

namespace Logic {

struct PeerSessionId;

// The durations and seams of a peer connection; the defaults are the engine's.
struct PeerConnectionSettings {
  using clock = std::chrono::system_clock;
  // Arms `job` to run once after `delay` on some thread; the result cancels it (the job may
  // still run if it was already due).  Empty: a steady timer on the connection's pool.
  using schedule_type = std::function<std::function<void()>(std::chrono::milliseconds delay,
                                                            std::function<void()> job)>;

  int attempts = 5;                                // get_connection
  std::chrono::milliseconds attempt_wait{10'000};  // longest wait per attempt
  std::chrono::seconds idle_check{90};             // polling of the idle timer
  std::chrono::seconds idle_close{180};            // both sessions close after this idle
  unsigned proxy_idle_seconds = 60;                // relay closed when idle longer, local used
  int call_timeout_seconds = 60;                   // call_and_wait
  std::chrono::seconds expiry{86'400};             // seconds_to_expiry
  comm::udp_search_settings finder;                // where LAN searches go
  // UTC now; empty: the system clock.
  std::function<clock::time_point()> now;
  schedule_type schedule;
  // Seconds without traffic on a connection; empty: comm::connection::idle_seconds.
  std::function<unsigned(comm::connection&)> idle_seconds;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
  struct passkey {};

 public:
  class remote_state;
  using pointer = std::shared_ptr<PeerConnection>;
  // Keeps the connection in use while any copy lives.
  using hold_type = std::shared_ptr<void>;
  using connection_pair = std::pair<pointer, hold_type>;
  // Gets the whole reply message: "code" 0 with "data", or "code" and "error".
  using reply_handler = std::function<void(const json::value& reply)>;

  // The largest message a session takes from the other engine.  Whole photos ("getPhoto") come
  // in one reply, so the negotiated 16 MiB would refuse a 20 MB photo; the peer is an engine
  // proven by its certificate, and memory is still bounded.
  static constexpr std::uint32_t receive_limit = std::uint32_t{256} << 20;

  static constexpr int session_connecting = 0, session_connected = 1, session_lost = 2,
                       session_redirected = 3, session_failed = 4;
  // The error of queued calls cancelled or stopped: code 10 "connection shutdown".
  static json::value shutdown_reply();

  // No session is started until the first use.
  static pointer create(std::string engine_id, std::string default_host, std::string default_port,
                        std::shared_ptr<comm::tls_context> proxy_context,
                        std::shared_ptr<comm::tls_context> local_context, comm::service_pool pool,
                        PeerConnectionSettings settings = {});
  PeerConnection(passkey, std::string engine_id, std::string default_host, std::string default_port,
                 std::shared_ptr<comm::tls_context> proxy_context,
                 std::shared_ptr<comm::tls_context> local_context, comm::service_pool pool,
                 PeerConnectionSettings settings);
  // Answers calls still queued with shutdown_reply().
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  const std::string& engine_id() const { return m_engine_id; }

  // Blocks until a session is connected (at most `attempts` waits); (this, hold), or an empty
  // pair when the relay session failed or never connected.
  connection_pair get_connection();
  // (this, empty hold) at once; starts the relay session when no session is usable.
  connection_pair get_connection_async();
  // Sends now or queues; `handler` runs later on a pool thread.  With a `deadline` that passes
  // before the reply, the handler runs once with code 11 and the late reply is dropped.
  void call(const std::string& method, const json::value& args, reply_handler handler,
            std::optional<std::chrono::milliseconds> deadline = std::nullopt);
  // The reply's "data"; an error reply or a time-out is thrown as its comm::exception, and
  // comm::connection_failure (503) when there is no session at all.  Starts nothing.
  json::value call_and_wait(const std::string& method, const json::value& args);
  // Ends the LAN search, the idle timer and both sessions' connections; answers queued calls
  // with shutdown_reply().
  void stop();
  // Whole seconds left of the expiry after the last use; 0 once over.
  int seconds_to_expiry();

  // The current sessions (empty when gone); for the owner's diagnostics and tests.
  std::shared_ptr<remote_state> proxy_session();
  std::shared_ptr<remote_state> local_session();

 private:
  struct queued_call {
    std::string method;
    json::value args;
    reply_handler handler;
  };
  using lock_type = std::unique_lock<std::mutex>;

  PeerConnectionSettings::clock::time_point now() const;
  std::shared_ptr<remote_state> connect_proxy(const lock_type& lock);
  std::shared_ptr<remote_state> connect_direct(const std::string& address, std::int64_t port,
                                               const lock_type& lock);
  void find_local(const std::string& key, std::int64_t port, const lock_type& lock);
  void choose_local(const remote_state& state, const lock_type& lock);
  void on_proxy_state(const std::shared_ptr<remote_state>& state);
  void on_local_state(const std::shared_ptr<remote_state>& state);
  void on_local_found(std::optional<comm::udp_finder::endpoint> found);
  // Sends the queue on `state` (lock held); calls that could not be sent are answered after.
  void issue_queue(remote_state& state, lock_type& lock);
  // Empties the queue, releases the lock and answers every call with shutdown_reply().
  void cancel_queue(lock_type& lock);
  hold_type make_hold();
  static void hold_handler(const std::weak_ptr<PeerConnection>& weak);
  void arm_idle_timer(std::chrono::milliseconds delay, const lock_type& lock);
  static void on_idle_timer(const std::weak_ptr<PeerConnection>& weak, std::uint64_t generation);
  std::function<void(const std::shared_ptr<remote_state>&)> state_callback(bool local);
  reply_handler with_deadline(const std::string& method, reply_handler handler,
                              std::optional<std::chrono::milliseconds> deadline);
  PeerConnectionSettings::schedule_type scheduler() const;
  static void send(remote_state& state, const std::string& method, const json::value& args,
                   const reply_handler& handler);

  const comm::service_pool m_pool;
  const std::string m_engine_id;
  const std::string m_default_host, m_default_port;
  const std::shared_ptr<comm::tls_context> m_proxy_context;
  const std::shared_ptr<comm::tls_context> m_local_context;
  const PeerConnectionSettings m_settings;

  std::mutex m_mutex;
  std::string m_host, m_port;
  std::shared_ptr<PeerSessionId> m_session_id;
  json::value m_direct, m_finder;
  std::weak_ptr<remote_state> m_proxy_state, m_local_state;
  std::condition_variable m_condition;
  std::shared_ptr<comm::udp_finder::cancel_token> m_finder_token;
  std::uint64_t m_timer_generation = 0;
  std::function<void()> m_timer_cancel;
  std::weak_ptr<void> m_hold;
  PeerConnectionSettings::clock::time_point m_last_use;
  std::deque<queued_call> m_queue;
};

// The relay's session id, shared by every relay session of one connection.
struct PeerSessionId {
  std::mutex mutex;
  json::value value;
};

// One conversation with the peer over one connection, relay or local.  Owned by its protocol;
// the peer connection keeps weak references.  The peer cannot call methods on it.
class PeerConnection::remote_state : public comm::state {
 public:
  using callback_type = std::function<void(const std::shared_ptr<remote_state>&)>;

  // `check_name`: a local session, whose certificate must name `engine_id`.
  remote_state(std::string engine_id, std::shared_ptr<PeerSessionId> session_id, bool check_name,
               callback_type callback);

  int state() const { return m_state.load(); }
  // Moves `from` to `to`; false when the state was not `from`.
  bool change_state(int from, int to) { return m_state.compare_exchange_strong(from, to); }
  bool same_session() const { return m_same_session.load(); }
  // The "data" of the last "connect" reply (a redirect's too); null before one came.
  json::value data() const;
  // Closes the protocol when there is one.
  void close();
  // Closes a session on purpose: a connected one counts as lost at once, so that no call is
  // sent on it while its connection winds down.
  void retire();

  void connected() override;
  void connection_shutdown() override;
  handler find_method(const std::string& /*method*/) override { return {}; }

 private:
  void connect_reply(const json::value& reply);
  bool names_engine(const comm::x509_certificate& certificate) const;

  std::atomic<int> m_state{session_connecting};
  std::atomic<bool> m_same_session{false};
  mutable std::mutex m_data_mutex;
  json::value m_data;
  const std::string m_engine_id;
  const std::shared_ptr<PeerSessionId> m_session_id;
  const bool m_check_name;
  const callback_type m_callback;
};

}  // namespace Logic
