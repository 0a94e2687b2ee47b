/*
 * Keeps one manager in a process-wide slot and, inside it, a map from key to shared connection.
 * The stored certificate and RSA key become two TLS contexts, at start and again when a new
 * certificate is announced, and lookup() hands the current contexts to each connection it creates.
 * The slot has its own mutex, while mutex_ guards the contexts, the map and the stop flag. A
 * manager must belong to a shared_ptr before start() runs, because the event subscription holds a
 * weak reference to it. A stopped manager stays stopped, and the next instance() makes another.
 */
#include "TDEngine/peers/peer_manager.hpp"

#include <algorithm>
#include <utility>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/events/user_events.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/base/app_options.hpp"
#include "TDEngine/base/build_identity.hpp"
#include "TDEngine/base/config_keys.hpp"
#include "TDEngine/base/service_tls.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/certificates.hpp"
#include "comm/event_pool.hpp"
#include "dba/transaction.hpp"

namespace Logic {

namespace peer_manager {

constexpr const char* k_test_port = "8116";
// Caps the wait that sweep() sets. The first wait, set in lookup(), is the connection's own expiry
// and has no cap.
constexpr std::chrono::seconds k_longest_sweep_wait{3600};

// The settings outlive a manager: stop() empties only the pointer, so the next instance() uses
// what configure() left here.
struct process_slot {
  std::mutex mutex;
  PeerManager::pointer manager;
  std::optional<PeerManagerSettings> settings;
};
process_slot& slot() {
  static process_slot s;
  return s;
}

constexpr const char* k_log = "PeerManager: ";

}  // namespace peer_manager

const char* default_relay_host() { return build_relay_host(); }

Endpoint default_relay_endpoint() { return {default_relay_host(), "443"}; }

std::optional<Endpoint> relay_endpoint_option() {
  const bool proxy = app_options.count("proxy") > 0;
  // count() comes first because as<bool>() throws on an absent option. An option that is present
  // but false counts as not given.
  const bool test = app_options.count("proxy-test") && app_options["proxy-test"].as<bool>();
  if (!proxy && !test) return std::nullopt;
  Endpoint endpoint = default_relay_endpoint();
  if (proxy) endpoint.set_from_option(app_options["proxy"].as<std::string>());
  // Set after the proxy so that the test port wins: relay.example.test:9000 with proxy-test gives
  // relay.example.test and 8116.
  if (test) endpoint.port = peer_manager::k_test_port;
  return endpoint;
}

PeerManagerSettings PeerManagerSettings::from_options() {
  PeerManagerSettings s;
  if (const std::optional<Endpoint> moved = relay_endpoint_option()) {
    s.host = moved->host;
    s.port = moved->port;
    s.default_endpoint = false;
  }
  return s;
}

void PeerManager::configure(std::optional<PeerManagerSettings> settings) {
  std::lock_guard lock(peer_manager::slot().mutex);
  peer_manager::slot().settings = std::move(settings);
}

PeerManager::pointer PeerManager::instance() {
  auto& s = peer_manager::slot();
  // Held through construction and start(), so concurrent first callers get the same, fully started
  // manager. The mutex is not recursive: nothing that start() runs may call instance(),
  // configure() or stop().
  std::lock_guard lock(s.mutex);
  if (!s.manager) {
    auto manager = pointer(
        new PeerManager(passkey{}, s.settings ? *s.settings : PeerManagerSettings::from_options()),
        deleter{});
    manager->start();
    // Stored only after start() returns. If start() throws, the slot stays empty and the next call
    // tries again.
    s.manager = std::move(manager);
  }
  return s.manager;
}

void PeerManager::stop() {
  pointer manager;
  {
    // The lock covers only the move. Shutting down joins the pool's threads, and other threads can
    // use the slot meanwhile.
    std::lock_guard lock(peer_manager::slot().mutex);
    manager = std::move(peer_manager::slot().manager);
  }
  if (manager) manager->shut_down();
}

PeerManager::PeerManager(passkey, PeerManagerSettings settings)
    : settings_(std::move(settings)), pool_(settings_.threads, "PEER") {}

PeerManager::~PeerManager() { TD_LOG(applog::DEBUG) << peer_manager::k_log << "destructed"; }

void PeerManager::start() {
  json::value certificate, key;
  {
    const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
    // One transaction for both reads, so the certificate and key come from the same state of the
    // database.
    dba::shared_transaction read(*db);
    Data::User::Config config(*db);
    certificate = config.get(config_keys::k_certificate);
    key = config.get(config_keys::k_rsakey);
  }
  // One bad stored pair must not keep the engine from starting on every later run: the manager
  // stays not running until a usable certificate is announced.
  try {
    load_certificate(certificate, key);
  } catch (const applog::assertion_failure& e) {
    TD_LOG(applog::ERROR) << peer_manager::k_log << "certificate not usable: " << e.what();
  }
  // Subscribed even when the first load failed or found nothing, since a later certificate is what
  // gets such a manager running. A strong pointer in the lambda would form a cycle with the
  // subscription the manager owns.
  cert_subscription_ = comm::global_event_pool().subscribe<Data::User::NewCertificate>(
      [weak = weak_from_this()](const Data::User::NewCertificate& event) {
        new_cert_handler(weak, event.der);
      });
}

void PeerManager::new_cert_handler(const std::weak_ptr<PeerManager>& weak,
                                   const stdx::binary& der) {
  const pointer self = weak.lock();
  if (!self) {
    TD_LOG(applog::DEBUG) << peer_manager::k_log << "object gone";
    return;
  }
  json::value key;
  {
    const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
    dba::shared_transaction read(*db);
    // The event carries only the certificate, so the key must already be stored when it is
    // handled; a null key makes the load do nothing.
    key = Data::User::Config(*db).get(config_keys::k_rsakey);
  }
  self->load_certificate(json::value(der), key);
}

void PeerManager::load_certificate(const json::value& certificate, const json::value& key) {
  if (certificate.is_null() || key.is_null()) return;
  json::value issuer;
  {
    const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
    dba::shared_transaction read(*db);
    issuer = Data::User::Config(*db).get(config_keys::k_issuer_certificate);
  }
  std::lock_guard lock(mutex_);
  // An event queued before the stop must not bring a stopped manager back.
  if (stopped_) return;
  // The comparison is by JSON value, so the same certificate first as text and then as bytes
  // counts as new. Without a peer context an equal pair is loaded again, which lets an issuer
  // stored later take effect.
  if (relay_context_ && peer_context_ && certificate == certificate_ && key == private_key_) return;
  const auto identity = decode_client_identity(certificate, key, peer_manager::k_log);
  if (!identity) return;

  // Both contexts are built in locals and moved into the members at the end, so an exception on
  // the way leaves the old state in use.
  auto relay = make_service_tls_context(settings_.service_ca_pem);
  use_client_identity(*relay, *identity);

  std::shared_ptr<comm::tls_context> peer;
  if (!issuer.is_null()) {
    const comm::x509_certificate issuer_x509 = stored_certificate(issuer, peer_manager::k_log);
    if (issuer_x509) {
      peer = comm::make_tls_context(false);
      comm::add_verify_certificate(*peer, issuer_x509);
      use_client_identity(*peer, *identity);
    }
  }
  relay_context_ = std::move(relay);
  if (peer) peer_context_ = std::move(peer);
  certificate_ = certificate;
  private_key_ = key;
}

bool PeerManager::running() {
  std::lock_guard lock(mutex_);
  return relay_context_ != nullptr;
}

std::shared_ptr<comm::tls_context> PeerManager::relay_context() {
  std::lock_guard lock(mutex_);
  return relay_context_;
}

std::shared_ptr<comm::tls_context> PeerManager::peer_context() {
  std::lock_guard lock(mutex_);
  return peer_context_;
}

std::chrono::system_clock::time_point PeerManager::now() const {
  return settings_.now ? settings_.now() : std::chrono::system_clock::now();
}

// The caller must hold mutex_: the map and next_sweep_ are used here without locking.
std::shared_ptr<PeerConnection> PeerManager::lookup(const std::string& key) {
  if (!relay_context_) {
    TD_LOG(applog::WARNING) << "PeerManager not running";
    return nullptr;
  }
  auto found = connections_.find(key);
  std::shared_ptr<PeerConnection> connection;
  if (found == connections_.end()) {
    TD_LOG(applog::DEBUG) << "starting new connection";
    connection = PeerConnection::create(key, settings_.host, settings_.port, relay_context_,
                                        peer_context_, pool_, settings_.connection);
    connections_.emplace(key, connection);
  } else {
    TD_LOG(applog::DEBUG) << "returning existing connection";
    connection = found->second;
  }
  const auto at = now();
  if (!next_sweep_) {
    // The first request only sets the time: with 86400 seconds left, the first sweep is due a day
    // later.
    next_sweep_ = at + std::chrono::seconds(connection->seconds_to_expiry());
  } else if (at >= *next_sweep_) {
    sweep(at);
  }
  return connection;
}

void PeerManager::sweep(std::chrono::system_clock::time_point at) {
  std::chrono::seconds shortest = peer_manager::k_longest_sweep_wait;
  for (auto it = connections_.begin(); it != connections_.end();) {
    const int left = it->second->seconds_to_expiry();
    if (left == 0) {
      it->second->stop();
      it = connections_.erase(it);
    } else {
      // Remaining times of 500 and 7000 seconds give a wait of 500; 7000 and 50000 give 3600, as
      // does an empty map.
      shortest = std::min(shortest, std::chrono::seconds(left));
      ++it;
    }
  }
  next_sweep_ = at + shortest;
}

PeerManager::connection_pair PeerManager::get_connection(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto connection = lookup(key);
  return connection ? connection->get_connection() : connection_pair{};
}

PeerManager::connection_pair PeerManager::get_connection_async(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto connection = lookup(key);
  return connection ? connection->get_connection_async() : connection_pair{};
}

void PeerManager::shut_down() {
  std::lock_guard lock(mutex_);
  TD_LOG(applog::DEBUG) << "PeerManager::stop()";
  // A load_certificate() call waiting for mutex_ sees this flag once it gets the lock, and
  // returns.
  stopped_ = true;
  pool_.release_work();
  relay_context_.reset();
  peer_context_.reset();
  for (auto& [key, connection] : connections_) connection->stop();
  connections_.clear();
  cert_subscription_.reset();
  TD_LOG(applog::DEBUG) << "PeerManager::stop() join";
  // Joins while holding mutex_, so a pool thread that waited for this mutex would never finish and
  // the join would hang.
  pool_.join();
  TD_LOG(applog::DEBUG) << "PeerManager::stop() done.";
}

}  // namespace Logic
