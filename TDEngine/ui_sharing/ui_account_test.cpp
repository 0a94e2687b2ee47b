// The account methods against the fake registration server (TDEngine/testing), on a
// user database in a temporary folder; the openssl tool checks the engine
// id.
#include "TDEngine/ui_sharing/ui_account.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "TDEngine/ui_sharing/ui_account_fixture.hpp"
#include "comm/exception.hpp"
#include "comm/tool_runner.hpp"
#include "json/base64.hpp"

namespace Logic {
namespace ui_account_test {

using testing::fake_server;
using testing::outcome_of;
using testing::parse;
using testing::text;

// Eight digits, a T and six digits, such as 20260214T120000. The tests use regex_match, which must
// cover the whole text, so a trailing zone letter or a fraction of a second fails.
const std::regex k_utc_text("\\d{8}T\\d{6}");

// Counts exact matches in the server's list of calls as it stands now. A call still on its way is
// not in it, so the tests run settle() first whenever the number must be final.
std::size_t calls_of(const fake_server& server, const std::string& method) {
  const std::vector<std::string> m = server.methods();
  // std::count gives a signed number; the cast lets the result be compared with unsigned literals
  // such as 3u and added to other counts.
  return static_cast<std::size_t>(std::count(m.begin(), m.end(), method));
}

class AccountMethods : public testing::account_test {
 protected:
  // A call every earlier call of this test precedes on the server: once its event is in, the
  // events of the earlier ones are too.
  void settle(const fake_server& server) {
    // The counter goes up before the call, so the first settle() of a test sends marker 1 and
    // waits for callRadida event number 1, the second sends 2 and waits for number 2.
    ++markers_;
    call("callRadida", R"({"marker": )" + std::to_string(markers_) + "}");
    // A null event means that the wait ended without the marker. ASSERT_FALSE needs a void
    // function and leaves settle() alone: the test that called it runs on with the failure
    // recorded.
    ASSERT_FALSE(server.wait_call("callRadida", markers_).is_null());
  }
  // Builds the fake server's script as one JSON object. The members are pasted right after the
  // date, so they must begin with a comma, as in R"(, "account": {...})"; an empty text leaves a
  // script with the date alone.
  static json::value script(const std::string& members) {
    return parse(R"({"server_date": "20261214T120000")" + members + "}");
  }

  // GoogleTest builds a new fixture object for each test, so the numbering starts again from 0
  // together with the test's own new server.
  int markers_ = 0;
};

// The expected id comes from the openssl tool and not from the engine's code, so a change to how
// the id is derived shows up here. A plain TEST is enough: engine_id takes the key as its argument
// and no user database is opened.
TEST(EngineId, IsTheDigestOfThePublicKey) {
  comm::testing::tool_folder dir("ui_account_id");
  // The key is written twice, as PEM and then as DER. With -traditional, OpenSSL 3 writes the
  // PKCS#1 private key form instead of PKCS#8. The && makes a failed key generation fail the whole
  // command.
  ASSERT_EQ(dir.run("openssl genrsa -traditional -out '" + dir.path("key.pem") +
                    "' 2048 2>/dev/null && openssl rsa -traditional -in '" + dir.path("key.pem") +
                    "' -outform DER -out '" + dir.path("rsakey.der") + "' 2>/dev/null"),
            0);
  // -RSAPublicKey_out gives the bare PKCS#1 public key, that is modulus and exponent. The more
  // common -pubout form wraps the same key in an algorithm header and would give another digest.
  ASSERT_EQ(dir.run("openssl rsa -inform DER -in '" + dir.path("rsakey.der") +
                    "' -RSAPublicKey_out -outform DER 2>/dev/null | openssl dgst -sha1 -r > '" +
                    dir.path("id") + "'"),
            0);
  // With -r the tool prints the hex digest first and the input's name after it. SHA-1 has 20
  // bytes, so the first 40 characters are the digest.
  const std::string expected = dir.read("id").substr(0, 40);
  const std::string der = dir.read("rsakey.der");
  const stdx::binary bytes(der.data(), der.size());
  // The key may come as binary or as the string form of the same binary value, and both must lead
  // to the same id.
  EXPECT_EQ(UI_Account::engine_id(json::value(bytes)), expected);
  EXPECT_EQ(UI_Account::engine_id(json::value(json::value(bytes).as_string())), expected);
  // Input that holds no key gives an empty id and no exception, whether it is text of the wrong
  // content or not text at all. The stream output names the failing input.
  for (const char* bad : {R"("not a key")", R"("AAAA")", "5", "[]"}) {
    EXPECT_EQ(UI_Account::engine_id(parse(bad)), "") << bad;
  }
}

// The address and the secret are stored beforehand with other values than the call brings, so an
// overwrite would show. Fields that belong to the server or to login() must leave no trace, while
// an unknown field such as Hobby is kept with whatever type it has.
TEST_F(AccountMethods, RegistrationFieldsAreStoredButNeverTheAddress) {
  start_without_server();
  store("reg/user/Email", json::value("old@x.example"));
  store("reg/user/AccountSecret", json::value("secret"));
  EXPECT_EQ(text(call("setRegistration", R"({"FirstName": "Ann", "LastName": null,
      "Email": "new@x.example", "RequestConfirmationEmail": true, "Hobby": [1],
      "EngineId": "e", "AccountId": "a", "AccountSecret": "s", "EmailConfirmed": true})")),
            "null");
  // get_prefixed returns the names without "reg/user/". EngineId, AccountId and EmailConfirmed are
  // absent, and AccountSecret is still "secret" rather than "s". A null LastName is stored as null
  // and not dropped.
  auto db = Data::UserDB::get();
  EXPECT_EQ(text(Data::User::Config(*db).get_prefixed("reg/user/")),
            R"({"AccountSecret":"secret","Email":"old@x.example","FirstName":"Ann",)"
            R"("Hobby":[1],"LastName":null,"RequestConfirmationEmail":true})");
  EXPECT_TRUE(log_->wait("setRegistration: cannot set email address (use login() instead)"));
  // Here the manager writes this line when it is handed a registration and has no connection, so
  // the count stands for the number of handovers: one so far.
  EXPECT_EQ(log_->count("RegManager: not started"), 1u);

  // A false request does not take back an earlier true one, and a null address is logged and
  // passed over, with no error.
  call("setRegistration", R"({"RequestConfirmationEmail": false, "Email": null})");
  EXPECT_EQ(stored("reg/user/RequestConfirmationEmail"), json::value(true));
  EXPECT_EQ(log_->count("setRegistration: ignoring null email"), 1u);

  // Taken before the failing call. FirstName is valid and stands before the bad LastName, so
  // comparing with this text later proves that a refused call stores none of its fields.
  const std::string before = text(Data::User::Config(*db).get_prefixed("reg/user/"));
  EXPECT_EQ(outcome("setRegistration", R"({"FirstName": "Bob", "LastName": 5})"),
            "error: registration field must be a string");
  // Neither field may be set this way, so the store stays the same, yet the call succeeds and the
  // registration still goes to the manager.
  call("setRegistration", R"({"EngineId": "x", "AccountSecret": "y"})");
  EXPECT_EQ(text(Data::User::Config(*db).get_prefixed("reg/user/")), before);
  // The three come from the first call, the one with the null email and the one with nothing to
  // store. The refused call with LastName 5 adds none.
  EXPECT_EQ(log_->count("RegManager: not started"), 3u);  // handed over all the same

  // What the UI reads back: no secret, no request flag; the engine id once a key is stored.
  EXPECT_EQ(text(call("getRegistration")),
            R"({"Email":"old@x.example","FirstName":"Ann","Hobby":[1],"LastName":null})");
  store("reg/rsakey", json::value("bm90IGEga2V5"));  // base64, but not a key
  // The field is left out altogether when the stored key gives no id; the UI does not get an empty
  // string.
  EXPECT_EQ(call("getRegistration").count("EngineId"), 0u);
}

TEST_F(AccountMethods, TheRegistrationReachesTheServerAndTheEngineIdIsTheKeys) {
  fake_server server(script(""));
  start(server);
  call("setRegistration", R"({"FirstName": "Ann", "RequestConfirmationEmail": true})");
  // The filter asks for the name as well as the method, so a registration sent without this name
  // is not mistaken for the one under test. The event type is checked first, so the later members
  // are read for calls alone.
  const json::value sent = server.wait([](const json::value& e) {
    return e["event"].as_string().view() == "call" &&
           e["method"].as_string().view() == "setUserRegistration" &&
           e["args"]["FirstName"] == json::value("Ann");
  });
  ASSERT_FALSE(sent.is_null());
  // The request flag is kept in the user configuration but is not part of what goes to the server.
  EXPECT_EQ(sent["args"].count("RequestConfirmationEmail"), 0u);
  // The test stores no key itself, so the one under "reg/rsakey" was put there by the engine by
  // the time the registration had been sent.
  const json::value registration = call("getRegistration");
  EXPECT_EQ(registration["EngineId"].as_string().view(),
            UI_Account::engine_id(stored("reg/rsakey")));
  // engine_id gives an empty text for a missing or bad key, and two empty texts would pass the
  // comparison above. The length rules that out.
  EXPECT_EQ(registration["EngineId"].as_string().size(), 40u);
}

// The account's states against the fake's own account: no address, unconfirmed, confirmed.
TEST_F(AccountMethods, LoginMovesTheAccountToConfirmedWithTheServer) {
  // The fake confirms an address when it is given the code 2468, and then hands out this account
  // id and secret.
  fake_server server(
      script(R"(, "account": {"code": "2468", "AccountId": "acc-1", "AccountSecret": "sec-1"})"));
  start(server);
  // Without arguments login() just reports the state, here that of an account with no address.
  EXPECT_EQ(text(call("login")),
            R"({"CodeSent":false,"CodeSentDate":null,"Confirmed":false,"Email":null})");
  // A code without a stored address changes nothing and is not sent: the first emailConfirm event
  // seen further down carries 1111, not this code.
  EXPECT_EQ(text(call("login", R"({"Code": "2468"})")),
            R"({"CodeSent":false,"CodeSentDate":null,"Confirmed":false,"Email":null})");

  // The display name and the angle brackets are dropped and the address is put in lower case
  // before it is stored, sent and returned.
  json::value r = call("login", R"({"Email": "Ann <Ann.B@Example.COM>"})");
  EXPECT_EQ(r["Email"], json::value("ann.b@example.com"));
  EXPECT_EQ(r["CodeSent"], json::value(true));
  EXPECT_EQ(r["Confirmed"], json::value(false));
  EXPECT_TRUE(std::regex_match(std::string(r["CodeSentDate"].as_string().view()), k_utc_text));
  EXPECT_EQ(stored("reg/user/Email"), json::value("ann.b@example.com"));
  // The date in the reply and the stored one must be the same text, not two separate readings of
  // the clock.
  EXPECT_EQ(stored("reg/user/EmailDateSent"), r["CodeSentDate"]);
  EXPECT_EQ(text(server.wait_call("emailAdd")["args"]), R"({"Email":"ann.b@example.com"})");

  call("login", R"({"Email": "ann.b@example.com"})");  // the same address: sent again
  EXPECT_EQ(text(server.wait_call("emailAdd", 2)["args"]), R"({"Email":"ann.b@example.com"})");
  // A new address wins over a code.
  call("login", R"({"Email": "Other@Example.com", "Code": "2468"})");
  // This is the third emailAdd. The right code came along in the same call but was not used, or
  // the account would be confirmed already.
  EXPECT_EQ(text(server.wait_call("emailAdd", 3)["args"]), R"({"Email":"other@example.com"})");

  // A wrong code is no error for the caller: the call returns the state, still unconfirmed.
  r = call("login", R"({"Code": "1111"})");
  EXPECT_EQ(text(server.wait_call("emailConfirm")["args"]),
            R"({"Code":"1111","Email":"other@example.com"})");
  EXPECT_EQ(r["Confirmed"], json::value(false));
  // Compared with true and not with false, because the entry may just as well be missing at this
  // point.
  EXPECT_NE(stored("reg/user/EmailConfirmed"), json::value(true));

  // The right code confirms the address given last. By the time login() returns, the account id
  // and a certificate have been stored too, so the lines below read them without waiting.
  r = call("login", R"({"Code": "2468"})");
  EXPECT_EQ(r["Confirmed"], json::value(true));
  EXPECT_EQ(r["Email"], json::value("other@example.com"));
  EXPECT_EQ(stored("reg/user/EmailConfirmed"), json::value(true));
  EXPECT_EQ(stored("reg/user/AccountId"), json::value("acc-1"));
  EXPECT_TRUE(stored("remote/certificate").is_string());
  EXPECT_EQ(text(call("getEmailConfirmationStatus")),
            R"({"Email":"other@example.com","EmailConfirmed":true})");

  // Lets earlier calls reach the server's list before its length is taken; a late one would
  // otherwise be counted against the next login().
  settle(server);
  const std::size_t calls = server.methods().size();
  // Once confirmed, login() passes over both a new address and a code and returns the stored
  // address.
  r = call("login", R"({"Email": "third@example.com", "Code": "2468"})");
  EXPECT_EQ(r["Confirmed"], json::value(true));
  EXPECT_EQ(r["Email"], json::value("other@example.com"));
  settle(server);
  EXPECT_EQ(server.methods().size(), calls + 1);  // the marker only
  EXPECT_EQ(calls_of(server, "emailAdd"), 3u);
  // The two calls that sent a code, 1111 and 2468, end on this branch. The code given without an
  // address does not count here.
  EXPECT_EQ(log_->count("End UI::login() - else if"), 2u);
  EXPECT_EQ(log_->count("End UI::login() - confirmed"), 1u);
}

TEST_F(AccountMethods, AnEmailAddReplyThatConfirmsAsksTheManager) {
  // emailAdd answers at once that the address is confirmed, but with a text where ConfirmSent
  // should be a boolean. The registration reply says confirmed as well, so both sources agree.
  fake_server server(script(
      R"(, "replies": {"emailAdd": {"data": {"ConfirmSent": "yes", "Confirmed": true}},)"
      R"( "setUserRegistration": {"data": {"Email": "a@b.example", "EmailConfirmed": true}}})"));
  start(server);
  // An old date that can be told from a new one: if the reply counted as a code sent, the present
  // time would replace it.
  store("reg/user/EmailDateSent", json::value("20200101T000000"));
  // Created before login(), so that a certificate published during that call is recorded.
  testing::certificate_events certificates;
  const json::value r = call("login", R"({"Email": "A@B.example"})");
  EXPECT_EQ(r["CodeSent"], json::value(false));                  // not the boolean true
  EXPECT_EQ(r["CodeSentDate"], json::value("20200101T000000"));  // as read at the start
  EXPECT_EQ(r["Confirmed"], json::value(true));
  EXPECT_EQ(stored("reg/user/EmailDateSent"), json::value());  // the address changed
  // The session asked for its certificate on its own (the server said confirmed): the test
  // ends once that work is done.
  EXPECT_EQ(certificates.wait(1).size(), 1u);
}

TEST_F(AccountMethods, WithoutAConnection) {
  start_without_server();
  // The address is stored before the connection is asked for, so the failed call still leaves it
  // behind in lower case, as checked two lines below.
  EXPECT_EQ(outcome("login", R"({"Email": "A@B.example"})"), "error: connection to server failed");
  // The code is an integer, yet the error is the missing connection and not the wrong type.
  EXPECT_THROW(call("login", R"({"Code": 1})"), comm::connection_failure);
  EXPECT_EQ(stored("reg/user/Email"), json::value("a@b.example"));  // kept
  EXPECT_EQ(text(call("getEmailConfirmationStatus")), R"({"Email":null,"EmailConfirmed":false})");
  // Unlike login(), this method does not throw without a connection. It says so in its result, and
  // the name counts as not valid.
  EXPECT_EQ(text(call("reserveUsername", R"({"Username": "alice"})")),
            R"({"ConnectionEstablished":false,"UsernameValid":false})");
  EXPECT_EQ(log_->count("End UI::reserveUsername() - 3"), 1u);
  for (const char* method : {"callRadida", "regAccountGet"}) {
    // regAccountGet refuses an unconfirmed account first, so without this flag its error would be
    // about the login and not about the connection.
    store("reg/user/EmailConfirmed", json::value(true));
    EXPECT_EQ(outcome(method), "error: connection to server failed") << method;
  }
  // A confirmed address is answered from the store.
  store("reg/user/Email", json::value("a@b.example"));
  // The count is compared before and after the call. No new line means that the manager was not
  // asked for a connection.
  const std::size_t warnings = log_->count("RegManager: not started");
  EXPECT_EQ(text(call("getEmailConfirmationStatus")),
            R"({"Email":"a@b.example","EmailConfirmed":true})");
  EXPECT_EQ(log_->count("RegManager: not started"), warnings);
}

// Paths 1, 2 and 4 are a name of bad form, the user's own name and a question to the server. Path
// 3, no connection, is covered by the test above.
TEST_F(AccountMethods, ReserveUsernameTakesItsFourPaths) {
  fake_server server(script(R"(, "account": {"code": "1", "taken": ["bob"]})"));
  start(server);
  store("remote/username", json::value("carol"));
  // Two characters are too few and three are enough, as "ab" and "bob" show. Both "ab" and "bob"
  // give the same result, so the log and call counts below tell refusal by form from refusal by
  // the server.
  const std::pair<const char*, const char*> cases[] = {
      {"ab", R"({"ConnectionEstablished":true,"UsernameValid":false})"},
      {"a@bcd", R"({"ConnectionEstablished":true,"UsernameValid":false})"},
      {"carol", R"({"ConnectionEstablished":true,"UsernameValid":true})"},
      {"bob", R"({"ConnectionEstablished":true,"UsernameValid":false})"},
      {"dave", R"({"ConnectionEstablished":true,"UsernameValid":true})"},
  };
  for (const auto& [name, result] : cases) {
    // The name is pasted into the JSON text as it is, so the table must not hold quotes or
    // backslashes.
    EXPECT_EQ(text(call("reserveUsername", std::string(R"({"Username": ")") + name + "\"}")),
              result)
        << name;
  }
  EXPECT_EQ(outcome("reserveUsername", R"({"Username": 3})"),
            "error: json::bad_get: expected string but found integer");
  settle(server);
  // Just "bob" and "dave" reach the server; the other three are answered by the engine. The log
  // counts agree: 2 + 1 + 2 for five names, and the call with an integer logs no end.
  EXPECT_EQ(calls_of(server, "reserveUsername"), 2u);
  EXPECT_EQ(log_->count("End UI::reserveUsername() - 1"), 2u);
  EXPECT_EQ(log_->count("End UI::reserveUsername() - 2"), 1u);
  EXPECT_EQ(log_->count("End UI::reserveUsername() - 4"), 2u);
  EXPECT_EQ(stored("remote/username"), json::value("carol"));  // reserving stores nothing
}

TEST_F(AccountMethods, ForwardedCallsPassArgumentsAndRepliesUnchanged) {
  // A list of replies is used up one per call, so the four emailConfirm entries match the codes
  // "1" to "4" below. "hang" leaves accountSet without an answer for the timeout at the end.
  fake_server server(script(R"(, "replies": {
      "accountGet": {"data": [1, "a"]}, "callRadida": {"data": "plain"},
      "emailGet": {"code": 9, "error": "no such address"}, "accountSet": {"hang": true},
      "reserveUsername": {"data": "yes"},
      "emailConfirm": [{"data": {"Confirmed": "true", "Primary": true, "Email": "x@x"}},
                       {"data": {"Confirmed": true}},
                       {"data": {"Confirmed": true, "Primary": true, "Email": "p@x.example"}},
                       {"data": ["text"]}]}})"));
  start(server);
  // Nothing but the boolean true counts as confirmed: null, the text "true" and the number 1 are
  // all refused.
  for (const json::value& flag : {json::value(), json::value("true"), json::value(1)}) {
    store("reg/user/EmailConfirmed", flag);
    EXPECT_THROW(call("regAccountGet"), comm::permission_denied);
    EXPECT_EQ(outcome("regEmailConfirm"), "error: not logged in");
  }
  EXPECT_EQ(call("callRadida", R"({"q": 1})"), json::value("plain"));  // no login needed
  EXPECT_EQ(text(server.wait_call("callRadida")["args"]), R"({"q":1})");

  store("reg/user/EmailConfirmed", json::value(true));
  EXPECT_EQ(text(call("regAccountGet", R"({"Fields": ["Name"]})")), R"([1,"a"])");
  EXPECT_EQ(text(server.wait_call("accountGet")["args"]), R"({"Fields":["Name"]})");
  // Written as try and catch because both the type and the text matter: the server's code 9
  // becomes not_found_error and its message is passed on. An exception of another type escapes and
  // fails the test.
  try {
    call("regEmailGet");
    ADD_FAILURE() << "no error";
  } catch (const comm::not_found_error& e) {
    EXPECT_STREQ(e.what(), "no such address");
  }
  // A reply that is not a boolean is an error and is not read as "name not free".
  EXPECT_EQ(outcome("reserveUsername", R"({"Username": "alice"})"),
            "error: json::bad_get: expected boolean but found string");

  // The profile shows the primary address; the serial counts changes only.
  call("regEmailPrimary", R"({"Note": 1})");
  // The call before had no Email argument, so there was nothing to show and the serial stays
  // unset.
  EXPECT_EQ(stored("remote/display_sn"), json::value());
  // The serial goes from unset to 1 with the first address, stays 1 when the same address comes
  // again, and would go to 2 with another.
  call("regEmailPrimary", R"({"Email": "a@x.example"})");
  EXPECT_EQ(stored("remote/display_email"), json::value("a@x.example"));
  EXPECT_EQ(stored("remote/display_sn"), json::value(1));
  call("regEmailPrimary", R"({"Email": "a@x.example"})");
  EXPECT_EQ(stored("remote/display_sn"), json::value(1));
  store("remote/display_sn", json::value("seven"));
  call("regEmailPrimary", R"({"Email": "b@x.example"})");
  EXPECT_EQ(stored("remote/display_sn"), json::value(1));  // from 0: not an integer

  // Confirmation: only the boolean true tells the manager; only "Primary" true the profile.
  const auto told = [&] {
    settle(server);
    return calls_of(server, "setUsername") + calls_of(server, "getClientCertificate");
  };
  // The session may have made such calls on its own before this point, so the checks look at the
  // difference and not at a fixed number.
  const std::size_t before = told();
  // Confirmed is the text "true" here. The reply goes back unchanged, but neither the manager nor
  // the profile reacts, although Primary is a real true.
  EXPECT_EQ(text(call("regEmailConfirm", R"({"Code": "1"})")),
            R"({"Confirmed":"true","Email":"x@x","Primary":true})");
  EXPECT_EQ(told(), before);
  EXPECT_EQ(stored("remote/display_email"), json::value("b@x.example"));
  // Confirmed is now the boolean, so the manager is told; without Primary the shown address stays
  // as it was.
  call("regEmailConfirm", R"({"Code": "2"})");
  EXPECT_FALSE(server.wait_call("setUsername").is_null());  // no user name stored yet
  EXPECT_EQ(stored("remote/display_email"), json::value("b@x.example"));
  // Both flags are true: the address from the reply becomes the shown one and the serial goes from
  // 1 to 2.
  call("regEmailConfirm", R"({"Code": "3"})");
  EXPECT_EQ(stored("remote/display_email"), json::value("p@x.example"));
  EXPECT_EQ(stored("remote/display_sn"), json::value(2));
  const std::size_t after = told();
  // A reply that is no object is returned as it is and tells the manager nothing.
  EXPECT_EQ(text(call("regEmailConfirm", R"({"Code": "4"})")), R"(["text"])");
  EXPECT_EQ(told(), after);
  // One line for each of the four codes. The three calls refused at the start, one per flag value,
  // log no end.
  EXPECT_EQ(log_->count("End UI::regEmailConfirm()"), 4u);

  // Comes last because every later call would run under the short limit. TearDown sets it back to
  // 60 for the next test.
  set_reg_call_timeout(1);
  EXPECT_THROW(call("regAccountSet", R"({"Name": "x"})"), comm::call_timeout);
}

// The methods that log their end before the call, and the one that logs nothing.
TEST_F(AccountMethods, ForwardedCallsLogTheirLines) {
  fake_server server(script(""));
  start(server);
  store("reg/user/EmailConfirmed", json::value(true));
  for (const char* name : {"regAccountGet", "regAccountSet", "regEmailGet", "regEmailPrimary",
                           "regEmailAdd", "regEmailRemove", "callRadida"}) {
    // No replies are scripted, and each of these calls then returns null.
    EXPECT_EQ(call(name), json::value()) << name;
  }
  const std::string all = log_->all();
  for (const char* line :
       {"Start UI::regAccountGet()", "End UI::regAccountGet()", "Start UI::regAccountSet()",
        "End UI::regAccountSet()", "Start UI::regEmailGet()", "End UI::regEmailAdd()",
        "Start UI::regEmailRemove()", "End UI::regEmailRemove()", "Start UI::callRadida()",
        "End UI::callRadida()"}) {
    EXPECT_NE(all.find(line), std::string::npos) << line;
  }
  // These must be absent. The last entry is the bare method name, so a log line that mentions
  // regEmailPrimary in any form fails the test.
  for (const char* line : {"End UI::regEmailGet()", "Start UI::regEmailAdd()", "regEmailPrimary"}) {
    EXPECT_EQ(all.find(line), std::string::npos) << line;
  }
}

// The remote access settings, one case per row: the entries stored before, the arguments,
// the result, the entries after, whether "remote/update_date" was renewed and what the relay
// side was asked to do.
struct remote_case {
  const char* name;
  // Keys not named here are null when the row starts, since the test clears all of k_remote_keys
  // first.
  const char* before;
  const char* args;
  // Compared as text, so the members stand in sorted order. A text that begins with a brace also
  // marks the row as successful for the count of end lines after the loop.
  const char* result;
  // Only the keys named here are checked; a key that must stay as it was has to be listed with its
  // old value.
  const char* after;
  bool renewed;
  // The relay events in order, joined by blanks: "stop start" is a restart, an empty text means
  // that it was left alone.
  const char* proxy;
};

// Every key here is set to null before each row. A key that a row sets but that is missing from
// this list would carry its value into the rows after it.
constexpr const char* k_remote_keys[] = {
    "reg/user/EmailConfirmed", "remote/enabled",         "remote/online",
    "remote/username",         "remote/password",        "remote/certificate",
    "remote/display_name",     "remote/display_photo",   "remote/display_sn",
    "remote/display_sn_next",  "remote/parcelyn/enabled"};

// A ready account: confirmed, with a certificate.
#define READY R"("reg/user/EmailConfirmed": true, "remote/certificate": "c")"

// Enabled needs confirmation, a certificate and a password, or it is stored as false. The profile
// serial is one more than the larger of display_sn and display_sn_next: 4 and 9 give 10, 4 alone
// gives 5, and the text "x" counts as 0 and gives 1. In the rows with an error nothing is stored,
// not even valid arguments: "Online": false next to a bad user name leaves it true.
const remote_case k_remote_cases[] = {
    {"unconfirmed", R"({"remote/certificate": "c", "remote/password": "pw12"})",
     R"({"Enabled": true})",
     R"({"Enabled":false,"KestrivaneEnabled":false,"Online":false,"ParcelynEnabled":false,"ProfileSN":null})",
     R"({"remote/enabled": false, "remote/online": false})", true, ""},
    {"no password", "{" READY "}", R"({"Enabled": true})",
     R"({"Enabled":false,"KestrivaneEnabled":false,"Online":false,"ParcelynEnabled":false,"ProfileSN":null})",
     R"({"remote/enabled": false})", true, ""},
    {"enabled", "{" READY R"(, "remote/password": "pw12"})", R"({"Enabled": true, "Online": 1})",
     R"({"Enabled":true,"KestrivaneEnabled":true,"Online":false,"ParcelynEnabled":false,"ProfileSN":null})",
     R"({"remote/enabled": true, "remote/online": false})", true, ""},
    {"short password", "{" READY R"(, "remote/password": "pw12", "remote/enabled": true})",
     R"({"Password": "abc"})",
     R"({"Enabled":true,"KestrivaneEnabled":true,"Online":false,"ParcelynEnabled":false,"PasswordValid":false,"ProfileSN":null})",
     R"({"remote/password": "pw12", "remote/enabled": true})", false, ""},
    {"null password", "{" READY R"(, "remote/password": "pw12", "remote/enabled": true})",
     R"({"Password": null})",
     R"({"Enabled":false,"KestrivaneEnabled":false,"Online":false,"ParcelynEnabled":false,"PasswordValid":true,"ProfileSN":null})",
     R"({"remote/password": null, "remote/enabled": false})", true, ""},
    {"new password", "{" READY "}", R"({"Password": "long enough", "Enabled": true})",
     R"({"Enabled":true,"KestrivaneEnabled":true,"Online":false,"ParcelynEnabled":false,"PasswordValid":true,"ProfileSN":null})",
     R"({"remote/password": "long enough", "remote/enabled": true})", true, ""},
    {"own user name, online",
     "{" READY R"(, "remote/password": "pw12", "remote/enabled": true, "remote/online": true,
        "remote/username": "carol"})",
     R"({"Username": "carol"})",
     R"({"ConnectionEstablished":true,"Enabled":true,"KestrivaneEnabled":true,"Online":true,"ParcelynEnabled":false,"ProfileSN":null,"UsernameValid":true})",
     R"({"remote/username": "carol", "remote/online": true})", true, "stop start"},
    {"null user name", "{" READY R"(, "remote/username": "carol"})", R"({"Username": null})",
     R"({"ConnectionEstablished":true,"Enabled":false,"KestrivaneEnabled":false,"Online":false,"ParcelynEnabled":false,"ProfileSN":null,"UsernameValid":true})",
     R"({"remote/username": null})", true, ""},
    {"user name with at sign", "{" READY R"(, "remote/username": "carol"})",
     R"({"Username": "a@bc"})",
     R"({"ConnectionEstablished":true,"Enabled":false,"KestrivaneEnabled":false,"Online":false,"ParcelynEnabled":false,"ProfileSN":null,"UsernameValid":false})",
     R"({"remote/username": "carol"})", false, ""},
    {"name only", R"({"remote/display_name": "Old", "remote/display_sn": 4})", R"({"Name": "New"})",
     R"({"Enabled":false,"KestrivaneEnabled":false,"Online":false,"ParcelynEnabled":false,"ProfileSN":5})",
     R"({"remote/display_name": "New", "remote/display_sn": 5})", false, ""},
    {"serial learnt from peers", R"({"remote/display_sn": 4, "remote/display_sn_next": 9})",
     R"({"Name": "New"})",
     R"({"Enabled":false,"KestrivaneEnabled":false,"Online":false,"ParcelynEnabled":false,"ProfileSN":10})",
     R"({"remote/display_sn": 10, "remote/display_sn_next": 9})", false, ""},
    {"same name", R"({"remote/display_name": "New", "remote/display_sn": 4})", R"({"Name": "New"})",
     R"({"Enabled":false,"KestrivaneEnabled":false,"Online":false,"ParcelynEnabled":false,"ProfileSN":4})",
     R"({"remote/display_sn": 4})", false, ""},
    {"empty photo", R"({"remote/display_photo": "photo", "remote/display_sn": "x"})",
     R"({"PhotoJPEG": ""})",
     R"({"Enabled":false,"KestrivaneEnabled":false,"Online":false,"ParcelynEnabled":false,"ProfileSN":1})",
     R"({"remote/display_photo": null, "remote/display_sn": 1})", false, ""},
    {"photo as base64", R"({})", R"({"PhotoJPEG": "/9j/", "ParcelynEnabled": true})",
     R"({"Enabled":false,"KestrivaneEnabled":false,"Online":false,"ParcelynEnabled":true,"ProfileSN":1})",
     R"({"remote/display_photo": "/9j/", "remote/parcelyn/enabled": true})", false, ""},
    {"no arguments, ready and online",
     "{" READY R"(, "remote/password": "pw12", "remote/enabled": true, "remote/online": true,
        "remote/parcelyn/enabled": true})",
     "{}",
     R"({"Enabled":true,"KestrivaneEnabled":true,"Online":true,"ParcelynEnabled":true,"ProfileSN":null})",
     R"({"remote/enabled": true, "remote/online": true})", false, ""},
    {"no arguments, not ready", R"({"remote/online": true, "remote/enabled": true})", "{}",
     R"({"Enabled":false,"KestrivaneEnabled":false,"Online":false,"ParcelynEnabled":false,"ProfileSN":null})",
     R"({"remote/enabled": false, "remote/online": false})", false, "stop"},
    {"online", "{" READY "}", R"({"Online": true})",
     R"({"Enabled":false,"KestrivaneEnabled":false,"Online":true,"ParcelynEnabled":false,"ProfileSN":null})",
     R"({"remote/online": true})", false, "start"},
    {"new user name readies the account",
     R"({"reg/user/EmailConfirmed": true, "remote/password": "pw12"})",
     R"({"Username": "alice", "Enabled": true, "Online": true})",
     R"({"ConnectionEstablished":true,"Enabled":true,"KestrivaneEnabled":true,"Online":true,"ParcelynEnabled":false,"ProfileSN":null,"UsernameValid":true})",
     R"({"remote/username": "alice", "remote/enabled": true})", true, "start"},
    {"name not a string", "{" READY R"(, "remote/online": true})", R"({"Name": 5})",
     "error: json::bad_get: expected string but found integer", R"({"remote/online": true})", false,
     ""},
    {"photo not base64", "{" READY R"(, "remote/display_sn": 3})", R"({"PhotoJPEG": 7})",
     "error: json::bad_get: expected binary but found integer", R"({"remote/display_sn": 3})",
     false, ""},
    {"user name not a string", R"({"remote/username": "carol", "remote/online": true})",
     R"({"Username": ["carol"], "Online": false})",
     "error: json::bad_get: expected string but found array",
     R"({"remote/username": "carol", "remote/online": true})", false, ""},
    {"password not a string", R"({"remote/password": "pw12"})", R"({"Password": 1234})",
     "error: json::bad_get: expected string but found integer", R"({"remote/password": "pw12"})",
     false, ""},
};

TEST_F(AccountMethods, RemoteAccessSettingsTable) {
  fake_server server(script(""));
  start(server);
  for (const remote_case& c : k_remote_cases) {
    SCOPED_TRACE(c.name);
    for (const char* key : k_remote_keys) store(key, json::value());
    const json::value before = parse(c.before), after = parse(c.after);
    for (const auto& [key, value] : before.get_object()) {
      store(std::string(key.view()), value);
    }
    // A value that can't be a date, so that "not renewed" can be told from "renewed within the
    // same second".
    store("remote/update_date", json::value("OLD"));
    // Brings the running manager in line with the entries just written to the store; otherwise it
    // would still hold the relay state of the row before.
    RegManager::instance()->set_remote_access_config(json::value(), false);  // as stored
    // Must follow the line above, which may itself start or stop the relay; those events are not
    // the handler's.
    proxy_events_->clear();

    EXPECT_EQ(outcome("setRemoteAccessConfig", c.args), c.result);
    for (const auto& [key, value] : after.get_object()) {
      EXPECT_EQ(text(stored(std::string(key.view()))), text(value)) << key.view();
    }
    const json::value date = stored("remote/update_date");
    if (c.renewed) {
      EXPECT_TRUE(std::regex_match(std::string(date.as_string().view()), k_utc_text));
    } else {
      EXPECT_EQ(date, json::value("OLD"));
    }
    std::string proxy;
    for (const std::string& e : *proxy_events_) proxy += (proxy.empty() ? "" : " ") + e;
    EXPECT_EQ(proxy, c.proxy);
  }
  settle(server);
  // Setting the name already held, null or a name with an at sign is settled without the server.
  EXPECT_EQ(calls_of(server, "setUsername"), 1u);  // "alice" only
  EXPECT_EQ(log_->count("End UI::setRemoteAccessConfig()"),
            std::count_if(std::begin(k_remote_cases), std::end(k_remote_cases),
                          [](const remote_case& c) { return c.result[0] == '{'; }));
}

// The server's reply to setUsername can carry a certificate. The test goes through four kinds of
// reply and checks that a bad one harms neither the name nor the certificate already stored.
TEST_F(AccountMethods, OnlyACertificateForTheEnginesKeyIsStoredAndPublished) {
  const std::string other = testing::test_pki::path("engine-a.pem");
  comm::testing::tool_folder dir("ui_account_cert");
  // -w0 keeps the base64 on one line; a line break inside would make the JSON text of the script
  // invalid.
  ASSERT_EQ(dir.run("openssl x509 -in '" + other + "' -outform DER | base64 -w0 > '" +
                    dir.path("other") + "'"),
            0);
  // Used in order, one per name: the fake's normal answer for alice, true for bobby, the other
  // key's certificate for carol and broken base64 for dave.
  fake_server server(script(R"(, "replies": {"setUsername": [{"default": true}, {"data": true},
      {"data": ")" + dir.read("other") +
                            R"("}, {"data": "%%%"}]})"));
  // Set up before the manager starts, so that no publication is missed.
  testing::certificate_events certificates;
  start(server);
  store("reg/user/EmailConfirmed", json::value(true));

  json::value r = call("setRemoteAccessConfig", R"({"Username": "alice"})");
  EXPECT_EQ(r["UsernameValid"], json::value(true));
  const json::value minted = stored("remote/certificate");
  ASSERT_TRUE(minted.is_string());
  const std::vector<std::string> published = certificates.wait(1);
  ASSERT_EQ(published.size(), 1u);
  const stdx::binary der = minted.as_binary();
  // The store holds the certificate as a string, while subscribers get the raw DER bytes, so the
  // stored form is decoded for the comparison.
  EXPECT_EQ(published[0], std::string(reinterpret_cast<const char*>(der.data()), der.size()));

  // true: accepted, nothing to store; another key's certificate and bad base64: the name is
  // taken, the certificate is not.
  for (const char* name : {"bobby", "carol", "dave"}) {
    r = call("setRemoteAccessConfig", std::string(R"({"Username": ")") + name + "\"}");
    EXPECT_EQ(r["UsernameValid"], json::value(true)) << name;
    EXPECT_EQ(stored("remote/username"), json::value(name));
    EXPECT_EQ(stored("remote/certificate"), minted);
  }
  // Carol's reply causes this line and dave's the next one; bobby's plain true logs neither.
  EXPECT_EQ(log_->count("certificate does not match the engine's key"), 1u);
  EXPECT_EQ(log_->count("failed to decode certificate"), 1u);
  settle(server);
  // After settle() there is still one publication, the one for alice: a refused certificate is not
  // announced.
  EXPECT_EQ(certificates.wait(1).size(), 1u);
}

TEST_F(AccountMethods, GetRemoteAccessConfigReadsTheSettings) {
  start_without_server();
  // With an empty store every setting has a defined answer: null for values and false for flags.
  EXPECT_EQ(text(call("getRemoteAccessConfig")),
            R"({"Email":null,"EmailConfirmed":false,"Enabled":false,"KestrivaneEnabled":false,)"
            R"("Name":null,"Online":false,"ParcelynEnabled":false,"Password":null,"Photo":false,)"
            R"("ProfileSN":null,"ProxyConnectionEstablished":false,"Username":null})");
  store("reg/user/Email", json::value("a@b.example"));
  store("reg/user/EmailConfirmed", json::value(true));
  store("remote/certificate", json::value("c"));
  store("remote/password", json::value("pw12"));
  // Name and photo change in the same call and raise the serial by one step, to 1 and not 2. The
  // null user name needs no server, so the call works without a connection.
  call(
      "setRemoteAccessConfig",
      R"({"Enabled": true, "Online": true, "Name": "Ann", "PhotoJPEG": "/9j/", "Username": null})");
  EXPECT_EQ(*proxy_events_, std::vector<std::string>{"start"});
  // Photo is a flag that tells whether one is stored; the picture itself is not returned.
  EXPECT_EQ(text(call("getRemoteAccessConfig")),
            R"({"Email":"a@b.example","EmailConfirmed":true,"Enabled":true,)"
            R"("KestrivaneEnabled":true,"Name":"Ann","Online":true,"ParcelynEnabled":false,)"
            R"("Password":"pw12","Photo":true,"ProfileSN":1,"ProxyConnectionEstablished":true,)"
            R"("Username":null})");
  call("setRemoteAccessConfig", R"({"Online": false})");
  EXPECT_EQ(*proxy_events_, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(call("getRemoteAccessConfig")["ProxyConnectionEstablished"], json::value(false));
}

TEST_F(AccountMethods, ARemoteUiGetsNone) {
  start_without_server();
  const std::shared_ptr<RemoteUI> remote =
      RemoteUI::create(std::make_shared<testing::recording_parent>());
  // These methods are for the local UI. Through a RemoteUI each name must look as if it did not
  // exist, so the error is method_not_found and not a refusal for lack of rights.
  for (const char* name :
       {"getRegistration", "setRegistration", "login", "getEmailConfirmationStatus",
        "reserveUsername", "getRemoteAccessConfig", "setRemoteAccessConfig", "regAccountGet",
        "regAccountSet", "regEmailGet", "regEmailPrimary", "regEmailAdd", "regEmailConfirm",
        "regEmailRemove", "callRadida", "submitSupportRequest"}) {
    EXPECT_THROW(testing::account_methods().find(name)(*remote, parse("{}")),
                 comm::method_not_found)
        << name;
  }
}

}  // namespace ui_account_test
}  // namespace Logic
