// The registration manager and its sessions against the fake registration server
// (TDEngine/testing/fake_reg_server.py, in the source tree), with the test PKI of
// TDEngine/testing/make_test_pki.sh.  Durations are scaled through the manager's settings.
#include "TDEngine/registration/reg_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/program_options/variables_map.hpp>
#include <fstream>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/base/app_options.hpp"
#include "TDEngine/base/build_identity.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/base/service_tls.hpp"
#include "applog/file_sink.hpp"
#include "comm/event_pool.hpp"
#include "comm/protocol_rpc.hpp"
#include "comm/tool_runner.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"
#include "json/base64.hpp"

namespace Logic {
namespace reg_manager_test {

using testing::certificate_events;
using testing::fake_server;
using testing::test_pki;
using testing::waiting_log;
namespace po = boost::program_options;

json::value parse(const std::string& text) { return json::decode_json(text); }

// Gives the raw bytes behind a JSON value that carries binary data as base64 text, so that they
// can be compared with files written by the openssl tool.
std::string bytes_of(const json::value& base64_text) {
  const stdx::binary b = base64_text.as_binary();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Turns pairs of hex digits into bytes: "0414" gives the two bytes 04 and 14. A last digit without
// a partner is ignored, and a pair such as "zz" makes std::stoi throw.
std::string unhex(const std::string& hex) {
  std::string out;
  // Written as i + 1 < size() because size() - 1 would wrap around to a huge number for an empty
  // string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Adds or replaces an option as if the user had given it; the false marks the value as not
// defaulted. The any must hold the exact type the reader casts to, so callers pass
// std::string("...") and not a bare literal.
void set_option(const char* name, const boost::any& value) {
  app_options.insert_or_assign(name, po::variable_value(value, false));
}

// A port nothing listens on.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor closes when the function returns, so a
  // later connect to that port is refused as long as no other process has taken it meanwhile.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// Fixture for one manager at a time. The manager is reached through static functions and not owned
// here, so started_ records whether it still has to be stopped before the next configure() or the
// end of the test.
class RegManagerTest : public Logic::testing::service_test {
 protected:
  void SetUp() override {
    service_test::SetUp();
    // A skip in the base SetUp() only returns from that function, so the derived one has to look
    // for it before it touches the database.
    if (IsSkipped()) return;
    use_service_ca();
    open_user_db("tandorelle.db");
    // The manager's clock keeps returning this one moment, which lets a test compare a stored
    // local date exactly.
    clock_now_ = std::chrono::system_clock::now();
  }
  void TearDown() override {
    // The manager is stopped before its configuration is cleared, and both come before the base
    // fixture's own clean-up. Tests that have already stopped their manager are covered, as stop()
    // then does nothing.
    stop();
    RegManager::configure(std::nullopt, {});
    service_test::TearDown();
  }
  Data::User::Config config() { return Data::User::Config(*Data::UserDB::get()); }
  // Writes one config entry in a transaction of its own, committed before returning, so that a
  // manager started afterwards finds it.
  void store(const std::string& key, const json::value& value) {
    auto db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    Data::User::Config(*db).set(key, value);
    t.commit();
  }

  // Settings against `server`, one nominal second = `unit`; waits for callers are long.
  RegManagerSettings settings(const fake_server& server,
                              std::chrono::nanoseconds unit = std::chrono::milliseconds(1)) {
    RegManagerSettings s;
    s.default_endpoint = {"127.0.0.1", server.port_text()};
    auto timing = std::make_shared<RegTiming>();
    timing->second = unit;
    // The waits are counted in nominal seconds, so 30 real seconds are divided by the unit: 30,000
    // for the usual 1 ms and 300,000 for 100 µs. A slow machine then does not run into them. The
    // unit must not be zero, and below about 14 ns the count would no longer fit an int.
    timing->authentication_wait = timing->registration_wait = static_cast<int>(
        std::chrono::seconds(30) / std::chrono::duration_cast<std::chrono::nanoseconds>(unit));
    // The lambda holds a pointer to the fixture, so these settings must not be used after the test
    // object is gone.
    timing->clock = [this] { return clock_now_; };
    // The timing is shared and not const here, so a test changes a wait by writing through
    // s.timing between settings() and start().
    s.timing = timing;
    return s;
  }
  // configure() has to come first, as instance() hands out the manager that it set up.
  void start(const RegManagerSettings& s) {
    RegManager::configure(s, {});
    RegManager::instance()->start();
    started_ = true;
  }
  void stop() {
    if (!started_) return;
    // Cleared before the manager is stopped, so a second call, such as the one from TearDown(),
    // returns at once.
    started_ = false;
    RegManager::instance()->stop();
  }
  // Waits for the n-th end of a session (the manager re-arms its timer).
  bool wait_session_end(std::size_t n = 1) { return log_->wait("sleeping for 01:00:00", n); }

  std::chrono::system_clock::time_point clock_now_;
  bool started_ = false;
};

TEST_F(RegManagerTest, AuthenticatesWithTheStoredKeyAndASignatureBoundToTheSession) {
  fake_server server(parse(R"({"server_date": "20261214T120000"})"));
  start(settings(server));
  // A wait that runs out gives a null value, which is why the result is tested before its fields
  // are read.
  const json::value first = server.wait_call("authenticate");
  ASSERT_FALSE(first.is_null());
  ASSERT_FALSE(server.wait_call("setUserRegistration").is_null());

  comm::testing::tool_folder dir("reg_auth");
  const json::value key = config().get("reg/rsakey");
  ASSERT_TRUE(key.is_binary());
  dir.write("key.der", key.get_binary().data(), key.get_binary().size());
  const std::string quiet = " 2>&1";
  // The openssl tool judges the stored key independently of the engine's own key code. The "2>&1"
  // has to follow the redirection to key.txt, or the tool's messages on the error stream would not
  // reach that file.
  ASSERT_EQ(dir.run("openssl rsa -inform DER -in " + dir.path("key.der") +
                    " -check -text -noout > " + dir.path("key.txt") + quiet),
            0);
  const std::string text = dir.read("key.txt");
  EXPECT_NE(text.find("RSA key ok"), std::string::npos);
  EXPECT_NE(text.find("2048 bit"), std::string::npos);
  EXPECT_NE(text.find("publicExponent: 65537"), std::string::npos);

  // This option writes the bare RSAPublicKey structure rather than the wrapped form with an
  // algorithm identifier, so the comparison below also fixes which of the two encodings goes over
  // the wire.
  ASSERT_EQ(dir.run("openssl rsa -inform DER -in " + dir.path("key.der") +
                    " -RSAPublicKey_out -outform DER -out " + dir.path("pub.der") + " >/dev/null" +
                    quiet),
            0);
  EXPECT_EQ(bytes_of(first["args"]["PublicKey"]), dir.read("pub.der"));

  // Undoes a signature with the public half of the key and returns the bytes that were signed.
  // They come back without a hash having to be named, so the test can look at the signed content
  // itself.
  const auto recovered = [&](const json::value& signature) {
    dir.write("sig.bin", bytes_of(signature));
    // The old result is removed first; otherwise a failed recovery could hand back the bytes of
    // the call before and pass for a good one.
    std::remove(dir.path("rec.bin").c_str());
    dir.run("openssl pkeyutl -verifyrecover -keyform DER -inkey " + dir.path("key.der") + " -in " +
            dir.path("sig.bin") + " -out " + dir.path("rec.bin") + " >/dev/null 2>&1");
    return dir.read("rec.bin");
  };
  const std::string challenge = unhex(std::string(first["challenge"].as_string().view()));
  ASSERT_EQ(challenge.size(), 20u);
  // The signed bytes are 04 14 followed by the challenge; hex 14 is 20, the challenge length
  // checked above. The explicit length 2 makes the string from exactly these two bytes.
  EXPECT_EQ(recovered(first["args"]["Signature"]), std::string("\x04\x14", 2) + challenge);

  // A second session has its own challenge: the first signature does not prove it.
  ASSERT_TRUE(wait_session_end());
  // Asking for a connection after the first session has ended opens a new one. The hold lives to
  // the end of the test and keeps that session open while it is examined.
  auto [connection, hold] = RegManager::instance()->get_connection();
  ASSERT_TRUE(hold);
  const json::value second = server.wait_call("authenticate", 2);
  const std::string challenge2 = unhex(std::string(second["challenge"].as_string().view()));
  EXPECT_NE(challenge2, challenge);
  EXPECT_NE(recovered(first["args"]["Signature"]), std::string("\x04\x14", 2) + challenge2);
  EXPECT_EQ(recovered(second["args"]["Signature"]), std::string("\x04\x14", 2) + challenge2);
  // The key was stored by the first session and is used again by the second; only the signature
  // changes.
  EXPECT_EQ(bytes_of(second["args"]["PublicKey"]), dir.read("pub.der"));

  // Nothing secret in the log.
  const std::string log = log_->all();
  // Searching for the first 24 characters also finds a value that was logged in shortened form.
  // The stored key is searched for as base64 text, since its raw bytes would not show up in a log
  // as such.
  for (const json::value& secret :
       {first["args"]["Signature"], first["args"]["PublicKey"], json::value(key.as_string())}) {
    EXPECT_EQ(log.find(std::string(secret.as_string().view()).substr(0, 24)), std::string::npos);
  }
}

// On TLS 1.2 the challenge is the digest of the session's master key, which the server checks;
// the test above runs on TLS 1.3, where both ends take the exporter's bytes.
TEST_F(RegManagerTest, OnTls12TheChallengeDigestsTheMasterKey) {
  fake_server server(parse(R"({"tls_max": "1.2"})"));
  start(settings(server));
  ASSERT_FALSE(server.wait_call("authenticate").is_null());
  // A refused login is not followed by a registration, so the arrival of this call shows that the
  // server accepted the signature over the challenge.
  EXPECT_FALSE(server.wait_call("setUserRegistration").is_null());
  EXPECT_EQ(log_->count("RegConnection: authenticate call failed"), 0u);
}

// A stored key may be base64 text or binary, and both forms must load as the same key. Anything
// that does not parse, the empty text included, is replaced by a new key that is written back in
// binary form.
TEST_F(RegManagerTest, AStoredKeyIsKeptWhenItParsesAndReplacedOtherwise) {
  const comm::rsa_key made = comm::rsa_generate_key();
  const stdx::binary der = comm::rsa_write_private_key(made);
  struct {
    const char* name;
    json::value stored;
    bool kept;
  } cases[] = {{"base64 text", json::value(json::value(der).as_string()), true},
               {"binary", json::value(der), true},
               {"garbage text", json::value("not a key"), false},
               {"empty text", json::value(""), false},
               {"garbage bytes", json::value(stdx::binary("abc", 3)), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store("reg/rsakey", c.stored);
    const comm::rsa_key key = RegConnection::load_or_create_key();
    ASSERT_TRUE(key);
    // Equal public keys mean the same key pair here, so the private parts need not be compared.
    const bool same = comm::rsa_write_public_key(key) == comm::rsa_write_public_key(made);
    EXPECT_EQ(same, c.kept);
    if (!c.kept) {
      EXPECT_EQ(config().get("reg/rsakey"), json::value(comm::rsa_write_private_key(key)));
    }
  }
}

// In the first four cases the session fails before any call is made, and in the last the server
// answers the login with an error. All five must count as one failure and go no further than
// "authenticate".
TEST_F(RegManagerTest, EveryUnprovenServerOrRefusedLoginCountsAFailureWithoutRegistration) {
  struct {
    const char* name;
    const char* cert;
    const char* script;
    bool closed;
  } cases[] = {
      {"another CA", "other", "{}", false},
      {"another host", "elsewhere", "{}", false},
      {"expired", "expired", "{}", false},
      {"closed port", "server", "{}", true},
      {"login refused", "server",
       R"({"replies": {"authenticate": {"code": 5, "error": "refused"}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_server server(parse(c.script), c.cert);
    RegManagerSettings s = settings(server);
    // The fake server still runs in this case but is bypassed, so the loop can treat all rows
    // alike.
    if (c.closed) s.default_endpoint.port = std::to_string(closed_port());
    // Taken before start(), because the log still holds the ends of the earlier cases.
    const std::size_t ends = log_->count("sleeping for 01:00:00");
    start(s);
    ASSERT_TRUE(log_->wait("sleeping for 01:00:00", ends + 1));
    // The manager is configured anew for each case and starts with a back-off of 1, so a single
    // failure doubles it to 2.
    EXPECT_EQ(RegManager::instance()->backoff(), 2u);
    stop();
    // An empty list passes too, which is the outcome when the TLS handshake or the connect fails.
    for (const std::string& m : server.methods()) EXPECT_EQ(m, "authenticate");
  }
  EXPECT_EQ(log_->count("RegConnection: authenticate call failed (5) refused"), 1u);
}

// A redirect must carry the port as a JSON integer and lead to a server whose certificate is
// accepted. Followed, it leaves the back-off at 1; otherwise it counts as a failure and the
// manager sleeps for the hour.
TEST_F(RegManagerTest, RedirectsAreFollowedAfterOneSecondWhenWellFormedAndCertified) {
  // The target never answers the registration: its session can neither complete nor fail
  // before the test reads the back-off the redirect left.
  fake_server target(parse(R"({"replies": {"setUserRegistration": {"hang": true}}})"));
  fake_server wrong_target(parse("{}"), "other");
  struct {
    const char* name;
    json::value port;
    const fake_server* reached;  // null: the redirect is refused
  } cases[] = {{"followed", json::value(std::int64_t{target.port()}), &target},
               {"port as text", json::value(target.port_text()), nullptr},
               {"wrongly certified", json::value(std::int64_t{wrong_target.port()}), nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::value script = parse(R"({"replies": {"authenticate": {"data": {"redirect": {}}}}})");
    json::value redirect = json::value::make_object();
    redirect["host"] = json::value("127.0.0.1");
    redirect["port"] = c.port;
    // The redirect is put in by code because the port of the target is known only once that server
    // is running.
    script["replies"]["authenticate"]["data"]["redirect"] = redirect;
    fake_server origin(script);
    // The target outlives the loop and keeps the calls of the first case, so the later cases check
    // that this number has not grown.
    const std::size_t sessions = target.methods().size();
    const std::size_t hours = log_->count("sleeping for 01:00:00");
    start(settings(origin));
    if (c.reached) {
      ASSERT_TRUE(log_->wait("sleeping for 00:00:01"));
      ASSERT_FALSE(target.wait_call("setUserRegistration").is_null());
      EXPECT_EQ(RegManager::instance()->endpoint(), (Endpoint{"127.0.0.1", target.port_text()}));
      EXPECT_EQ(RegManager::instance()->backoff(), 1u);
    } else {
      ASSERT_TRUE(log_->wait("sleeping for 01:00:00", hours + 1));
      EXPECT_EQ(RegManager::instance()->backoff(), 2u);
      EXPECT_EQ(target.methods().size(), sessions);
    }
    stop();
  }
  // The wrongly certified server may at most have seen a login; no registration data may reach it.
  for (const std::string& m : wrong_target.methods()) EXPECT_EQ(m, "authenticate");
}

TEST_F(RegManagerTest, TheEleventhFailureInARowRestoresTheDefaultEndpoint) {
  fake_server server(parse("{}"));
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  set_option("reg", closed);
  // With a unit of 100 µs a nominal hour takes 0.36 seconds, which keeps a run of eleven failures
  // short.
  start(settings(server, std::chrono::microseconds(100)));
  ASSERT_FALSE(server.wait_call("setUserRegistration").is_null());
  // The option overrides the default endpoint at first. The count must be exactly 11: a lower one
  // would mean the manager gave up the configured server too early, a higher one too late.
  EXPECT_EQ(log_->count("connecting to reg server " + closed), 11u);
  EXPECT_EQ(RegManager::instance()->endpoint(), (Endpoint{"127.0.0.1", server.port_text()}));
}

TEST_F(RegManagerTest, RegistrationRepliesAreStoredAndChooseTheNextCalls) {
  const json::value account = parse(R"({"Email": "ann@example.test", "FirstName": "Ann",
      "AccountId": "acc-1", "AccountSecret": "s3cr3t-value-0123456789"})");
  struct {
    const char* name;
    // An object is sent as the reply unchanged. Otherwise the account above is sent, with
    // "EmailConfirmed" false for a null value and true for a boolean one.
    json::value reply;
    // The calls expected at the start of the session, in order. The last of them is also the one
    // the test waits for.
    std::vector<std::string> calls;
    // Entries to compare after the session; a null value means that the entry must not be there.
    std::vector<std::pair<const char*, json::value>> config;
  } cases[] = {
      {"failed",
       parse(R"({"code": 3, "error": "nope"})"),
       {"authenticate", "setUserRegistration"},
       {{"reg/user/RequestConfirmationEmail", json::value(true)},
        {"reg/user/Email", json::value()},
        {"reg/last_local_date", json::value()}}},
      {"unconfirmed",
       json::value(),
       {"authenticate", "setUserRegistration", "getIssuerCertificate"},
       {{"reg/user/RequestConfirmationEmail", json::value()},
        {"reg/user/Email", json::value("ann@example.test")},
        {"reg/user/EmailConfirmed", json::value(false)},
        {"reg/user/FirstName", json::value("Ann")},
        {"reg/user/LastName", json::value("Old")},
        {"reg/user/AccountId", json::value("acc-1")},
        {"reg/user/AccountSecret", json::value("s3cr3t-value-0123456789")},
        {"reg/last_server_date", json::value("20261214T120000")},
        {"remote/display_email", json::value()},
        {"remote/display_sn", json::value()}}},
      {"confirmed",
       json::value(true),
       {"authenticate", "setUserRegistration", "setUsername", "getIssuerCertificate"},
       {{"reg/user/EmailConfirmed", json::value(true)},
        {"remote/display_email", json::value("ann@example.test")},
        {"remote/display_sn", json::value(std::int64_t{1})}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A database for each case, so that what one reply stored cannot satisfy the checks of the
    // next.
    open_user_db("case" + std::to_string(++n) + ".db");
    store("reg/user/RequestConfirmationEmail", json::value(true));
    // The account reply has no "LastName", so "Old" must survive: a reply changes the fields it
    // names and leaves the others as they were.
    store("reg/user/LastName", json::value("Old"));
    json::value reply = c.reply;
    if (!reply.is_object()) {
      json::value data = account;
      data["EmailConfirmed"] = json::value(c.reply.is_boolean());
      reply = json::value::make_object();
      reply["data"] = data;
    }
    json::value script = parse(R"({"server_date": "20261214T120000", "replies": {}})");
    script["replies"]["setUserRegistration"] = reply;
    fake_server server(script);
    const std::size_t idles = log_->count("idle connection shutdown in 30 seconds");
    start(settings(server));
    ASSERT_FALSE(server.wait_call(c.calls.back()).is_null());
    // The idle message comes once the session's work is finished, so the config entries below are
    // read after the replies have been stored.
    ASSERT_TRUE(log_->wait("idle connection shutdown in 30 seconds", idles + 1));
    // The stored registration goes without "Email" and "RequestConfirmationEmail".
    EXPECT_EQ(server.wait_call("setUserRegistration")["args"], parse(R"({"LastName": "Old"})"));
    std::vector<std::string> calls = server.methods();
    std::erase(calls, "setVersionDetails");  // the version report goes after every good reply
    // So do the link, invitation and report steps.
    for (const char* step : {"linkGet", "setUsageData", "setLibraryStats"}) std::erase(calls, step);
    // Calls beyond the expected ones are not compared. The std::min keeps the range inside the
    // list when too few came, and the comparison then fails instead of reading past the end.
    EXPECT_EQ(std::vector<std::string>(calls.begin(),
                                       calls.begin() + std::min(calls.size(), c.calls.size())),
              c.calls);
    for (const auto& [key, value] : c.config) EXPECT_EQ(config().get(key), value) << key;
    // Only the "unconfirmed" case looks at the local date, which is exact because the manager's
    // clock stands still.
    if (n == 2) {
      EXPECT_EQ(config().get("reg/last_local_date"), json::value(local_date_text(clock_now_)));
    }
    stop();
    EXPECT_EQ(log_->all().find("s3cr3t-value"), std::string::npos);
  }
  EXPECT_EQ(log_->count("RegConnection: setUserRegistration call failed (3) nope"), 1u);
}

TEST_F(RegManagerTest, SetRegistrationWhileTheSessionWorksSendsNothing) {
  // The reply never comes, so the session stays in the middle of its registration for the whole
  // test.
  fake_server server(parse(R"({"replies": {"setUserRegistration": {"hang": true}}})"));
  start(settings(server));
  ASSERT_FALSE(server.wait_call("setUserRegistration").is_null());
  {
    auto h = RegManager::instance();
    // The two requests are queued in this order. Once the "setUsername" of the second has arrived,
    // the first has been dealt with, and a missing second registration is not just a late one.
    h->set_registration();
    h->email_confirmed();  // a call that shows the queue has moved on
  }
  ASSERT_FALSE(server.wait_call("setUsername").is_null());
  const std::vector<std::string> calls = server.methods();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "setUserRegistration"), 1);
}

TEST_F(RegManagerTest, EmailStatusWaitsBoundedlyThenAsksAndStoresTheCertificate) {
  {
    SCOPED_TRACE("hung server");
    fake_server server(parse(R"({"replies": {"setUserRegistration": {"hang": true}}})"));
    RegManagerSettings s = settings(server);
    // 100 nominal seconds are 100 ms here, so the caller gives up quickly and gets a null email
    // and false.
    s.timing->registration_wait = 100;
    start(s);
    const auto [email, confirmed] = RegManager::instance()->update_login();
    EXPECT_TRUE(email.is_null());
    EXPECT_FALSE(confirmed);
    EXPECT_EQ(log_->count("RegConnection: no registration reply within 100 seconds"), 1u);
    stop();
  }
  {
    SCOPED_TRACE("unconfirmed, then confirmed");
    open_user_db("second.db");
    // Created before the manager starts, so that no certificate notice can be missed.
    certificate_events events;
    fake_server server(parse(R"({"server_date": "20261214T120000", "replies": {
        "setUserRegistration": [
          {"data": {"Email": "ann@example.test", "EmailConfirmed": false}},
          {"data": {"Email": "ann@example.test", "EmailConfirmed": true, "AccountId": "acc-2"}}]}})"));
    RegManagerSettings s = settings(server);
    // 100,000 nominal seconds are 100 real ones, which keeps the session open through the calls
    // below, whether a timer or a caller started its idle time.
    s.timing->idle_for_timer = s.timing->idle_for_caller = 100000;
    start(s);
    // Before the first reply: waits for it and answers with it, without a call of its own.
    auto [email, confirmed] = RegManager::instance()->update_login();
    EXPECT_EQ(email, json::value("ann@example.test"));
    EXPECT_FALSE(confirmed);
    std::tie(email, confirmed) = RegManager::instance()->update_login();
    EXPECT_TRUE(confirmed);
    // The email and its unconfirmed state are stored by now, yet neither is sent back, so the
    // arguments are empty.
    EXPECT_EQ(server.wait_call("setUserRegistration", 2)["args"], json::value::make_object());
    // The server reports the certificate it issued as PEM text, while the engine stores and
    // announces DER bytes, so the PEM is converted before the comparison.
    const json::value minted = server.wait_event("minted");
    ASSERT_FALSE(minted.is_null());
    comm::testing::tool_folder dir("reg_email");
    dir.write("cert.pem", std::string(minted["pem"].as_string().view()));
    ASSERT_EQ(dir.run("openssl x509 -in " + dir.path("cert.pem") + " -outform DER -out " +
                      dir.path("cert.der")),
              0);
    const std::string der = dir.read("cert.der");
    EXPECT_EQ(bytes_of(config().get("remote/certificate")), der);
    EXPECT_EQ(config().get("reg/user/EmailConfirmed"), json::value(true));
    EXPECT_EQ(config().get("reg/user/AccountId"), json::value("acc-2"));
    EXPECT_EQ(config().get("remote/display_sn"), json::value(std::int64_t{1}));
    EXPECT_EQ(events.wait(1), std::vector<std::string>{der});
    // Known and confirmed: answered at once.
    std::tie(email, confirmed) = RegManager::instance()->update_login();
    EXPECT_TRUE(confirmed);
    const std::vector<std::string> calls = server.methods();
    // Three questions led to two calls: the first used the registration already under way, the
    // second asked again because the email was unconfirmed, and the third was answered from what
    // is known.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "setUserRegistration"), 2);
  }
}

TEST_F(RegManagerTest, AHoldKeepsTheSessionAndItsReleaseIdlesFor300Seconds) {
  fake_server server(parse("{}"));
  RegManagerSettings s = settings(server);
  // The idle time after timer work is made long so that the session is still open, with its idle
  // timer running, when the hold is taken.
  s.timing->idle_for_timer = 100000;
  start(s);
  ASSERT_TRUE(log_->wait("RegConnection: work complete"));
  ASSERT_TRUE(log_->wait("idle connection shutdown in 100000 seconds"));
  {
    auto [connection, hold] = RegManager::instance()->get_connection();
    ASSERT_TRUE(hold);
    // Taking the hold stops the idle timer. When the block ends the hold is released and a new
    // idle time begins, this time the 300 seconds for callers.
    EXPECT_EQ(log_->count("RegConnection: cancel idle timer"), 1u);
  }
  EXPECT_TRUE(log_->wait("RegConnection: idle connection shutdown in 300 seconds"));
  // A stopped manager gives nothing.
  auto h = RegManager::instance();
  // The test stops the manager itself through a handle it keeps for one more question, so the flag
  // is cleared to keep TearDown() from stopping it again.
  started_ = false;
  h->stop();
  const auto [connection, hold] = h->get_connection();
  EXPECT_FALSE(connection);
  EXPECT_FALSE(hold);
  EXPECT_EQ(log_->count("RegManager: not started"), 1u);
}

TEST_F(RegManagerTest, TheFirstRunNotifiesOnceAndNotAfterARegistrationIsStored) {
  fake_server server(parse("{}"));
  RegManagerSettings s = settings(server);
  s.notify_url = "https://localhost:" + server.port_text() + "/dlnotify.php";
  start(s);
  const json::value get = server.wait_event("http");
  ASSERT_FALSE(get.is_null());
  EXPECT_EQ(get["path"], json::value("/dlnotify.php"));
  EXPECT_EQ(get["headers"]["User-Agent"], json::value(user_agent_string()));
  EXPECT_TRUE(log_->wait("HTTP GET reqeust successful"));
  ASSERT_FALSE(server.wait_call("setUserRegistration").is_null());
  stop();

  // A stored email marks the installation as registered, which is what suppresses the notification
  // in the second run.
  store("reg/user/Email", json::value("ann@example.test"));
  start(s);
  // The server has been up since the first run, so the registration of the second run is its call
  // number 2.
  ASSERT_FALSE(server.wait_call("setUserRegistration", 2).is_null());
  std::size_t gets = 0;
  // Adds one for each HTTP request among the events of both runs.
  for (const json::value& e : server.events()) gets += e["event"] == json::value("http");
  EXPECT_EQ(gets, 1u);
}

TEST_F(RegManagerTest, TheInstalledWorkStepsRunInOrderAfterAGoodRegistration) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ran;
  const auto step = [&](const char* name) {
    // The name is copied because the returned function outlives the call to step(). The mutex, the
    // condition and the list are captured by reference and belong to the test.
    return [&, name](RegConnection&, const RegConnection::hold_token& hold) {
      std::lock_guard lock(mutex);
      // A step called without a valid hold leaves a different text in the list, so the comparison
      // of the order also checks the holds.
      ran.push_back(std::string(name) + (hold ? "" : " without hold"));
      changed.notify_all();
    };
  };
  const auto wait_steps = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    // When the time runs out the list is returned as it is, so the failure message shows which
    // steps did run.
    changed.wait_for(lock, testing::guard, [&] { return ran.size() >= n; });
    return ran;
  };
  const RegConnection::work_steps installed = RegConnection::installed_work_steps();
  RegConnection::work_steps steps;
  steps.link_get = step("linkGet");
  steps.pending_invitations = step("invitations");
  steps.version_details = step("version");
  steps.outbox_upload = step("outbox");
  steps.statistics = step("statistics");
  // The steps are static state of RegConnection, so they are installed before the manager starts
  // and put back at the end. The checks in between are EXPECT and not ASSERT, since an early
  // return would leave these lambdas in place for later tests.
  RegConnection::set_work_steps(steps);
  fake_server server(parse(R"({"server_date": "20261214T120000", "replies": {"setUserRegistration":
      {"data": {"Email": "ann@example.test", "EmailConfirmed": true}}}})"));
  RegManagerSettings s = settings(server);
  s.timing->idle_for_timer = 100000;
  start(s);
  EXPECT_EQ(wait_steps(5), (std::vector<std::string>{"linkGet", "invitations", "version", "outbox",
                                                     "statistics"}));
  RegManager::instance()->queue_upload();
  // An upload request runs the outbox step alone; the other four are not repeated before it.
  EXPECT_EQ(wait_steps(6).back(), "outbox");
  RegConnection::set_work_steps(installed);
}

// The text of "reg" is split at its last colon, so "alpha:beta:7" gives host "alpha:beta" and port
// 7, and without a colon the port is 443. "reg-test" replaces the port alone, whatever "reg" says.
// Either option cuts the first delay from 30 to 1.
TEST_F(RegManagerTest, OptionsSetTheEndpointAndTheFirstDelay) {
  struct {
    std::vector<std::pair<const char*, boost::any>> options;
    Endpoint endpoint;
    int delay;
  } cases[] = {
      {{}, {"registration.test", "443"}, 30},
      {{{"reg", std::string("alpha:9000")}}, {"alpha", "9000"}, 1},
      {{{"reg", std::string("alpha:beta:7")}}, {"alpha:beta", "7"}, 1},
      {{{"reg", std::string("alpha")}}, {"alpha", "443"}, 1},
      {{{"reg-test", true}}, {"registration.test", "8211"}, 1},
      {{{"reg", std::string("alpha:9000")}, {"reg-test", true}}, {"alpha", "8211"}, 1},
  };
  for (const auto& c : cases) {
    // Resets the options, so that a case does not inherit those of the one before.
    parse_default_options();
    for (const auto& [name, value] : c.options) set_option(name, value);
    RegManagerSettings s;
    s.default_endpoint = {"registration.test", "443"};
    RegManager::configure(s, {});
    // The manager is configured but not started, as the endpoint and the delay are already settled
    // then. The flag is set by hand so that stop() still acts on it.
    started_ = true;
    {
      auto h = RegManager::instance();
      EXPECT_EQ(h->endpoint(), c.endpoint) << c.endpoint.host;
      EXPECT_EQ(h->initial_delay(), c.delay) << c.endpoint.host;
    }
    stop();
  }
}

// The last argument is a limit of 20 hours, and the distance counts in both directions: 3 hours
// ago and 19 hours ahead skip the contact, 25 hours ahead does not. Exactly 20 hours is already
// too far. A missing or unreadable date leads to a contact as well.
TEST(RegManagerTick, ContactIsSkippedOnlyAfterRecentCompletedWorkWithAnEmptyOutbox) {
  const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  const auto at = [&](std::chrono::seconds offset) {
    return json::value(local_date_text(now + offset));
  };
  using std::chrono::hours;
  struct {
    bool work_done;
    bool outbox_empty;
    json::value last;
    bool skip;
  } cases[] = {
      {true, true, at(-hours(3)), true},   {true, true, at(hours(25)), false},
      {true, true, json::value(), false},  {false, true, at(-hours(3)), false},
      {true, false, at(-hours(3)), false}, {true, true, at(-hours(20)), false},
      {true, true, at(hours(19)), true},   {true, true, json::value("yesterday"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegManager::recent_enough(c.work_done, c.outbox_empty, c.last, now, 20), c.skip)
        << c.work_done << c.outbox_empty << c.last;
  }
  EXPECT_EQ(RegManager::delay_text(3600), "01:00:00");
  EXPECT_EQ(RegManager::delay_text(1), "00:00:01");
}

TEST(ReconnectBackoffTest, DoublesToTheLimitOnTheEleventhFailureAndResetsOnSuccess) {
  ReconnectBackoff b;
  // Ten failures double the weight from 1 to 1024, and failed() returns false for all of them.
  for (int i = 1; i <= 10; ++i) EXPECT_FALSE(b.failed()) << i;
  EXPECT_EQ(b.weight(), 1024u);
  // The eleventh doubles once more to 2048 and returns true. From there on the weight stays put
  // while failed() keeps returning true, until a success sets it back to 1.
  EXPECT_TRUE(b.failed());
  EXPECT_EQ(b.weight(), 2048u);
  EXPECT_TRUE(b.failed());
  EXPECT_EQ(b.weight(), 2048u);
  b.succeeded();
  EXPECT_EQ(b.weight(), 1u);
}

// The server refuses the version report, which is logged but does not disturb the session: it
// still reaches its normal end.
TEST_F(RegManagerTest, AGoodRegistrationIsFollowedByTheVersionReport) {
  fake_server server(parse(R"({"server_date": "20261214T120000", "replies":
      {"setVersionDetails": {"code": 9, "error": "old"}}})"));
  start(settings(server));
  const json::value call = server.wait_call("setVersionDetails");
  EXPECT_EQ(call["args"]["EngineIdString"].as_string().view(), user_agent_string());
  EXPECT_EQ(call["args"]["TandorelleVersion"].as_string().view(), version_string());
  ASSERT_TRUE(wait_session_end());
  EXPECT_EQ(log_->count("RegConnection: setVersionDetails call failed (9) old"), 1u);
}

// Outbox uploads, against a log folder with a live file sink.
class RegOutboxUploadTest : public RegManagerTest {
 protected:
  void SetUp() override {
    RegManagerTest::SetUp();
    if (IsSkipped()) return;
    // The folders must exist before the sink is opened in "logs" and before the fake server writes
    // to "uploads".
    std::filesystem::create_directories(dir_ / "logs");
    std::filesystem::create_directories(dir_ / "uploads");
    sink_file_ = std::make_shared<applog::file_sink>(dir_ / "logs", "tdq", 10, applog::INFO);
    set_option(k_file_logger, boost::any(sink_file_));
  }
  void TearDown() override {
    app_options.erase(k_file_logger);
    RegManagerTest::TearDown();
  }
  void write_log(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / "logs" / name, std::ios::binary) << bytes;
  }
  // A row without data names a file in the log folder; a row with data carries the document
  // itself. All rows go in with one commit, so a running manager sees either none or all of them.
  void queue(const std::vector<std::pair<std::string, json::value>>& rows) {
    auto db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    for (const auto& [name, data] : rows) {
      Data::User::RegOutbox outbox(*db);
      outbox.file_name.set(name);
      if (!data.is_null()) outbox.file_data.set(data);
      outbox.insert();
    }
    t.commit();
  }
  std::size_t outbox_rows() {
    auto db = Data::UserDB::get();
    dba::shared_transaction t(*db);
    Data::User::RegOutbox outbox(*db);
    return dba::select_set(outbox).count(dba::sql_boolean::constant(true));
  }
  // The replies are pasted in as JSON text, so the argument must be valid JSON by itself.
  json::value script(const std::string& replies = "{}") {
    return parse(R"({"server_date": "20261214T120000", "upload_dir": ")" +
                 (dir_ / "uploads").string() + R"(", "replies": )" + replies + "}");
  }
  // The "Filename" and "Complete" of every startFileUpload, in order.
  static std::vector<std::string> starts(const fake_server& server) {
    std::vector<std::string> out;
    for (const json::value& e : server.events()) {
      if (e["event"].as_string().view() == "call" &&
          e["method"].as_string().view() == "startFileUpload") {
        // A file whose upload starts with "Complete" false gets the suffix " live". This is how
        // the log still being written shows up in the expected lists.
        out.push_back(std::string(e["args"]["Filename"].as_string().view()) +
                      (e["args"]["Complete"].get_boolean() ? "" : " live"));
      }
    }
    return out;
  }
  // What the server received for `filename`, unzipped when it ends in ".gz" (gzip -t first).
  std::string received(const fake_server& server, const std::string& filename) {
    for (const json::value& e : server.events()) {
      if (e["event"].as_string().view() != "uploaded" ||
          e["filename"].as_string().view() != filename) {
        continue;
      }
      std::string file(e["path"].as_string().view());
      if (filename.ends_with(".gz")) {
        EXPECT_EQ(std::system(("gzip -t '" + file + "'").c_str()), 0) << filename;
        EXPECT_EQ(std::system(("zcat '" + file + "' > '" + file + ".out'").c_str()), 0);
        file += ".out";
      }
      std::ifstream in(file, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A marker instead of an empty string, because an empty log file is a valid upload and gives
    // "" as well.
    return "<not received>";
  }

  std::shared_ptr<applog::file_sink> sink_file_;
};

TEST_F(RegOutboxUploadTest, SendsLogsAsGzipAndDocumentsAsMaskedText) {
  std::string big;
  while (big.size() < 16384) big += "a line of the engine's log\n";
  // The line has 27 characters, so 607 of them make 16,389 bytes, and the last 5 are cut off to
  // get an exact multiple of the chunk size.
  big.resize(16384);
  write_log("tdq1.log", "");
  write_log("tdq2.log", big);
  std::filesystem::create_directory(dir_ / "logs" / "dir.log");
  // One link leads out of the log folder and one stays inside it: the first must be refused, the
  // second sent under its own name with the content of its target.
  std::filesystem::create_symlink("/etc/hostname", dir_ / "logs" / "out.log");
  std::filesystem::create_symlink("tdq2.log", dir_ / "logs" / "in.log");
  const std::string live = sink_file_->current_file();
  // Of these eleven rows five are sent, four have names that are refused and one file is missing.
  // The second "tdq1.log" is a repeat within the same run and is not sent again.
  queue({{"tdq1.log", {}},
         {"../x", {}},
         {"/etc/passwd", {}},
         {"out.log", {}},
         {"dir.log", {}},
         {"missing.log", {}},
         {"tdq2.log", {}},
         {"support.json", parse(R"({"Password": "hunter2", "AccountSecret": "s", "Note": "hi"})")},
         {"tdq1.log", {}},
         {"in.log", {}},
         {live, {}}});
  fake_server server(script());
  start(settings(server));
  ASSERT_TRUE(wait_session_end());
  EXPECT_EQ(starts(server), (std::vector<std::string>{"tdq1.log.gz", "tdq2.log.gz", "support.json",
                                                      "in.log.gz", live + ".gz live"}));
  EXPECT_EQ(received(server, "tdq1.log.gz"), "");
  EXPECT_EQ(received(server, "tdq2.log.gz"), big);
  EXPECT_EQ(received(server, "in.log.gz"), big);
  const std::string document = received(server, "support.json");
  EXPECT_NE(document.find("\"Note\": \"hi\""), std::string::npos) << document;
  // The values of "Password" and "AccountSecret" must be masked before the document leaves, while
  // the harmless note stays readable.
  EXPECT_EQ(document.find("hunter2"), std::string::npos);
  EXPECT_EQ(document.find("\"s\""), std::string::npos);
  // Chunks of the exact multiple: all source bytes, then only the end of the stream.
  std::vector<bool> completes;
  for (const json::value& e : server.events()) {
    if (e["event"].as_string().view() == "call" &&
        e["method"].as_string().view() == "uploadFileChunk" &&
        e["args"]["Handle"].as_string().view() == "upload-2") {
      completes.push_back(e["args"]["Complete"].get_boolean());
    }
  }
  EXPECT_EQ(completes, (std::vector<bool>{false, true}));
  for (const char* name : {"../x", "/etc/passwd", "out.log", "dir.log"}) {
    EXPECT_EQ(log_->count(std::string("cannot upload file (invalid name): ") + name), 1u);
  }
  EXPECT_EQ(log_->count("cannot upload file (not found): missing.log"), 1u);
  // Refused, missing and repeated rows are removed along with the sent ones, so a bad row cannot
  // come up again in the next session.
  EXPECT_EQ(outbox_rows(), 0u);
}

TEST_F(RegOutboxUploadTest, AFailedOrDeclinedFileIsDroppedAndTheNextSent) {
  for (const char* name : {"a.log", "b.log", "c.log", "d.log"}) write_log(name, name);
  queue({{"a.log", {}}, {"b.log", {}}, {"c.log", {}}, {"d.log", {}}});
  // The replies are used up in order: "a.log" gets an error, "b.log" is declined with null data,
  // and "c.log" starts but fails on its first chunk. "d.log" gets the default answers throughout
  // and is the one that arrives.
  fake_server server(script(R"({
      "startFileUpload": [{"code": 5, "error": "busy"}, {"data": null}, {"default": true}],
      "uploadFileChunk": [{"code": 3, "error": "disk full"}, {"default": true}]})"));
  start(settings(server));
  ASSERT_TRUE(wait_session_end());
  EXPECT_EQ(starts(server),
            (std::vector<std::string>{"a.log.gz", "b.log.gz", "c.log.gz", "d.log.gz"}));
  EXPECT_EQ(received(server, "c.log.gz"), "<not received>");
  EXPECT_EQ(received(server, "d.log.gz"), "d.log");
  EXPECT_EQ(log_->count("file upload call failed (5) busy"), 1u);
  EXPECT_EQ(log_->count("file upload call failed (3) disk full"), 1u);
  EXPECT_EQ(outbox_rows(), 0u);
}

TEST_F(RegOutboxUploadTest, WithoutALoggerLogRowsGoButDocumentsAreSent) {
  // Without the sink there is no log folder to look in, so the log row is dropped with a message.
  // The document travels in its row and needs no folder.
  app_options.erase(k_file_logger);
  queue({{"a.log", {}}, {"note.json", parse(R"({"a": 1})")}});
  fake_server server(script());
  start(settings(server));
  ASSERT_TRUE(wait_session_end());
  EXPECT_EQ(starts(server), std::vector<std::string>{"note.json"});
  EXPECT_EQ(log_->count("cannot upload file (logger not set): a.log"), 1u);
  EXPECT_EQ(outbox_rows(), 0u);
}

TEST_F(RegOutboxUploadTest, RowsStayWhenTheConnectionGoesMidRun) {
  write_log("a.log", "abc");
  queue({{"a.log", {}}});
  fake_server server(script(R"({"startFileUpload": {"close": true}})"));
  start(settings(server));
  server.wait_event("closed");
  ASSERT_TRUE(wait_session_end());
  // A lost connection says nothing about the file, so its row stays for a later session, unlike a
  // file that the server answered with an error.
  EXPECT_EQ(outbox_rows(), 1u);
}

TEST_F(RegOutboxUploadTest, ASecondRequestJoinsTheLiveRun) {
  write_log("a.log", "abc");
  queue({{"a.log", {}}});
  const std::string release = (dir_ / "release").string();
  // The reply to the first start is held back until the release file exists, which keeps the run
  // alive while the second row is queued.
  fake_server server(script(R"({"startFileUpload": [{"wait_file": ")" + release +
                            R"(", "default": true}, {"default": true}]})"));
  start(settings(server));  // the run's hold keeps the session open
  server.wait_call("startFileUpload");
  queue({{"late.json", parse(R"({"b": 2})")}});
  RegManager::instance()->queue_upload();  // the run is alive: no second one
  // Creating the file lets the first upload go on. The same run must then pick up "late.json",
  // although that row was added after the run began.
  std::ofstream(release) << "";
  ASSERT_TRUE(wait_session_end());
  EXPECT_EQ(starts(server), (std::vector<std::string>{"a.log.gz", "late.json"}));
  EXPECT_EQ(received(server, "late.json"), "{\"b\":2}");
  EXPECT_EQ(outbox_rows(), 0u);
}

}  // namespace reg_manager_test
}  // namespace Logic
