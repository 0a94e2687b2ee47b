/*
 * Runs the reconnect loop around one relay conversation. A timer fires on the pool and calls
 * connect(), which refreshes the certificate, brings up the local server if there is none, and
 * starts a demux that the manager watches only weakly. When that conversation is released, its
 * callback posts connect_result(), which asks the retry rule for a delay and arms the timer again.
 * A null client_context_ marks the manager as stopped, and the loop's steps check it under the
 * mutex.
 */
#include "TDEngine/backup/proxy_manager.hpp"

#include <boost/asio/post.hpp>
#include <boost/thread/exceptions.hpp>
#include <utility>

#include "TDEngine/base/config_keys.hpp"
#include "TDEngine/base/service_tls.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_manager.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/certificates.hpp"
#include "comm/event_pool.hpp"
#include "comm/protocol.hpp"
#include "dba/transaction.hpp"

namespace Logic {

// With no endpoint option both endpoints are equal. The default is kept as well because the retry
// rule falls back to it after repeated failures.
ProxyManagerSettings ProxyManagerSettings::from_options() {
  ProxyManagerSettings s;
  s.default_endpoint = default_relay_endpoint();
  s.endpoint = relay_endpoint_option().value_or(s.default_endpoint);
  return s;
}

std::shared_ptr<ProxyManager> ProxyManager::create(ProxyManagerSettings settings) {
  return std::make_shared<ProxyManager>(passkey{}, std::move(settings));
}

// The initialisers read settings_, not the parameter, which has been moved from by then. settings_
// and pool_ are declared before the members built from them, and that order must stay: the retry
// rule needs the endpoints and the timer needs the pool's io_service.
ProxyManager::ProxyManager(passkey, ProxyManagerSettings settings)
    : settings_(std::move(settings)),
      pool_(2, "PROXY"),
      session_manager_(std::make_shared<ProxySessionManager>()),
      server_context_(comm::make_tls_context(false)),
      retry_(ServiceRetry::variant::backoff, settings_.default_endpoint, settings_.endpoint),
      timer_(settings_.make_timer ? settings_.make_timer(pool_.get_io_service())
                                  : std::make_unique<SteadyRetryTimer>(pool_.get_io_service())) {
  Notifier::set_status("RemoteStatus", 1);
  // The relay is verified whatever the options say: the engine's sessions run through it.
  client_context_ = make_service_tls_context(settings_.service_ca_pem);
}

ProxyManager::~ProxyManager() {
  Notifier::set_status("RemoteStatus", 0);
  TD_LOG(applog::DEBUG) << prefix << "destructed";
}

// Connects nothing itself: the first attempt runs on a pool thread after first_delay. The manager
// must already be owned by a shared_ptr, as create() arranges, or the weak pointers taken here
// would be empty.
void ProxyManager::start() {
  TD_LOG(applog::DEBUG) << "ProxyManager::start()";
  std::lock_guard lock(mutex_);
  arm_timer(settings_.first_delay);
  // The returned handle keeps the subscription and is dropped in stop(). The handler gets a weak
  // pointer, so an event arriving late finds nothing instead of prolonging the manager's life.
  cert_subscription_ = comm::global_event_pool().subscribe<Data::User::NewCertificate>(
      [weak = weak_from_this()](const Data::User::NewCertificate& event) {
        new_cert_handler(weak, event.der);
      });
  TD_LOG(applog::DEBUG) << "ProxyManager::start() done.";
}

void ProxyManager::arm_timer(std::chrono::seconds delay) {
  // Held weakly: stop() abandons what its pool still queues, and a wait left there must not
  // keep the manager (and its "RemoteStatus" 0 at destruction) alive.
  timer_->arm(delay, [weak = weak_from_this()](const boost::system::error_code& error) {
    if (auto self = weak.lock()) self->timer_handler(error);
  });
}

void ProxyManager::timer_handler(const boost::system::error_code& error) {
  // A cancelled wait ends up here too, so cancelling the timer never leads to an attempt.
  if (error) {
    ServiceRetry::log_wait_error(prefix, error);
    return;
  }
  std::unique_lock lock(mutex_);
  // A conversation is still alive, and its end will arm the timer; a second one is not started
  // beside it.
  if (current_.lock()) return;
  std::shared_ptr<ProxyDemux> made;
  try {
    made = connect();
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    // Without a conversation nothing would arm the timer again.
    TD_LOG(applog::WARNING) << prefix << "connect failed: " << e.what();
    // The mutex is still held here. After stop() the client context is null and the loop must not
    // be started again.
    if (client_context_) arm_timer(std::chrono::seconds(retry_.backoff()));
    return;
  }
  lock.unlock();
  // Null means that connect() found no client context or a relay host under "invalid". Nothing
  // arms the timer in that case, so no further attempt follows.
  if (!made) TD_LOG(applog::WARNING) << prefix << "not active";
}

// Without a previous failure the interval starts over at the minimum and learns upwards. A failure
// while learning goes back two minutes and holds: 8 becomes a fixed 6. A failure at a fixed
// interval halves it and learns again: 9 becomes 4.
void ProxyManager::next_ping(const ProxyDemuxStatus* previous, ProxyDemuxStatus& next) {
  next.ping_minutes = ProxyDemux::min_ping_minutes;
  next.ping_learning = true;
  if (previous && previous->ping_failed) {
    if (previous->ping_learning) {
      // Subtracting only above 2 keeps the unsigned value from wrapping round. A 3 still gives 1,
      // which the check further down lifts to the minimum.
      next.ping_minutes =
          previous->ping_minutes > 2 ? previous->ping_minutes - 2 : previous->ping_minutes;
      next.ping_learning = false;
    } else {
      next.ping_minutes = previous->ping_minutes / 2;
      next.ping_learning = true;
    }
    if (next.ping_minutes < ProxyDemux::min_ping_minutes)
      next.ping_minutes = ProxyDemux::min_ping_minutes;
  }
  TD_LOG(applog::INFO) << prefix
                       << (next.ping_learning ? "learning ping interval starting at "
                                              : "using fixed ping interval ")
                       << next.ping_minutes << " minutes";
}

// Compares the stored values with those last applied, so the usual reconnection leaves the
// contexts untouched. A certificate without its key, or the reverse, is ignored.
void ProxyManager::apply_certificate(const json::value& certificate, const json::value& key) {
  if (certificate.is_null() || key.is_null()) return;
  if (certificate == cert_cache_ && key == key_cache_) return;
  const auto identity = decode_client_identity(certificate, key, prefix);
  if (!identity) return;  // tried again at the next attempt
  try {
    for (const auto& context : {client_context_, server_context_})
      use_client_identity(*context, *identity);
  } catch (const applog::assertion_failure& e) {
    TD_LOG(applog::ERROR) << prefix << "certificate not usable: " << e.what();
    return;
  }
  // Remembered only after both contexts have taken the identity. Caching earlier would make the
  // next attempt skip a certificate that was never applied.
  cert_cache_ = certificate;
  key_cache_ = key;
}

// Called while there is no local server. With no issuer stored, or an unreadable one, it returns
// without a server, and the next attempt looks again.
void ProxyManager::start_local_server(const json::value& issuer) {
  if (issuer.is_null()) return;
  const comm::x509_certificate issuer_x509 = stored_certificate(issuer, prefix);
  if (!issuer_x509) return;
  TD_LOG(applog::INFO) << "issuer name: " << comm::x509_subject_text(issuer_x509);
  try {
    // The context outlives a failed start, so the flag keeps a later attempt from adding the
    // issuer to it a second time.
    if (!issuer_trusted_) {
      // Only engines connect here, each with a certificate of the issuer; the port may be open
      // to the Internet through the router's mapping.
      comm::add_verify_certificate(*server_context_, issuer_x509);
      server_context_->set_verify_mode(boost::asio::ssl::verify_peer |
                                       boost::asio::ssl::verify_fail_if_no_peer_cert);
      issuer_trusted_ = true;
    }
    local_server_ = comm::ssl_server::create(pool_, false, server_context_, std::nullopt);
    // Direct connections use the same session manager as the relay conversation, so sessions of
    // both kinds are kept in one place.
    local_server_->set_factory(0, ProxyDemux::processor_factory(session_manager_, settings_.demux));
    TD_LOG(applog::INFO) << "local ssl server socket on port " << local_server_->local_port();
    // Comes after the server because the finder hands out the port on which the server listens.
    finder_ = comm::udp_finder::create(local_server_->local_port(), pool_);
    // The key lets anyone on the network find this engine's server: it stays out of the log.
    TD_LOG(applog::INFO) << "local udp finder socket on port " << finder_->local_port()
                         << " with key '<hidden>'";
  } catch (const std::exception& e) {
    // The relay conversation goes on without direct routes; the next attempt tries again.
    TD_LOG(applog::WARNING) << prefix << "local server failed: " << e.what();
  }
}

std::shared_ptr<ProxyDemux> ProxyManager::connect() {
  if (std::shared_ptr<ProxyDemux> live = current_.lock()) return live;
  if (!client_context_) return nullptr;
  if (under_invalid(retry_.endpoint().host)) {
    // A build without a relay server: its placeholder host is never looked up.
    TD_LOG(applog::INFO) << prefix << "relay server disabled";
    return nullptr;
  }
  json::value certificate, key, issuer;
  {
    const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
    dba::shared_transaction read(*db);
    Data::User::Config config(*db);
    certificate = config.get(config_keys::k_certificate);
    key = config.get(config_keys::k_rsakey);
    // The issuer matters only for starting the server; once one is running this stays null.
    if (!local_server_) issuer = config.get(config_keys::k_issuer_certificate);
  }
  // Must come before the server and the relay connection are made, since both present the identity
  // held in the contexts.
  apply_certificate(certificate, key);
  if (!local_server_) start_local_server(issuer);

  // Taken after the server's start, so a server or finder opened a moment ago is already included
  // in what the demux offers.
  auto endpoints = std::make_shared<DirectConnectParameters>(local_parameters());
  auto status = std::make_shared<ProxyDemuxStatus>();
  // status_ still points to the last attempt's record here, or to nothing on the first; it is
  // replaced only after the interval has been worked out from it.
  next_ping(status_.get(), *status);
  status_ = status;

  const Endpoint& endpoint = retry_.endpoint();
  TD_LOG(applog::INFO) << prefix << "connecting to server " << endpoint.host << ":"
                       << endpoint.port;
  auto demux = ProxyDemux::make(session_manager_, status, endpoints, settings_.demux);
  // The callback runs inside the conversation's deleter: it only posts the decision.  It holds
  // the manager weakly: a stopped manager's pool never runs the post, and must not keep the
  // manager alive through it.
  current_.reset(demux, [weak = weak_from_this(), status, io = pool_.get_io_service_ptr()] {
    boost::asio::post(*io, [weak, status] {
      if (auto self = weak.lock()) self->connect_result(status);
    });
  });
  auto tls = comm::ssl_connection::create(pool_, client_context_);
  connect_service(*tls, comm::protocol::AMF3, demux, endpoint.host, endpoint.port);
  return demux;
}

// Runs on the pool after a conversation has ended, with that conversation's own record, so a newer
// status_ cannot confuse the outcome.
void ProxyManager::connect_result(const std::shared_ptr<ProxyDemuxStatus>& status) {
  bool registered = false;
  {
    std::lock_guard lock(mutex_);
    // Nothing is done if another conversation has taken over or stop() has dropped the client
    // context.
    if (!ServiceRetry::may_retry(static_cast<bool>(current_.lock()), !client_context_)) return;
    Notifier::set_status("RemoteStatus", 1);
    // Either status means that the conversation got as far as being registered; after a failed or
    // redirected attempt the peer tables are left alone.
    registered =
        status->status == retry_status::working || status->status == retry_status::complete;
    // The record's data goes along because a redirect carries its target there.
    arm_timer(retry_.conversation_ended(status->status, status->data));
  }
  // Done after the mutex is released, so callers such as is_connected() do not wait for the
  // database.
  if (registered) clear_peer_tables();
}

// Empties both tables in one transaction, so a failure in between leaves neither of them cleared
// alone. Errors are logged and not passed on, which lets stop() finish even when the database
// fails.
void ProxyManager::clear_peer_tables() {
  try {
    const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
    dba::unique_transaction transaction(*db);
    Data::User::PeersLibraries libraries(*db);
    libraries.deleteWhere(dba::sql_boolean::constant(true));
    Data::User::PeersEngines engines(*db);
    engines.deleteWhere(dba::sql_boolean::constant(true));
    transaction.commit();
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << prefix << "clearing the peer tables failed: " << e.what();
  }
}

// Closes the live conversation only if the alternative names differ, for instance when {a} becomes
// {a, b}. The state is copied under the mutex, while parsing and closing happen outside it.
void ProxyManager::new_cert_handler(const std::weak_ptr<ProxyManager>& weak,
                                    const stdx::binary& der) {
  const std::shared_ptr<ProxyManager> self = weak.lock();
  if (!self) return;
  std::shared_ptr<ProxyDemux> live;
  json::value cached;
  {
    std::lock_guard lock(self->mutex_);
    cached = self->cert_cache_;
    if (!cached.is_null()) {
      const auto bytes = stored_bytes(cached, prefix);
      // The event brings the certificate already in use. A cached value that cannot be read does
      // not match and goes on to the comparison of names.
      if (bytes && *bytes == der) return;
    }
    live = self->current_.lock();
    if (!live) return;  // the next attempt picks the new certificate up
  }
  const comm::x509_certificate fresh = comm::x509_read(der);
  if (!fresh) return;
  const comm::x509_certificate old =
      cached.is_null() ? comm::x509_certificate() : stored_certificate(cached, prefix);
  const std::vector<std::string> before =
      old ? comm::x509_alt_names(old) : std::vector<std::string>();
  // Lists are compared in order. With no readable old certificate the old list is empty, so a new
  // one that has names leads to a restart.
  if (before == comm::x509_alt_names(fresh)) return;  // applied at the next reconnection
  TD_LOG(applog::INFO) << "restart proxy server because cert changed";
  // Closing is enough: the conversation's end posts connect_result(), and the attempt it schedules
  // reads the new certificate from the database.
  if (auto p = live->try_protocol()) p->close();
}

bool ProxyManager::is_connected() {
  std::lock_guard lock(mutex_);
  const std::shared_ptr<ProxyDemux> live = current_.lock();
  return live && live->registered();
}

// The demux is asked after the mutex is released; the local shared_ptr keeps it alive meanwhile.
std::shared_ptr<PeerMonitor> ProxyManager::get_monitor() {
  std::shared_ptr<ProxyDemux> live;
  {
    std::lock_guard lock(mutex_);
    live = current_.lock();
  }
  return live ? live->get_monitor() : nullptr;
}

// Shuts down in a fixed order: no new attempts, then the conversation, the finder, the local
// server and finally the pool. It joins the pool's threads, so it must not be called on one of
// them. A repeated call returns at once.
void ProxyManager::stop() {
  std::unique_lock lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  TD_LOG(applog::DEBUG) << "ProxyManager::stop()";
  pool_.release_work();
  timer_->cancel();
  // This is what tells connect(), timer_handler() and connect_result() that the manager is
  // stopped, should one of them still get the mutex.
  client_context_ = nullptr;
  cert_subscription_.reset();
  // Locked before the watch is reset, because the connection can be reached only through the
  // demux.
  std::shared_ptr<ProxyDemux> live = current_.lock();
  current_.reset();
  if (live) {
    if (std::shared_ptr<comm::protocol> p = live->try_protocol()) {
      if (std::shared_ptr<comm::connection> c = p->try_connection()) c->stop();
    }
  }
  // The finder goes first, so it no longer advertises a server that is about to close.
  if (finder_) {
    TD_LOG(applog::DEBUG) << "ProxyManager: stop udp finder";
    finder_->stop();
    finder_.reset();
    TD_LOG(applog::DEBUG) << "ProxyManager: udp finder stopped";
  }
  if (local_server_) {
    TD_LOG(applog::DEBUG) << "ProxyManager: stop local server";
    // On this thread, not the pool's: the shutdown waits for the server's connections.
    local_server_->shutdown(0);
    local_server_.reset();
    TD_LOG(applog::DEBUG) << "ProxyManager: local server stopped";
  }
  pool_.interrupt();
  TD_LOG(applog::DEBUG) << "ProxyManager::stop() join";
  // Handlers on the pool may be waiting for this mutex; joining while holding it would deadlock.
  lock.unlock();
  live.reset();
  // The ended conversation's ping wait (minutes long) would keep a pool thread waiting.
  pool_.get_io_service().stop();
  pool_.join();
  lock.lock();
  // A wait the fake timers of the tests still hold would keep the manager alive.
  timer_->cancel();
  lock.unlock();
  // After the join no handler of this manager can be at work on the tables at the same time.
  clear_peer_tables();
  TD_LOG(applog::DEBUG) << "ProxyManager::stop() done.";
}

Endpoint ProxyManager::endpoint() {
  std::lock_guard lock(mutex_);
  return retry_.endpoint();
}

unsigned ProxyManager::backoff() {
  std::lock_guard lock(mutex_);
  return retry_.backoff();
}

DirectConnectParameters ProxyManager::direct_parameters() {
  std::lock_guard lock(mutex_);
  return local_parameters();
}

// Expects the caller to hold the mutex. connect() already does and therefore uses this instead of
// direct_parameters(), which would lock the non-recursive mutex a second time.
DirectConnectParameters ProxyManager::local_parameters() const {
  DirectConnectParameters p;
  if (local_server_) p.direct_port = local_server_->local_port();
  if (finder_) {
    p.finder_port = finder_->local_port();
    p.finder_key = finder_->key();
  }
  return p;
}

}  // namespace Logic
