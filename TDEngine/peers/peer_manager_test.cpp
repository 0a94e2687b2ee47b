// The peer manager with the test PKI (TDEngine/testing/make_test_pki.sh) stored in a user
// database: its contexts against `openssl s_server`, loading and reloading certificates, and
// shared connections through the fake relay on a clock the test moves.
#include "TDEngine/peers/peer_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <latch>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/base/app_options.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/testing/fake_relay_process.hpp"
#include "cmake/test_tree.hpp"
#include "comm/certificates.hpp"
#include "comm/event_pool.hpp"
#include "comm/protocol_rpc.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace peer_manager_test {

using Logic::PeerManager;
using Logic::PeerManagerSettings;
using Logic::testing::pki_certificate_der;
using Logic::testing::pki_key_der;
using Logic::testing::read_file;
using Logic::testing::test_pki;
using Logic::testing::waiting_log;
using namespace std::chrono_literals;

// The value must hold the exact type that as<T>() asks for later: std::string for proxy, bool for
// proxy-test. The false marks it as given, not defaulted.
void set_option(const char* name, const boost::any& value) {
  app_options.insert_or_assign(name, boost::program_options::variable_value(value, false));
}

// A UTC clock that moves only when told.
class manual_clock {
 public:
  // Locked because the manager and its connections read this clock through their settings,
  // possibly on other threads than the one that advances it.
  std::chrono::system_clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::seconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

 private:
  mutable std::mutex mutex_;
  // 438000 hours are 18250 days after the epoch, in December 2019. The value is fixed, so the
  // expiry arithmetic is the same on every run.
  std::chrono::system_clock::time_point now_{std::chrono::hours(24 * 365 * 50)};
};

// `openssl s_server` on 127.0.0.1 with a certificate of the PKI, asking clients for one of the
// issuer CA; serves one client.
class openssl_server {
 public:
  explicit openssl_server(const std::string& certificate)
      : process_({"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-Verify", "1",
                  "-CAfile", test_pki::path("issuer-ca.pem"), "-cert",
                  test_pki::path(certificate + ".pem"), "-key",
                  test_pki::path(certificate + ".key")}) {
    std::string first = process_.first_line();
    if (first.rfind("ACCEPT", 0) != 0) first = process_.wait_line("ACCEPT");
    const auto colon = first.rfind(':');
    port_ = colon == std::string::npos ? "0" : first.substr(colon + 1);
  }
  const std::string& port() const { return port_; }
  td_testing::event_process& output() { return process_; }

 private:
  td_testing::event_process process_;
  std::string port_;
};

// The outcome of a TLS handshake with `context` to 127.0.0.1:`port`; with `check_host` the
// server's certificate must name 127.0.0.1, as relay connections check.
boost::system::error_code handshake(const std::shared_ptr<comm::tls_context>& context,
                                    const std::string& port, bool check_host) {
  boost::asio::io_context io;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, *context);
  if (check_host) stream.set_verify_callback(boost::asio::ssl::host_name_verification("127.0.0.1"));
  boost::asio::ip::tcp::resolver resolver(io);
  // This overload throws when the connection fails, so a server that cannot be reached is not
  // mistaken for a certificate that was refused.
  boost::asio::connect(stream.lowest_layer(), resolver.resolve("127.0.0.1", port));
  boost::system::error_code error;
  // Under TLS 1.3 the client can finish before the server has checked the client's certificate.
  // Success therefore shows that the client accepted the server, not the reverse.
  stream.handshake(boost::asio::ssl::stream_base::client, error);
  if (error) return error;
  boost::system::error_code ignored;
  stream.shutdown(ignored);
  return {};
}

class PeerManagerTest : public Logic::testing::service_test {
 protected:
  void SetUp() override {
    service_test::SetUp();
    // A skip in the base SetUp() returns only from that function, so without this check the setup
    // would go on for a skipped test.
    if (IsSkipped()) return;
    Logic::testing::start_event_pool();
    open_user_db("tandorelle.db");
  }
  void TearDown() override {
    // The manager goes before the base class tears down. The settings and options are
    // process-wide, and the next test would inherit them if they stayed.
    PeerManager::stop();
    PeerManager::configure(std::nullopt);
    app_options.erase("proxy");
    app_options.erase("proxy-test");
    service_test::TearDown();
  }
  // The manager needs no Python fake.
  std::string missing_tools() const override {
    return test_pki::folder().empty() ? "no openssl tool" : "";
  }

  // Call it before instance() when the first load is to see the value, since start() reads the
  // database once.
  void store(const char* key, const json::value& value) {
    auto db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    Data::User::Config(*db).set(key, value);
    t.commit();
  }
  // The certificate is engine-a's in either case; another `key` stores a pair that does not match.
  void store_identity(bool with_issuer = true, const std::string& key = "engine-a") {
    Logic::testing::store_engine_identity("engine-a", with_issuer, key);
  }
  PeerManagerSettings settings(const std::string& port = "443") {
    PeerManagerSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.service_ca_pem = read_file(test_pki::path("service-ca.pem"));
    // The lambda refers to the fixture's clock, so the manager must be stopped before the fixture
    // is destroyed, as TearDown() does.
    s.now = [this] { return clock_.now(); };
    // Connections share the clock, so their idle time and the manager's sweep time move together.
    s.connection.now = s.now;
    return s;
  }
  // The settings take effect only when the slot is empty. A test that wants a second manager must
  // call stop() first, or it gets the old one back.
  PeerManager::pointer instance(PeerManagerSettings s) {
    PeerManager::configure(std::move(s));
    return PeerManager::instance();
  }

  manual_clock clock_;
};

TEST_F(PeerManagerTest, ProxyOptionsMoveOnlyTheEndpoint) {
  // A null proxy means the option is not given. The last row shows the split at the last colon:
  // "[::1]:9000" keeps the brackets and inner colons in the host.
  struct row {
    const char* proxy;
    bool test;
    const char* host;
    const char* port;
  } rows[] = {{nullptr, false, Logic::default_relay_host(), "443"},
              {"relay.example.test:9000", false, "relay.example.test", "9000"},
              {"relay.example.test", false, "relay.example.test", "443"},
              {nullptr, true, Logic::default_relay_host(), "8116"},
              {"relay.example.test:9000", true, "relay.example.test", "8116"},
              {"[::1]:9000", false, "[::1]", "9000"}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.proxy ? r.proxy : "-") + (r.test ? " test" : ""));
    app_options.erase("proxy");
    app_options.erase("proxy-test");
    if (r.proxy) set_option("proxy", std::string(r.proxy));
    if (r.test) set_option("proxy-test", true);
    const PeerManagerSettings s = PeerManagerSettings::from_options();
    EXPECT_EQ(s.host, r.host);
    EXPECT_EQ(s.port, r.port);
    EXPECT_EQ(s.default_endpoint, !r.proxy && !r.test);
  }
}

TEST_F(PeerManagerTest, ThePeerContextPresentsTheEngineCertificateAndTrustsOnlyTheIssuer) {
  store_identity();
  auto manager = instance(settings());
  ASSERT_TRUE(manager->running());
  {
    openssl_server server("engine-b");  // a peer engine: certified by the issuer CA
    // handshake() returns an error code, which is false on success, so EXPECT_FALSE here means the
    // server was accepted and EXPECT_TRUE below means it was refused.
    EXPECT_FALSE(handshake(manager->peer_context(), server.port(), false));
    // The server saw our client certificate: engine-a's id as its subject.
    const std::string id = read_file(test_pki::path("engine-a.id"));
    EXPECT_NE(server.output().wait_line(id.substr(0, 40)), "");
  }
  {
    openssl_server server("engine-b-otherca");
    // The host check is off in both handshakes, so this refusal does not come from a name
    // mismatch.
    EXPECT_TRUE(handshake(manager->peer_context(), server.port(), false));
  }
}

TEST_F(PeerManagerTest, TheRelayContextVerifiesTheServerAlsoWithAProxy) {
  store_identity();
  for (bool proxy : {false, true}) {
    SCOPED_TRACE(proxy);
    // Without this the second round would get the first round's manager, whose host is the default
    // one.
    PeerManager::stop();
    // Nothing connects to port 1: the test takes only the TLS context from the manager and calls
    // its own servers with it.
    if (proxy) set_option("proxy", std::string("127.0.0.1:1"));
    PeerManagerSettings s = PeerManagerSettings::from_options();
    // from_options() leaves the CA empty, which selects the service CA, so the test's own CA is
    // set here.
    s.service_ca_pem = read_file(test_pki::path("service-ca.pem"));
    auto manager = instance(s);
    EXPECT_EQ(manager->host(), proxy ? "127.0.0.1" : Logic::default_relay_host());
    struct row {
      const char* certificate;
      bool accepted;
    } rows[] = {{"server", true}, {"other", false}, {"elsewhere", false}};
    for (const row& r : rows) {
      SCOPED_TRACE(r.certificate);
      // Made anew for each row, because a server exits after one client.
      openssl_server server(r.certificate);
      EXPECT_EQ(!handshake(manager->relay_context(), server.port(), true), r.accepted);
    }
  }
}

TEST_F(PeerManagerTest, LoadingDecodesOnlyWhatChanged) {
  const json::value certificate(pki_certificate_der("engine-a"));
  const json::value key(pki_key_der("engine-a"));
  {
    SCOPED_TRACE("with an issuer: the same pair is loaded once");
    store_identity(true);
    auto manager = instance(settings());
    EXPECT_EQ(log_->count("decoding certificate and private key"), 1u);
    const auto relay = manager->relay_context();
    // start() already loaded this pair from the database, with the certificate as the same text.
    // The values compare equal, so the call returns before decoding and the context pointer stays
    // the same.
    manager->load_certificate(json::value(certificate.as_string()), key);
    EXPECT_EQ(log_->count("decoding certificate and private key"), 1u);
    EXPECT_EQ(manager->relay_context(), relay);
    EXPECT_TRUE(
        log_->wait("common name: " + read_file(test_pki::path("engine-a.id")).substr(0, 40)));
    // The same certificate as bytes is another value: rebuilt once.
    manager->load_certificate(certificate, key);
    // This call equals what the one before it recorded, so the count goes from 1 to 2 and not to
    // 3.
    manager->load_certificate(certificate, key);
    EXPECT_EQ(log_->count("decoding certificate and private key"), 2u);
    EXPECT_NE(manager->relay_context(), relay);
    // Undecodable: nothing changes.
    const auto before = manager->relay_context();
    // 17 is the length of the text. These bytes are not DER and "%%%" is not base64; both loads
    // return quietly, unlike the mismatched key below, which throws.
    manager->load_certificate(json::value(stdx::binary("not a certificate", 17)), key);
    manager->load_certificate(json::value("%%%"), key);
    EXPECT_EQ(manager->relay_context(), before);
    EXPECT_TRUE(manager->running());
    // A key of another certificate: refused, the old contexts stay.
    EXPECT_THROW(manager->load_certificate(json::value(pki_certificate_der("engine-b")), key),
                 applog::assertion_failure);
    // The exception leaves load_certificate() before the new contexts reach the members.
    EXPECT_EQ(manager->relay_context(), before);
  }
  PeerManager::stop();
  {
    SCOPED_TRACE("without an issuer: every load rebuilds the relay context");
    // A null issuer means load_certificate() builds no peer context.
    store("remote/issuer_certificate", json::value());
    log_ = std::make_shared<waiting_log>();
    sink_ = std::make_unique<applog::testing::scoped_sink>(log_);
    auto manager = instance(settings());
    manager->load_certificate(certificate, key);
    // start() decodes once and the call above once more: with no peer context, the early return
    // for an equal pair cannot be taken.
    EXPECT_EQ(log_->count("decoding certificate and private key"), 2u);
    EXPECT_FALSE(manager->peer_context());
    EXPECT_TRUE(manager->running());
  }
}

TEST_F(PeerManagerTest, AStoredPairTheTlsLibraryRefusesLeavesTheManagerNotRunning) {
  // Each half decodes, but the key does not belong to the certificate. The load throws inside
  // start(), which logs it, so instance() still returns a manager.
  store_identity(true, "engine-b");
  auto manager = instance(settings());
  EXPECT_FALSE(manager->running());
  EXPECT_TRUE(log_->wait("PeerManager: certificate not usable"));
  EXPECT_EQ(manager->get_connection("peer"), PeerManager::connection_pair{});
  EXPECT_TRUE(log_->wait("PeerManager not running"));
}

TEST_F(PeerManagerTest, ANewCertificateRebuildsTheContextsAndAGoneManagerIgnoresIt) {
  // Only the key and issuer are stored, so the load in start() stops at its null check. The event
  // below brings the certificate, and the handler pairs it with this key.
  store("reg/rsakey", json::value(pki_key_der("engine-a")));
  store("remote/issuer_certificate", json::value(pki_certificate_der("issuer-ca")));
  auto manager = instance(settings());
  EXPECT_FALSE(manager->running());  // no certificate yet
  comm::global_event_pool().post(Data::User::NewCertificate{pki_certificate_der("engine-a")});
  ASSERT_TRUE(log_->wait("decoding certificate and private key"));
  ASSERT_TRUE(td_testing::eventually([&] { return manager->running(); }));
  EXPECT_TRUE(manager->peer_context());

  // An event still queued when the manager goes: the pool's one worker is held first.
  struct blocker {};
  std::latch release(1);
  // While this handler waits on the latch, the certificate event posted next stays queued behind
  // it.
  auto held = comm::global_event_pool().subscribe<blocker>([&](const blocker&) { release.wait(); });
  comm::global_event_pool().post(blocker{});
  comm::global_event_pool().post(Data::User::NewCertificate{pki_certificate_der("engine-b")});
  // The test's reference and the slot's must both be gone before the latch opens; otherwise the
  // handler's weak pointer would still lock.
  manager.reset();
  PeerManager::stop();
  release.count_down();
  EXPECT_TRUE(log_->wait("PeerManager: object gone"));
  // Still 1 from the engine-a event: the engine-b certificate never reached load_certificate().
  EXPECT_EQ(log_->count("decoding certificate and private key"), 1u);
}

TEST_F(PeerManagerTest, CallersShareOneConnectionUntilADayUnused) {
  if (Logic::testing::fake_python().empty()) GTEST_SKIP() << "no python3 with pyOpenSSL";
  td_testing::fake_relay_process relay(Logic::testing::fake_python(), td_tree::source_dir(),
                                       test_pki::folder(), "{}");
  store_identity();
  const std::string peer = read_file(test_pki::path("engine-b.id")).substr(0, 40);
  auto manager = instance(settings(relay.port()));

  auto [first, hold] = manager->get_connection(peer);
  ASSERT_TRUE(first && hold);
  EXPECT_EQ(log_->count("starting new connection"), 1u);
  EXPECT_EQ(first->call_and_wait("echo", json::value(7)), json::value(7));
  auto second = manager->get_connection_async(peer);
  EXPECT_EQ(second.first, first);
  EXPECT_EQ(log_->count("returning existing connection"), 1u);
  // Both holds are dropped before the clock moves, so that the connection counts as unused for the
  // whole day.
  hold.reset();
  second = {};

  // A day later any request sweeps the idle connection away.
  clock_.advance(24h);
  // The first request set the sweep for a day later, and exactly 24 hours meet that limit. The
  // sweep runs on a request for another key, whose own new connection has not expired and stays.
  EXPECT_TRUE(manager->get_connection_async("0000000000000000000000000000000000000000").first);
  EXPECT_EQ(first->seconds_to_expiry(), 0);
  auto again = manager->get_connection_async(peer);
  // `first` keeps the old object alive, so the new connection cannot have the same address by
  // chance.
  EXPECT_NE(again.first, first);
  // One for the peer, one for the all-zero id and one for the peer again after the sweep.
  EXPECT_EQ(log_->count("starting new connection"), 3u);
}

TEST_F(PeerManagerTest, AfterStopNothingIsHandedOutAndInstanceBuildsANewManager) {
  store_identity();
  auto manager = instance(settings());
  ASSERT_TRUE(manager->running());
  // stop() empties the slot, but the test's own reference keeps the stopped manager alive to be
  // asked below.
  PeerManager::stop();
  EXPECT_TRUE(log_->wait("PeerManager::stop() done."));
  EXPECT_FALSE(manager->running());
  EXPECT_EQ(manager->get_connection_async("peer"), PeerManager::connection_pair{});
  EXPECT_TRUE(log_->wait("PeerManager not running"));
  // configure() is not called again: the slot kept the settings, and the new manager loads the
  // stored identity itself.
  const auto fresh = PeerManager::instance();
  EXPECT_NE(fresh, manager);
  EXPECT_TRUE(fresh->running());
  // This was the last reference to the stopped manager, so its destructor runs here and writes the
  // line awaited next.
  manager.reset();
  EXPECT_TRUE(log_->wait("PeerManager: destructed"));
}

}  // namespace peer_manager_test
