// The remote UI relay in one process: a UI server on 127.0.0.1 serving its connections through
// the manager, and the fake relay (TDEngine/testing/fake_relay.py, JSON) impersonating the
// remote engine ("connect", "login", method answers, notifications).  Reconnections run on a
// scheduler the test steps.
#include "TDEngine/peers/transfer_ui.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>

#include "TDEngine/testing/fake_relay_process.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/testing/transfer_ui_test_support.hpp"
#include "TDEngine/testing/ui_harness.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/comm_ui_server.hpp"
#include "cmake/test_tree.hpp"
#include "comm/exception.hpp"
#include "comm/protocol_http.hpp"
#include "comm/protocol_rpc.hpp"
#include "dba/test_support.hpp"

namespace transfer_ui_test {

using Logic::TransferUI;
using Logic::TransferUIManager;
using Logic::testing::command_output;
using Logic::testing::fake_python;
using Logic::testing::json_client;
using Logic::testing::manual_scheduler;
using Logic::testing::read_file;
using Logic::testing::test_pki;
using Logic::testing::waiting_log;
using td_testing::fake_relay_process;
using namespace std::chrono_literals;

// Steps a manager through its attempts by hand. A test starts a relay, then the manager with that
// relay's port, then the UI server if it needs local clients. Reconnection timers fire only when
// the test runs them, so a delay of an hour costs no time.
class TransferUITest : public Logic::testing::service_test {
 protected:
  void SetUp() override {
    service_test::SetUp();
    // A skip inside the base SetUp returns only from that function, so this one has to check for
    // it.
    if (IsSkipped()) return;
    comm::register_http_server_protocol();
  }
  void TearDown() override {
    // The server goes before the manager its connections are relayed through, and the manager
    // before the relays it talks to. The null checks cover tests without a server and a skipped
    // SetUp.
    if (server_) server_->stop(0s);
    server_.reset();
    if (manager_) manager_->stop();
    manager_.reset();
    relays_.clear();
    service_test::TearDown();
  }

  fake_relay_process& start_relay(const std::string& script) {
    // Held by pointer, so the reference returned stays valid when a later relay makes the vector
    // grow.
    relays_.push_back(std::make_unique<fake_relay_process>(fake_python(), td_tree::source_dir(),
                                                           test_pki::folder(), script));
    return *relays_.back();
  }
  // The manager started and its first attempt run.
  void start_manager(const std::string& port) {
    manager_ = TransferUIManager::create(
        json::value("user1"), json::value("s3cret"),
        Logic::testing::fake_relay_ui_settings(port, "engine-a", scheduler_));
    // start() only arms the first attempt, due after a second; run(1) carries it out.
    manager_->start();
    ASSERT_EQ(scheduler_.wait(1), 1s);
    scheduler_.run(1);
  }
  std::uint16_t serve() {
    server_ = Logic::make_comm_ui_server(2, std::nullopt);
    // manager_ is handed over as it is now, so start_manager has to come first.
    server_->set_factory({Logic::RemoteUiRelay{manager_, nullptr}, {}});
    return server_->local_port();
  }
  static json::value parse(const std::string& text) { return json::decode_json(text); }

  manual_scheduler scheduler_;
  std::vector<std::unique_ptr<fake_relay_process>> relays_;
  std::shared_ptr<TransferUIManager> manager_;
  std::shared_ptr<Logic::UiServer> server_;
};

// A piece of a relay script without its outer braces, so that a test can add "methods" after it.
// The password has to match the one start_manager gives.
constexpr const char* k_login = R"("connect": {"*": [{"data": {"PasswordProtocol": 1}}]},
                                   "login": {"password": "s3cret"})";

// Covers both local ways in: JSON clients, which get the remote reply unchanged, and HTTP, where a
// reply with Content and Content-Type becomes the response body.
TEST_F(TransferUITest, TheRemoteEngineAnswersEveryLocalCallAndNotifiesEveryClient) {
  // "AAEC/w==" is the bytes 00 01 02 ff.
  fake_relay_process& relay = start_relay(std::string("{") + k_login + R"(, "methods": {
      "getThing": {"data": {"x": 1}},
      "refuse": {"code": 5, "error": "no such thing"},
      "getPhoto": {"data": {"Content": "AAEC/w==", "Content-Type": "image/jpeg"}},
      "getBroken": {"data": {"Content": "%%%", "Content-Type": "image/jpeg"}}}})");
  start_manager(relay.port());
  const auto logins = relay.calls("login", 1);
  ASSERT_EQ(logins.size(), 1u);
  const std::uint16_t port = serve();

  json_client a(port), b(port);
  const json::value answer = a.call("getThing", R"({"Id": 3})");
  EXPECT_EQ(answer["code"].get_integer(), 0) << answer;
  EXPECT_EQ(answer["data"], parse(R"({"x": 1})"));
  EXPECT_EQ(relay.calls("getThing", 1).at(0)["args"], parse(R"({"Id": 3})"));
  const json::value refused = b.call("refuse");
  EXPECT_EQ(refused["code"].get_integer(), 5) << refused;
  EXPECT_EQ(refused["error"], json::value("no such thing"));
  // Not an HTTP call: the reply as the remote sent it.
  EXPECT_EQ(a.call("getPhoto")["data"]["Content"], json::value("AAEC/w=="));

  // Both clients have had a reply by now, so their conversations are up when the notification is
  // sent, once, to the login session.
  relay.send(R"({"cmd": "notify_session", "session": )" +
             std::to_string(logins[0]["session"].get_integer()) +
             R"(, "name": "EngineStatus", "data": {"Status": 2}})");
  for (json_client* client : {&a, &b}) {
    const json::value n = client->notification("EngineStatus");
    EXPECT_EQ(n["kind"], json::value("EngineStatus"));
    EXPECT_EQ(n["data"], parse(R"({"Status": 2})"));
  }

  // Only the HTTP part needs curl; the checks above have run by then, and a failure among them
  // still counts.
  if (command_output("curl --version").empty()) GTEST_SKIP() << "no curl";
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::string file = path("body");
  const std::string got = command_output("curl -sS --max-time 60 -o '" + file +
                                         "' -w '%{http_code} %{content_type} %{size_download}' '" +
                                         url + "/getPhoto?Id=1'");
  // Eight base64 characters decode to four bytes, so a size of 4 shows that the decoded bytes were
  // sent, not the text.
  EXPECT_EQ(got, "200 image/jpeg 4");
  // The length is given because the bytes start with a zero, at which a plain C string would end.
  EXPECT_EQ(read_file(file), std::string("\x00\x01\x02\xff", 4));
  // The text %%% is not base64. The test fixes only that the answer is no success, not which error
  // it is.
  EXPECT_NE(command_output("curl -sS -o /dev/null -w '%{http_code}' '" + url + "/getBroken'"),
            "200");
}

TEST_F(TransferUITest, ALostRelayFailsItsConversationsAndNoneLiveRefusesConnections) {
  fake_relay_process& relay = start_relay(std::string("{") + k_login + "}");
  start_manager(relay.port());
  const auto logins = relay.calls("login", 1);
  ASSERT_EQ(logins.size(), 1u);
  // Bound to the connection that is about to be dropped.
  const std::shared_ptr<TransferUI> first = TransferUI::create(manager_->get_proxy_connection());

  relay.send(R"({"cmd": "drop", "session": )" + std::to_string(logins[0]["session"].get_integer()) +
             "}");
  ASSERT_EQ(scheduler_.wait(2), 3600s);  // lost: the next attempt an hour later
  EXPECT_EQ(manager_->backoff(), 2u);
  EXPECT_TRUE(log_->wait("sleeping for 01:00:00"));
  // True only for a connection_failure with the expected text: a call that returns gives false,
  // and another type of exception escapes and fails the test.
  const auto terminated = [&](TransferUI& ui) {
    try {
      ui.dispatch_call("getThing", json::value::make_object(), {});
    } catch (const comm::connection_failure& e) {
      return std::string(e.what()).find("proxy connection terminated") != std::string::npos;
    }
    return false;
  };
  EXPECT_TRUE(terminated(*first));
  EXPECT_THROW(manager_->get_proxy_connection(), comm::connection_failure);
  {
    // A UI connecting now is dropped without a conversation.
    const std::uint16_t port = serve();
    comm::testing::loopback_client c(port);
    c.send(R"({"type":1,"id":1,"method":"getThing","args":{}})"
           "\n");
    // An empty read up to the end means that the server closed the connection without answering
    // the call.
    EXPECT_EQ(c.read_to_end(), "");
    EXPECT_TRUE(log_->wait("proxy connection not available"));
  }

  scheduler_.run(2);
  // The count includes the first login, so two means that the new attempt has logged in as well.
  ASSERT_EQ(relay.calls("login", 2).size(), 2u);
  EXPECT_TRUE(manager_->get_proxy_connection());
  EXPECT_TRUE(terminated(*first));  // still bound to the lost one
}

TEST_F(TransferUITest, RedirectsAreFollowedAfterASecondAndFailuresBackOffToTheDefault) {
  fake_relay_process& refusing =
      start_relay(R"({"connect": {"*": [{"code": 5, "error": "not now"}]}})");
  // port() is text, so without quotes around it the port becomes a JSON number. The first row adds
  // the quotes and must be rejected.
  const std::string redirect_to = R"({"host": "127.0.0.1", "port": )" + refusing.port() + "}";
  // The bad redirects have a port given as text, a host of 254 characters (a DNS name has at most
  // 253), ports just outside 1 to 65535, and no host. Each counts as a failure: the manager keeps
  // its own endpoint and waits an hour, with the backoff at 2.
  struct row {
    std::string redirect;
    std::chrono::seconds delay;
    unsigned backoff;
  } rows[] = {
      {R"({"host": "127.0.0.1", "port": ")" + refusing.port() + R"("})", 3600s, 2},
      {R"({"host": ")" + std::string(254, 'h') + R"(", "port": 9443})", 3600s, 2},
      {R"({"host": "127.0.0.1", "port": 0})", 3600s, 2},
      {R"({"host": "127.0.0.1", "port": 65536})", 3600s, 2},
      {R"({"port": 9443})", 3600s, 2},
      {redirect_to, 1s, 1},  // last: the loop below starts from it
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.redirect);
    // Stopped before the scheduler is cleared, so that the old manager cannot arm a timer
    // afterwards and shift the numbers the waits go by.
    if (manager_) manager_->stop();
    scheduler_.clear();
    fake_relay_process& relay =
        start_relay(R"({"connect": {"*": [{"data": {"redirect": )" + r.redirect + "}}]}}");
    start_manager(relay.port());
    EXPECT_EQ(scheduler_.wait(2), r.delay);
    EXPECT_EQ(manager_->backoff(), r.backoff);
    // A backoff of 1 marks the good redirect, the one row whose endpoint moves.
    const std::string expected_port = r.backoff == 1 ? refusing.port() : relay.port();
    EXPECT_EQ(manager_->endpoint(), (Logic::Endpoint{"127.0.0.1", expected_port}));
  }

  // From the redirected endpoint, ten more failures reach 2048 and the default endpoint.
  const std::string home = relays_.back()->port();
  // Timer 1 was the first attempt; timer 2 is the one the redirect armed, and it has not run yet.
  std::size_t n = 2;
  // Each pass runs timer n and waits for the one its failure arms. The first pass runs timer 2,
  // waits for timer 3 and finds a backoff of 2; the value then doubles up to 2048, where the
  // endpoint changes back.
  for (unsigned expected = 2; expected <= 2048; expected *= 2) {
    scheduler_.run(n);
    ASSERT_EQ(scheduler_.wait(++n), 3600s);
    EXPECT_EQ(manager_->backoff(), expected);
    EXPECT_EQ(manager_->endpoint().port, expected < 2048 ? refusing.port() : home);
  }
}

TEST_F(TransferUITest, AfterStopNothingIsServedOrAttempted) {
  fake_relay_process& relay = start_relay(std::string("{") + k_login + "}");
  start_manager(relay.port());
  ASSERT_EQ(relay.calls("login", 1).size(), 1u);
  manager_->stop();
  EXPECT_TRUE(log_->wait("TransferUIManager::stop() join"));
  EXPECT_THROW(manager_->get_proxy_connection(), comm::connection_failure);
  // stop joined the pool: whatever the connection's end decided has run, and armed nothing.
  EXPECT_EQ(scheduler_.count(), 1u);
}

}  // namespace transfer_ui_test
