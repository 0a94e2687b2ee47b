// Peer monitors of separate processes (TDEngine/testing/peer_monitor_harness.cpp) talking
// through the fake relay (TDEngine/testing/fake_relay.py) with the engine certificates of the
// test PKI.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_monitor_fixture.hpp"
#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/testing/event_process.hpp"
#include "cmake/test_tree.hpp"
#include "dba/test_support.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"

namespace Logic {
namespace peer_monitor_relay_test {

using td_testing::event_process;

// Returns the first line only, without its newline, so the line break that ends an id file does
// not get into the id. A file that cannot be opened gives an empty string and no error.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

std::string encode(const json::value& v) {
  return json::encode_json(v);
}

// The rows of the Peers table as the sqlite3 tool reads them from a closed user database.
std::string sqlite3_peers(const std::string& file) {
  // The file name is put in single quotes for the shell, so it must not contain one. The rows are
  // ordered by hash because two engines number the same peers differently; with this order the
  // outputs of both databases can be compared as plain text.
  const std::string command = "sqlite3 '" + file +
                              "' 'SELECT link_hash, peer_state, peer_sn, account_id, link_id "
                              "FROM peers ORDER BY link_hash'";
  return peer_monitor_fixture::command_output(command);
}

// The order of calls matters: SetUp fills ids_, start_relay turns indexes into those ids and sets
// port_, and start_engine and start_peer pass port_ on. A relay must therefore be started before
// any engine or peer.
class PeerMonitorRelayTest : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    // The returned text is the reason to skip and is empty when nothing is missing. GTEST_SKIP
    // leaves SetUp at once and the test body is not run, so no test sees an empty ids_.
    if (const std::string missing = Logic::testing::missing_fake_tools(); !missing.empty())
      GTEST_SKIP() << missing;
    // The order is relied upon: index 0 is engine-a, 1 is engine-b and 2 is engine-c, both in the
    // grants and in the expectations of the tests.
    for (const char* engine : {"engine-a", "engine-b", "engine-c"})
      ids_.push_back(read_file(testing::test_pki::path(std::string(engine) + ".id")));
    account_address_ = Data::User::at_wrapped_sha1_hex("acc-1");
  }

  // The fake relay, with addresses granted to engines (by their index in ids_).
  std::unique_ptr<event_process> start_relay(
      const std::map<std::size_t, std::vector<std::string>>& granted) {
    // An argument such as {{0, {"x"}}} becomes {"grants": {"<id of engine-a>": ["x"]}}. An engine
    // left out of the map gets no entry at all, which one test uses to have its sender refused.
    // The index must be below the size of ids_, as operator[] does not check it.
    json::value script = json::value::make_object();
    json::value grants = json::value::make_object();
    for (const auto& [engine, addresses] : granted) {
      json::value list = json::value::make_array();
      for (const std::string& a : addresses) list.push_back(a);
      grants[ids_[engine]] = list;
    }
    script["grants"] = grants;
    auto relay = std::make_unique<event_process>(std::vector<std::string>{
        testing::fake_python(), td_tree::source_dir() + "/TDEngine/testing/fake_relay.py",
        testing::test_pki::folder(), "server", encode(script)});
    const std::string first = relay->first_line();
    // A first line "PORT 4711" gives port_ "4711". With any other line port_ stays empty, which
    // the tests check right after this call, before they start an engine.
    if (first.rfind("PORT ", 0) == 0) port_ = first.substr(5);
    return relay;
  }
  // A harness for engine certificate `engine` in its own home, set up by `commands`.
  std::unique_ptr<event_process> start_engine(const std::string& engine,
                                              const std::vector<std::string>& commands) {
    auto harness = std::make_unique<event_process>(
        std::vector<std::string>{td_tree::binary_dir() + "/TDEngine/peer_monitor_harness",
                                 testing::test_pki::folder(), engine, port_, home(engine)});
    for (const std::string& c : commands) harness->send(c);
    // Waits for one answer per command, so that the rows and settings are in place before the
    // caller connects the engine. Only commands answered by an "sql" or "config" event may be
    // passed here; "connect" has to be sent afterwards.
    const auto answers = harness->wait(
        [](const json::value& e) {
          return event_process::is(e, "sql") || event_process::is(e, "config");
        },
        commands.size());
    for (const json::value& a : answers) EXPECT_TRUE(a["error"].is_null()) << encode(a);
    return harness;
  }
  // One directory per engine below the test's temporary directory, so the user databases of the
  // engines stay apart and can be read by path after the processes end.
  std::string home(const std::string& engine) { return path(engine); }
  // The scripted peer (relay_peer.py) with engine certificate `engine` and account secret.
  std::unique_ptr<event_process> start_peer(const std::string& engine, const std::string& secret) {
    auto peer = std::make_unique<event_process>(std::vector<std::string>{
        testing::fake_python(), td_tree::source_dir() + "/TDEngine/testing/relay_peer.py",
        testing::test_pki::folder(), engine, port_, secret});
    // Returns only once the peer has reported its registration, so a test may send it calls at
    // once.
    EXPECT_EQ(peer->wait_event("registered").size(), 1u);
    return peer;
  }
  // What relay_peer.py computes in one of its tool modes ("link-hash", "signature").
  static std::string peer_tool(const std::vector<std::string>& args) {
    // Each argument goes in single quotes, so JSON with double quotes passes the shell unchanged.
    // An argument must not contain a single quote itself.
    std::string command = testing::fake_python() + " '" + td_tree::source_dir() +
                          "/TDEngine/testing/relay_peer.py'";
    for (const std::string& a : args) command += " '" + a + "'";
    const std::string out = peer_monitor_fixture::command_output(command);
    // Cuts the output at its first newline. Without a newline find gives npos and the whole output
    // is kept.
    return out.substr(0, out.find('\n'));
  }
  // Runs `command` (whose answer is an event of `kind`) on a harness; the event.
  static json::value ask(event_process& p, const std::string& command, const std::string& kind) {
    // Events are counted from the start of the process, so those already seen must be allowed for.
    // If two "sql" events came during the setup, this waits for the third and returns that one,
    // not an old answer.
    const std::size_t before = p.wait_event(kind, 0).size();
    p.send(command);
    const auto answers = p.wait_event(kind, before + 1);
    EXPECT_EQ(answers.size(), before + 1) << command;
    return answers.empty() ? json::value() : answers.back();
  }

  // The count n runs from the start of the process and not from the last call: asking for 3
  // messages after 1 was already seen waits for two more.
  static std::vector<json::value> handled(const event_process& p, const std::string& name,
                                          std::size_t n) {
    return p.wait(
        [&](const json::value& e) {
          return event_process::is(e, "handled") && e["name"].get_string().view() == name;
        },
        n);
  }

  // Engine ids in the order engine-a, engine-b, engine-c.
  std::vector<std::string> ids_;
  // The address of "acc-1", the account most of these tests give to engine-a.
  std::string account_address_;
  // Empty until start_relay has read the port from the relay's first line.
  std::string port_;
};

TEST_F(PeerMonitorRelayTest, TwoEnginesOfOneAccountConvergeAndAnUngrantedSenderIsRefused) {
  // Index 2 is left out on purpose: engine-c gets the same account id below, but no address at the
  // relay.
  auto relay = start_relay({{0, {account_address_}}, {1, {account_address_}}});
  ASSERT_FALSE(port_.empty());
  const std::string account = R"(config reg/user/AccountId "acc-1")";
  // With an account the link id is derived from it: "a1" gives account_id 'a1' and link_id 'l-a1'.
  // Without one both columns are NULL, which the sqlite3 tool prints as empty fields.
  const auto peer = [](const char* hash, int state, int sn, const char* account = nullptr) {
    const std::string a = account ? std::string("'") + account + "'" : "NULL";
    const std::string l = account ? std::string("'l-") + account + "'" : "NULL";
    return "sql INSERT INTO peers(link_hash, peer_state, peer_sn, account_id, link_id) VALUES('" +
           std::string(hash) + "', " + std::to_string(state) + ", " + std::to_string(sn) + ", " +
           a + ", " + l + ")";
  };
  // Only h1 is known to both engines, with serial 3 in A and 5 in B, so B's version has to win. A
  // alone has h2 and h3, and B alone has h4 and h5.
  auto a = start_engine("engine-a",
                        {account, peer("h1", 3, 3, "a1"), peer("h2", 3, 2), peer("h3", 5, 9)});
  auto b = start_engine("engine-b",
                        {account, peer("h1", 0, 5, "a1"), peer("h4", 3, 4), peer("h5", 3, 6)});
  auto c = start_engine("engine-c", {account});

  // A starts alone: its account sync reaches nobody.
  a->send("connect");
  ASSERT_EQ(a->wait_event("started").size(), 1u);
  // B may connect only after the relay has dealt with A's sync. Otherwise that sync could still
  // reach B and the message counts below would no longer be fixed.
  relay->wait([&](const json::value& e) {
    return event_process::is(e, "answered") && e["method"].get_string().view() == "notify_once";
  });
  // B's sync reaches A, whose answer reaches B.
  b->send("connect");
  EXPECT_EQ(handled(*a, "peer_message", 1).size(), 1u);
  EXPECT_EQ(handled(*b, "peer_message", 1).size(), 1u);
  // C holds the account but was granted nothing: its sync is refused at the relay.
  c->send("connect");
  const auto refused = relay->wait_event("refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["engine"].get_string().view(), ids_[2]);
  EXPECT_EQ(refused[0]["method"].get_string().view(), "notify_once");
  // An injected event reaches the monitor after everything before it.
  relay->send(R"({"cmd": "inject", "engine": ")" + ids_[0] +
              R"(", "name": "peer_disconnect", "data": {"ids": ["x"]}})");
  EXPECT_EQ(handled(*a, "peer_disconnect", 1).size(), 1u);

  EXPECT_EQ(a->finish(), 0);
  EXPECT_EQ(b->finish(), 0);
  EXPECT_EQ(c->finish(), 0);
  relay->finish();
  // Far more events are asked for than can come, after the processes have ended, so the sizes are
  // totals. A handled B's sync and the injected disconnect, which makes 2; B handled only A's
  // answer.
  for (const event_process* p : {a.get(), b.get()}) {
    EXPECT_EQ(p->wait_event("handled", 100).size(), p == a.get() ? 2u : 1u);
  }
  // The union of both tables: h1 with state 0 and serial 5 from B, the other four rows as their
  // owner had them.
  const std::string converged = "h1|0|5|a1|l-a1\nh2|3|2||\nh3|5|9||\nh4|3|4||\nh5|3|6||\n";
  EXPECT_EQ(sqlite3_peers(home("engine-a") + "/tandorelle.db"), converged);
  EXPECT_EQ(sqlite3_peers(home("engine-b") + "/tandorelle.db"), converged);
}

TEST_F(PeerMonitorRelayTest, ALinkedPeerHearsTheOnlineMessageWhenItComesAndTheEndWhenItGoes) {
  const std::string other = Data::User::at_wrapped_sha1_hex("acc-2");
  // A holds an account address and an email address, while engine-c, index 2, holds only the
  // address of its own account.
  auto relay =
      start_relay({{0, {account_address_, Data::User::sha1_hex("a@example.org")}}, {2, {other}}});
  ASSERT_FALSE(port_.empty());
  auto a =
      start_engine("engine-a", {R"(config reg/user/AccountId "acc-1")",
                                R"(config reg/user/Email "a@example.org")",
                                R"(config remote/display_name "Ann")",
                                "sql INSERT INTO peers(peerid, peer_state, peer_sn, account_id, "
                                "link_id) VALUES(1, 0, 1, 'acc-2', 'l2')"});
  auto c = start_engine("engine-c", {R"(config reg/user/AccountId "acc-2")"});

  // A registers its message first; C gets it when C comes online.
  a->send("connect");
  // The relay must have A's message before C connects, or the test would not show that a message
  // registered earlier is delivered to a peer that comes online later.
  relay->wait([&](const json::value& e) {
    return event_process::is(e, "answered") && e["method"].get_string().view() == "notify_connect";
  });
  c->send("connect");
  ASSERT_EQ(handled(*c, "peer_connect", 1).size(), 1u);
  const auto online = relay->wait([&](const json::value& e) {
    return event_process::is(e, "delivered") && e["name"].get_string().view() == "peer_connect";
  });
  ASSERT_EQ(online.size(), 1u);
  // The sender is named by its engine id followed by its account address. The email address,
  // though also granted to A, is not in the list.
  EXPECT_EQ(encode(online[0]["data"]["ids"]),
            encode(json::decode_json(R"([")" + ids_[0] + R"(",")" + account_address_ + R"("])")));
  // The message carries A's display name and the link id of A's row for acc-2, so C can tell which
  // link has come online.
  EXPECT_EQ(online[0]["data"]["message"]["type"].get_string().view(), "online");
  EXPECT_EQ(online[0]["data"]["message"]["caller"].get_string().view(), "Ann");
  EXPECT_EQ(online[0]["data"]["message"]["link"].get_string().view(), "l2");

  // A's end reaches C through the disconnect A registered.
  EXPECT_EQ(a->finish(), 0);
  EXPECT_EQ(handled(*c, "peer_disconnect", 1).size(), 1u);
  EXPECT_EQ(c->finish(), 0);
  relay->finish();
}

// Rows of the sqlite3 tool on a closed database.
std::string sqlite3_rows(const std::string& file, const std::string& sql) {
  return dba::testing::run_sqlite3(file, sql);
}

TEST_F(PeerMonitorRelayTest, AnInvitationAcceptedLinksTwoAccountsWithProfilesAndListings) {
  const std::string a_address = Data::User::at_wrapped_sha1_hex("acc-1");
  const std::string b_address = Data::User::at_wrapped_sha1_hex("acc-2");
  auto relay = start_relay({{0, {a_address, Data::User::sha1_hex("a@example.org")}},
                            {1, {b_address, Data::User::sha1_hex("b@example.org")}}});
  ASSERT_FALSE(port_.empty());
  // Builds the setup commands of one user. Text values are sent with their double quotes and the
  // serial as a bare number. The two users get different serials, 2 and 3, so that a profile
  // stored on the wrong side would show.
  const auto identity = [](const std::string& account, const std::string& email,
                           const std::string& name, int sn, const std::string& secret) {
    return std::vector<std::string>{"config reg/user/AccountId \"" + account + "\"",
                                    "config reg/user/Email \"" + email + "\"",
                                    "config remote/display_name \"" + name + "\"",
                                    "config remote/display_sn " + std::to_string(sn),
                                    "config reg/user/AccountSecret \"" + secret + "\""};
  };
  auto a_setup = identity("acc-1", "a@example.org", "Ann", 2, "secret-a");
  // A's side of the invitation: a row in state 1 with a link id, B's email address and a text, but
  // no account id yet. B starts with no row at all.
  a_setup.push_back(
      "sql INSERT INTO peers(peerid, peer_state, peer_sn, link_id, peer_email, invite_message) "
      "VALUES (1, 1, 1, 'LA', 'b@example.org', 'join me')");
  auto a = start_engine("engine-a", a_setup);
  auto b = start_engine("engine-b", identity("acc-2", "b@example.org", "Bob", 3, "secret-b"));
  // Each shares one album with the other: A a place, B a collection.
  const auto share = [&](event_process& engine, const std::string& name, const std::string& type,
                         const std::string& peer) {
    // Must come before the inserts, since the answer names the permission table that the last of
    // them writes to.
    const json::value opened = ask(engine, "library " + home(name) + "/photos", "library");
    ASSERT_TRUE(opened["error"].is_null()) << encode(opened);
    const std::string table = opened["table"].get_string().str();
    // Puts one image into album 1 and writes two permission rows: one that names neither album nor
    // entity, and one that gives album 1 to the account of the other side.
    const json::value done = ask(
        engine,
        "libsql INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,"
        "image_date,present,hidden,add_date) VALUES (1,1,'h1',1,1,'20100101T120000',1,0,"
        "'20110101T000000'); INSERT INTO image_files(file_path,imageid) VALUES ('p1.jpg',1);"
        " INSERT INTO albums(albumid,album_type,album_name) VALUES (1,'" +
            type +
            "','x');"
            " INSERT INTO album_images(albumid,imageid) VALUES (1,1); INSERT INTO " +
            table + "(album_type,albumid,entityid,permission) VALUES (NULL,NULL,NULL,2),(NULL,1,'" +
            peer + "',1);",
        "libsql");
    // An ASSERT inside this lambda leaves only the lambda; the test itself goes on with its next
    // step.
    ASSERT_TRUE(done["error"].is_null()) << encode(done);
  };
  share(*a, "engine-a", "place", "acc-2");
  share(*b, "engine-b", "fixed", "acc-1");

  // A registers its invitation; B, coming online, records it for its user.
  a->send("connect");
  ASSERT_EQ(a->wait_event("started").size(), 1u);
  relay->wait([&](const json::value& e) {
    return event_process::is(e, "answered") && e["method"].get_string().view() == "notify_connect";
  });
  b->send("connect");
  // The invitation event tells that B's row exists, which the update below depends on.
  ASSERT_EQ(b->wait_event("invitation").size(), 1u);
  // B's user accepts: B announces itself, which completes A's invitation.
  ask(*b,
      "sql UPDATE peers SET peer_state = 0, peer_email = NULL, invite_message = NULL "
      "WHERE peer_state = 2",
      "sql");
  ask(*b, "refresh", "refreshed");
  // The event names A's own row number, 1: the invitation A started with has become the link, and
  // no second row was made.
  const auto refreshed = a->wait_event("refresh_links");
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0]["peer"], json::value(std::int64_t{1}));
  // Each asks for the other's profile, answers, and sends its listing (a listing may already
  // have brought a transfer request after it).
  EXPECT_GE(handled(*a, "peer_message", 3).size(), 3u);
  EXPECT_GE(handled(*b, "peer_message", 3).size(), 3u);
  const auto listings = [&](event_process& engine) {
    return encode(ask(engine, "listings", "listings")["rows"]);
  };
  // Each side holds what the other shares: A, whose own album is a place, sees Collections of
  // engine-b, and B sees Places of engine-a.
  EXPECT_EQ(listings(*a), "[[\"" + ids_[1] +
                              "\",0,{\"Description\":null,\"Types\":[{\"Description\":"
                              "\"Collections\",\"Type\":\"fixed\"}]}]]");
  EXPECT_EQ(listings(*b), "[[\"" + ids_[0] +
                              "\",0,{\"Description\":null,\"Types\":[{\"Description\":"
                              "\"Places\",\"Type\":\"place\"}]}]]");

  EXPECT_EQ(a->finish(), 0);
  EXPECT_EQ(b->finish(), 0);
  relay->finish();
  const std::string link_sql =
      "SELECT peerid, peer_state, account_id, link_id, link_hash, peer_name, peer_email, "
      "profile_sn FROM peers";
  // Both rows carry the link id LA that A chose, and the email address is cleared. Each expected
  // hash is computed with the engine's own account first and the other's second. The profile
  // serial is the other user's: 3 for Bob on A, 2 for Ann on B.
  EXPECT_EQ(sqlite3_rows(home("engine-a") + "/tandorelle.db", link_sql),
            "1|0|acc-2|LA|" + peer_tool({"link-hash", "acc-1", "acc-2", "LA"}) + "|Bob||3\n");
  EXPECT_EQ(sqlite3_rows(home("engine-b") + "/tandorelle.db", link_sql),
            "1|0|acc-1|LA|" + peer_tool({"link-hash", "acc-2", "acc-1", "LA"}) + "|Ann||2\n");
  const std::string profile_sql =
      "SELECT peerid, profile_sn, profile_photo, profile_sig FROM peer_profile";
  // The signature is the one made with the other user's secret over serial and name only, since no
  // photo is set. The column holds JSON text, hence the double quotes around it.
  EXPECT_EQ(sqlite3_rows(home("engine-a") + "/tandorelle.db", profile_sql),
            "1|3||\"" + peer_tool({"signature", "secret-b", R"({"sn":3,"name":"Bob"})"}) + "\"\n");
  EXPECT_EQ(sqlite3_rows(home("engine-b") + "/tandorelle.db", profile_sql),
            "1|2||\"" + peer_tool({"signature", "secret-a", R"({"sn":2,"name":"Ann"})"}) + "\"\n");
}

TEST_F(PeerMonitorRelayTest, AnotherEngineOfTheAccountRecoversAndChangesTheSignedProfile) {
  // Both engines are granted the same account address, so the scripted peer can speak as another
  // engine of acc-1.
  auto relay = start_relay({{0, {account_address_}}, {2, {account_address_}}});
  ASSERT_FALSE(port_.empty());
  auto a = start_engine(
      "engine-a",
      {R"(config reg/user/AccountId "acc-1")", R"(config reg/user/AccountSecret "s3cr3t")",
       R"(config remote/display_name "Ann")", "config remote/display_sn 2"});
  a->send("connect");
  ASSERT_EQ(a->wait_event("started").size(), 1u);
  auto peer = start_peer("engine-c", "s3cr3t");

  // Asked by an engine of the account, A answers with its profile, signed as hashlib signs it.
  peer->send(
      R"({"cmd": "call", "method": "notify_once", "from_account": "acc-1", "args": {"ids": [")" +
      ids_[0] + R"("], "message": {"type": "profile_request", "account": "acc-1"}}})");
  const auto answers = peer->wait([](const json::value& e) {
    return event_process::is(e, "notification") &&
           e["data"]["message"]["type"] == json::value("profile_reply");
  });
  ASSERT_EQ(answers.size(), 1u);
  // The scripted peer, started with the same secret, checks the signature itself.
  EXPECT_EQ(answers[0]["signature_ok"], json::value(true));
  EXPECT_EQ(answers[0]["data"]["message"]["name"], json::value("Ann"));

  // A newer profile signed with the account's secret is taken; a forged one only raises the
  // serial the next own change must exceed.
  const auto reply = [&](const std::string& profile, const std::string& secret) {
    peer->send(R"({"cmd": "profile_reply", "ids": [")" + ids_[0] +
               R"("], "from_account": "acc-1", "secret": ")" + secret + R"(", "profile": )" +
               profile + "}");
  };
  // Serial 5 is above the local 2 and the signature fits, so name, photo and serial are taken.
  reply(R"({"account": "acc-1", "name": "Ann B.", "photo": "YWJj", "sn": 5})", "s3cr3t");
  // Serial 9 is higher still, but the signature does not fit: the name must not be stored, and the
  // 9 may appear only as display_sn_next.
  reply(R"({"account": "acc-1", "name": "Mallory", "sn": 9})", "guessed");
  // The request and the two replies make three messages. All must be handled before A ends, or the
  // database would be read too early.
  EXPECT_EQ(handled(*a, "peer_message", 3).size(), 3u);
  EXPECT_EQ(a->finish(), 0);
  peer->finish();
  relay->finish();
  EXPECT_EQ(sqlite3_rows(home("engine-a") + "/tandorelle.db",
                         "SELECT name, val FROM config_vars WHERE name LIKE 'remote/display%' "
                         "ORDER BY name"),
            "remote/display_name|\"Ann B.\"\nremote/display_photo|\"YWJj\"\n"
            "remote/display_sn|5\nremote/display_sn_next|9\n");
}

}  // namespace peer_monitor_relay_test
}  // namespace Logic
