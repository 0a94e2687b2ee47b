// The remote sessions of a relay demux, driven call by call through its process_call with
// recording call contexts: "connect" of peers (by certificate) and remote UIs, the password
// login and its penalty, the hand-over of session calls, "logout" and the connection's end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/backup/proxy_demux.hpp"
#include "TDEngine/backup/proxy_demux_answers.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/peers/transfer_ui_connection.hpp"
#include "comm/certificates.hpp"
#include "comm/exception.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/server.hpp"
#include "comm/test_ca.hpp"
#include "comm/test_log.hpp"
#include "comm/tls_connection.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace proxy_demux_sessions_test {

using Logic::ProxyDemux;
using Logic::TransferUIConnection;
using Logic::testing::test_pki;
using proxy_demux_answers::answer;
using proxy_demux_answers::answers;
using proxy_demux_answers::pair;

// A file that cannot be opened gives an empty text, not an error.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A client conversation that says when its connection is up.
struct client_state : comm::state {
  // A promise can be set once, so this state serves for a single connection.
  std::promise<void> up;
  void connected() override { up.set_value(); }
};

// Runs a relay demux without a network: calls go straight into process_call, answers collect in
// answers_, and the penalty timer is replaced by a list the test fires by hand.
class ProxyDemuxSessionsTest : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    // The user database must be in place before the demux is used, since connect and login read
    // their settings from it.
    Logic::testing::install_user_db(path("users.db"));
    store("remote/enabled", true);
    store("remote/password", "pass word");
    Logic::ProxyDemuxOptions options;
    // Stores the delay and the callback in place of waiting, so a test can check the penalty's
    // length and end it when it likes.
    options.schedule = [this](std::chrono::seconds delay, std::function<void()> fire) {
      std::lock_guard lock(mutex_);
      delays_.push_back(delay);
      fires_.push_back(std::move(fire));
    };
    // The status object makes this a relay demux, which expects ids of the form [session, call].
    demux_ = ProxyDemux::make(sessions_, std::make_shared<Logic::ProxyDemuxStatus>(), nullptr,
                              options);
  }
  void TearDown() override {
    // The demux goes before the database it reads, and the database before the temporary folder
    // that holds its file.
    demux_.reset();
    Data::UserDB::release();
    temp_dir_test::TearDown();
  }
  static void store(const std::string& key, const json::value& value) {
    Logic::testing::store_user_config(key, value);
  }

  // Makes one call with the next call id and returns the answer recorded during it. If none was
  // added, as for a login under penalty, the result is an error with code -1 and the text "no
  // answer".
  answer call(const json::value& session, const std::string& method, json::value args) {
    const std::size_t before = answers_.list().size();
    demux_->process_call(method, args, answers_.make(pair(session, ++call_id_)));
    const auto all = answers_.list();
    return all.size() > before ? all.back() : answer{json::value(), true, -1, "no answer", {}};
  }
  json::value endpoint(const std::string& certificate_pem = "") {
    json::value e = json::value::make_object();
    e["address"] = "198.51.100.4";
    e["port"] = 5000;
    if (!certificate_pem.empty()) {
      // The PEM text is parsed and written again with x509_write, the form process_call uses when
      // it takes a certificate from a connection.
      e["certificate"] = json::value(comm::x509_write(comm::x509_parse_pem(certificate_pem)))
                             .as_string();
    }
    return e;
  }
  answer connect(const json::value& session, const std::string& certificate_pem = "") {
    json::value args = json::value::make_object();
    args["endpoint"] = endpoint(certificate_pem);
    args["protocolVersion"] = 1;
    return call(session, "connect", args);
  }
  // Builds the proof with the client's own login_proof from the salt and challenge of the connect
  // reply, so the tests check that both ends compute the same value.
  json::value login_args(const answer& connected, const std::string& password) {
    json::value args = json::value::make_object();
    args["Verifier"] = "v123";
    args["Password"] = TransferUIConnection::login_proof(
        "v123", std::string(connected.data["PasswordChallenge"].get_string().view()),
        std::string(connected.data["PasswordSalt"].get_string().view()), password);
    return args;
  }
  // Ends the oldest pending penalty. The callback is moved out and run without mutex_, because a
  // queued login with a wrong password would start a new penalty and lock mutex_ again in
  // schedule.
  void fire_penalty() {
    std::function<void()> fire;
    {
      std::lock_guard lock(mutex_);
      ASSERT_FALSE(fires_.empty());
      fire = std::move(fires_.front());
      fires_.erase(fires_.begin());
    }
    fire();
  }

  // Kept by the fixture as well as the demux, so a test can count the shared peer states directly.
  std::shared_ptr<Logic::ProxySessionManager> sessions_ =
      std::make_shared<Logic::ProxySessionManager>();
  std::shared_ptr<ProxyDemux> demux_;
  answers answers_;
  // Raised before each use, so the first call has id 1 and afterwards the field holds the id of
  // the latest call.
  std::int64_t call_id_ = 0;
  std::mutex mutex_;
  std::vector<std::chrono::seconds> delays_;
  std::vector<std::function<void()>> fires_;
};

TEST_F(ProxyDemuxSessionsTest, ARemoteUILogsInWithTheChallengeAndReachesItsState) {
  const answer c = connect(json::value("s1"));
  ASSERT_FALSE(c.error) << c.text;
  EXPECT_EQ(c.data["PasswordProtocol"], json::value(2));
  EXPECT_EQ(c.data["PasswordSalt"].get_string().view(), demux_->salt());
  EXPECT_EQ(c.data["PasswordChallenge"].get_string().size(), 8u);
  EXPECT_EQ(demux_->salt().size(), 8u);

  // The first connect has not logged in yet, so this refusal comes from its record in
  // m_connections.
  const answer again = connect(json::value("s1"));
  EXPECT_TRUE(again.error);
  EXPECT_NE(again.text.find("connection already open"), std::string::npos) << again.text;

  const answer ok = call(json::value("s1"), "login", login_args(c, "pass word"));
  ASSERT_FALSE(ok.error) << ok.text;
  // The client's login_confirm gives the expected value, which covers the demux's half of the
  // proof.
  EXPECT_EQ(ok.data["Confirm"],
            json::value(TransferUIConnection::login_confirm(
                "v123", std::string(c.data["PasswordSalt"].get_string().view()), "pass word")));
  // Now calls reach the remote UI, answered with the same id pair.
  json::value version_args = json::value::make_object();
  version_args["protocolVersion"] = 1;
  const answer v = call(json::value("s1"), "version", version_args);
  ASSERT_FALSE(v.error) << v.text;
  // call_id_ still holds the id that call used for the version request, so this checks that the
  // remote UI answers with the unchanged pair.
  EXPECT_EQ(v.id, pair(json::value("s1"), call_id_));
  EXPECT_TRUE(v.data["protocolVersion"].is_integer());

  // The remote UI is in both tables by now; a count of 0 shows that logout cleared the two of
  // them.
  demux_->notification("logout", json::value("s1"));
  EXPECT_EQ(demux_->session_count(), 0u);
}

// The calls get ids 1 and 2 for the connects and 3 and 4 for the logins, which is how the answers
// are matched below.
TEST_F(ProxyDemuxSessionsTest, AWrongPasswordIsAnsweredAfterThePenaltyAndLaterLoginsInOrder) {
  comm::testing::log_capture log;
  const answer a = connect(json::value(1));
  const answer b = connect(json::value(2));
  // The returned "no answer" is ignored; the real one is recorded when the penalty ends.
  call(json::value(1), "login", login_args(a, "wrong"));
  // B's login arrives during the penalty: it waits.
  call(json::value(2), "login", login_args(b, "pass word"));
  EXPECT_TRUE(answers_.list().size() == 2u);  // the two connects only
  // One delay for two logins: B's was queued without being tried, so it started no penalty of its
  // own.
  EXPECT_EQ(delays_, std::vector<std::chrono::seconds>{std::chrono::seconds(5)});
  // send_logout writes this line just before it notifies, so the log shows whether the relay has
  // been told to end the session.
  EXPECT_EQ(log.all_messages().find("session failed to authenticate: 1"), std::string::npos);
  fire_penalty();
  // After the answer the relay is told to end A's session.
  EXPECT_NE(log.all_messages().find("session failed to authenticate: 1"), std::string::npos);
  const auto all = answers_.list();
  ASSERT_EQ(all.size(), 4u);
  // The refused login is answered first and the waiting one second, in the order they arrived.
  EXPECT_EQ(all[2].id, pair(json::value(1), 3));
  EXPECT_TRUE(all[2].error);
  EXPECT_EQ(all[2].code, 403);
  EXPECT_EQ(all[2].text, "password mismatch");
  EXPECT_EQ(all[3].id, pair(json::value(2), 4));
  EXPECT_FALSE(all[3].error) << all[3].text;
}

TEST_F(ProxyDemuxSessionsTest, RefusedConnectsAndCallsOfUnknownSessions) {
  comm::testing::log_capture log;
  // A call of a session that never logged in: no answer, the relay is told to end it.
  connect(json::value("x"));
  const std::size_t before = answers_.list().size();
  // Calls process_call directly, as no answer is expected and the test compares the number of
  // answers itself.
  demux_->process_call("version", json::value::make_object(),
                       answers_.make(pair(json::value("x"), 50)));
  EXPECT_EQ(answers_.list().size(), before);
  EXPECT_NE(log.all_messages().find("session failed to authenticate: \"x\""), std::string::npos)
      << log.all_messages();
  // An id that is not a pair.
  json::value one = json::value::make_array();
  one.get_array().push_back(json::value(1));
  // The id is checked before a handler is chosen, so the exception leaves process_call itself and
  // is not turned into an answer like the failures below.
  EXPECT_THROW(demux_->process_call("connect", json::value::make_object(), answers_.make(one)),
               std::logic_error);
  // No endpoint, a bad address.
  EXPECT_NE(call(json::value("e"), "connect", json::value::make_object()).text.find(
                "invalid endpoint"),
            std::string::npos);
  json::value bad = json::value::make_object();
  bad["endpoint"] = endpoint();
  // 999 does not fit in an address byte, so make_address throws and the call is answered with an
  // error.
  bad["endpoint"]["address"] = "999.1.1.1";
  EXPECT_TRUE(call(json::value("e"), "connect", bad).error);
  // Remote access off and no known certificate.
  store("remote/enabled", "true");
  const answer off = connect(json::value("y"));
  EXPECT_EQ(off.code, 410);
  EXPECT_EQ(off.text, "engine not found");
}

// Covers three certificates for one engine: the valid one is taken as the peer, while the one from
// another CA and the expired one are handled as remote UIs.
TEST_F(ProxyDemuxSessionsTest, AKnownPeerEngineSharesOneStateAndAForeignOneMustLogIn) {
  // The certificates are made with the openssl tool, so without it the test is skipped and does
  // not fail.
  if (test_pki::folder().empty()) GTEST_SKIP() << "no openssl tool";
  const std::string pki = test_pki::folder();
  store("remote/issuer_certificate",
        json::value(comm::x509_write(comm::x509_parse_pem(file_text(pki + "/issuer-ca.pem"))))
            .as_string());
  // Trailing whitespace, such as the file's last newline, is cut off because the id must equal the
  // certificate's subject text exactly. The cast is needed because std::isspace is undefined for
  // negative values.
  std::string id_b = file_text(pki + "/engine-b.id");
  while (!id_b.empty() && std::isspace(static_cast<unsigned char>(id_b.back()))) id_b.pop_back();
  {
    // The row ties the engine id to a peer; without it a valid certificate would still lead to the
    // password login. The block closes the transaction before connect opens its own.
    auto db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    Data::User::PeersEngines e(*db);
    e.engineid.set(id_b);
    e.peerid.set(Data::User::PeerId(7));
    e.insert();
    t.commit();
  }
  const std::string cert_b = file_text(pki + "/engine-b.pem");
  const answer first = connect(json::value("p1"), cert_b);
  ASSERT_FALSE(first.error) << first.text;
  // A peer is let in by its certificate, so the reply has no challenge and no login follows.
  EXPECT_EQ(first.data.count("PasswordProtocol"), 0u);
  const answer second = connect(json::value("p2"), cert_b);
  ASSERT_FALSE(second.error) << second.text;
  // Two relay sessions, p1 and p2, lead to one shared state: the manager counts states, the demux
  // counts sessions.
  EXPECT_EQ(sessions_->session_count(), 1u);
  EXPECT_EQ(demux_->session_count(), 2u);

  // The same key signed by another CA is no peer: a remote UI with password fields, or
  // refused when remote access is off.
  const answer other = connect(json::value("p3"), file_text(pki + "/engine-b-otherca.pem"));
  EXPECT_EQ(other.data["PasswordProtocol"], json::value(2));
  store("remote/enabled", false);
  // The expired certificate does not verify, so the caller falls back to the remote UI path, which
  // is now switched off and answers 410.
  EXPECT_EQ(connect(json::value("p4"), file_text(pki + "/engine-b-expired.pem")).code, 410);

  // Before this there are three sessions: p1, p2 and the remote UI p3, which never logged in; p4
  // was refused. The shutdown removes p3 and leaves the two of the peer.
  demux_->connection_shutdown();
  EXPECT_EQ(demux_->session_count(), 2u);  // the peer sessions end with their relay sessions
}

// Uses a real TLS connection on the loopback interface, because a direct demux takes the caller's
// endpoint from its connection.
TEST_F(ProxyDemuxSessionsTest, ADirectDemuxServesOneSessionWithoutRelayHints) {
  comm::testing::log_capture log;
  comm::register_rpc_protocols();
  const auto ca = comm::testing::test_ca::make();
  comm::service_pool server_pool(2, "DIRECTS"), client_pool(2, "DIRECTC");
  auto server = comm::ssl_server::create(server_pool, true, ca->context("server"), std::nullopt,
                                         boost::asio::ip::address_v4::loopback());
  server->set_factory(0, ProxyDemux::processor_factory(sessions_));
  auto client = std::make_shared<client_state>();
  // The future is taken before the connection starts, and the first call waits for it, so nothing
  // is sent before the connection is up.
  auto up = client->up.get_future();
  auto tls = comm::ssl_connection::create(client_pool, ca->context("client"));
  comm::connect_client(*tls, comm::protocol::JSON, client, "127.0.0.1",
                       std::to_string(server->local_port()), false);
  ASSERT_EQ(up.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // No endpoint is passed: process_call fills it in, or connect would answer "invalid endpoint".
  json::value args = json::value::make_object();
  args["protocolVersion"] = 1;
  json::value reply;
  try {
    reply = client->call_and_wait("connect", args, applog::INFO, 30);
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << log.all_messages();
  }
  EXPECT_EQ(reply["SessionId"], json::value(false));
  // The two counts are added so that one check covers both hints, which are given just to relay
  // sessions.
  EXPECT_EQ(reply.count("EngineFinder") + reply.count("EngineDirect"), 0u);
  ASSERT_EQ(reply["PasswordProtocol"], json::value(2));
  // Wraps the reply in an answer so that login_args can read the salt and challenge from it as in
  // the relay tests.
  answer connected;
  connected.data = reply;
  // This login finds the challenge again because both calls are given session 0 on a direct
  // connection.
  const json::value confirm =
      client->call_and_wait("login", login_args(connected, "pass word"), applog::INFO, 30);
  // A SHA-1 digest has 20 bytes, which makes 40 hex digits.
  EXPECT_EQ(confirm["Confirm"].get_string().size(), 40u);
  // The client closes first, so the server has no open conversation of this test left to wait for
  // when it shuts down.
  tls->stop();
  server->shutdown(5);
}

}  // namespace proxy_demux_sessions_test
