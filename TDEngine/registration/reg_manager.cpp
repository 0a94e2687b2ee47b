/*
 * Runs a timer-driven cycle of sessions with the registration server. start() arms the timer,
 * timer_handler() either sleeps another tick or calls connect(), and the end of that connection
 * posts connect_result(), which takes the next delay from m_retry and arms the timer again.
 * Requests from outside enter through a handle and join the same connection, opening one when none
 * is live. A process-wide slot holds the manager, its settings and its hooks under a mutex of its
 * own, while the manager's mutex guards the session state. stop() breaks the cycle by clearing
 * m_ssl_context, which connect() and the handlers read as "stopped".
 */
#include "TDEngine/registration/reg_manager.hpp"

#include <boost/thread/exceptions.hpp>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "TDEngine/base/app_options.hpp"
#include "TDEngine/base/build_identity.hpp"
#include "TDEngine/base/config_keys.hpp"
#include "TDEngine/base/service_tls.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_manager.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/ui_core/library_status.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "applog/logger.hpp"
#include "comm/crypto.hpp"
#include "comm/error_text.hpp"
#include "comm/event_pool.hpp"
#include "comm/http_client.hpp"
#include "dba/transaction.hpp"

namespace Logic {

// Wraps the unique_lock so that a handle can share it with the manager. Methods reach it through
// m_lock and may unlock it early; the handle's end then finds it not owned and leaves the mutex
// alone.
class RegManager::instance_lock {
 public:
  explicit instance_lock(std::mutex& m) : lock(m) {}
  std::unique_lock<std::mutex> lock;
};

namespace {

constexpr const char* k_engine_total = "usage/engine_total";
constexpr const char* k_engine_count = "usage/engine_count";
constexpr const char* k_last_version = "reg/last_version";
constexpr const char* k_last_local_date = "reg/last_local_date";
constexpr const char* k_test_port = "8211";
constexpr const char* k_not_started = "RegManager: not started";

// Its mutex is taken while the manager's lock is held, in running() and stop(). Code that holds
// the slot's mutex must therefore never wait for the manager's lock, or the two could deadlock.
struct process_slot {
  std::mutex mutex;
  std::shared_ptr<RegManager> manager;
  std::optional<RegManagerSettings> settings;
  RegManagerHooks hooks;
  std::function<void()> invitation_received;
};
process_slot& slot() {
  static process_slot s;
  return s;
}

// The host of an absolute URL ("" when it has none).
std::string url_host(const std::string& url) {
  // Drops a port: "example.org:8443" gives "example.org". A host with a bracket, such as "[::1]",
  // is left as it is, since its colons belong to the address. An unparsable URL gives "", which
  // send_notify() treats as disabled.
  try {
    std::string host = comm::http_request::parse_url(url).first;
    const auto colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
    return host;
  } catch (const std::logic_error&) {
    return "";
  }
}

// A missing key or a value of another type counts as false.
bool config_flag(const json::value& v) { return v.is_boolean() && v.get_boolean(); }

// The UI's library hook: a stopped manager is not made again for it.
void forward_library_status() {
  if (auto manager = RegManager::running()) (*manager)->library_status_changed();
}

class RegistrationSteps final : public RegistrationService {
 public:
  void start() override { RegManager::instance()->start(); }
  void stop() override { RegManager::instance()->stop(); }
  // Reads the hook from the slot, not from a manager, so this works after the manager has stopped
  // and does not create a new one. The copy is called with the slot's mutex free, so the hook may
  // use the slot itself.
  void stop_peer_manager() override {
    std::function<void()> stop_peers;
    {
      std::lock_guard lock(slot().mutex);
      stop_peers = slot().hooks.stop_peer_manager;
    }
    if (stop_peers) stop_peers();
  }
};

}  // namespace

// The `reg` and `reg-test` options are not applied here but in the constructor, so they also
// override settings given to configure().
RegManagerSettings RegManagerSettings::from_options() {
  RegManagerSettings s;
  s.default_endpoint = {build_reg_host(), "443"};
  s.notify_url = build_notify_url();
  return s;
}

// A manager that already exists is unaffected: it works on its own copies, taken when it was made.
void RegManager::configure(std::optional<RegManagerSettings> settings, RegManagerHooks hooks) {
  std::lock_guard lock(slot().mutex);
  slot().settings = std::move(settings);
  slot().hooks = std::move(hooks);
}

RegManager::handle RegManager::instance() {
  std::shared_ptr<RegManager> manager;
  {
    // Checking and creating under one lock keeps two first callers from making two managers.
    std::lock_guard lock(slot().mutex);
    if (!slot().manager) {
      slot().manager = std::shared_ptr<RegManager>(
          new RegManager(slot().settings ? *slot().settings : RegManagerSettings::from_options(),
                         slot().hooks),
          deleter{});
    }
    manager = slot().manager;
  }
  // Taken after the slot's mutex is released: stop() holds the manager's lock when it asks for the
  // slot, so waiting here with the slot held would deadlock.
  auto lock = std::make_shared<instance_lock>(manager->m_mutex);
  // Weak, so that the handle alone decides how long the lock lives, while require_lock() and the
  // methods that unlock early can still find it.
  manager->m_lock = lock;
  return handle(std::move(manager), std::move(lock));
}

std::optional<RegManager::handle> RegManager::running() {
  std::shared_ptr<RegManager> manager;
  {
    std::lock_guard lock(slot().mutex);
    manager = slot().manager;
  }
  if (!manager) return std::nullopt;
  auto lock = std::make_shared<instance_lock>(manager->m_mutex);
  {
    // A manager that stopped while this waited for its lock is not handed out.
    std::lock_guard slot_lock(slot().mutex);
    if (slot().manager != manager) return std::nullopt;
  }
  manager->m_lock = lock;
  return handle(std::move(manager), std::move(lock));
}

std::shared_ptr<RegistrationService> RegManager::service() {
  return std::make_shared<RegistrationSteps>();
}

// The timer is built on the pool's io_service, so m_pool must stay declared before m_timer.
// m_last_tick starts at construction, which is where the running time begins to count.
RegManager::RegManager(RegManagerSettings settings, RegManagerHooks hooks)
    : settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      m_pool(2, "REG"),
      m_ssl_context(settings_.tls_context ? settings_.tls_context : make_service_tls_context()),
      m_retry(ServiceRetry::variant::hourly, settings_.default_endpoint, std::nullopt,
              std::chrono::seconds(settings_.tick), std::chrono::seconds(settings_.redirect_delay)),
      m_initial_delay(settings_.initial_delay),
      m_last_tick(std::chrono::floor<std::chrono::seconds>(settings_.timing->clock())),
      m_timer(m_pool.get_io_service()) {
  if (app_options.count("reg")) {
    Endpoint endpoint = m_retry.endpoint();
    endpoint.set_from_option(app_options["reg"].as<std::string>());
    m_retry.set_endpoint(std::move(endpoint));
    m_initial_delay = 1;
  }
  // Keeps the host and replaces the port, so it combines with `reg`: that option names the host
  // and this one sends it to port 8211. Either option shortens the first delay to 1 second.
  if (app_options.count("reg-test") && app_options["reg-test"].as<bool>()) {
    m_retry.set_endpoint({m_retry.endpoint().host, k_test_port});
    m_initial_delay = 1;
  }
}

RegManager::~RegManager() { TD_LOG(applog::DEBUG) << "RegManager destructed"; }

// Passes only while some handle's lock is still owned. After a method has released the lock early,
// a further call through the same handle throws here instead of running unguarded.
void RegManager::require_lock() const {
  const std::shared_ptr<instance_lock> lock = m_lock.lock();
  if (!lock || !lock->lock.owns_lock()) throw std::logic_error("RegManager: lock not held");
}

Endpoint RegManager::endpoint() const { return m_retry.endpoint(); }
unsigned RegManager::backoff() const { return m_retry.backoff(); }
int RegManager::initial_delay() const { return m_initial_delay; }

// Opens no connection itself; the first contact comes from the timer armed near the end. The peer
// manager is started before the proxy.
void RegManager::start() {
  require_lock();
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
  {
    // The version and the start count are committed together. A missing or non-integer count is
    // taken as 0, so the first start stores 1.
    dba::unique_transaction transaction(*db);
    Data::User::Config config(*db);
    const json::value last = config.get(k_last_version);
    const std::string version = version_string();
    if (!last.is_string() || last.get_string().view() != version) {
      config.set(k_last_version, json::value(version));
    }
    const json::value count = config.get(k_engine_count);
    config.set(k_engine_count,
               json::value(std::int64_t{count.is_integer() ? count.get_integer() : 0} + 1));
    transaction.commit();
  }
  if (hooks_.start_peer_manager) hooks_.start_peer_manager();
  Data::User::Config config(*db);
  if (config_flag(config.get(config_keys::k_online)) && hooks_.make_proxy) {
    m_proxy = hooks_.make_proxy();
    if (m_proxy) m_proxy->start();
  } else {
    // Without a proxy nothing else here would set the status, so it is put to 0 explicitly.
    Notifier::set_status("RemoteStatus", 0);
  }
  // No stored key under "reg/user/" is what marks a first run, so the notify request is repeated
  // at each start until such a key exists.
  if (config.get_prefixed("reg/user/").get_object().empty()) send_notify();
  TD_LOG(applog::INFO) << "RegManager: sleeping for " << m_initial_delay << " seconds";
  arm_timer(m_initial_delay);
  set_library_status_hook(forward_library_status);
}

// The outcome is only logged; neither a failure nor a success changes what start() does next.
void RegManager::send_notify() {
  const std::string& url = settings_.notify_url;
  const std::string host = url_host(url);
  if (host.empty() || under_invalid(host)) {
    TD_LOG(applog::INFO) << "first-run notify disabled";
    return;
  }
  auto done = [](int status, const std::string& reason) {
    if (status == 200) {
      TD_LOG(applog::INFO) << "HTTP GET reqeust successful";
    } else {
      TD_LOG(applog::WARNING) << "HTTP GET reqeust return " << status << " " << reason;
    }
  };
  if (settings_.notify_get) {
    settings_.notify_get(url, done);
    return;
  }
  comm::http_client::options options;
  // The client trusts the service's own CA and not the system's certificate store.
  options.extra_ca_pem = service_ca_pem();
  options.system_store = false;
  // Kept in a member so that stop() can end a request that is still running.
  m_http = comm::http_client::make(std::move(options));
  comm::http_request request(url);
  request.set_header("User-Agent", user_agent_string());
  comm::http_client::request(comm::is_https_url(url), m_http, request, true, 5,
                             [done](const comm::http_reply& reply) {
                               done(static_cast<int>(reply.status()), reply.reason());
                             });
}

void RegManager::arm_timer(int seconds) {
  // Setting a new expiry cancels a wait that is still pending; its handler then gets an error and
  // returns. Arming twice thus replaces the earlier wait and does not start a second cycle.
  m_timer.expires_after(settings_.timing->scaled(seconds));
  // Weak: a wait still queued when the pool stops must not keep the manager (and with it the
  // pool that holds the wait) alive for good.
  m_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (const std::shared_ptr<RegManager> self = weak.lock()) self->timer_handler(error);
  });
}

// Adds the whole seconds since m_last_tick: a total of 100 and a tick 3600 seconds ago give 3700.
// A total that is not a number counts as 0.
void RegManager::add_running_time() {
  const auto now = std::chrono::floor<std::chrono::seconds>(settings_.timing->clock());
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
  dba::unique_transaction transaction(*db);
  Data::User::Config config(*db);
  const json::value total = config.get(k_engine_total);
  const double before = total.is_integer() || total.is_real() ? total.as_real() : 0.0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - m_last_tick);
  config.set(k_engine_total, json::value(before + static_cast<double>(seconds.count())));
  transaction.commit();
  // Moved only after the commit. If the transaction throws, the interval stays uncounted and the
  // next call includes it.
  m_last_tick = now;
}

// With `hours` 20, an exchange 19 hours ago allows the skip and one exactly 20 hours ago does not.
// Unfinished work or a filled outbox forces contact whatever the date says.
bool RegManager::recent_enough(bool work_done, bool outbox_empty,
                               const json::value& last_local_date,
                               std::chrono::system_clock::time_point now, int hours) {
  if (!work_done || !outbox_empty || !last_local_date.is_string()) return false;
  const std::string text(last_local_date.get_string().view());
  std::tm tm{};
  if (text.size() != 19 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return false;  // not a date the engine wrote: contact the server
  }
  // std::tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const auto last = std::chrono::system_clock::from_time_t(::timegm(&tm));
  const auto window = std::chrono::hours(hours);
  // The window has two sides because the clock may have been set back. A stored date 30 hours
  // ahead gives -30, which fails the first test, so a wrong date cannot suppress contact for long.
  return now - last > -window && now - last < window;
}

std::string RegManager::delay_text(int seconds) {
  return ServiceRetry::delay_text(std::chrono::seconds(seconds));
}

// Each way out must leave something that continues the cycle. A live or newly opened connection
// does so through connect_result() when it ends, and the other working paths arm the timer. An
// error, a stopped manager or a disabled server ends the cycle.
void RegManager::timer_handler(const boost::system::error_code& error) {
  if (error) {
    TD_LOG(applog::INFO) << "RegManager: " << error.category().name() << ":" << error.value();
    return;
  }
  TD_LOG(applog::DEBUG) << "timer_handler: start";
  // Locked directly, without a handle, so m_lock does not refer to this lock. Methods that call
  // require_lock() would throw from here; connect() and arm_timer() do not check.
  std::unique_lock lock(m_mutex);
  try {
    if (m_connection.lock()) {
      TD_LOG(applog::DEBUG) << "timer_handler: connection active";
      return;
    }
    add_running_time();
    const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
    bool outbox_empty;
    json::value last;
    {
      // One shared transaction covers both reads, so the outbox count and the date belong
      // together.
      dba::shared_transaction read(*db);
      Data::User::RegOutbox outbox(*db);
      outbox_empty = dba::select_set(outbox).count(dba::sql_boolean::constant(true)) == 0;
      last = Data::User::Config(*db).get(k_last_local_date);
    }
    if (recent_enough(m_retry.work_done(), outbox_empty, last, settings_.timing->clock(),
                      settings_.recent_hours)) {
      TD_LOG(applog::INFO) << "sleeping for 1 hour";
      arm_timer(settings_.tick);
      return;
    }
    if (!connect(false)) TD_LOG(applog::WARNING) << "RegManager: not active";
  } catch (const boost::thread_interrupted&) {
    // Rethrown because the handler below would otherwise swallow the interruption, and the pool
    // thread would carry on.
    throw;  // the pool is stopping
  } catch (...) {
    // The cycle must go on: without a timer nothing would contact the server again.
    TD_LOG(applog::ERROR) << "RegManager: timer_handler: " << comm::current_exception_text();
    // A null context means that stop() has run, and the timer must then stay unarmed.
    if (m_ssl_context) arm_timer(settings_.tick);
  }
}

// Returns the live connection if there is one, whoever opened it; `for_caller` matters only for a
// new one. Null means stopped or disabled, and callers must check for it.
std::shared_ptr<RegConnection> RegManager::connect(bool for_caller) {
  if (std::shared_ptr<RegConnection> live = m_connection.lock()) return live;
  if (!m_ssl_context) return nullptr;
  const Endpoint& endpoint = m_retry.endpoint();
  if (under_invalid(endpoint.host)) {
    // A build without a registration server: its placeholder host is never looked up.
    TD_LOG(applog::INFO) << "RegManager: registration server disabled";
    return nullptr;
  }
  TD_LOG(applog::INFO) << "RegManager: connecting to reg server " << endpoint.host << ":"
                       << endpoint.port;
  // Shared with the watch's callback so that the outcome can still be read once the connection is
  // gone.
  auto status = std::make_shared<RegConnectionStatus>();
  auto connection =
      RegConnection::create(status, for_caller, settings_.timing, m_pool.get_io_service_ptr());
  m_connection.reset(connection, std::function<void()>([weak = weak_from_this(), status] {
                       if (const std::shared_ptr<RegManager> self = weak.lock())
                         self->disconnect_callback(status);
                     }));
  auto tls = comm::ssl_connection::create(m_pool, m_ssl_context);
  connect_service(*tls, 2, connection, endpoint.host, endpoint.port);
  return connection;
}

void RegManager::disconnect_callback(const std::shared_ptr<RegConnectionStatus>& status) {
  // connect_result() takes m_mutex, which is not recursive. Posting it keeps that off the thread
  // that ended the connection, which may already hold the lock.
  boost::asio::post(m_pool.get_io_service(), [weak = weak_from_this(), status] {
    if (const std::shared_ptr<RegManager> self = weak.lock()) self->connect_result(status);
  });
}

void RegManager::connect_result(const std::shared_ptr<RegConnectionStatus>& status) {
  std::unique_lock lock(m_mutex);
  try {
    // By the time this job runs, another caller may have opened a new connection, or the manager
    // may have stopped. In both cases this old result must not arm the timer.
    if (!ServiceRetry::may_retry(static_cast<bool>(m_connection.lock()), !m_ssl_context)) return;
    comm::log_random_disabled();
    std::int32_t kind;
    json::value redirect;
    {
      // Copied out so that the status mutex is free again before the retry state is changed.
      std::lock_guard status_lock(status->mutex);
      kind = status->kind;
      redirect = status->redirect;
    }
    const int delay = static_cast<int>(m_retry.conversation_ended(kind, redirect).count());
    arm_timer(delay);
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (...) {
    TD_LOG(applog::ERROR) << "RegManager: connect_result: " << comm::current_exception_text();
    if (m_ssl_context) arm_timer(settings_.tick);
  }
}

// Call it from outside the REG pool, whose threads it joins. It refuses new work first, then
// closes the session, empties the slot, stops the proxy and joins. The lock is free during the
// join, because pool threads may be waiting for it.
void RegManager::stop() {
  require_lock();
  TD_LOG(applog::DEBUG) << "RegManager::stop()";
  set_library_status_hook({});
  m_pool.release_work();
  m_timer.cancel();
  // From here on connect() returns null and the handlers no longer arm the timer, even if one of
  // them is already queued.
  m_ssl_context = nullptr;
  std::shared_ptr<RegConnection> live = m_connection.lock();
  m_connection.reset();
  if (live) {
    if (std::shared_ptr<comm::protocol> p = live->try_protocol()) {
      if (std::shared_ptr<comm::connection> c = p->try_connection()) c->stop();
    }
  }
  m_pool.interrupt();
  {
    std::lock_guard lock(slot().mutex);
    // From now on running() finds nothing, so late jobs do not reach this manager. The comparison
    // protects a successor that may already be in the slot.
    if (slot().manager.get() == this) slot().manager.reset();
  }
  if (m_proxy) {
    m_proxy->stop();
    m_proxy.reset();
  }
  if (m_http) comm::http_client::stop(m_http);
  TD_LOG(applog::DEBUG) << "RegManager::stop() join";
  // Holds on to the caller's lock object so that the same lock can be taken again after the join,
  // leaving the handle as it came in.
  const std::shared_ptr<instance_lock> caller = m_lock.lock();
  caller->lock.unlock();
  // This may be the last reference, so it is dropped while the lock is free and before the threads
  // are joined.
  live.reset();
  // A reply handler that was running while the session closed can leave an operation of the
  // closed session pending, which would keep a pool thread waiting for good.
  m_pool.get_io_service().stop();
  m_pool.join();
  caller->lock.lock();
  // Counts the remainder since the last tick. It runs after the join, when no timer handler can be
  // adding time as well.
  add_running_time();
  TD_LOG(applog::DEBUG) << "RegManager::stop() done.";
}

// On success the caller still holds the lock and gets a token that keeps the connection open. Both
// failures give an empty pair, but a refused hold also releases the lock, so the handle cannot be
// used for further calls after it.
std::pair<std::shared_ptr<RegConnection>, RegManager::hold_token> RegManager::get_connection() {
  require_lock();
  TD_LOG(applog::DEBUG) << "RegManager::get_connection() started";
  std::shared_ptr<RegConnection> connection = connect(true);
  if (!connection) {
    TD_LOG(applog::WARNING) << k_not_started;
    return {};
  }
  TD_LOG(applog::DEBUG) << "RegManager: hold connection";
  hold_token token = connection->hold_connection_open();
  if (token) return {std::move(connection), std::move(token)};
  TD_LOG(applog::WARNING) << "RegManager::get_connection() failed";
  m_lock.lock()->lock.unlock();
  return {};
}

std::pair<json::value, bool> RegManager::update_login() {
  require_lock();
  std::shared_ptr<RegConnection> connection = connect(true);
  if (!connection) {
    TD_LOG(applog::WARNING) << k_not_started;
    return {json::value(), false};
  }
  // The monitor passed on is null when no proxy runs. The lock stays held during the call.
  return connection->email_status(get_peer_monitor());
}

void RegManager::with_timer_connection(
    const std::function<void(RegConnection&, hold_token)>& action) {
  require_lock();
  std::shared_ptr<RegConnection> connection = connect(false);
  if (!connection) {
    TD_LOG(applog::WARNING) << k_not_started;
    return;
  }
  // A refused hold skips the action without a log line. The action runs with the manager's lock
  // held, so it must not ask for another handle.
  if (hold_token token = connection->hold_connection_open()) action(*connection, std::move(token));
}

void RegManager::set_registration() {
  with_timer_connection(
      [](RegConnection& c, hold_token token) { c.set_registration(std::move(token)); });
}

void RegManager::email_confirmed() {
  with_timer_connection(
      [](RegConnection& c, hold_token token) { c.request_client_certificate(std::move(token)); });
}

void RegManager::queue_upload() {
  require_lock();
  std::shared_ptr<RegConnection> connection = connect(false);
  if (!connection) {
    TD_LOG(applog::WARNING) << k_not_started;
    return;
  }
  // The local shared_ptr keeps the connection alive without the lock. From here on no member
  // guarded by the lock may be touched.
  m_lock.lock()->lock.unlock();
  const auto upload = RegConnection::installed_work_steps().outbox_upload;
  // The upload step may not be installed; the token is then dropped at the end of this statement.
  if (hold_token token = connection->hold_connection_open(); token && upload) {
    upload(*connection, token);
  }
}

// Invitations and link states go to the live connection only: a new connection's own work
// sends every pending invitation and reconciles every link.
std::shared_ptr<RegConnection> RegManager::live_connection() {
  require_lock();
  // Looked up before connect(), which returns old and new connections alike. This way a connection
  // opened just now is reported as null and the caller does not send twice.
  std::shared_ptr<RegConnection> live = m_connection.lock();
  if (!live && !connect(false)) TD_LOG(applog::WARNING) << k_not_started;
  m_lock.lock()->lock.unlock();
  return live;
}

void RegManager::send_invite(const std::set<Data::User::PeerId>& peers) {
  const std::shared_ptr<RegConnection> connection = live_connection();
  if (!connection) return;
  if (hold_token token = connection->hold_connection_open()) {
    connection->send_invites(peers, std::move(token));
  }
}

void RegManager::set_link_state(const std::set<Data::User::PeerId>& peers) {
  // Fetched first because get_peer_monitor() needs the lock, which live_connection() releases.
  const std::shared_ptr<PeerMonitor> monitor = get_peer_monitor();
  if (const std::shared_ptr<RegConnection> connection = live_connection()) {
    if (hold_token token = connection->hold_connection_open()) {
      connection->link_set(peers, std::move(token));
    }
  }
  // Done even when no connection was live or the hold was refused, so the peers' side does not
  // depend on the server.
  if (monitor) monitor->update_peers(peers);
}

void RegManager::refresh_links(Data::User::PeerId peer) { set_link_state({peer}); }

void RegManager::install_peer_monitor_hooks(PeerMonitorOptions& options) {
  options.auto_accept_invite =
      app_options.count("auto-accept-invite") > 0 && app_options["auto-accept-invite"].as<bool>();
  // Reported from the manager's own pool: the proxy's threads, which complete links, never
  // wait for the manager's lock, which is held while the proxy stops and joins them.  A link
  // completed while the engine stops finds no manager to report it to; the server learns it
  // at the next start, which reconciles every link.
  options.refresh_links = [](Data::User::PeerId peer) {
    on_pool([peer] {
      if (const std::optional<handle> h = running()) (*h)->refresh_links(peer);
    });
  };
  options.invitation_received = [] {
    std::function<void()> hook;
    {
      // Looked up at each invitation, so a hook installed after the monitor was made is still
      // found. It runs with the slot's mutex free and may use the slot.
      std::lock_guard lock(slot().mutex);
      hook = slot().invitation_received;
    }
    if (hook) hook();
  };
  // Peer engines are reached through the shared connections of the peer manager.
  options.peer_link = PeerMonitorOptions::through([](const std::string& engine) {
    return PeerManager::instance()->get_connection_async(engine);
  });
  options.peer_connection = [](const std::string& engine) {
    return PeerManager::instance()->get_connection_async(engine).first;
  };
}

void RegManager::set_invitation_received(std::function<void()> hook) {
  std::lock_guard lock(slot().mutex);
  slot().invitation_received = std::move(hook);
}

// Online with no proxy makes one; online with a running one replaces it only if `restart` is set;
// offline stops it. The certificate is published in all these cases.
void RegManager::set_remote_access_config(const json::value& certificate, bool restart) {
  require_lock();
  const bool online =
      config_flag(Data::User::Config(*Data::UserDB::get()).get(config_keys::k_online));
  if (online) {
    if (hooks_.make_proxy && (!m_proxy || restart)) {
      if (m_proxy) {
        // Gone before its successor is made: its end sets "RemoteStatus" 0.
        m_proxy->stop();
        m_proxy.reset();
      }
      m_proxy = hooks_.make_proxy();
      // The factory may return null, so m_proxy can be empty even when remote access is switched
      // on.
      if (m_proxy) m_proxy->start();
    }
  } else if (m_proxy) {
    m_proxy->stop();
    m_proxy.reset();
  }
  if (!certificate.is_null()) {
    comm::global_event_pool().post(Data::User::NewCertificate{certificate.as_binary()});
  }
}

bool RegManager::get_remote_access_status() {
  require_lock();
  return m_proxy && m_proxy->is_connected();
}

std::shared_ptr<PeerMonitor> RegManager::get_peer_monitor() {
  require_lock();
  return m_proxy ? m_proxy->get_monitor() : nullptr;
}

// Without a manager the job is dropped. Posting never runs it inside this call, so a caller may
// hold the manager's lock although the job takes it too.
void RegManager::on_pool(std::function<void()> job) {
  std::shared_ptr<RegManager> manager;
  {
    std::lock_guard lock(slot().mutex);
    manager = slot().manager;
  }
  if (manager) boost::asio::post(manager->m_pool.get_io_service(), std::move(job));
}

void RegManager::wake() {
  on_pool([] {
    std::shared_ptr<PeerMonitor> monitor;
    {
      // The handle lives only in this block, so the lock is free again before the announcement
      // below.
      const std::optional<handle> h = running();
      if (!h) return;  // stopped meanwhile
      monitor = (*h)->get_peer_monitor();
    }
    RegConnection::announce_presence(monitor);
  });
}

void RegManager::library_status_changed() {
  // The shared_ptr is taken under the lock and keeps the monitor alive for the call made after the
  // release.
  const std::shared_ptr<PeerMonitor> monitor = get_peer_monitor();
  m_lock.lock()->lock.unlock();
  if (!monitor) return;
  try {
    monitor->library_status_changed();
  } catch (...) {
    TD_LOG(applog::ERROR) << "RegManager: library_status_changed: "
                          << comm::current_exception_text();
  }
}

}  // namespace Logic
