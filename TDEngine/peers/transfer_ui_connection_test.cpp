// The remote-UI login session against the fake relay (JSON): the "connect" and "login"
// exchanges, the password proof checked with the openssl tool, and the relayed UI conversations.
#include "TDEngine/peers/transfer_ui_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <future>
#include <thread>

#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/testing/fake_relay_process.hpp"
#include "applog/testing.hpp"
#include "cmake/test_tree.hpp"
#include "comm/exception.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/tls_connection.hpp"
#include "dba/test_support.hpp"

namespace transfer_ui_connection_test {

using Logic::TransferUIConnection;
using Logic::TransferUIConnectionStatus;
using Logic::testing::fake_python;
using Logic::testing::test_pki;
using Logic::testing::waiting_log;
using td_testing::event_process;
using td_testing::eventually;
using td_testing::fake_relay_process;

// SHA-1 of `text` as the openssl tool computes it (lower-case hex).
std::string openssl_sha1(const std::string& text) {
  // The text stands inside single quotes in the shell command, so it must hold no single quote
  // itself. printf '%s' adds no newline, which would change the digest, and -r puts the digest
  // first on the line, so the first 40 characters are its 160 bits in hex.
  const std::string command = "printf '%s' '" + text + "' | openssl dgst -sha1 -r";
  return dba::testing::command_output(command).substr(0, 40);
}

// A relayed UI conversation: only its protocol matters here, and when it may call.
class ui_state : public comm::state {
 public:
  // A promise takes one value: a second call would throw std::future_error, so one ui_state serves
  // one conversation.
  void connected() override { connected_.set_value(); }
  // The relay's own end of the handshake can finish before ours: a call needs ours.
  bool wait_connected() {
    // Waiting leaves the future's value in place, so this can be asked again; false means the
    // guard time passed first.
    return ready_.wait_for(Logic::testing::guard) == std::future_status::ready;
  }

 private:
  std::promise<void> connected_;
  // Must stay below connected_: members are initialised in declaration order, and this one takes
  // its future from that promise.
  std::future<void> ready_ = connected_.get_future();
};

// Runs TLS conversations against a relay process driven by a JSON script. login() is the usual
// entry: it starts the relay, creates the session on status_ and connects it, then returns without
// waiting for the exchange, so a test must wait for a relay call, an event, a log line or a status
// code before it checks a result.
class TransferUIConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from here with relay_, sink_ and context_ still null, but TearDown runs all
    // the same and has to cope with that.
    if (const std::string missing = Logic::testing::missing_fake_tools(); !missing.empty())
      GTEST_SKIP() << missing;
    comm::register_rpc_protocols();
    log_ = std::make_shared<waiting_log>();
    sink_ = std::make_unique<applog::testing::scoped_sink>(log_);
    context_ = td_testing::engine_tls_context(test_pki::folder(), "engine-a", "service-ca");
    pool_.start(2);
  }
  void TearDown() override {
    // The connections are stopped first, and the sink goes only after the pool is joined, so what
    // the pool's threads log on their way out still reaches log_.
    for (auto& c : connections_) c->stop();
    connections_.clear();
    relay_.reset();
    pool_.join();
    sink_.reset();
  }

  void start_relay(const std::string& script) {
    // On a second call the new relay starts before the assignment destroys the old one. port_
    // follows it, so connect() reaches the latest relay.
    relay_ = std::make_unique<fake_relay_process>(fake_python(), td_tree::source_dir(), test_pki::folder(),
                                                  script);
    port_ = relay_->port();
  }
  // Starts a JSON conversation with the relay for `state`, the host checked.
  void connect(const std::shared_ptr<comm::state>& state) {
    auto tls = comm::ssl_connection::create(pool_, context_);
    connections_.push_back(tls);
    comm::connect_client(*tls, comm::protocol::JSON, state, "127.0.0.1", port_, true);
  }
  std::shared_ptr<TransferUIConnection> login(const std::string& connect_reply,
                                              const std::string& login_script = "{}") {
    // With the reply {"data": {}} and the default login_script the whole script is {"connect":
    // {"*": [{"data": {}}]}, "login": {}}.
    start_relay(R"({"connect": {"*": [)" + connect_reply + R"(]}, "login": )" + login_script + "}");
    // The session gets the record that status_ points to now, so a test that wants a fresh one
    // replaces status_ before calling login().
    session_ = TransferUIConnection::create(status_, "user1", "pass word");
    connect(session_);
    return session_;
  }
  std::vector<json::value> calls(const std::string& method, std::size_t n = 0) {
    return relay_->calls(method, n);
  }

  comm::service_pool pool_{0, "TRANSFER"};
  std::shared_ptr<waiting_log> log_;
  std::unique_ptr<applog::testing::scoped_sink> sink_;
  std::shared_ptr<comm::tls_context> context_;
  std::unique_ptr<fake_relay_process> relay_;
  std::string port_;
  std::vector<std::shared_ptr<comm::connection>> connections_;
  std::shared_ptr<TransferUIConnectionStatus> status_ =
      std::make_shared<TransferUIConnectionStatus>();
  std::shared_ptr<TransferUIConnection> session_;
};

TEST_F(TransferUIConnectionTest, TheProofOfProtocol2MatchesTheOpensslTool) {
  const std::string v = "0123456789abcdef", s = "salt", c = "challenge", p = "pass word";
  const std::string inner = openssl_sha1(s + p);
  // Stops here when the tool gives no digest; otherwise the expected values below would be built
  // from an empty text.
  ASSERT_EQ(inner.size(), 40u);
  EXPECT_EQ(TransferUIConnection::login_proof(v, c, s, p),
            openssl_sha1(v + openssl_sha1(c + inner)));
  // The confirmation leaves out the challenge, so it differs from the proof made with the same
  // verifier.
  EXPECT_EQ(TransferUIConnection::login_confirm(v, s, p), openssl_sha1(v + inner));
}

TEST_F(TransferUIConnectionTest, Protocol1SendsThePasswordAndLogsIn) {
  login(R"({"data": {"PasswordProtocol": 1}})", R"({"password": "pass word"})");
  const auto logins = calls("login", 1);
  ASSERT_EQ(logins.size(), 1u);
  const json::value& args = logins[0]["args"];
  EXPECT_EQ(args["EngineId"], json::value("user1"));
  EXPECT_EQ(args["Password"], json::value("pass word"));
  EXPECT_EQ(args["RW"], json::value(true));
  // The three members are the ones checked above, so no Verifier goes along with protocol 1.
  EXPECT_EQ(args.get_object().size(), 3u);
  // The relay sees the login before its reply is handled on the pool, so the code has to be
  // polled.
  ASSERT_TRUE(eventually([&] { return status_->code() == 3; }));
  const json::value connect_args = calls("connect", 1).at(0)["args"];
  EXPECT_EQ(connect_args["EngineId"], json::value("user1"));
  EXPECT_EQ(connect_args["RW"], json::value(true));
  EXPECT_EQ(connect_args["idString"].get_string().view(), comm::engine_id_string());
  EXPECT_EQ(log_->count("pass word"), 0u);  // the password is never logged
}

// The rows are a shared password, a relay that accepts the login but returns a wrong Confirm, and
// a relay that holds another password. The second must end as refused although the login call
// itself succeeded.
TEST_F(TransferUIConnectionTest, Protocol2ProvesThePasswordBothWays) {
  struct row {
    const char* login;
    int status;
    const char* line;
  } rows[] = {
      {R"({"password": "pass word"})", 3, ""},
      {R"({"password": "pass word", "confirm": "0000"})", 2, "login confirm mismatch"},
      {R"({"password": "other"})", 2, "login call returned 3 "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.login);
    // Rows two and three both expect 2: on a shared record the third would pass at once on the
    // value the second left.
    status_ = std::make_shared<TransferUIConnectionStatus>();
    login(R"({"data": {"PasswordProtocol": 2, "PasswordSalt": "NaCl", "PasswordChallenge": "c1"}})",
          r.login);
    ASSERT_TRUE(eventually([&] { return status_->code() == r.status; }));
    const auto logins = calls("login", 1);
    ASSERT_EQ(logins.size(), 1u);
    const json::value& args = logins[0]["args"];
    const std::string verifier(args["Verifier"].get_string().view());
    EXPECT_EQ(verifier.size(), 16u);
    EXPECT_EQ(verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The verifier is random, so it is taken from the call the relay recorded. The innermost text
    // is the salt and password, "NaClpass word", and its digest goes behind the challenge "c1".
    EXPECT_EQ(args["Password"].get_string().view(),
              openssl_sha1(verifier + openssl_sha1("c1" + openssl_sha1("NaClpass word"))));
    // An empty text has '\0' as its first character, so the first row expects no line. The rows
    // share one log, which works because their expected lines differ.
    if (*r.line) {
      EXPECT_TRUE(log_->wait(r.line));
    }
    if (r.status == 2) {
      // A refusal also ends the conversation, which the relay sees as a close.
      EXPECT_FALSE(relay_->events().wait_event("closed").empty());
    }
  }
}

// Without salt and challenge a protocol 2 login is still sent, but with no password, and the relay
// refuses it. An empty data object means no login at all, a redirect sets status 1, and an error
// reply leaves the code at 0 and closes the conversation.
TEST_F(TransferUIConnectionTest, TheConnectReplyDecidesWhetherAndHowToLogIn) {
  struct row {
    const char* reply;
    int status;
    bool login;
    const char* line;
  } rows[] = {
      {R"({"data": {"PasswordProtocol": 2}})", 2, true, "login call returned 3 "},
      {R"({"data": {}})", 0, false, "password not requested"},
      {R"({"data": {"redirect": 42}})", 1, false, ""},
      {R"({"code": 6, "error": "relay down"})", 0, false, "connect call returned 6 "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.reply);
    status_ = std::make_shared<TransferUIConnectionStatus>();
    // Each row has its own log, so a line from an earlier row cannot end the wait below.
    log_ = std::make_shared<waiting_log>();
    sink_ = std::make_unique<applog::testing::scoped_sink>(log_);
    login(r.reply, R"({"password": "pass word"})");
    if (*r.line) {
      ASSERT_TRUE(log_->wait(r.line));
    }
    // Code 0 is also the starting value, so polling for it would prove nothing: the rows that
    // expect 0 rely on their log line instead.
    if (r.status == 1) {
      ASSERT_TRUE(eventually([&] { return status_->code() == 1; }));
    }
    if (r.login) {
      ASSERT_TRUE(eventually([&] { return status_->code() == r.status; }));
    }
    // What follows the reply has happened once the relay saw the close or the login.
    if (r.status != 0 || r.line == std::string("connect call returned 6 ")) {
      // The "password not requested" row does not come here: its conversation stays open, and no
      // close would arrive.
      ASSERT_FALSE(relay_->events().wait_event("closed").empty());
    }
    EXPECT_EQ(status_->code(), r.status);
    EXPECT_EQ(calls("login", r.login ? 1 : 0).size(), r.login ? 1u : 0u);
    if (r.login) {
      // With nothing to compute the proof from, the login must leave Password out, not fall back
      // to the plain text.
      EXPECT_EQ(calls("login", 1)[0]["args"].count("Password"), 0u);
    }
    if (r.status == 1) {
      EXPECT_EQ(status_->redirect(), json::value(42));
    }
  }
}

TEST_F(TransferUIConnectionTest, RelayedUIsGetEveryNotificationAndCloseWithTheSession) {
  login(R"({"data": {"PasswordProtocol": 1}})", R"({"password": "pass word"})");
  ASSERT_TRUE(eventually([&] { return status_->code() == 3; }));
  // The relay's number for the login session, used below to address the notifications and the drop
  // to it.
  const std::int64_t session = calls("login", 1)[0]["session"].get_integer();
  std::vector<std::shared_ptr<ui_state>> uis{std::make_shared<ui_state>(),
                                             std::make_shared<ui_state>()};
  for (auto& ui : uis) connect(ui);
  // One login session and two relayed UIs make three.
  ASSERT_EQ(relay_->events().wait_event("session", 3).size(), 3u);
  // A conversation notifies once it is ready: after its first reply, here the relay's refusal
  // of a method it does not have.
  for (auto& ui : uis) {
    ASSERT_TRUE(ui->wait_connected());
    EXPECT_THROW(ui->call_and_wait("hello", json::value::make_object(), applog::INFO, 60),
                 comm::method_not_found);
  }
  for (auto& ui : uis) session_->add_ui(ui);
  for (const char* name : {"LibraryUpdated", "SetStatus"})
    relay_->send(R"({"cmd": "notify_session", "session": )" + std::to_string(session) +
                 R"(, "name": ")" + name + R"(", "data": {"n": 1}})");
  // Two notifications to two UIs make four.
  const auto got = relay_->events().wait_event("notification", 4);
  ASSERT_EQ(got.size(), 4u);
  std::multiset<std::string> names;
  std::set<std::int64_t> sessions;
  for (const json::value& e : got) {
    names.insert(std::string(e["name"].get_string().view()));
    sessions.insert(e["session"].get_integer());
    EXPECT_EQ(e["data"]["n"].get_integer(), 1);
  }
  // A multiset keeps duplicates, so each name has to arrive twice.
  EXPECT_EQ(names, (std::multiset<std::string>{"LibraryUpdated", "LibraryUpdated", "SetStatus",
                                               "SetStatus"}));
  EXPECT_EQ(sessions.size(), 2u);
  // The notifications went out over the UIs' own conversations, not back over the session they
  // came from.
  EXPECT_EQ(sessions.count(session), 0u);
  // The session ends: both relayed UIs are closed.
  relay_->send(R"({"cmd": "drop", "session": )" + std::to_string(session) + "}");
  // Only the login session is dropped by the relay; the other two closes follow from its end.
  EXPECT_EQ(relay_->events().wait_event("closed", 3).size(), 3u);
}

}  // namespace transfer_ui_connection_test
