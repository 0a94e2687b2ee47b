// The peer connection against the fake relay (TDEngine/testing/fake_relay.py speaking AMF3),
// which answers "connect" for any engine id as scripted and stands in for the peer engine, on
// the relay session and on direct endpoints with the test PKI's engine certificates.  Idle
// timers, deadlines and expiry run on a manual clock.
#include "TDEngine/peers/peer_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "TDEngine/peers/peer_connection_clock.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/testing/fake_relay_process.hpp"
#include "applog/testing.hpp"
#include "cmake/test_tree.hpp"
#include "comm/exception.hpp"
#include "comm/protocol_rpc.hpp"
#include "json/encode_json.hpp"

namespace peer_connection_test {

using Logic::PeerConnection;
using Logic::PeerConnectionSettings;
using Logic::testing::fake_python;
using Logic::testing::manual_clock;
using Logic::testing::test_pki;
using Logic::testing::waiting_log;
using td_testing::event_process;
using td_testing::eventually;
using td_testing::fake_relay_process;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string. Trailing newlines and blanks are cut because
// the ids read here are compared for exact equality with strings from JSON events.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

json::value parse(const std::string& text) { return json::decode_json(text); }

std::string encode(const json::value& v) {
  return json::encode_json(v);
}

// A context presenting engine-a's certificate and trusting `ca`.
std::shared_ptr<comm::tls_context> context_trusting(const std::string& ca) {
  return td_testing::engine_tls_context(test_pki::folder(), "engine-a", ca);
}

// The replies one handler received.
class replies {
 public:
  // The handler keeps a bare pointer to this object, so the collector must live until the reply to
  // each call it was passed to has come. One collector may serve several calls, and the replies
  // are kept in order of arrival.
  PeerConnection::reply_handler handler() {
    return [this](const json::value& reply) {
      std::lock_guard lock(mutex_);
      got_.push_back(reply);
      changed_.notify_all();
    };
  }
  // Returns early with fewer than `n` replies if the guard time runs out, so callers check the
  // size before indexing. Replies are copied and not consumed, so a second wait(1) returns the
  // same first reply at once.
  std::vector<json::value> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a reply that came before wait() was called is
    // not missed.
    changed_.wait_for(lock, Logic::testing::guard, [&] { return got_.size() >= n; });
    return got_;
  }
  // Never waits. Tests use it to show that nothing has arrived yet, or that nothing more arrived
  // after a later event was seen.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return got_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json::value> got_;
};

// A reply without an integer code reads as -1, so it cannot pass for the success code 0.
std::int64_t code_of(const json::value& reply) { return reply["code"].get_integer_or(-1); }

// Each test starts one or more fake relays, connects to one of them and then compares three views:
// the replies, the calls the fake recorded and the log lines. The fixture owns whatever must
// outlive a test body that an ASSERT leaves early.
class PeerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown still runs after a skip here, and then finds no connections, no relays and no sink.
    if (const std::string missing = Logic::testing::missing_fake_tools(); !missing.empty())
      GTEST_SKIP() << missing;
    comm::register_rpc_protocols();
    log_ = std::make_shared<waiting_log>();
    // Installed before any connection exists, so the line counts in the tests cover a connection
    // from its first attempt.
    sink_ = std::make_unique<applog::testing::scoped_sink>(log_);
    peer_id_ = read_file(test_pki::path("engine-b.id"));
    pool_.start(2);
  }
  void TearDown() override {
    // The order matters: connections stop while their relays still run, the pool is joined once
    // nothing gives it new work, and the sink goes last so that lines logged while shutting down
    // still have a place to go.
    for (auto& c : connections_) c->stop();
    connections_.clear();
    relays_.clear();
    pool_.join();
    sink_.reset();
  }

  // A fake relay running `script`; its port.
  std::string start_relay(const std::string& script) {
    // Relays are appended and stay until TearDown, so the index given to relay() is the order of
    // starting. In a table test relay(0) remains the first row's fake, which is why later rows use
    // last_relay().
    relays_.push_back(std::make_unique<fake_relay_process>(fake_python(), td_tree::source_dir(),
                                                           test_pki::folder(), script));
    return relays_.back()->port();
  }
  event_process& relay(std::size_t i = 0) { return relays_.at(i)->events(); }
  event_process& last_relay() { return relays_.back()->events(); }
  // Between the rows of a table: the connection stopped, a new log.
  void next_row(PeerConnection& c) {
    // The stopped connection stays in `connections_`, so TearDown stops it a second time. The
    // fresh log starts the counts at zero for the next row, whose expectations are exact numbers.
    c.stop();
    log_ = std::make_shared<waiting_log>();
    sink_ = std::make_unique<applog::testing::scoped_sink>(log_);
  }

  // Binds a connection to the manual clock, so time passes for its timers only when a test calls
  // clock_.advance().
  PeerConnectionSettings settings() { return clock_.settings(); }
  std::shared_ptr<PeerConnection> connect_to(const std::string& port,
                                             PeerConnectionSettings s = {}) {
    // An unset `now` marks settings the caller did not fill in, and they are replaced as a whole.
    // A test that changes one field must therefore start from settings(), or its change is lost.
    if (!s.now) s = settings();
    // Both contexts present the same client certificate but trust different roots. The second
    // trusts issuer-ca, the root against which the last test in this file verifies the engine
    // certificates.
    auto c = PeerConnection::create(peer_id_, "127.0.0.1", port, context_trusting("service-ca"),
                                    context_trusting("issuer-ca"), pool_, std::move(s));
    connections_.push_back(c);
    return c;
  }

  // The relay's "call" events of `method` (all methods when empty), once `n` came.
  static std::vector<json::value> wait_calls(event_process& r, const std::string& method,
                                             std::size_t n) {
    // Events reach the test separately from replies, so a call whose reply is already here may not
    // be listed yet. Passing the expected number as `n` closes that gap before the size is
    // checked.
    return r.wait(
        [&](const json::value& e) {
          return event_process::is(e, "call") &&
                 (method.empty() || e["method"].get_string().view() == method);
        },
        n);
  }
  static std::vector<json::value> calls(event_process& r, const std::string& method = "") {
    // With `n` at 0 this is a snapshot of what has been recorded so far. It proves that a call is
    // absent only after some later event has been waited for.
    return wait_calls(r, method, 0);
  }
  json::value call_and_get(PeerConnection& c, const std::string& method, const json::value& args) {
    replies r;
    c.call(method, args, r.handler());
    // When nothing comes within the guard time the result is a null value, so the test fails on
    // its comparison and does not hang.
    auto got = r.wait(1);
    return got.empty() ? json::value() : got[0];
  }

  // Declared first and so destroyed last: the connections below were created with a reference to
  // it.
  comm::service_pool pool_{0, "PEER"};
  manual_clock clock_;
  std::shared_ptr<waiting_log> log_;
  std::unique_ptr<applog::testing::scoped_sink> sink_;
  std::string peer_id_;
  std::vector<std::unique_ptr<fake_relay_process>> relays_;
  // Keeps one owner for each connection, so TearDown can stop it even when the test's own pointer
  // is already gone.
  std::vector<std::shared_ptr<PeerConnection>> connections_;
};

json::value object(const std::string& text) { return parse(text); }

TEST_F(PeerConnectionTest, ACallReachesThePeerThroughTheRelayWithTheConnectArguments) {
  // Nothing connects explicitly. The call itself opens the relay session, waits in the queue and
  // is sent once "connect" has been answered.
  auto c = connect_to(start_relay("{}"));
  const json::value reply = call_and_get(*c, "echo", object(R"({"x": 1, "s": "t"})"));
  EXPECT_EQ(code_of(reply), 0) << reply;
  EXPECT_EQ(reply["data"], object(R"({"x": 1, "s": "t"})"));
  const auto connects = wait_calls(relay(), "connect", 1);
  ASSERT_EQ(connects.size(), 1u);
  const json::value& args = connects[0]["args"];
  EXPECT_EQ(args["EngineId"].get_string().view(), peer_id_);
  // The key must be present and null. count() comes first so that a missing key is not taken for a
  // null one. A first session has no earlier id to offer; the resumed session test shows the later
  // values.
  EXPECT_TRUE(args.count("SessionId") && args["SessionId"].is_null());
  EXPECT_EQ(args["idString"].get_string().view(), comm::engine_id_string());
  EXPECT_EQ(args["protocolVersion"].get_integer(), 1);
  // The relay knows the caller by its client certificate.
  EXPECT_EQ(connects[0]["engine"].get_string().view(), read_file(test_pki::path("engine-a.id")));
  EXPECT_TRUE(log_->wait("PeerConnection: connected"));
}

// Three calls are made before "connect" is answered. In the first row the answer is held back and
// then released, so m1, m2 and m3 go out in that order. In the second row "connect" is refused
// with code 5, so all three get the shutdown reply and the relay sees none of them.
TEST_F(PeerConnectionTest, CallsMadeWhileConnectingAreSentInOrderOrAllCancelled) {
  struct row {
    const char* connect;
    bool answered;
  } rows[] = {{R"([{"hold": true}])", true}, {R"([{"code": 5, "error": "no engine"}])", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.connect);
    const std::string port = start_relay(R"({"connect": {"*": )" + std::string(r.connect) + "}}");
    event_process& fake = last_relay();
    auto c = connect_to(port);
    replies got;
    for (int i = 1; i <= 3; ++i) c->call("m" + std::to_string(i), object("{}"), got.handler());
    if (r.answered) {
      // The "held" event shows that "connect" has arrived and is unanswered, and all three calls
      // were made before this point. Only then does the release let the queue go.
      ASSERT_FALSE(fake.wait_event("held").empty());
      fake.send(R"({"cmd": "release"})");
    }
    const auto answers = got.wait(3);
    ASSERT_EQ(answers.size(), 3u);
    for (const json::value& a : answers) {
      if (r.answered) {
        EXPECT_EQ(code_of(a), 0) << a;
      } else {
        EXPECT_EQ(a, PeerConnection::shutdown_reply());
      }
    }
    wait_calls(fake, "connect", 1);
    // m3 is the last call made, so once it is recorded the snapshot below can be compared with the
    // full expected list.
    if (r.answered) wait_calls(fake, "m3", 1);
    std::vector<std::string> sent;
    for (const json::value& e : calls(fake))
      if (e["method"].get_string().view() != "connect")
        sent.emplace_back(e["method"].get_string().view());
    const std::vector<std::string> expected =
        r.answered ? std::vector<std::string>{"m1", "m2", "m3"} : std::vector<std::string>{};
    EXPECT_EQ(sent, expected);
    // One line for the whole queue, not one per call: the queue is issued or cancelled in a single
    // step.
    EXPECT_EQ(log_->count(r.answered ? "issue queued calls" : "cancel queued calls"), 1u);
    next_row(*c);
  }
}

// Each row ends the relay's "connect" in a different way: a password demand, a missing session id,
// data of the wrong type, an error code, a bare object or a closed connection. The outcome is the
// same each time, a shutdown reply for the waiting call, and only the logged reason differs.
TEST_F(PeerConnectionTest, ARefusedOrMalformedConnectFailsTheCallsAndSendsNothingMore) {
  struct row {
    const char* reply;
    const char* line;
  } rows[] = {
      {R"({"data": {"PasswordProtocol": 2}})",
       "PeerConnection: connect failed (password required)"},
      {R"({"data": {"SessionId": null}})", "PeerConnection: connect call failed (no SessionId)"},
      {R"({"raw": 5})", "PeerConnection: connect failed (data is not an object)"},
      {R"({"code": 9, "error": "engine unknown"})",
       "PeerConnection: connect call failed (9) engine unknown"},
      {R"({"raw": {"SessionId": "s"}})", "PeerConnection: connect failed ("},
      {R"({"close": true})", "cancel queued calls"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.reply);
    const std::string port = start_relay(R"({"connect": {"*": [)" + std::string(r.reply) + "]}}");
    event_process& fake = last_relay();
    auto c = connect_to(port);
    EXPECT_EQ(call_and_get(*c, "echo", object("{}")), PeerConnection::shutdown_reply());
    EXPECT_TRUE(log_->wait(r.line));
    // Without this wait the snapshot below could be taken before the "connect" event arrives and
    // count 0 instead of 1.
    wait_calls(fake, "connect", 1);
    EXPECT_EQ(calls(fake).size(), 1u);  // "connect" only
    next_row(*c);
  }
}

// Path of the test: relay A redirects to B, B refuses with code 3, and the first call fails. The
// second call goes to A again, whose second scripted answer accepts. A therefore sees two
// "connect" calls and B one.
TEST_F(PeerConnectionTest, ARedirectIsFollowedOnceAndAFailureThenReturnsToTheDefaultRelay) {
  // Started first because A's script needs this port. As a result relay(0) is the redirect target
  // and relay(1) the default relay.
  const std::string b_port = start_relay(R"({"connect": {"*": [{"code": 3, "error": "no"}]}})");
  const std::string a_port = start_relay(R"({"connect": {"*": [{"data": {"redirect":
      {"host": "127.0.0.1", "port": )" + b_port +
                                         R"(}}}, {"data": {}}]}})");
  auto c = connect_to(a_port);
  EXPECT_EQ(call_and_get(*c, "echo", object("{}")), PeerConnection::shutdown_reply());
  EXPECT_TRUE(log_->wait("PeerConnection: redirect to "));
  EXPECT_EQ(wait_calls(relay(0), "connect", 1).size(), 1u);
  EXPECT_EQ(wait_calls(relay(1), "connect", 1).size(), 1u);
  // The next session goes to the default relay again, which now accepts.
  EXPECT_EQ(code_of(call_and_get(*c, "echo", object("{}"))), 0);
  EXPECT_EQ(wait_calls(relay(1), "connect", 2).size(), 2u);
  EXPECT_EQ(calls(relay(0), "connect").size(), 1u);
  // The port in the text ties the count to relay A, so the attempt at B is left out.
  EXPECT_EQ(log_->count("connecting to proxy server 127.0.0.1:" + a_port), 2u);
}

// Each target breaks one rule: an empty host, port 0, a port above 65535, a port given as a
// string, a host of 254 characters, which is longer than DNS allows, and a missing host. None may
// lead to a second connection attempt.
TEST_F(PeerConnectionTest, AnUnusableRedirectIsAFailure) {
  const std::string long_host(254, 'h');
  for (const std::string& target : std::vector<std::string>{
           R"({"host": "", "port": 443})", R"({"host": "127.0.0.1", "port": 0})",
           R"({"host": "127.0.0.1", "port": 70000})", R"({"host": "127.0.0.1", "port": "443"})",
           R"({"host": ")" + long_host + R"(", "port": 443})", R"({"port": 443})"}) {
    SCOPED_TRACE(target);
    const std::string port =
        start_relay(R"({"connect": {"*": [{"data": {"redirect": )" + target + "}}]}}");
    auto c = connect_to(port);
    EXPECT_EQ(call_and_get(*c, "echo", object("{}")), PeerConnection::shutdown_reply());
    // The one line is the attempt at the default relay. A followed redirect would add a second.
    EXPECT_EQ(log_->count("connecting to proxy server"), 1u);
    next_row(*c);
  }
}

TEST_F(PeerConnectionTest, GetConnectionWaitsFiveTimesThenGivesUp) {
  PeerConnectionSettings s = settings();
  // This wait has to run in real time, since nobody advances the manual clock while
  // get_connection() blocks. Five waits of 20 ms keep the test near 100 ms.
  s.attempt_wait = 20ms;  // silence never ends: every wait runs out
  auto c = connect_to(start_relay(R"({"connect": {"*": [{"silence": true}]}})"), s);
  const auto [connection, hold] = c->get_connection();
  EXPECT_FALSE(connection);
  EXPECT_FALSE(hold);
  EXPECT_EQ(log_->count("PeerConnection: waiting for connection"), 5u);
  EXPECT_EQ(log_->count("PeerConnection: get_connection timeout"), 1u);
}

// While somebody still holds the failed session, get_connection() finds it and gives up without
// waiting or connecting. Once the last holder lets go, the session disappears and the next
// get_connection() opens a new one, which the second scripted answer accepts.
TEST_F(PeerConnectionTest, GetConnectionFailsAtOnceOnAFailedSessionAndRetriesOnceItIsGone) {
  auto c =
      connect_to(start_relay(R"({"connect": {"*": [{"code": 5, "error": "x"}, {"data": {}}]}})"));
  c->get_connection_async();
  // This pointer keeps the session alive after its failure. Without it the session could be gone
  // before the state is read, and get_connection() below would start a new one.
  std::shared_ptr<PeerConnection::remote_state> failed = c->proxy_session();
  ASSERT_TRUE(failed);
  ASSERT_TRUE(eventually([&] { return failed->state() == PeerConnection::session_failed; }));
  EXPECT_FALSE(c->get_connection().first);
  EXPECT_EQ(log_->count("PeerConnection: get_connection failed"), 1u);
  // Still one "connect": the failed get_connection() did not try the relay again.
  EXPECT_EQ(wait_calls(relay(), "connect", 1).size(), 1u);
  failed.reset();
  // Letting go is not enough by itself, because other owners may still be finishing with the
  // session, so the test polls until it is gone.
  ASSERT_TRUE(eventually([&] { return !c->proxy_session(); }));
  const auto [connection, hold] = c->get_connection();
  EXPECT_EQ(connection, c);
  EXPECT_TRUE(hold);
  EXPECT_EQ(wait_calls(relay(), "connect", 2).size(), 2u);
}

TEST_F(PeerConnectionTest, HoldersShareOneTokenAndTheLastReleaseMovesTheLastUse) {
  auto c = connect_to(start_relay("{}"));
  auto first = c->get_connection();
  auto second = c->get_connection();
  ASSERT_TRUE(first.second);
  // Both callers get the same token, so the use count of one shared object tells whether anybody
  // still holds the connection.
  EXPECT_EQ(first.second, second.second);
  clock_.advance(1000s);
  EXPECT_EQ(c->seconds_to_expiry(), 86'400 - 1000);
  // The second holder remains, so neither the last use nor the idle timer moves: 86400 - 1000 =
  // 85400 seconds are still left.
  first = {};
  EXPECT_EQ(log_->count("idle timeout in"), 0u);
  EXPECT_EQ(c->seconds_to_expiry(), 86'400 - 1000);
  // The last release counts as a use at the current time, so the full 86400 seconds are left again
  // and the idle timeout starts from here.
  second = {};
  EXPECT_EQ(log_->count("PeerConnection: idle timeout in 3 minutes"), 1u);
  EXPECT_EQ(c->seconds_to_expiry(), 86'400);
  // While a hold exists the idle timer only polls.
  auto held = c->get_connection();
  clock_.advance(1000s);
  // 1000 s is far beyond the 180 s idle limit, yet the connection stays open because of the hold.
  // The pending timer checked next shows that it will look again later.
  EXPECT_EQ(log_->count("idle connection shutdown"), 0u);
  EXPECT_GE(clock_.pending(), 1u);
}

TEST_F(PeerConnectionTest, BothSessionsCloseThreeMinutesAfterTheLastCall) {
  auto c = connect_to(start_relay("{}"));
  ASSERT_EQ(code_of(call_and_get(*c, "echo", object("{}"))), 0);  // at 0 s
  clock_.advance(179s);
  ASSERT_EQ(code_of(call_and_get(*c, "echo", object("{}"))), 0);  // at 179 s
  clock_.advance(180s - 1ms);                                     // 359 s - 1 ms
  // Counted from the first call the limit would have passed at 180 s. The call at 179 s moved it
  // to 179 + 180 = 359 s, one millisecond from now.
  EXPECT_EQ(log_->count("idle connection shutdown"), 0u);
  clock_.advance(1ms);  // 180 s after the last call
  EXPECT_EQ(log_->count("PeerConnection: idle connection shutdown"), 1u);
  EXPECT_EQ(relay().wait_event("closed").size(), 1u);
  // The next call opens a new relay session.
  EXPECT_EQ(code_of(call_and_get(*c, "echo", object("{}"))), 0);
  EXPECT_EQ(wait_calls(relay(), "connect", 2).size(), 2u);
}

TEST_F(PeerConnectionTest, SecondsToExpiryCountFromTheLastUse) {
  auto c = connect_to("1");  // nothing connects: expiry needs no session
  // Each first number is added to the time already passed. 23 h 59 min is 86340 s, which leaves
  // 60; one more second leaves 59; 59 more leave 0. The extra hour shows that the result stops at
  // 0 and does not turn negative.
  for (const auto& [after, left] : std::vector<std::pair<std::chrono::seconds, int>>{
           {0s, 86'400}, {23h + 59min, 60}, {1s, 59}, {59s, 0}, {1h, 0}}) {
    clock_.advance(after);
    EXPECT_EQ(c->seconds_to_expiry(), left);
  }
}

TEST_F(PeerConnectionTest, ADeadlineAnswersOnceWithCode11AndDropsTheLateReply) {
  auto c = connect_to(start_relay(R"({"methods": {"slow": {"hold": true}}})"));
  replies got;
  c->call("slow", object(R"({"n": 1})"), got.handler(), 5000ms);
  // The call must have reached the relay before the clock moves, so that its deadline runs out
  // while it waits for a reply and not while it is queued.
  ASSERT_FALSE(relay().wait_event("held").empty());
  clock_.advance(4999ms);
  EXPECT_EQ(got.count(), 0u);
  clock_.advance(1ms);
  // The handler may run on a pool thread after advance() returns, so the answer is waited for and
  // not just counted.
  ASSERT_EQ(got.wait(1).size(), 1u);
  EXPECT_EQ(code_of(got.wait(1)[0]), 11);
  relay().send(R"({"cmd": "release"})");
  ASSERT_FALSE(relay().wait_event("released").empty());
  // The late reply came before this one on the same connection.
  EXPECT_EQ(code_of(call_and_get(*c, "echo", object("{}"))), 0);
  EXPECT_TRUE(log_->wait("late reply to slow dropped"));
  EXPECT_EQ(got.count(), 1u);
}

TEST_F(PeerConnectionTest, StopAnswersQueuedCallsAndCallAndWaitNeedsASession) {
  auto c = connect_to(start_relay(R"({"connect": {"*": [{"silence": true}]}})"));
  // call_and_wait() does not queue and does not start a session, so with none open it throws. The
  // plain call() below does both.
  EXPECT_THROW(c->call_and_wait("echo", object("{}")), comm::connection_failure);
  replies got;
  c->call("echo", object("{}"), got.handler());
  // Makes sure the session is in the middle of connecting when stop() comes, so the call is
  // answered from the queue.
  ASSERT_FALSE(wait_calls(relay(), "connect", 1).empty());
  c->stop();
  ASSERT_EQ(got.wait(1).size(), 1u);
  EXPECT_EQ(got.wait(1)[0], PeerConnection::shutdown_reply());
}

TEST_F(PeerConnectionTest, ASessionEndingBeforeTheReplyAnswersAConnectionFailure) {
  auto c = connect_to(start_relay(R"({"methods": {"drop": {"close": true}}})"));
  EXPECT_EQ(call_and_get(*c, "drop", object("{}")), PeerConnection::shutdown_reply());
  // The next call starts a new relay session.
  EXPECT_EQ(code_of(call_and_get(*c, "echo", object("{}"))), 0);
  EXPECT_EQ(wait_calls(relay(), "connect", 2).size(), 2u);
}

// A whole photo comes in one reply: a session takes one past the negotiated 16 MiB.
TEST_F(PeerConnectionTest, AReplyLargerThanTheNegotiatedSizeArrives) {
  // 16 MiB is 16,777,216 bytes, so 20,000,000 bytes of content are more than 3 MB past it.
  auto c = connect_to(start_relay(R"({"methods": {"photo": {"content_bytes": 20000000}}})"));
  const json::value photo = call_and_get(*c, "photo", object("{}"));
  // On failure only the error field and the log are printed, not the reply with its large content.
  ASSERT_EQ(code_of(photo), 0) << json::encode_json(photo["error"]) << log_->all();
  EXPECT_EQ(photo["data"]["Content"].get_binary().size(), 20000000u);
}

// ---- local sessions ----

// A relay whose "connect" offers an endpoint of the fake with certificate `cert`.
std::string direct_script(const std::string& cert, const std::string& finder = "{}") {
  // The port is written as "endpoint:" plus the certificate name, because the real port is not
  // known until the fake has started. The resumed session test confirms that the connection is
  // then made to the endpoint's actual port.
  return R"({"endpoints": [")" + cert + R"("], "connect": {"*": [{"data": {"EngineFinder": )" +
         finder + R"(, "EngineDirect": {"address": "127.0.0.1", "port": "endpoint:)" + cert +
         R"("}}}]}})";
}

// The accepted rows vary the finder: it is empty, or its key is empty, or its port is 0, a string
// or negative. Such a finder is ignored and the direct address used. The refused rows vary the
// certificate: another engine's name, another issuer, or expired. There the calls go on through
// the relay.
TEST_F(PeerConnectionTest, ALocalSessionIsUsedOnlyWhenItsCertificateNamesTheEngine) {
  struct row {
    const char* cert;
    const char* finder;
    bool accepted;
  } rows[] = {
      {"engine-b", "{}", true},
      {"engine-b-altname", R"({"key": "k", "port": 0})", true},
      {"engine-b", R"({"key": "", "port": 9})", true},
      {"engine-b", R"({"key": "k", "port": "9"})", true},
      {"engine-b", R"({"key": "k", "port": -5})", true},
      {"engine-b-wrongname", "{}", false},
      {"engine-b-otherca", "{}", false},
      {"engine-b-expired", "{}", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.cert) + " " + r.finder);
    const std::string port = start_relay(direct_script(r.cert, r.finder));
    event_process& fake = last_relay();
    auto c = connect_to(port);
    ASSERT_EQ(code_of(call_and_get(*c, "first", object("{}"))), 0);
    // The outcome of the local attempt has to be settled before "second" is sent, since the path
    // of that call is what the row checks.
    ASSERT_TRUE(log_->wait(r.accepted ? "local connection succeeded" : "local connection failed"));
    EXPECT_EQ(log_->count("looking for local engine"), 0u);
    EXPECT_EQ(code_of(call_and_get(*c, "second", object("{}"))), 0);
    const auto second = wait_calls(fake, "second", 1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["direct"].get_boolean_or(false), r.accepted);
    EXPECT_EQ(log_->count("PeerConnection: using local connection"), r.accepted ? 1u : 0u);
    if (std::string(r.cert) == "engine-b-wrongname") {
      // Refused before "connect": the endpoint heard no call at all.
      EXPECT_EQ(log_->count("cert common name: " + read_file(test_pki::path("engine-c.id"))), 1u);
      EXPECT_EQ(log_->count("local connection failed (invalid certificate)"), 1u);
      for (const json::value& e : calls(fake)) EXPECT_FALSE(e["direct"].get_boolean_or(false)) << e;
    }
    next_row(*c);
  }
}

TEST_F(PeerConnectionTest, TheLanFinderLeadsToTheLocalEngine) {
  // The peer's finder, answering with its TLS endpoint's port; found on 127.0.0.1.
  start_relay(R"({"endpoints": ["engine-b"]})");
  const auto endpoint = relay(0).wait_event("endpoint");
  ASSERT_EQ(endpoint.size(), 1u);
  // The finder runs inside the test process and hands out the TLS port of the first fake's
  // endpoint. The second fake is the relay, and it tells the connection only the finder's key and
  // UDP port.
  auto finder = comm::udp_finder::create(
      static_cast<std::uint16_t>(endpoint[0]["port"].get_integer()), pool_);
  // A shared_ptr made from nullptr with a deleter still runs the deleter, so the finder is stopped
  // on every way out of the test, including a failed ASSERT.
  const std::shared_ptr<void> stop_finder(nullptr, [finder](void*) { finder->stop(); });
  const std::string port =
      start_relay(R"({"connect": {"*": [{"data": {"EngineFinder": {"key": ")" + finder->key() +
                  R"(", "port": )" + std::to_string(finder->local_port()) + R"(}}}]}})");
  auto c = connect_to(port);
  ASSERT_EQ(code_of(call_and_get(*c, "first", object("{}"))), 0);
  ASSERT_TRUE(log_->wait("local connection succeeded"));
  EXPECT_EQ(
      log_->count("looking for local engine on udp port " + std::to_string(finder->local_port())),
      1u);
  EXPECT_EQ(code_of(call_and_get(*c, "second", object("{}"))), 0);
  const auto second = wait_calls(relay(0), "second", 1);  // answered by the endpoint's fake
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0]["direct"].get_boolean_or(false));
}

// The answers of the relay in turn: id S with the real endpoint, id S with port 1, id T with port
// 1. In round 2 the id is unchanged, so the endpoint remembered from round 1 is used and the new
// port ignored. In round 3 the id is new, so the address in that reply counts.
TEST_F(PeerConnectionTest, AResumedSessionReusesTheRecordsItUsedBefore) {
  const std::string port = start_relay(R"({"endpoints": ["engine-b"], "connect": {"*": [
      {"data": {"SessionId": "S", "EngineDirect": {"address": "127.0.0.1", "port": "endpoint:engine-b"}}},
      {"data": {"SessionId": "S", "EngineDirect": {"address": "127.0.0.1", "port": 1}}},
      {"data": {"SessionId": "T", "EngineDirect": {"address": "127.0.0.1", "port": 1}}}]}})");
  auto c = connect_to(port);
  const std::string endpoint_port =
      std::to_string(relay().wait_event("endpoint")[0]["port"].get_integer());
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(code_of(call_and_get(*c, "echo", object("{}"))), 0);
    // The log is not replaced between rounds, so round n waits for the nth such line.
    ASSERT_TRUE(log_->wait("connecting to engine 127.0.0.1:", static_cast<std::size_t>(round)));
    c->stop();  // the next call starts a new relay session
    // A call made while the old session still counts as connected could go out on it, and the
    // round would have no "connect" of its own.
    ASSERT_TRUE(eventually([&] {
      auto s = c->proxy_session();
      return !s || s->state() != PeerConnection::session_connected;
    }));
  }
  // The same fake also records calls arriving at its direct endpoint, so those marked direct are
  // filtered out to leave the relay's own.
  const auto relay_connects = relay().wait(
      [](const json::value& e) {
        return event_process::is(e, "call") && e["method"].get_string().view() == "connect" &&
               !e["direct"].get_boolean_or(false);
      },
      3);
  ASSERT_EQ(relay_connects.size(), 3u);
  EXPECT_TRUE(relay_connects[0]["args"]["SessionId"].is_null());
  EXPECT_EQ(relay_connects[1]["args"]["SessionId"], json::value("S"));
  EXPECT_EQ(relay_connects[2]["args"]["SessionId"], json::value("S"));
  // Rounds 1 and 2 (same session) use the endpoint; round 3 (a new id) reads its reply.
  EXPECT_EQ(log_->count("connecting to engine 127.0.0.1:"), 3u);
  EXPECT_EQ(log_->count("connecting to engine 127.0.0.1:" + endpoint_port), 2u);
}

// The two values sit on either side of the limit: a relay idle for 60 seconds stays open and one
// idle for 61 is closed. The hook supplies the idle time, so no real traffic has to be timed.
TEST_F(PeerConnectionTest, AnIdleRelayIsClosedWhileTheLocalSessionCarriesTheCalls) {
  for (const unsigned idle : {60u, 61u}) {
    SCOPED_TRACE(idle);
    PeerConnectionSettings s = settings();
    s.idle_seconds = [idle](comm::connection&) { return idle; };
    const std::string port = start_relay(direct_script("engine-b"));
    event_process& fake = last_relay();
    auto c = connect_to(port, s);
    // Opens the session without making a call, so the count of "using local connection" lines
    // further down starts at zero.
    auto held = c->get_connection();
    ASSERT_TRUE(held.first);
    ASSERT_TRUE(log_->wait("local connection succeeded"));
    clock_.advance(90s);
    EXPECT_EQ(log_->count("PeerConnection: idle proxy conenction shutdown"), idle > 60 ? 1u : 0u);
    if (idle > 60) {
      EXPECT_FALSE(fake.wait_event("closed").empty());
      EXPECT_EQ(code_of(call_and_get(*c, "echo", object("{}"))), 0);
      // call_and_wait() needs an open session, and with the relay closed the local one is enough.
      EXPECT_EQ(c->call_and_wait("echo", object(R"({"k": 2})")), object(R"({"k": 2})"));
      // One "connect" went to the relay and one to the endpoint. A reopened relay session would
      // make a third.
      EXPECT_EQ(wait_calls(fake, "connect", 2).size(), 2u);  // no new relay session
      EXPECT_EQ(log_->count("PeerConnection: using local connection"), 2u);
    }
    // Released before next_row(), so that whatever the release logs lands in this row's log and
    // not in the next one.
    held = {};
    next_row(*c);
  }
}

// Checks the test certificates themselves with an independent tool. The wrongname certificate
// verifies here, so its refusal in the local session test comes from the name and not from the
// chain, while the expired and otherca ones fail already at this level.
TEST(PeerConnectionPki, OpensslAgreesWithTheEngineCertificateVariants) {
  if (test_pki::folder().empty()) GTEST_SKIP() << "no openssl tool";
  for (const auto& [cert, valid] :
       std::vector<std::pair<std::string, bool>>{{"engine-b", true},
                                                 {"engine-b-altname", true},
                                                 {"engine-b-wrongname", true},
                                                 {"engine-b-expired", false},
                                                 {"engine-b-otherca", false}}) {
    const std::string command = "openssl verify -CAfile '" + test_pki::path("issuer-ca.pem") +
                                "' '" + test_pki::path(cert + ".pem") + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()) == 0, valid) << cert;
  }
}

}  // namespace peer_connection_test
