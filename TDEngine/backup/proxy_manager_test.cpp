// The proxy manager: its endpoint options, the ping carry-over, and a manager against the fake
// relay (AMF3) on a timer the test fires: registration, RemoteStatus, reconnection after the
// relay closes or refuses, certificate changes, stop; the local TLS server checked with
// `openssl s_client`; another engine's peer connection and local UI served through the routing
// relay.
#include "TDEngine/backup/proxy_manager.hpp"

#include <gtest/gtest.h>

#include <boost/program_options/variables_map.hpp>
#include <condition_variable>
#include <mutex>

#include "TDEngine/base/app_options.hpp"
#include "TDEngine/base/config_keys.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_connection.hpp"
#include "TDEngine/peers/peer_manager.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "TDEngine/testing/fake_relay_process.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/testing/transfer_ui_test_support.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/comm_ui_server.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "comm/event_pool.hpp"
#include "comm/exception.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/test_log.hpp"
#include "comm/upnp_port_mapping.hpp"
#include "dba/select.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"
#include "json/base64.hpp"

namespace proxy_manager_test {

using Logic::Endpoint;
using Logic::ProxyDemux;
using Logic::ProxyDemuxStatus;
using Logic::ProxyManager;
using Logic::ProxyManagerSettings;
using Logic::testing::manual_scheduler;
using Logic::testing::pki_certificate_der;
using Logic::testing::pki_key_der;
using Logic::testing::read_file;
using Logic::testing::test_pki;
using Logic::testing::waiting_log;
using td_testing::event_process;
using td_testing::fake_relay_process;
using namespace std::chrono_literals;

// Marks the value as set rather than defaulted. The value must hold the exact type the option is
// read as, such as std::string or bool, because boost::any converts nothing.
void set_option(const char* name, const boost::any& value) {
  app_options.insert_or_assign(name, boost::program_options::variable_value(value, false));
}

// Checks that `proxy` and `proxy-test` change settings.endpoint only, while default_endpoint keeps
// the default host and port 443 in every case.
TEST(ProxyManagerOptionsTest, ProxyAndProxyTestMoveOnlyTheEndpoint) {
  struct option_case {
    std::optional<std::string> proxy;
    bool test;
    Endpoint expected;  // "" host: the default host
  };
  // The split is at the last colon, so "h:1:2" gives host "h:1" and port "2", and a host without a
  // colon keeps port 443. `proxy-test` overrides a port given in `proxy`: "h:99" becomes "h" with
  // 8116.
  const option_case cases[] = {
      {std::nullopt, false, {"", "443"}}, {"h", false, {"h", "443"}},
      {"h:1:2", false, {"h:1", "2"}},     {"h:99", true, {"h", "8116"}},
      {std::nullopt, true, {"", "8116"}},
  };
  for (const option_case& c : cases) {
    SCOPED_TRACE(c.proxy.value_or("(none)") + (c.test ? " proxy-test" : ""));
    // app_options is shared by all cases, so without this erase the last case, which has no proxy,
    // would still see "h:99" from the case before it.
    app_options.erase("proxy");
    if (c.proxy) set_option("proxy", *c.proxy);
    set_option("proxy-test", c.test);
    const ProxyManagerSettings s = ProxyManagerSettings::from_options();
    EXPECT_EQ(s.default_endpoint, (Endpoint{Logic::default_relay_host(), "443"}));
    EXPECT_EQ(s.endpoint.host, c.expected.host.empty() ? s.default_endpoint.host : c.expected.host);
    EXPECT_EQ(s.endpoint.port, c.expected.port);
  }
  // Both options are removed again so that later tests in the same process do not inherit them.
  app_options.erase("proxy");
  app_options.erase("proxy-test");
}

TEST(ProxyManagerPingTest, TheIntervalCarriedOverFromThePreviousRecord) {
  struct ping_case {
    std::optional<ProxyDemuxStatus> previous;
    std::uint32_t minutes;
    bool learning;
    const char* log;
  };
  const auto record = [](std::uint32_t minutes, bool learning, bool failed) {
    ProxyDemuxStatus s;
    s.ping_minutes = minutes;
    s.ping_learning = learning;
    s.ping_failed = failed;
    return s;
  };
  // Without a failed ping, learning starts again at 2 whatever the previous interval was. A
  // failure while learning settles on a lower fixed interval, 7 giving 5, with 2 staying at 2. A
  // failure of a fixed interval goes back to learning from a lower start, 9 giving 4 and 3 giving
  // 2.
  const ping_case cases[] = {
      {std::nullopt, 2, true, "ProxyManager: learning ping interval starting at 2 minutes"},
      {record(9, true, false), 2, true, "ProxyManager: learning ping interval starting at 2"},
      {record(9, false, false), 2, true, "ProxyManager: learning ping interval starting at 2"},
      {record(7, true, true), 5, false, "ProxyManager: using fixed ping interval 5 minutes"},
      {record(2, true, true), 2, false, "ProxyManager: using fixed ping interval 2 minutes"},
      {record(9, false, true), 4, true, "ProxyManager: learning ping interval starting at 4"},
      {record(3, false, true), 2, true, "ProxyManager: learning ping interval starting at 2"},
  };
  for (const ping_case& c : cases) {
    comm::testing::log_capture log;
    ProxyDemuxStatus next;
    // No case expects 17, so a next_ping that left the minutes untouched would fail every case.
    next.ping_minutes = 17;
    next.ping_learning = false;
    // A null pointer stands for "no previous record".
    ProxyManager::next_ping(c.previous ? &*c.previous : nullptr, next);
    EXPECT_EQ(next.ping_minutes, c.minutes);
    EXPECT_EQ(next.ping_learning, c.learning);
    EXPECT_NE(log.all_messages().find(c.log), std::string::npos) << log.all_messages();
  }
}

// The reconnect timer, fired by the test.
class manual_timers {
 public:
  struct armed {
    std::chrono::seconds delay;
    Logic::RetryTimer::handler handler;
  };
  // Every timer made here keeps a raw pointer to this object and shares its single pending slot,
  // so this object must outlive the timers and they must not wait at the same time.
  Logic::RetryTimerFactory factory() {
    return [this](boost::asio::io_context&) { return std::make_unique<timer>(this); };
  }
  // Waits for the `n`th wait armed since the start (1-based); its delay.
  std::optional<std::chrono::seconds> wait_armed(std::size_t n) {
    // delays_ only grows, so `n` also counts waits that have already fired or been cancelled, and
    // a wait armed before this call is found at once. An empty result means the guard time ran
    // out.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, event_process::guard, [&] { return delays_.size() >= n; }))
      return std::nullopt;
    return delays_[n - 1];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return delays_.size();
  }
  // Runs the pending wait as expired (false when none is pending).
  bool fire() {
    // The handler is moved out and called after the lock is released, because it may arm the next
    // wait, and arm takes the same non-recursive mutex.
    Logic::RetryTimer::handler h;
    {
      std::lock_guard lock(mutex_);
      if (!pending_) return false;
      h = std::move(pending_);
      // Cleared explicitly, since a moved-from handler is not guaranteed to test as empty and a
      // second fire must return false.
      pending_ = nullptr;
    }
    // A default error code means success, which is how a timer reports expiry as opposed to
    // cancellation.
    h(boost::system::error_code());
    return true;
  }

 private:
  class timer final : public Logic::RetryTimer {
   public:
    explicit timer(manual_timers* owner) : owner_(owner) {}
    // Records the delay and replaces any wait still pending. The notification wakes a test blocked
    // in wait_armed.
    void arm(std::chrono::seconds delay, handler h) override {
      std::lock_guard lock(owner_->mutex_);
      owner_->delays_.push_back(delay);
      owner_->pending_ = std::move(h);
      owner_->changed_.notify_all();
    }
    // Drops the handler without calling it, unlike an asio timer, which would complete it with an
    // aborted error. The recorded delay stays, so count() is not reduced by a cancel.
    void cancel() override {
      std::lock_guard lock(owner_->mutex_);
      owner_->pending_ = nullptr;
    }

   private:
    manual_timers* owner_;
  };

  // Guards delays_ and pending_, which the manager's threads and the test thread both reach.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::seconds> delays_;
  Logic::RetryTimer::handler pending_;
};

class ProxyManagerTest : public Logic::testing::service_test {
 protected:
  void SetUp() override {
    service_test::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be tested here before
    // any more setup is done.
    if (IsSkipped()) return;
    Logic::testing::start_event_pool();
    open_user_db("users.db");
    use_engine("engine-b");
    // As the registration stores it: base64 text.
    store("remote/issuer_certificate",
          json::value(json::detail::base64_encode(pki_certificate_der("issuer-ca")).str()));
  }
  void TearDown() override {
    // The manager is stopped and released while the relay is still up, and the base class cleans
    // up last. manager_ is null when the test was skipped, failed before make_manager, or released
    // it itself.
    if (manager_) manager_->stop();
    manager_.reset();
    relay_.reset();
    service_test::TearDown();
  }

  static void store(const std::string& key, const json::value& value) {
    Logic::testing::store_user_config(key, value);
  }
  // Certificate and key are replaced as a pair, because a TLS handshake needs the private key that
  // belongs to the certificate.
  static void use_engine(const std::string& name) {
    store("remote/certificate", json::value(pki_certificate_der(name)));
    store("reg/rsakey", json::value(pki_key_der(name)));
  }

  // The relay's register reply carries the protocol parameters, as the real one's does.
  void start_relay(const std::string& script = R"({"register": {"protocolVersion": 1}})") {
    relay_ = std::make_unique<fake_relay_process>(Logic::testing::fake_python(), td_tree::source_dir(),
                                                  test_pki::folder(), script);
  }

  // A manager aimed at the relay, trusting `ca`; its attempts wait for the test to fire the
  // timer.
  void make_manager(const std::string& ca = "service-ca") {
    // start_relay must have run first, because the endpoint takes its port from relay_.
    ProxyManagerSettings s;
    // The .invalid domain is reserved and never resolves, so an attempt that wrongly used the
    // default endpoint would fail instead of reaching a real host.
    s.default_endpoint = {"relay.example.invalid", "443"};
    s.endpoint = {"127.0.0.1", relay_->port()};
    s.service_ca_pem = read_file(test_pki::path(ca + ".pem"));
    s.make_timer = timers_.factory();
    // A null mapping keeps the test from asking a router on the network to open a port.
    s.demux.map_port = [](const boost::asio::ip::address&, std::uint16_t) {
      return std::shared_ptr<comm::upnp_port_mapping>();
    };
    s.demux.monitor_hooks = [](Logic::PeerMonitorOptions&) {};
    // No pings; a wrong password's penalty ends when the test says.
    s.demux.schedule = [this](std::chrono::seconds delay, std::function<void()> fire) {
      // The delay alone tells a penalty from other timers. Callbacks with any other delay are
      // dropped here and never run.
      if (delay == ProxyDemux::login_penalty) penalties_.schedule(delay, std::move(fire));
    };
    manager_ = ProxyManager::create(std::move(s));
  }

  // Fires the armed wait number `n` and waits for the relay's session `session` to register.
  void connect_as(std::size_t n, std::size_t registers) {
    // A failed assertion in this helper returns from the helper only, so the calling test carries
    // on with its next line.
    ASSERT_TRUE(timers_.wait_armed(n));
    ASSERT_TRUE(timers_.fire());
    // The relay records the call when it arrives, which can be before the manager has handled the
    // reply. Callers that need a registered manager therefore still poll is_connected().
    ASSERT_EQ(relay_->calls("register", registers).size(), registers);
  }
  std::vector<json::value> relay_events(const char* name, std::size_t n = 1) {
    return relay_->events().wait([&](const json::value& e) { return event_process::is(e, name); },
                                 n);
  }

  // Adds up the rows of both peer tables inside one read transaction, so the two counts belong to
  // the same moment. The constant true condition selects every row.
  static std::size_t peer_rows() {
    const auto db = Data::UserDB::get();
    dba::shared_transaction read(*db);
    Data::User::PeersEngines engines(*db);
    Data::User::PeersLibraries libraries(*db);
    return dba::select_set(engines).count(dba::sql_boolean::constant(true)) +
           dba::select_set(libraries).count(dba::sql_boolean::constant(true));
  }
  // Adds one row to each peer table, which makes peer_rows() return 2 on a database that had none.
  static void put_peer_rows() {
    const auto db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    Data::User::PeersEngines engines(*db);
    engines.engineid.set("e1");
    engines.peerid.set(Data::User::PeerId(1));
    engines.insert();
    Data::User::PeersLibraries libraries(*db);
    libraries.engineid.set("e1");
    libraries.lib_handle.set(json::value("lib"));
    libraries.insert();
    t.commit();
  }

  std::unique_ptr<fake_relay_process> relay_;
  // The manager's timers and its schedule callback point into timers_ and penalties_, so both are
  // declared before manager_ and destroyed after it.
  manual_timers timers_;
  manual_scheduler penalties_;
  std::shared_ptr<ProxyManager> manager_;
};

TEST_F(ProxyManagerTest, RegistersReconnectsOneSecondAfterTheRelayClosesAndEndsAtZero) {
  // With hold_register the relay keeps back its reply until told to release it, which opens a
  // window to look at a manager that is connected but not registered.
  start_relay(R"({"hold_register": true, "register": {"protocolVersion": 1}})");
  // Starting from 0 shows that the 1 read below was published by creating the manager, before
  // start() is called.
  Logic::Notifier::set_status("RemoteStatus", 0);
  make_manager();
  EXPECT_EQ(Logic::Notifier::get_status("RemoteStatus"), 1);
  manager_->start();
  // The first attempt goes through the timer as well, one second after start().
  ASSERT_EQ(timers_.wait_armed(1), 1s);
  ASSERT_TRUE(timers_.fire());
  ASSERT_EQ(relay_events("held").size(), 1u);
  // Connected, not yet registered.
  EXPECT_FALSE(manager_->is_connected());
  EXPECT_EQ(manager_->get_monitor(), nullptr);
  relay_->send(R"({"cmd": "release_register"})");
  ASSERT_TRUE(td_testing::eventually([&] { return manager_->is_connected(); }));
  // The conversation publishes 2 once its monitor runs.
  EXPECT_TRUE(
      td_testing::eventually([] { return Logic::Notifier::get_status("RemoteStatus") == 2; }));
  EXPECT_NE(manager_->get_monitor(), nullptr);
  EXPECT_TRUE(log_->wait("ProxyManager: connecting to server 127.0.0.1:" + relay_->port()));
  EXPECT_TRUE(log_->wait("learning ping interval starting at 2 minutes"));
  // The relay saw the engine's certificate and the local server's endpoints.
  const json::value session = relay_events("session")[0];
  // The first 40 characters of the .id file are the engine id, which the relay took from the
  // client certificate.
  EXPECT_EQ(session["engine"].get_string().view(), read_file(test_pki::path("engine-b.id")).substr(0, 40));

  // The rows stand for peers learned during the session, and their removal is checked after the
  // connection drops.
  put_peer_rows();
  ASSERT_EQ(peer_rows(), 2u);
  relay_->send(R"({"cmd": "drop_engine", "engine": ")" +
               read_file(test_pki::path("engine-b.id")).substr(0, 40) + R"("})");
  ASSERT_EQ(timers_.wait_armed(2), 1s);
  EXPECT_TRUE(log_->wait("sleeping for 00:00:01"));
  EXPECT_EQ(Logic::Notifier::get_status("RemoteStatus"), 1);
  // Polled, because the armed wait seen above does not prove that the rows have been deleted yet.
  EXPECT_TRUE(td_testing::eventually([] { return peer_rows() == 0; }));
  EXPECT_FALSE(manager_->is_connected());
  // The session had registered before it was lost, so the weight is still 1 and the wait is one
  // second, not two.
  EXPECT_EQ(manager_->backoff(), 1u);

  // The next attempt registers again.
  ASSERT_TRUE(timers_.fire());
  ASSERT_EQ(relay_events("held", 2).size(), 2u);
  relay_->send(R"({"cmd": "release_register"})");
  ASSERT_TRUE(td_testing::eventually([&] { return manager_->is_connected(); }));
  ASSERT_TRUE(
      td_testing::eventually([] { return Logic::Notifier::get_status("RemoteStatus") == 2; }));

  manager_->stop();
  EXPECT_EQ(Logic::Notifier::get_status("RemoteStatus"), 2);  // stop leaves it
  manager_.reset();
  // Releasing the manager, not stopping it, brings the status back to 0.
  EXPECT_EQ(Logic::Notifier::get_status("RemoteStatus"), 0);
}

TEST_F(ProxyManagerTest, ARelayOfAnotherCaGetsNoRegisterAndTheWaitDoubles) {
  // The relay's certificate chains to a CA the engine does not trust.
  start_relay();
  make_manager("other-ca");
  manager_->start();
  // Each failed attempt doubles the next wait: firing wait 1 arms wait 2 with 2 seconds, then wait
  // 3 gets 4 and wait 4 gets 8, which is the weight checked after the loop.
  for (unsigned i = 1; i <= 3; ++i) {
    ASSERT_TRUE(timers_.wait_armed(i));
    ASSERT_TRUE(timers_.fire());
    ASSERT_EQ(timers_.wait_armed(i + 1), std::chrono::seconds(1u << i));
  }
  EXPECT_EQ(manager_->backoff(), 8u);
  EXPECT_EQ(manager_->endpoint(), (Endpoint{"127.0.0.1", relay_->port()}));
  EXPECT_TRUE(log_->wait("sleeping for 00:00:08"));
  EXPECT_EQ(Logic::Notifier::get_status("RemoteStatus"), 1);
  // The engine gives up during the TLS handshake, so the relay must not have reported a session at
  // all.
  for (const json::value& e : relay_->events().events())
    EXPECT_FALSE(event_process::is(e, "session"));
}

TEST_F(ProxyManagerTest, ANewCertificateRestartsOnlyWhenItsNamesChange) {
  start_relay();
  make_manager();
  manager_->start();
  connect_as(1, 1);
  ASSERT_TRUE(td_testing::eventually([&] { return manager_->is_connected(); }));

  // The same certificate, then one with the same (no) alternative names: nothing restarts.
  comm::global_event_pool().post(Data::User::NewCertificate{pki_certificate_der("engine-b")});
  comm::global_event_pool().post(
      Data::User::NewCertificate{pki_certificate_der("engine-b-wrongname")});
  // New names: the conversation closes and comes back a second later with the new one.
  use_engine("engine-b-altname");
  comm::global_event_pool().post(
      Data::User::NewCertificate{pki_certificate_der("engine-b-altname")});
  ASSERT_TRUE(log_->wait("restart proxy server because cert changed"));
  ASSERT_EQ(timers_.wait_armed(2), 1s);
  EXPECT_EQ(log_->count("restart proxy server because cert changed"), 1u);
  ASSERT_TRUE(timers_.fire());
  ASSERT_EQ(relay_->calls("register", 2).size(), 2u);
  // For this certificate the relay reports a descriptive name instead of the 40-character id. The
  // id appears as the alternative name in the log line checked next.
  EXPECT_EQ(relay_events("session", 2)[1]["engine"].get_string().view(),
            "engine b by alternative name");
  EXPECT_TRUE(log_->wait("alt name:    " + read_file(test_pki::path("engine-b.id")).substr(0, 40)));
}

TEST_F(ProxyManagerTest, AfterStopNothingReconnects) {
  start_relay();
  make_manager();
  manager_->start();
  connect_as(1, 1);
  ASSERT_TRUE(td_testing::eventually([&] { return manager_->is_connected(); }));
  // Taken before stop(), so that any wait armed during or after the stop would show up as a higher
  // count.
  const std::size_t armed = timers_.count();
  manager_->stop();
  // Waiting until the relay has seen the connection close gives a mistaken reconnect the chance to
  // arm its timer before the checks below.
  ASSERT_EQ(relay_events("closed").size(), 1u);
  // False means that no wait is pending. The only earlier one was used up by connect_as.
  EXPECT_FALSE(timers_.fire());
  EXPECT_EQ(timers_.count(), armed);
  EXPECT_FALSE(manager_->is_connected());
  EXPECT_EQ(log_->count("sleeping for"), 0u);
  EXPECT_TRUE(log_->wait("ProxyManager::stop() done."));
}

TEST_F(ProxyManagerTest, TheLocalServerAdmitsOnlyIssuerSignedClientsAndTheFinderKeyIsNotLogged) {
  start_relay();
  make_manager();
  manager_->start();
  connect_as(1, 1);
  const Logic::DirectConnectParameters direct = manager_->direct_parameters();
  ASSERT_NE(direct.direct_port, 0);
  ASSERT_NE(direct.finder_port, 0);
  // The length is asserted first so that the search for the key in the log at the end looks for
  // real text.
  ASSERT_EQ(direct.finder_key.size(), 12u);
  struct client_case {
    const char* name;
    const char* certificate;  // nullptr: none
    bool admitted;
  };
  // Admission depends on the issuing CA: engine C's certificate comes from the CA that this engine
  // stored as its issuer, while the last one is signed by a different CA.
  const client_case cases[] = {
      {"issuer-signed", "engine-c", true},
      {"no certificate", nullptr, false},
      {"another CA's", "engine-b-otherca", false},
  };
  for (const client_case& c : cases) {
    SCOPED_TRACE(c.name);
    // TLS 1.2: the server's verdict on the client certificate ends the handshake itself.
    std::string command =
        "openssl s_client -tls1_2 -connect 127.0.0.1:" + std::to_string(direct.direct_port) +
        " -CAfile " + test_pki::path("issuer-ca.pem") + " -verify_return_error";
    if (c.certificate) {
      command += " -cert " + test_pki::path(std::string(c.certificate) + ".pem") + " -key " +
                 test_pki::path(std::string(c.certificate) + ".key");
    }
    int status = 0;
    // Empty standard input makes s_client quit right after the handshake, so exit status 0 means
    // that both sides accepted each other's certificate.
    const std::string out = dba::testing::command_output(command + " </dev/null 2>&1", &status);
    EXPECT_EQ(status == 0, c.admitted) << out;
  }
  EXPECT_TRUE(log_->wait("local ssl server socket on port " + std::to_string(direct.direct_port)));
  EXPECT_TRUE(log_->wait("with key '<hidden>'"));
  EXPECT_EQ(log_->count(direct.finder_key), 0u);
}

TEST_F(ProxyManagerTest, AKnownPeerEngineReachesThisEngineThroughTheRoutingRelay) {
  start_relay(R"({"route": true, "register": {"protocolVersion": 1}})");
  const std::string self = read_file(test_pki::path("engine-b.id")).substr(0, 40);
  const std::string peer = read_file(test_pki::path("engine-c.id")).substr(0, 40);
  {
    // Engine C's row is committed before the manager starts, so it is a known peer by the time its
    // "connect" arrives.
    const auto db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    Data::User::PeersEngines engines(*db);
    engines.engineid.set(peer);
    engines.peerid.set(Data::User::PeerId(7));
    engines.insert();
    t.commit();
  }
  make_manager();
  manager_->start();
  connect_as(1, 1);
  ASSERT_TRUE(td_testing::eventually([&] { return manager_->is_connected(); }));

  // Engine C's peer connection to this engine: "connect" and a call, both answered here.
  comm::service_pool pool(2, "PEER");
  // Two TLS contexts present the same engine C certificate but trust different CAs: the first the
  // relay's service CA, the second the issuer CA that signs engines.
  auto connection = Logic::PeerConnection::create(
      self, "127.0.0.1", relay_->port(),
      td_testing::engine_tls_context(test_pki::folder(), "engine-c", "service-ca"),
      td_testing::engine_tls_context(test_pki::folder(), "engine-c", "issuer-ca"), pool);
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<json::value> reply;
  // The callback runs on a pool thread and writes to locals of this test, hence the mutex around
  // the reply.
  connection->call("albumTypes", json::value::make_object(), [&](const json::value& r) {
    std::lock_guard lock(mutex);
    reply = r;
    answered.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    // The predicate also covers an answer that arrived before this wait began, whose notification
    // would otherwise be lost.
    ASSERT_TRUE(answered.wait_for(lock, event_process::guard, [&] { return reply.has_value(); }));
  }
  // A reply without an integer code reads as -1 and fails, rather than passing for success.
  EXPECT_EQ((*reply)["code"].get_integer_or(-1), 0) << *reply;
  EXPECT_FALSE((*reply)["data"].get_array().empty());
  // One call produces two routed messages, because the connection introduces itself with "connect"
  // before it sends the call.
  const auto routed = relay_events("routed", 2);
  ASSERT_EQ(routed.size(), 2u);
  EXPECT_EQ(routed[0]["method"].get_string().view(), "connect");
  EXPECT_EQ(routed[1]["method"].get_string().view(), "albumTypes");
  EXPECT_EQ(routed[1]["to"].get_string().view(), self);
  EXPECT_TRUE(log_->wait("creating session"));
  connection->stop();
  pool.join();
}

// This engine registered at the routing relay with remote access on, and a third engine's
// remote-UI relay aimed at it: the third engine's local UI server serves its clients from here.
class ProxyManagerRemoteUITest : public ProxyManagerTest {
 protected:
  void SetUp() override {
    ProxyManagerTest::SetUp();
    if (IsSkipped()) return;
    // Remote access and its password are stored before the manager is created, so they already
    // apply when the first login arrives.
    store(Logic::config_keys::k_enabled, json::value(true));
    store(Logic::config_keys::k_password, json::value("s3cret"));
    start_relay(R"({"route": true, "register": {"protocolVersion": 1}})");
    make_manager();
    manager_->start();
    // A fatal failure during SetUp, even inside this helper, makes the framework skip the test
    // body.
    connect_as(1, 1);
    ASSERT_TRUE(td_testing::eventually([&] { return manager_->is_connected(); }));
  }
  void TearDown() override {
    // The order follows the dependencies: the local server forwards to remote_ui_, which in turn
    // talks through the relay that the base class shuts down.
    if (server_) server_->stop(0s);
    server_.reset();
    if (remote_ui_) remote_ui_->stop();
    remote_ui_.reset();
    ProxyManagerTest::TearDown();
  }

  static std::string self_id() { return read_file(test_pki::path("engine-b.id")).substr(0, 40); }

  // Engine C's remote-UI relay, logging in to this engine with `password`: the remote-UI relay
  // endpoint is not one `proxy` moves, so it is set here.  Its first attempt is made.
  void start_remote_ui(const std::string& password) {
    remote_ui_ = Logic::TransferUIManager::create(
        json::value(self_id()), json::value(password),
        Logic::testing::fake_relay_ui_settings(relay_->port(), "engine-c", remote_ui_timers_));
    remote_ui_->start();
    // The scheduler numbers its waits from 1, and running wait 1 makes the first connection
    // attempt.
    ASSERT_EQ(remote_ui_timers_.wait(1), 1s);
    remote_ui_timers_.run(1);
  }
  // This engine's answer to the remote UI's login, as the relay passed it back.
  json::value login_answer() {
    const auto replies = relay_->events().wait(
        [](const json::value& e) {
          return event_process::is(e, "route_replied") &&
                 e["method"].get_string().view() == "login";
        },
        1);
    // An empty value means that no login answer was routed back in time.
    return replies.empty() ? json::value() : replies[0];
  }

  // Declared before remote_ui_, whose waits it holds, so that it is destroyed later.
  manual_scheduler remote_ui_timers_;
  std::shared_ptr<Logic::TransferUIManager> remote_ui_;
  std::shared_ptr<Logic::UiServer> server_;
};

TEST_F(ProxyManagerRemoteUITest, AnotherEnginesLocalClientIsServedFromThisEngine) {
  start_remote_ui("s3cret");
  ASSERT_EQ(login_answer()["code"], json::value(0));
  EXPECT_TRUE(log_->wait("creating session"));

  server_ = Logic::make_comm_ui_server(2, std::nullopt);
  server_->set_factory({Logic::RemoteUiRelay{remote_ui_, nullptr}, {}});
  Logic::testing::json_client client(server_->local_port());
  // Both engines share this process and its Notifier, so reading 17 back does not show which side
  // answered. The refused local-only call and the routed list below settle that.
  Logic::Notifier::set_status("ImagesInQueue", 17);
  const json::value status = client.call("ProcessingStatus");
  EXPECT_EQ(status["code"].get_integer_or(-1), 0) << status;
  EXPECT_EQ(status["data"]["ImagesInQueue"], json::value(17)) << status;
  // Answered by a remote conversation: a method open to local UIs only is refused there.
  const json::value local_only = client.call("getEngineStatus");
  EXPECT_EQ(local_only["code"].get_integer_or(-1), 2) << local_only;

  // "connect" and "login" come from start_remote_ui and the other two from the local client. The
  // refused call is in the list too, so it was turned down by this engine and not by the local
  // server.
  std::vector<std::string> routed;
  for (const json::value& e : relay_events("routed", 4))
    routed.emplace_back(e["method"].get_string().view());
  EXPECT_EQ(routed,
            (std::vector<std::string>{"connect", "login", "ProcessingStatus", "getEngineStatus"}));
  EXPECT_EQ(remote_ui_timers_.count(), 1u);  // nothing ended, nothing re-armed
}

TEST_F(ProxyManagerRemoteUITest, AWrongPasswordIsRefusedAfterThePenaltyAndTheRelayWaitsAnHour) {
  start_remote_ui("wrong");
  // The refusal waits for the penalty, which the test ends.
  ASSERT_EQ(penalties_.wait(1), ProxyDemux::login_penalty);
  EXPECT_EQ(remote_ui_timers_.count(), 1u);
  penalties_.run(1);
  EXPECT_EQ(login_answer()["code"], json::value(3));
  // Status 2 (login refused) ends the attempt; the next one comes an hour later, weight doubled.
  EXPECT_TRUE(log_->wait("login call returned 3"));
  ASSERT_EQ(remote_ui_timers_.wait(2), 3600s);
  EXPECT_EQ(remote_ui_->backoff(), 2u);
  EXPECT_TRUE(log_->wait("sleeping for 01:00:00"));
  EXPECT_TRUE(log_->wait("session failed to authenticate"));
  // With the login refused there is no session to hand out, so asking for the connection throws
  // instead of returning null.
  EXPECT_THROW(remote_ui_->get_proxy_connection(), comm::connection_failure);
}

}  // namespace proxy_manager_test
