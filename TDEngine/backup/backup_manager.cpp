/*
 * Runs one library's backup conversation as a cycle of timer, connection and result. The timer's
 * handler opens a conversation; when its last owner lets go, a callback posted to the pool reads
 * the final status and arms the next timer. Callers enter the same cycle through get_connection(),
 * sharing a live conversation or opening one. The shared state sits in `internal` under one mutex,
 * and a null client_context marks the manager as stopped. Pending timers and callbacks own that
 * state, so stop() must drain them.
 */
#include "TDEngine/backup/backup_manager.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/exceptions.hpp>
#include <mutex>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/base/app_options.hpp"
#include "TDEngine/base/config_keys.hpp"
#include "TDEngine/base/service_tls.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/connection.hpp"
#include "comm/error_text.hpp"
#include "comm/managed_shared_ptr.hpp"
#include "comm/protocol.hpp"
#include "dba/transaction.hpp"

#ifndef TD_BACKUP_HOST
// A build can define its own host; with this default connect() returns null before any lookup.
#define TD_BACKUP_HOST "backup.tandorelle.invalid"
#endif

namespace Logic {

namespace backup_manager {
namespace {

constexpr const char* k_default_port = "8301";
constexpr const char* k_enabled = "backup/enabled";
constexpr const char* k_log = "BackupManager: ";

// Process-wide settings for managers made later; an empty optional makes for_library() read the
// program options instead.
struct settings_slot {
  std::mutex mutex;
  std::optional<BackupManagerSettings> settings;
};
// A function-local static is built on first use, so callers need not care about the order in which
// globals are initialised.
settings_slot& slot() {
  static settings_slot s;
  return s;
}

// Timers on `io` that may still be armed, and cancelled, after the manager's pool has ended (a
// caller can release its hold on a conversation then): they never run, and nothing fails.
BackupConnectionSettings::schedule_type io_scheduler(std::shared_ptr<boost::asio::io_context> io) {
  // Returns a function that arms one timer per call and hands back its cancel function.
  return [io](std::chrono::seconds delay, BackupConnectionSettings::timer_job job) {
    using timer_state = comm::service_pool::object_state<boost::asio::steady_timer>;
    auto state = std::make_shared<timer_state>(io, delay);
    // Shares ownership with `state` while pointing at the timer inside it, so whoever holds
    // `timer` keeps the whole state alive.
    std::shared_ptr<boost::asio::steady_timer> timer(state, &state->object);
    // The handler holds the timer, since destroying a steady_timer cancels its wait; once the
    // handler has run, that hold is gone.
    timer->async_wait(
        [timer, job = std::move(job)](const boost::system::error_code& error) { job(error); });
    // The cancel function holds the timer weakly, so keeping it after the timer has fired keeps
    // nothing alive, and calling it then does nothing.
    std::weak_ptr<boost::asio::steady_timer> weak = timer;
    return std::function<void()>([io, weak] {
      // A steady_timer must not be used from two threads at once, so the cancel is posted to the
      // io_context that runs its handler.
      boost::asio::post(*io, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
  };
}

// Fills in only the schedulers that are unset, so a test's manual timers stay in place.
BackupManagerSettings with_timers(BackupManagerSettings s,
                                  const std::shared_ptr<boost::asio::io_context>& io) {
  if (!s.schedule) s.schedule = io_scheduler(io);
  if (!s.connection.schedule) s.connection.schedule = io_scheduler(io);
  return s;
}

}  // namespace
}  // namespace backup_manager

struct BackupManager::internal : std::enable_shared_from_this<internal> {
  using watch = boostx::managed_weak_ptr<BackupConnection, std::function<void()>>;

  // Members are initialised in the order they are declared, not as listed here: `pool` must
  // precede `io`, `io` must precede `settings`, and `settings` must precede `retry`.
  internal(std::shared_ptr<Data::LibDB> db, BackupManagerSettings s)
      : library_db(std::move(db)),
        io(pool.get_io_service_ptr()),
        settings(backup_manager::with_timers(std::move(s), io)),
        retry(ServiceRetry::variant::hourly, settings.default_endpoint, settings.endpoint,
              settings.hour, settings.redirect_delay) {}

  // Members below `mutex` are guarded by it.
  const std::shared_ptr<Data::LibDB> library_db;
  // One thread: the conversation is one strand of work, so a second thread only adds a
  // wake-up and a lock hand-over to every chunk's round trip.
  comm::service_pool pool{1, "BACKUP"};
  // Kept for posts and timers that come after the pool was drained (they then go nowhere).
  const std::shared_ptr<boost::asio::io_context> io;
  const BackupManagerSettings settings;
  mutable std::mutex mutex;
  // Null once stop() has run; connect(), the handlers and stop() itself test it for that.
  std::shared_ptr<comm::tls_context> client_context;
  std::function<void()> timer_cancel;
  // The certificate and key last put into client_context, kept to skip decoding when they have not
  // changed.
  json::value cert_cache, key_cache;
  // The next endpoint, the failure counter and whether the work was done.
  ServiceRetry retry;
  // Watches the conversation without owning it and runs its function when the last owner is gone.
  watch current;

  void arm(std::chrono::seconds delay);
  std::shared_ptr<BackupConnection> connect(bool for_caller);
  void apply_identity();
  void timer_handler(const boost::system::error_code& error);
  void connect_result(const std::shared_ptr<BackupConnectionStatus>& status);
};

BackupManagerSettings BackupManagerSettings::from_options() {
  BackupManagerSettings s;
  s.default_endpoint = {TD_BACKUP_HOST, backup_manager::k_default_port};
  s.endpoint = s.default_endpoint;
  if (app_options.count("backup"))
    s.endpoint.set_from_option(app_options["backup"].as<std::string>());
  return s;
}

void BackupManager::configure(std::optional<BackupManagerSettings> settings) {
  std::lock_guard lock(backup_manager::slot().mutex);
  backup_manager::slot().settings = std::move(settings);
}

// Returns null unless the stored value is a real boolean true; a missing value or a string "true"
// counts as off. The user database is read in a scope of its own, so that transaction ends before
// the manager is made.
std::shared_ptr<BackupManager> BackupManager::for_library(std::shared_ptr<Data::LibDB> library) {
  {
    const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
    dba::shared_transaction read(*users);
    const json::value enabled = Data::User::Config(*users).get(backup_manager::k_enabled);
    if (!enabled.is_boolean() || !enabled.get_boolean()) return nullptr;
  }
  std::optional<BackupManagerSettings> settings;
  {
    std::lock_guard lock(backup_manager::slot().mutex);
    settings = backup_manager::slot().settings;
  }
  return create(std::move(library),
                settings ? std::move(*settings) : BackupManagerSettings::from_options());
}

std::shared_ptr<BackupManager> BackupManager::create(std::shared_ptr<Data::LibDB> library,
                                                     BackupManagerSettings settings) {
  auto state = std::make_shared<internal>(std::move(library), std::move(settings));
  auto context = make_service_tls_context(state->settings.ca_pem);
  // The timer may fire as soon as it is armed; its handler then waits here until the state is
  // complete.
  std::lock_guard lock(state->mutex);
  state->client_context = std::move(context);
  state->arm(state->settings.first_delay);
  return std::make_shared<BackupManager>(state);
}

BackupManager::BackupManager(std::shared_ptr<internal> state) : state_(std::move(state)) {
  TD_ASSERT(state_);
}

BackupManager::~BackupManager() { stop(); }

unsigned BackupManager::backoff() const {
  std::lock_guard lock(state_->mutex);
  return state_->retry.backoff();
}

Endpoint BackupManager::endpoint() const {
  std::lock_guard lock(state_->mutex);
  return state_->retry.endpoint();
}

bool BackupManager::work_done() const {
  std::lock_guard lock(state_->mutex);
  return state_->retry.work_done();
}

// Replaces the pending timer, so one at most is wanted at a time. The caller holds the mutex. The
// handler owns the state, which makes a cycle through the pool that ends when the handler is run
// or dropped.
void BackupManager::internal::arm(std::chrono::seconds delay) {
  if (timer_cancel) std::exchange(timer_cancel, nullptr)();
  std::shared_ptr<internal> self = shared_from_this();
  timer_cancel = settings.schedule(
      delay, [self](const boost::system::error_code& error) { self->timer_handler(error); });
}

// Puts the user's certificate and key into the TLS context if they changed since the last connect.
// With either missing or undecodable the context stays as it was. The caches are set last, so a
// pair that failed is tried again next time.
void BackupManager::internal::apply_identity() {
  json::value certificate, key;
  {
    const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
    dba::shared_transaction read(*users);
    Data::User::Config config(*users);
    certificate = config.get(config_keys::k_certificate);
    key = config.get(config_keys::k_rsakey);
  }
  if (certificate.is_null() || key.is_null()) return;
  if (certificate == cert_cache && key == key_cache) return;
  const auto identity = decode_client_identity(certificate, key, backup_manager::k_log);
  if (!identity) return;
  use_client_identity(*client_context, *identity);
  cert_cache = certificate;
  key_cache = key;
}

// Gives the live conversation if there is one, else starts a new one; null when stopped or when
// the host is a placeholder. The caller holds the mutex. `for_caller` matters only for a new
// conversation: a live one is returned as it was made.
std::shared_ptr<BackupConnection> BackupManager::internal::connect(bool for_caller) {
  if (std::shared_ptr<BackupConnection> live = current.lock()) return live;
  if (!client_context) return nullptr;
  const Endpoint& endpoint = retry.endpoint();
  if (under_invalid(endpoint.host)) {
    // A build without a backup server: its placeholder host is never looked up.
    TD_LOG(applog::INFO) << backup_manager::k_log << "backup server disabled";
    return nullptr;
  }
  apply_identity();
  TD_LOG(applog::INFO) << backup_manager::k_log << "connecting to server " << endpoint.host << ":"
                       << endpoint.port;
  auto tls = comm::ssl_connection::create(pool, client_context);
  // Kept apart from the conversation because connect_result() reads it after the conversation is
  // gone.
  auto status = std::make_shared<BackupConnectionStatus>();
  auto conversation =
      BackupConnection::create(library_db, status, for_caller, pool, settings.connection);
  std::shared_ptr<internal> self = shared_from_this();
  // Set before connect_service(), so an attempt that fails at once still reaches connect_result().
  // Calling that directly would deadlock, as the last owner may let go while holding the mutex.
  current.reset(conversation, std::function<void()>([self, status] {
                  // The last owner may be anywhere, a thread of the pool too: only post.
                  boost::asio::post(*self->io, [self, status] { self->connect_result(status); });
                }));
  connect_service(*tls, comm::protocol::AMF3, conversation, endpoint.host, endpoint.port);
  return conversation;
}

void BackupManager::internal::timer_handler(const boost::system::error_code& error) {
  if (error) return ServiceRetry::log_wait_error(backup_manager::k_log, error);
  std::lock_guard lock(mutex);
  try {
    // A caller's conversation is already running; its end arms the next timer, so none is armed
    // here.
    if (current.lock()) return;
    // Finished work keeps the hourly timer going but opens no conversation.
    if (retry.work_done()) {
      TD_LOG(applog::INFO) << "sleeping for 1 hour";
      arm(settings.hour);
      return;
    }
    // After a null result no timer is armed, so the cycle rests.
    if (!connect(false)) TD_LOG(applog::WARNING) << backup_manager::k_log << "not active";
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (...) {
    // Without a timer nothing would try again.
    TD_LOG(applog::ERROR) << backup_manager::k_log << "timer_handler: " << comm::current_exception_text();
    if (client_context) arm(settings.hour);
  }
}

// Runs after a conversation has gone and arms the next attempt with the delay that `retry` derives
// from its status. By then a caller may have opened another conversation, or the manager may have
// stopped; both are passed to may_retry() first.
void BackupManager::internal::connect_result(
    const std::shared_ptr<BackupConnectionStatus>& status) {
  std::lock_guard lock(mutex);
  if (!ServiceRetry::may_retry(static_cast<bool>(current.lock()), !client_context)) return;
  arm(retry.conversation_ended(status->status, status->data));
}

BackupManager::connection_type BackupManager::get_connection() {
  TD_LOG(applog::DEBUG) << "BackupManager::get_connection() started";
  std::lock_guard lock(state_->mutex);
  std::shared_ptr<BackupConnection> conversation = state_->connect(true);
  if (!conversation) {
    TD_LOG(applog::WARNING) << backup_manager::k_log << "not started";
    return {};
  }
  TD_LOG(applog::DEBUG) << backup_manager::k_log << "hold connection";
  // Waits for authentication with the mutex held, so other callers queue and then share this
  // conversation. An empty token means it ended first.
  BackupConnection::hold_token token = conversation->hold_connection_open();
  if (!token) {
    TD_LOG(applog::WARNING) << "BackupManager::get_connection() failed";
    return {};
  }
  return {std::move(conversation), std::move(token)};
}

// Order matters: mark as stopped, cancel the timer, stop the connection, end the pool, then drain
// it. The mutex is released before the join, because a handler on the pool may be waiting for it.
void BackupManager::stop() {
  std::shared_ptr<BackupConnection> live;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->client_context) return;
    TD_LOG(applog::DEBUG) << "BackupManager::stop()";
    state_->client_context.reset();
    if (state_->timer_cancel) std::exchange(state_->timer_cancel, nullptr)();
    live = state_->current.lock();
    state_->current.reset();
  }
  if (live) {
    if (std::shared_ptr<comm::protocol> p = live->try_protocol()) {
      if (std::shared_ptr<comm::connection> c = p->try_connection()) c->stop();
    }
  }
  // If this was the last owner, its callback is posted now and the poll below still runs it.
  live.reset();
  // Replies still queued would write to the library: the pool ends before the library does.
  state_->io->stop();
  state_->pool.join();
  // The cancelled timer's handler (and whatever else was ready) runs here, so nothing keeps
  // the manager's state in the stopped pool.
  state_->io->restart();
  // Runs what is ready on this thread without waiting; connect_result() finds no client_context
  // here.
  state_->io->poll();
  TD_LOG(applog::DEBUG) << "BackupManager::stop() done";
}

}  // namespace Logic
