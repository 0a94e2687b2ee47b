// Logic::RegManager: the process-wide manager of the engine's contact with the registration
// server.  It owns the "REG" pool, the TLS context and the endpoint, opens at most one
// RegConnection at a time (shortly after start, then on an hourly tick that skips contact while
// the last exchange is recent), backs off after failed sessions, follows redirects, accounts
// the engine's running time, sends the first-run notify request, and offers the UI handlers
// the operations that need a registration connection.
//
// Every operation except wake needs the manager's lock, which a handle from instance() holds
// for its life; the lock is not recursive (one handle per thread at a time).  Lock order: the
// manager, then a connection.  timer_handler and connect_result take the lock themselves on the
// REG pool.
//
// The peer and proxy managers and the peer monitor belong to the peer network; until that code
// is installed (set_hooks) the manager runs without them.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "TDEngine/base/reconnect_backoff.hpp"
#include "TDEngine/base/services.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "comm/http_client.hpp"
#include "comm/managed_shared_ptr.hpp"
#include "comm/service_pool.hpp"
#include "comm/tls_connection.hpp"

namespace Logic {

struct PeerMonitorOptions;

// The remote-access side (the proxy manager) as the registration manager uses it.
class RemoteAccessProxy {
 public:
  virtual ~RemoteAccessProxy() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool is_connected() = 0;
  virtual std::shared_ptr<PeerMonitor> get_monitor() = 0;
};

struct RegManagerHooks {
  std::function<void()> start_peer_manager;
  std::function<void()> stop_peer_manager;
  // A new proxy manager (not started); empty: remote access is not built in.
  std::function<std::shared_ptr<RemoteAccessProxy>()> make_proxy;
};

struct RegManagerSettings {
  // The registration server; the build setting's host is never resolved when it lies under
  // ".invalid".
  Endpoint default_endpoint;
  // The first-run notify page (HTTPS); skipped when its host lies under ".invalid".
  std::string notify_url;
  int initial_delay = 30;  // seconds before the first contact (1 with `reg`/`reg-test`)
  int tick = 3600;         // seconds between ticks
  int redirect_delay = 1;  // seconds before following a redirect
  int recent_hours = 20;   // no contact while the last exchange is this recent
  std::shared_ptr<RegTiming> timing = std::make_shared<RegTiming>();
  // The TLS context of the sessions; the service context when null.
  std::shared_ptr<comm::tls_context> tls_context;
  // The client that sends the notify request; a client trusting the service CA when null.
  std::function<void(const std::string& url, std::function<void(int, const std::string&)>)>
      notify_get;

  // The build's defaults, adjusted by the options `reg` and `reg-test`.
  static RegManagerSettings from_options();
};

class RegManager : public std::enable_shared_from_this<RegManager> {
 public:
  struct deleter {
    void operator()(RegManager* manager) const { delete manager; }
  };
  class instance_lock;
  using hold_token = RegConnection::hold_token;

  // Holds the manager and its lock.
  class handle {
   public:
    handle(std::shared_ptr<RegManager> manager, std::shared_ptr<instance_lock> lock)
        : manager_(std::move(manager)), lock_(std::move(lock)) {}
    RegManager* operator->() const { return manager_.get(); }
    RegManager& operator*() const { return *manager_; }

   private:
    std::shared_ptr<RegManager> manager_;
    std::shared_ptr<instance_lock> lock_;
  };

  // The settings and hooks of the next manager made (tests; the engine uses the defaults).
  static void configure(std::optional<RegManagerSettings> settings, RegManagerHooks hooks);
  // The process-wide manager, made on first use, locked for the handle's life.
  static handle instance();
  // The manager if one runs, locked for the handle's life; none once it stopped.  For what
  // may still run while the engine stops (the REG pool's jobs, the UI's library hook): a
  // manager made again then would outlive the engine with threads of its own.
  static std::optional<handle> running();
  // The start and stop steps of the application object.
  static std::shared_ptr<RegistrationService> service();

  void start();
  void stop();

  std::pair<std::shared_ptr<RegConnection>, hold_token> get_connection();
  std::pair<json::value, bool> update_login();
  void set_registration();
  void email_confirmed();
  // Starts the outbox upload (the installed work step) on the connection for the timer; the
  // lock is released before the hold is taken.
  void queue_upload();
  // Has the live connection send the invitations of `peers` (a new connection's own work sends
  // every pending one); the lock is released before the hold is taken.
  void send_invite(const std::set<Data::User::PeerId>& peers);
  // Reports the link state of `peers` on the live connection (a new connection reconciles
  // every link), then has the peer monitor, if any, apply them.  The lock is released first.
  void set_link_state(const std::set<Data::User::PeerId>& peers);
  void refresh_links(Data::User::PeerId peer);
  // The engine's hooks of a new peer monitor: the auto-accept-invite switch, link refreshes
  // through the process-wide manager, received invitations to the application object.  For
  // whatever makes the monitors.
  static void install_peer_monitor_hooks(PeerMonitorOptions& options);
  // Who hears of a received invitation: the application object installs itself (it lives
  // above the services); nobody until then.
  static void set_invitation_received(std::function<void()> hook);
  // Applies "remote/online" to the proxy side and publishes `certificate` (base64 or DER) when
  // not null.
  void set_remote_access_config(const json::value& certificate, bool restart);
  bool get_remote_access_status();
  std::shared_ptr<PeerMonitor> get_peer_monitor();
  // Has the peer monitor, if any, announce this engine again; takes no lock on the caller's
  // thread.
  static void wake();
  // Runs `job` on the pool of the manager that runs, if any (the job takes the lock itself):
  // wake, the peer monitor's link reports, and tests that hold the pool.
  static void on_pool(std::function<void()> job);
  // The UI opened, created or selected a library: the peer monitor, if any, tells the peers
  // (the lock is released first).  What the monitor raises is logged, not passed to the UI.
  void library_status_changed();

  // Whether the hourly tick may skip contact: work done, an empty outbox, and a last exchange
  // ("YYYY-MM-DDTHH:MM:SS") strictly within `hours` of now either way.
  static bool recent_enough(bool work_done, bool outbox_empty, const json::value& last_local_date,
                            std::chrono::system_clock::time_point now, int hours);
  // "HH:MM:SS" of a delay.
  static std::string delay_text(int seconds);

  // Tests: the current endpoint and back-off weight (lock held).
  Endpoint endpoint() const;
  unsigned backoff() const;
  int initial_delay() const;

 private:
  explicit RegManager(RegManagerSettings settings, RegManagerHooks hooks);
  ~RegManager();

  void require_lock() const;
  std::shared_ptr<RegConnection> connect(bool for_caller);  // lock held
  void arm_timer(int seconds);                              // lock held
  // Runs `action` with a hold on the connection for the timer (lock held); logs "RegManager:
  // not started" when the manager is stopped.
  void with_timer_connection(const std::function<void(RegConnection&, hold_token)>& action);
  // The live connection; without one a connection for the timer is opened (its own work covers
  // the request) and null returned.  Releases the caller's lock either way.
  std::shared_ptr<RegConnection> live_connection();
  void timer_handler(const boost::system::error_code& error);
  void disconnect_callback(const std::shared_ptr<RegConnectionStatus>& status);
  void connect_result(const std::shared_ptr<RegConnectionStatus>& status);
  void add_running_time();
  void send_notify();

  using connection_watch = boostx::managed_weak_ptr<RegConnection, std::function<void()>>;

  const RegManagerSettings settings_;
  const RegManagerHooks hooks_;
  comm::service_pool m_pool;
  std::shared_ptr<comm::tls_context> m_ssl_context;
  ServiceRetry m_retry;
  int m_initial_delay;
  std::chrono::system_clock::time_point m_last_tick;
  boost::asio::steady_timer m_timer;
  connection_watch m_connection;
  std::shared_ptr<RemoteAccessProxy> m_proxy;
  std::shared_ptr<comm::http_client::detail> m_http;  // the notify request's client
  mutable std::mutex m_mutex;
  std::weak_ptr<instance_lock> m_lock;
};

}  // namespace Logic
