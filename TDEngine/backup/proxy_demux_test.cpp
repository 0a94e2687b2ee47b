// The relay side's connection as a whole: the ping cycle on its status record, and a relay
// demux registering at the fake relay (AMF3) with the follow-ups of each reply.
#include "TDEngine/backup/proxy_demux.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "TDEngine/backup/proxy_demux_answers.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/peers/transfer_ui_connection.hpp"
#include "TDEngine/testing/fake_relay_process.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "cmake/test_tree.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/test_log.hpp"
#include "comm/tls_connection.hpp"
#include "comm/upnp_port_mapping.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace proxy_demux_test {

using Logic::ProxyDemux;
using Logic::ProxyDemuxStatus;
using namespace std::chrono_literals;

// ---- the ping cycle, step by step on one status record ----

enum class event { ping, timer, answered };

// One step of the ping cycle: the record before it, the event, and the record, action and log text
// expected after it. Keeping both sides in one row lets a single loop check a field that must stay
// unchanged as strictly as one that must move.
struct ping_case {
  const char* name;
  std::uint32_t minutes;
  bool learning, failed;
  event what;
  // Seconds without traffic, as handed to timer_step; the rows for the other events leave it at 0.
  unsigned idle;  // for a timer
  // After the step:
  std::uint32_t minutes_after;
  bool learning_after, failed_after;
  // The interval in minutes that the step asks the relay for, empty when it asks for nothing. A
  // soft failure at the lowest interval still asks, for 2 again.
  std::optional<std::uint32_t> request;
  std::optional<std::chrono::seconds> rearm;
  bool close;
  // A part of the expected message; null means that the step must log nothing at all.
  const char* log;
};

// The timer rows rest on a limit of the interval in seconds plus 5. At 2 minutes that is 125 s, so
// 100 s of silence leaves a wait of 25 s. At 5 minutes it is 305 s: 304 s leaves 1 s, while 305 s
// is a failure. A first failure takes one minute off, not going below 2, and waits 30 s more;
// silence after that closes.
const ping_case ping_cases[] = {
    {"learning ping raises", 2, true, false, event::ping, 0, 3, true, false, 3, {}, false,
     "ping received (7)"},
    {"the ping reaching 20 freezes", 19, true, false, event::ping, 0, 20, false, false, 20, {},
     false, "maintaining ping at 20 minutes"},
    {"a frozen interval stays", 7, false, false, event::ping, 0, 7, false, false, {}, {}, false,
     "ping received (7)"},
    {"traffic postpones the check", 2, true, false, event::timer, 100, 2, true, false, {}, 25s,
     false, nullptr},
    {"no traffic at all waits the whole period", 2, true, false, event::timer, 0, 2, true, false,
     {}, 125s, false, nullptr},
    {"one second short of the limit", 5, true, false, event::timer, 304, 5, true, false, {}, 1s,
     false, nullptr},
    {"silence is a soft failure", 5, true, false, event::timer, 305, 4, true, true, 4, 30s, false,
     "ping failure (soft)"},
    {"the interval never drops below 2", 2, true, false, event::timer, 500, 2, true, true, 2, 30s,
     false, "ping failure (soft)"},
    {"a second silence closes", 4, true, true, event::timer, 30, 4, true, true, {}, {}, true,
     "ping failure (hard)"},
    {"an answer after a soft failure freezes", 4, true, true, event::answered, 0, 4, false, false,
     {}, {}, false, "maintaining ping at 4 minutes"},
    {"an answer otherwise changes nothing", 4, true, false, event::answered, 0, 4, true, false,
     {}, {}, false, nullptr},
};

TEST(ProxyDemuxPingTest, EachStepOfTheCycle) {
  for (const ping_case& c : ping_cases) {
    // Names the row in a failure message, since the expectations below are the same lines for each
    // row.
    SCOPED_TRACE(c.name);
    ProxyDemuxStatus status;
    status.ping_minutes = c.minutes;
    status.ping_learning = c.learning;
    status.ping_failed = c.failed;
    // Made anew for each row, so the check for an empty log cannot trip over what an earlier row
    // wrote.
    comm::testing::log_capture log;
    // ping_answered returns nothing, so for the answered rows this keeps its initial state: no
    // request, no new wait, no close. The table expects just that.
    ProxyDemux::ping_action action;
    switch (c.what) {
      case event::ping:
        // The payload 7 has no effect on the interval; it comes back in the text "ping received
        // (7)".
        action = ProxyDemux::ping_step(status, json::value(7));
        break;
      case event::timer:
        action = ProxyDemux::timer_step(status, c.idle);
        break;
      case event::answered:
        ProxyDemux::ping_answered(status);
        break;
    }
    EXPECT_EQ(status.ping_minutes, c.minutes_after);
    EXPECT_EQ(status.ping_learning, c.learning_after);
    EXPECT_EQ(status.ping_failed, c.failed_after);
    EXPECT_EQ(action.request, c.request);
    EXPECT_EQ(action.rearm, c.rearm);
    EXPECT_EQ(action.close, c.close);
    if (c.log) {
      EXPECT_NE(log.all_messages().find(c.log), std::string::npos) << log.all_messages();
    } else {
      EXPECT_EQ(log.all_messages(), "");
    }
  }
}

// Runs more pings than learning needs. From the starting 2 minutes the first 18 pings ask for 3 to
// 20, and the remaining 7 must ask for nothing because the interval is frozen by then. The 2 is
// missing from the list since it is asked for at registration, not by a ping.
TEST(ProxyDemuxPingTest, LearningAsksTwoToTwentyThenHolds) {
  ProxyDemuxStatus status;
  std::vector<std::uint32_t> asked;
  for (int i = 0; i < 25; ++i) {
    // An empty request is skipped here, so a request made after the freeze would show up as a
    // surplus entry in the comparison.
    if (auto r = ProxyDemux::ping_step(status, json::value()).request) asked.push_back(*r);
  }
  std::vector<std::uint32_t> expected;
  for (std::uint32_t m = 3; m <= 20; ++m) expected.push_back(m);
  EXPECT_EQ(asked, expected);
  EXPECT_FALSE(status.ping_learning);
}

// ---- a relay demux at the fake relay ----

using Logic::testing::fake_python;
using Logic::testing::test_pki;
using td_testing::fake_relay_process;

// What the demux armed and what it mapped, for the test to see.
struct recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::chrono::seconds> armed;
  std::vector<std::function<void()>> fires;
  std::vector<std::pair<std::string, std::uint16_t>> mapped;

  // Stores the callback instead of running it, so no time-driven ping check happens in these tests
  // and the recorded delays stay predictable. The lock is needed because the demux calls this from
  // the pool's threads while the test thread reads the lists.
  void arm(std::chrono::seconds delay, std::function<void()> fire) {
    std::lock_guard lock(mutex);
    armed.push_back(delay);
    fires.push_back(std::move(fire));
    changed.notify_all();
  }
};

// Runs a relay demux over a real TLS connection against a relay in its own process. Timer and port
// mapping are replaced by entries in rec_, so a test can check what the demux wanted without
// waiting or touching a router. Work on the demux happens on pool_, which is why tests wait for a
// relay event or a log line before they look at its state.
class ProxyDemuxRelayTest : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    // Checked before anything is built, so a machine without the tools skips the test instead of
    // failing it.
    if (const std::string missing = Logic::testing::missing_fake_tools(); !missing.empty())
      GTEST_SKIP() << missing;
    temp_dir_test::SetUp();
    Logic::testing::install_user_db(path("users.db"));
    comm::register_rpc_protocols();
    context_ = td_testing::engine_tls_context(test_pki::folder(), "engine-a", "service-ca");
    pool_.start(2);
    // The notifier's status is global; starting at 0 makes sure that a later 2 comes from this
    // test's registration.
    Logic::Notifier::set_status("RemoteStatus", 0);
  }
  // The order matters: connections stop first so that no new work arrives, then the demux and the
  // relay go. The user database is released after the join, when no pool thread can still be
  // reading it.
  void TearDown() override {
    for (auto& c : connections_) c->stop();
    connections_.clear();
    demux_.reset();
    relay_.reset();
    pool_.join();
    Data::UserDB::release();
    temp_dir_test::TearDown();
  }

  static void store(const std::string& key, const json::value& value) {
    Logic::testing::store_user_config(key, value);
  }

  // Connects a relay demux to a relay with `script`.
  void start(const std::string& script, std::uint16_t tls_port = 0) {
    relay_ = std::make_unique<fake_relay_process>(fake_python(), td_tree::source_dir(),
                                                  test_pki::folder(), script);
    auto endpoints = std::make_shared<Logic::DirectConnectParameters>();
    endpoints->direct_port = tls_port;
    endpoints->finder_port = 4321;
    endpoints->finder_key = "finderkey123";
    Logic::ProxyDemuxOptions options;
    // The callbacks capture the fixture by plain pointer. That holds because TearDown joins the
    // pool before the fixture's members are destroyed.
    options.schedule = [this](std::chrono::seconds d, std::function<void()> f) {
      rec_.arm(d, std::move(f));
    };
    // Returns an empty mapping after noting the request, so the demux runs on without a router.
    options.map_port = [this](const boost::asio::ip::address& a, std::uint16_t port) {
      std::lock_guard lock(rec_.mutex);
      rec_.mapped.emplace_back(a.to_string(), port);
      return std::shared_ptr<comm::upnp_port_mapping>();
    };
    options.monitor_hooks = [](Logic::PeerMonitorOptions&) {};
    demux_ = ProxyDemux::make(sessions_, status_, endpoints, std::move(options));
    auto tls = comm::ssl_connection::create(pool_, context_);
    // Kept before connecting, so TearDown can stop the connection even if a later step of the test
    // fails.
    connections_.push_back(tls);
    comm::connect_client(*tls, comm::protocol::AMF3, demux_, "127.0.0.1", relay_->port(), true);
  }
  // The reply to a "connect" of session "ui-1" whose caller the relay sees at an address not
  // the engine's own.
  json::value connect_from_elsewhere(proxy_demux_answers::answers& answers) {
    json::value args = json::value::make_object();
    args["endpoint"] = json::value::make_object();
    args["endpoint"]["address"] = "198.51.100.9";
    args["endpoint"]["port"] = 7;
    args["protocolVersion"] = 1;
    demux_->process_call("connect", args, answers.make(proxy_demux_answers::pair("ui-1", 1)));
    EXPECT_EQ(answers.list().size(), 1u);
    // The ASSERT macros need a function returning void, so a missing answer is reported by the
    // EXPECT above and a null value is returned here.
    return answers.list().empty() ? json::value() : answers.list()[0].data;
  }
  // Waits for one "closed" event from the relay; an empty list means that none came.
  bool closed() {
    return !relay_->events()
                .wait([](const json::value& e) { return td_testing::event_process::is(e, "closed"); },
                      1)
                .empty();
  }

  // Declared first and so destroyed last, after the connections and the demux that run on it.
  comm::service_pool pool_{0, "RELAY"};
  std::shared_ptr<comm::tls_context> context_;
  std::unique_ptr<fake_relay_process> relay_;
  std::vector<std::shared_ptr<comm::connection>> connections_;
  std::shared_ptr<Logic::ProxySessionManager> sessions_ =
      std::make_shared<Logic::ProxySessionManager>();
  // Shared with the demux made by start(). A test that starts several in turn has to put a new
  // record here before each start.
  std::shared_ptr<ProxyDemuxStatus> status_ = std::make_shared<ProxyDemuxStatus>();
  std::shared_ptr<ProxyDemux> demux_;
  recorder rec_;
};

// A reply that registers the engine and names its outside address, which is what leads to a port
// mapping.
constexpr const char* registered_script =
    R"({"register": {"protocolVersion": 1, "endpoint": {"address": "203.0.113.7"}}})";

TEST_F(ProxyDemuxRelayTest, RegistersStartsTheMonitorMapsThePortAndLearnsThePing) {
  store("remote/enabled", true);
  store("remote/update_date", "20261214T101010");
  start(registered_script, 4443);
  const auto registers = relay_->calls("register", 1);
  ASSERT_EQ(registers.size(), 1u);
  const json::value& args = registers[0]["args"];
  // The stored update date goes out unchanged as the priority.
  EXPECT_EQ(args["priority"], json::value("20261214T101010"));
  EXPECT_EQ(args["idString"].get_string().view(), comm::engine_id_string());
  EXPECT_TRUE(args["protocolVersion"].is_integer());
  // The ping request follows the register reply, so once it has reached the relay the demux has
  // dealt with that reply and its follow-ups can be checked.
  const auto pings = relay_->calls("request_ping", 1);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0]["args"]["interval"], json::value(2));
  EXPECT_NE(demux_->get_monitor(), nullptr);
  EXPECT_EQ(Logic::Notifier::get_status("RemoteStatus"), 2);
  {
    std::lock_guard lock(rec_.mutex);
    // The first wait is the bare interval, 2 minutes or 120 s, without the 5 s of grace that
    // timer_step counts in.
    EXPECT_EQ(rec_.armed, std::vector<std::chrono::seconds>{120s});
    // The address comes from the relay's reply and the port from the endpoints given to start().
    EXPECT_EQ(rec_.mapped, (std::vector<std::pair<std::string, std::uint16_t>>{
                               {"203.0.113.7", 4443}}));
  }
  const ProxyDemuxStatus status = demux_->status();
  EXPECT_EQ(status.status, 3);
  EXPECT_TRUE(status.registered);

  // Two pings from the relay: 3, then 4 minutes asked.
  std::ifstream id_file(test_pki::folder() + "/engine-a.id");
  std::string id;
  id_file >> id;
  for (int n : {1, 2}) {
    relay_->send(R"({"cmd": "inject", "engine": ")" + id + R"(", "name": "ping", "data": )" +
                 std::to_string(n) + "}");
  }
  // The list counts from the start of the connection: entry 0 is the request made at registration,
  // and the two injected pings add entries 1 and 2.
  const auto more = relay_->calls("request_ping", 3);
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(more[1]["args"]["interval"], json::value(3));
  EXPECT_EQ(more[2]["args"]["interval"], json::value(4));
}

// The relay pings on its own once the asked interval has passed (a minute lasts 50 ms here), and
// its register reply carries the protocol parameters: each ping raises the interval asked for.
TEST_F(ProxyDemuxRelayTest, TheRelaysOwnPingsRaiseTheAskedInterval) {
  start(R"({"ping_scale": 0.05})");
  // Four requests take three relay pings, after 2, 3 and 4 scaled minutes: about 100 + 150 + 200 =
  // 450 ms.
  const auto pings = relay_->calls("request_ping", 4);
  ASSERT_EQ(pings.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pings[i]["args"]["interval"], json::value(2 + i)) << i;
}

// One scripted register reply and the state it must leave behind. The closing rows end
// unregistered, the others registered even where the reply has no usable address.
struct register_case {
  const char* name;
  const char* script;
  bool enabled;  // "remote/enabled"
  // The expected status number: 1 after a redirect, 0 after an error reply, 3 once registered.
  std::int32_t status;
  bool registered, mapped, closes;
  const char* log;
};

TEST_F(ProxyDemuxRelayTest, RegisterRepliesAndTheirFollowUps) {
  const register_case cases[] = {
      {"redirect", R"({"replies": {"register": {"data": {"redirect": {"host": "h", "port": 9}}}}})",
       true, 1, false, false, true, nullptr},
      {"error", R"({"replies": {"register": {"code": 6, "error": "full"}}})", false, 0, false,
       false, true, "ProxyDemux: register failed (6) "},
      {"no endpoint", R"({"register": {"protocolVersion": 1}})", false, 3, true, false, false,
       nullptr},
      {"bad address", R"({"register": {"protocolVersion": 1, "endpoint": {"address": "1.2.3"}}})",
       false, 3, true, false, false, "invalid external address: 1.2.3 ("},
  };
  for (const register_case& c : cases) {
    SCOPED_TRACE(c.name);
    comm::testing::log_capture log;
    // The disabled rows store the text "true" rather than nothing, which shows that a boolean is
    // required for remote access to count as enabled.
    store("remote/enabled", c.enabled ? json::value(true) : json::value("true"));
    // A record of its own: the last case's demux may still be handling its connection's end.
    status_ = std::make_shared<ProxyDemuxStatus>();
    {
      // The rows share one recorder, so entries of the row before would be counted again without
      // this.
      std::lock_guard lock(rec_.mutex);
      rec_.armed.clear();
      rec_.mapped.clear();
    }
    start(c.script, 4443);
    const auto registers = relay_->calls("register", 1);
    ASSERT_EQ(registers.size(), 1u);
    // No update date is stored in this test, so the key's presence depends on the enabled flag
    // alone.
    EXPECT_EQ(registers[0]["args"].count("priority"), c.enabled ? 1u : 0u);
    // Either wait also serves as the point after which the reply has been handled: a closing row
    // ends the connection, a registered one asks for its first ping.
    if (c.closes) {
      EXPECT_TRUE(closed());
    } else {
      EXPECT_EQ(relay_->calls("request_ping", 1).size(), 1u);
    }
    if (c.log) {
      // Waits, because the line is written on a pool thread and may come later than the relay's
      // event.
      EXPECT_TRUE(log.wait_for(c.log)) << log.all_messages();
    }
    const ProxyDemuxStatus status = demux_->status();
    EXPECT_EQ(status.status, c.status);
    EXPECT_EQ(status.registered, c.registered);
    // The monitor exists exactly when the registration succeeded; a redirect or an error must not
    // start one.
    EXPECT_EQ(demux_->get_monitor() != nullptr, c.registered);
    std::lock_guard lock(rec_.mutex);
    EXPECT_EQ(rec_.armed.size(), c.registered ? 1u : 0u);
    EXPECT_EQ(rec_.mapped.empty(), !c.mapped);
    if (c.status == 1) {
      // The redirect's target is kept in the record, where the owner of the connection finds it
      // for the next attempt.
      EXPECT_EQ(status.data["port"], json::value(9));
    }
  }
}

// Works without a connection: the demuxes are made directly and fed notifications.
TEST_F(ProxyDemuxRelayTest, PeerEventsBeforeRegistrationAndPingsOnADirectDemuxAreDropped) {
  comm::testing::log_capture log;
  auto relay = ProxyDemux::make(sessions_, status_, nullptr);
  relay->notification("peer_connect", json::value::make_object());
  relay->notification("something", json::value(1));
  EXPECT_EQ(relay->get_monitor(), nullptr);
  auto direct = ProxyDemux::make_direct(sessions_);
  direct->notification("ping", json::value(5));
  // The comparison is with the full list of warnings, so it also proves that the two notifications
  // to the unregistered relay demux were dropped without one.
  EXPECT_EQ(log.messages(applog::WARNING),
            std::vector<std::string>{"ProxyDemux: unexpected ping (5)"});
  // Still the starting value: nothing above moved the relay record's ping cycle.
  EXPECT_EQ(status_->ping_minutes, 2u);
}

TEST_F(ProxyDemuxRelayTest, ARemoteUINotificationReachesTheRelayWithItsSession) {
  store("remote/enabled", true);
  store("remote/password", "pw");
  start(registered_script);
  // Waiting for the ping request makes sure that registration is over before the session opens.
  ASSERT_EQ(relay_->calls("request_ping", 1).size(), 1u);
  proxy_demux_answers::answers answers;
  const json::value connected = connect_from_elsewhere(answers);
  // The relay sees the engine's own address elsewhere: no finder, and no mapping was made.
  EXPECT_EQ(connected.count("EngineFinder") + connected.count("EngineDirect"), 0u);
  json::value login = json::value::make_object();
  login["Verifier"] = "v";
  // The proof combines the caller's verifier, the challenge from the connect answer, the demux's
  // salt and the password. The connect must therefore come first, and its challenge must be the
  // one used.
  login["Password"] = Logic::TransferUIConnection::login_proof(
      "v", std::string(connected["PasswordChallenge"].get_string().view()), demux_->salt(), "pw");
  demux_->process_call("login", login, answers.make(proxy_demux_answers::pair("ui-1", 2)));
  // The answers add up: entry 0 belongs to the connect, entry 1 to the login.
  ASSERT_EQ(answers.list().size(), 2u);
  ASSERT_FALSE(answers.list()[1].error) << answers.list()[1].text;

  Logic::Notifier::broadcast("somethingChanged", json::value(42));
  const auto sent = relay_->events().wait(
      [](const json::value& e) {
        // Two different names are checked: the kind of event the fake relay reports, and the name
        // of the message that the engine sent.
        return td_testing::event_process::is(e, "notification") &&
               e["name"].get_string().view() == "notification";
      },
      1);
  ASSERT_EQ(sent.size(), 1u);
  const json::value& n = sent[0]["data"];
  EXPECT_EQ(n["kind"], json::value("somethingChanged"));
  EXPECT_EQ(n["data"], json::value(42));
  // The session id travels as a list, which tells the relay whom the notification is for.
  EXPECT_EQ(n["dest"], json::value(json::array_type{json::value("ui-1")}));

  // The relay ends the session; the connection's end finds nothing left to shut down.
  demux_->notification("logout", json::value("ui-1"));
  EXPECT_EQ(demux_->session_count(), 0u);
}

}  // namespace proxy_demux_test
