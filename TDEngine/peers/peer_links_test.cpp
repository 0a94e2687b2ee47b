/*
 * Runs the monitor's handling of invitations and online notices from the notification down to the
 * database. Two tables of cases each give starting peer rows and one message, then compare the
 * rows, log, relay calls and callbacks that result. Placeholders in rows, messages and
 * expectations are expanded to values computed with the openssl tool, so the program's own hashing
 * is checked against an independent source. Every case starts from a reset that empties the peer
 * tables and builds a new monitor, while configuration values carry over from one case to the
 * next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/peers/peer_monitor_fixture.hpp"
#include "json/decode_json.hpp"

namespace Logic {
namespace peer_links_test {

using namespace peer_monitor_fixture;

// The link hash as the openssl tool computes it: the first 18 bytes of the SHA-1 of
// "own account link", in base64.
std::string openssl_link_hash(const std::string& own, const std::string& account,
                              const std::string& link) {
  // printf adds no newline, which would change the digest. The 18 bytes give exactly 24 base64
  // characters without padding, and substr cuts the newline that base64 prints. The arguments
  // stand inside single quotes in a shell command, so they must not contain one.
  return command_output("printf '%s' '" + own + " " + account + " " + link +
                        "' | openssl dgst -sha1 -binary | head -c 18 | base64")
      .substr(0, 24);
}

// Replaces every occurrence and resumes behind the inserted text, so a replacement that contains
// `from` is not replaced again. `from` must not be empty, or the loop would not end. Without a
// match the text comes back unchanged, so a pattern that no longer fits a message leaves that
// message as it was.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The inviter: account "acc-x", e-mail "x@example.org", link "L1", engine "eX"; this user is
// "acc-me".  In the texts below $H stands for the link hash of (L1, acc-x, acc-me).
class PeerLinksTest : public PeerMonitorTest {
 protected:
  void SetUp() override {
    PeerMonitorTest::SetUp();
    me();
    hash_ = openssl_link_hash("acc-me", "acc-x", "L1");
    account_address_ = openssl_sha1("@acc-x@");
    email_address_ = openssl_sha1("x@example.org");
  }
  // The order of the three replacements does not matter: neither base64 nor hexadecimal digits
  // contain a dollar sign, so an inserted value cannot form another placeholder.
  std::string expand(const std::string& text) const {
    return replace_all(replace_all(replace_all(text, "$H", hash_), "$A", account_address_), "$E",
                       email_address_);
  }
  void message(const std::string& name, const std::string& data) { notify(name, expand(data)); }
  // The new monitor starts without the listing memo and registrations of the case before. Calls
  // and log are drained after its creation, so that a case sees only what its own message causes.
  // The configuration is not reset.
  void reset(const std::string& rows_sql) {
    exec("DELETE FROM peers; DELETE FROM peer_engines;" + expand(rows_sql));
    monitor_ = PeerMonitor::create(relay_, db_, recording_options());
    take_calls();
    take_log();
    refreshed_.clear();
    invitations_ = 0;
  }
  // No linked row lost its link hash (the account's other engines find links by it).
  void expect_linked_rows_hashed() {
    // Checked apart from the expected rows because the update hook clears the hash when account or
    // link change without it; link_row therefore sets all three together.
    EXPECT_EQ(query("SELECT count(*) FROM peers WHERE peer_state = 0 AND link_hash IS NULL"),
              "0\n");
  }

  std::string hash_, account_address_, email_address_;
};

// on_invite looks for the account and e-mail addresses anywhere in the ids, so their order is free
// here, unlike in an online notice.
const char* const invite =
    R"({"ids":["eX","$A","$E"],"message":{"type":"invite","account":"acc-x",
        "email":"x@example.org","link":"L1","caller":"Xavier","message":"Hello"}})";

TEST_F(PeerLinksTest, InvitationsAreCheckedThenAnsweredLinkedRecordedOrIgnored) {
  // The cases plant the openssl value in their rows. If the two computations differed, the
  // handlers would not find those rows by hash.
  EXPECT_EQ(hash_, Data::User::Peers::link_hash_of("L1", "acc-x", "acc-me"));
  const char* const insert =
      "INSERT INTO peers(peerid, peer_state, peer_sn, link_hash, account_id, link_id, peer_name, "
      "peer_email, invite_message, profile_sn) VALUES ";
  // The letters in the names are the branches of on_invite, tried in that order. In the rows,
  // state 0 is linked, 1 invited, 2 request, 3 ignored, 4 linked on another engine, and 5 is what
  // retiring leaves: hash and a new serial, the other columns NULL.
  const struct Case {
    const char* name;
    std::string rows;     // starting rows (values of `insert`)
    std::string message;  // the notification
    // Serials show the order of the steps. In C the rows start with 2, 3 and 1: row 3 holds the
    // account and is retired with 4, then row 1 is linked with 5, and row 2 goes because it has
    // the same hash. In B the linked row keeps its 4 and only the retired one gets a new serial,
    // 5.
    std::string after;    // peer_rows() afterwards
    // With nullptr the log is not checked.
    const char* log;      // expected in the log
    std::size_t calls;
    // Only C completes an invitation of this user, so it alone expects a refresh; the default
    // serves the others.
    std::vector<std::int64_t> refreshed = {};
    int invitations = 0;
  } cases[] = {
      {"empty link", "(1,0,3,'h','acc-x','L0',NULL,NULL,NULL,NULL)",
       replace_all(invite, R"("link":"L1")", R"("link":"")"),
       "1|0|3|h|acc-x|L0|NULL|NULL|NULL|NULL\n", "WARNING: PeerMonitor: invalid link id", 0},
      {"account address missing", "", R"({"ids":["eX","$E"],"message":{"type":"invite",
        "account":"acc-x","email":"x@example.org","link":"L1"}})",
       "", "WARNING: PeerMonitor: invalid account id", 0},
      {"email address missing", "", R"({"ids":["eX","$A"],"message":{"type":"invite",
        "account":"acc-x","email":"x@example.org","link":"L1"}})",
       "", "WARNING: PeerMonitor: invalid email", 0},
      {"address not a string", "", R"({"ids":["eX",7,"$A","$E"],"message":{"type":"invite",
        "account":"acc-x","email":"x@example.org","link":"L1"}})",
       "", "ERROR: PeerMonitor: exception: ", 0},
      {"caller not a string", "", replace_all(invite, R"("Xavier")", "[1]"), "",
       "ERROR: PeerMonitor: exception: ", 0},
      {"A: linked, new link id",
       "(1,0,3,'old','acc-x','L0','Xa',NULL,NULL,4),(2,3,5,'$H',NULL,NULL,NULL,NULL,NULL,NULL),"
       "(3,2,6,'r3','acc-r',NULL,NULL,'x@example.org','hi',NULL)",
       invite, "1|0|3|old|acc-x|L0|Xa|NULL|NULL|4\n2|5|7|$H|NULL|NULL|NULL|NULL|NULL|NULL\n",
       nullptr, 1},
      {"B: linked on another engine",
       "(1,4,4,'$H',NULL,NULL,NULL,NULL,NULL,NULL),(2,2,2,NULL,'acc-x',NULL,NULL,NULL,NULL,NULL),"
       "(3,1,1,NULL,NULL,'Lmine',NULL,'x@example.org',NULL,NULL)",
       invite,
       "1|0|4|$H|acc-x|L1|Xavier|NULL|NULL|NULL\n2|5|5|NULL|NULL|NULL|NULL|NULL|NULL|NULL\n",
       nullptr, 0},
      {"C: this user's invitation answered",
       "(1,1,2,NULL,NULL,'Lmine',NULL,'x@example.org','hi',NULL),"
       "(2,3,3,'$H',NULL,NULL,NULL,NULL,NULL,NULL),(3,2,1,'r3','acc-x',NULL,NULL,NULL,NULL,NULL)",
       invite,
       "1|0|5|$H|acc-x|L1|Xavier|NULL|NULL|NULL\n3|5|4|r3|NULL|NULL|NULL|NULL|NULL|NULL\n",
       nullptr,
       0,
       {1}},
      {"D: already pending", "(1,2,1,NULL,NULL,NULL,NULL,'x@example.org',NULL,NULL)", invite,
       "1|2|1|NULL|NULL|NULL|NULL|x@example.org|NULL|NULL\n",
       "INFO: PeerMonitor: invite already pending", 0},
      {"E: ignored before",
       "(1,3,6,'$H',NULL,NULL,NULL,NULL,NULL,NULL),"
       "(2,5,2,NULL,NULL,NULL,NULL,'x@example.org',NULL,NULL),"
       "(3,5,1,'t3',NULL,'L1',NULL,NULL,NULL,NULL)",
       invite,
       "1|3|6|$H|acc-x|L1|Xavier|x@example.org|NULL|NULL\n"
       "3|5|7|t3|NULL|NULL|NULL|NULL|NULL|NULL\n",
       "INFO: PeerMonitor: invite ignored", 0},
      {"F: known otherwise", "(1,3,2,'other','acc-x','Lz',NULL,NULL,NULL,NULL)", invite,
       "1|3|2|other|acc-x|Lz|NULL|NULL|NULL|NULL\n", "INFO: PeerMonitor: invite ignored", 0},
      {"G: first invitation",
       "",
       invite,
       "1|2|1|$H|acc-x|L1|Xavier|x@example.org|Hello|NULL\n",
       nullptr,
       0,
       {},
       1},
      {"G: over a tombstone of the link",
       "(5,5,9,'$H',NULL,NULL,NULL,NULL,NULL,NULL)",
       replace_all(invite, R"("message":"Hello")", R"("message":null)"),
       "1|2|10|$H|acc-x|L1|Xavier|x@example.org|NULL|NULL\n",
       nullptr,
       0,
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty `rows` must not reach the insert, since VALUES without a row is not valid SQL.
    reset(c.rows.empty() ? "" : insert + c.rows + ";");
    message("peer_connect", c.message);
    // In the tombstone case the old row has serial 9. The handler reads the next serial, 10,
    // before it deletes that row; read afterwards it would start again at 1 and lose against the
    // tombstone on the account's other engines.
    EXPECT_EQ(peer_rows(), expand(c.after));
    const std::string log = take_log();
    if (c.log) {
      EXPECT_TRUE(contains(log, c.log)) << log;
    }
    const auto calls = take_calls();
    EXPECT_EQ(calls.size(), c.calls);
    EXPECT_EQ(refreshed_, c.refreshed);
    EXPECT_EQ(invitations_, c.invitations);
    expect_linked_rows_hashed();
    // The answer goes to all addresses of the invitation. It keeps the row's own link L0 and
    // carries the new L1 only as `invite`; callee and callee_sn are the stored name and profile
    // serial of the peer.
    if (c.calls == 1) {
      // A's answer: the "online" message with the link the invitation carried.
      EXPECT_EQ(calls[0], expand("notify_once {\"from\":[\"" + openssl_sha1("@acc-me@") +
                                 "\"],\"ids\":[\"eX\",\"$A\",\"$E\"],\"message\":{\"account\":"
                                 "\"acc-me\",\"callee\":\"Xa\",\"callee_sn\":4,\"caller\":\"Me\","
                                 "\"caller_sn\":null,\"invite\":\"L1\",\"link\":\"L0\",\"type\":"
                                 "\"online\"}}"));
    }
    // The same invitation again changes nothing more.
    const std::string before = dump();
    // The repeat often takes another branch: after G it meets the pending request and stops in D,
    // after E it ends in F because link and account are now known, and after B or C it ends in A
    // with the link already L1. A answers again each time; those calls are not compared, and the
    // next reset drops them.
    message("peer_connect", c.message);
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(refreshed_, c.refreshed);
    EXPECT_EQ(invitations_, c.invitations);
  }

  // Without the own account id nothing is recorded.
  reset("");
  // Comes last because reset does not restore the account id. The handler stops before its first
  // write, as it cannot compute the link hash without the id.
  config("reg/user/AccountId", json::value());
  message("peer_connect", invite);
  EXPECT_TRUE(contains(take_log(), "WARNING: PeerMonitor: my account id unknown"));
  EXPECT_EQ(peer_rows(), "");
}

// Positions count here: the first id is the sending engine and the second must be the account
// address. The caller_sn of 4 is compared with the stored profile_sn, and a null callee_sn skips
// the check of the own profile.
const char* const online =
    R"({"ids":["eX","$A"],"message":{"type":"online","account":"acc-x","link":"L1",
        "caller":"Xavier","caller_sn":4,"callee":"Me","callee_sn":null}})";

// The numbers in the names are the steps of on_online. One notice can pass several: steps 1 to 3
// leave a linked row with L1 and acc-x, which step 4 then finds, so these cases also expect the
// engine record.
TEST_F(PeerLinksTest, OnlineNoticesCompleteLinksAndRecordTheSendingEngine) {
  const char* const insert =
      "INSERT INTO peers(peerid, peer_state, peer_sn, link_hash, account_id, link_id, peer_name, "
      "peer_email, invite_message, profile_sn) VALUES ";
  const std::string profile_request =
      R"(notify_once {"ids":["eX"],"message":{"account":"acc-x","type":"profile_request"}})";
  const struct Case {
    const char* name;
    std::string rows;
    std::string message;
    std::string after;
    const char* log;
    // Filled by steps 1 and 2 only. When the link exists already, step 1 just deletes the invited
    // row, and step 3 takes over a link made on another engine; neither calls for a refresh.
    std::vector<std::int64_t> refreshed;
    std::string engines;  // peer_engines afterwards
    // A request is due when the row has no profile serial or a lower one than caller_sn: NULL and
    // 3 against 4 give one request, 4 against 4 gives none.
    std::size_t profile_requests;
  } cases[] = {
      {"one address",
       "",
       R"({"ids":["eX"],"message":{"type":"online","account":"acc-x",
        "link":"L1"}})",
       "",
       "WARNING: PeerMonitor: invalid account id",
       {},
       "",
       0},
      {"another account's address",
       "",
       replace_all(online, "$A", "$E"),
       "",
       "WARNING: PeerMonitor: invalid account id",
       {},
       "",
       0},
      {"no link",
       "",
       replace_all(online, R"("link":"L1")", R"("link":5)"),
       "",
       "WARNING: PeerMonitor: invalid link id",
       {},
       "",
       0},
      {"1: the answer to an invitation",
       "(1,1,2,NULL,NULL,'Lmine',NULL,'x@example.org','hi',NULL),"
       "(2,2,1,'r2','acc-x',NULL,NULL,NULL,NULL,NULL),(3,3,1,'$H',NULL,NULL,NULL,NULL,NULL,NULL)",
       replace_all(online, R"("link":"L1")", R"("link":"L1","invite":"Lmine")"),
       "1|0|4|$H|acc-x|L1|NULL|NULL|NULL|NULL\n2|5|3|r2|NULL|NULL|NULL|NULL|NULL|NULL\n",
       nullptr,
       {1},
       "eX|1\n",
       1},
      {"1: the link exists already",
       "(1,1,2,NULL,NULL,'Lmine',NULL,'x@example.org','hi',NULL),"
       "(2,0,5,'$H','acc-x','L1','Xa',NULL,NULL,4)",
       replace_all(online, R"("link":"L1")", R"("link":"L1","invite":"Lmine")"),
       "2|0|5|$H|acc-x|L1|Xa|NULL|NULL|4\n",
       nullptr,
       {},
       "eX|2\n",
       0},
      {"2: confirmed under the same link",
       "(1,1,2,NULL,NULL,'L1',NULL,'x@example.org','hi',NULL)",
       online,
       "1|0|3|$H|acc-x|L1|NULL|NULL|NULL|NULL\n",
       nullptr,
       {1},
       "eX|1\n",
       1},
      {"3: linked on another engine",
       "(1,4,5,'$H',NULL,NULL,NULL,NULL,NULL,NULL),(2,3,1,'o2','acc-x','Lold',NULL,NULL,NULL,NULL)",
       online,
       "1|0|5|$H|acc-x|L1|Xavier|NULL|NULL|NULL\n",
       nullptr,
       {},
       "eX|1\n",
       1},
      {"4: empty engine id",
       "(1,0,5,'$H','acc-x','L1','Xa',NULL,NULL,NULL)",
       replace_all(online, R"(["eX")", R"([7)"),
       "1|0|5|$H|acc-x|L1|Xa|NULL|NULL|NULL\n",
       "WARNING: PeerMonitor: invalid engine id",
       {},
       "",
       0},
      {"4: a newer profile of the peer",
       "(1,0,5,'$H','acc-x','L1','Xa',NULL,NULL,3)",
       online,
       "1|0|5|$H|acc-x|L1|Xa|NULL|NULL|3\n",
       nullptr,
       {},
       "eX|1\n",
       1},
      {"4: the peer's profile is current",
       "(1,0,5,'$H','acc-x','L1','Xa',NULL,NULL,4)",
       online,
       "1|0|5|$H|acc-x|L1|Xa|NULL|NULL|4\n",
       nullptr,
       {},
       "eX|1\n",
       0},
      {"5: an ignored peer",
       "(1,3,3,'$H',NULL,NULL,NULL,NULL,NULL,NULL),(2,2,1,'r2',NULL,'L1',NULL,NULL,NULL,NULL)",
       online,
       "1|3|3|$H|acc-x|L1|Xavier|NULL|NULL|NULL\n2|5|4|r2|NULL|NULL|NULL|NULL|NULL|NULL\n",
       nullptr,
       {},
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.rows.empty() ? "" : insert + c.rows + ";");
    message("peer_message", c.message);
    EXPECT_EQ(peer_rows(), expand(c.after));
    const std::string log = take_log();
    if (c.log) {
      EXPECT_TRUE(contains(log, c.log)) << log;
    }
    EXPECT_EQ(refreshed_, c.refreshed);
    EXPECT_EQ(query("SELECT engineid, peerid FROM peer_engines"), c.engines);
    std::size_t requests = 0;
    // Adds 1 for each exact match. Other calls are passed over, since completing a link also
    // announces presence.
    for (const std::string& call : take_calls()) requests += call == profile_request;
    EXPECT_EQ(requests, c.profile_requests);
    expect_linked_rows_hashed();
  }

  // A completed link is announced, and a peer without a stored profile is asked every time.
  reset(std::string(insert) + "(1,1,2,NULL,NULL,'L1',NULL,'x@example.org','hi',NULL);");
  monitor_->refresh_presence();  // registers the invitation
  // Drops the calls of the registration itself, so that the four counted below begin with its
  // cancellation.
  take_calls();
  message("peer_connect", online);
  // Once the engine is recorded the handler goes on to send the listing. No library is open in
  // this test, so that ends with a log line and adds no relay call.
  EXPECT_TRUE(contains(take_log(), "INFO: library not open"));
  auto calls = take_calls();
  // Stops the test on a wrong count, because the lines below index the vector.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].starts_with("notify_cancel"));  // the invitation's registration
  EXPECT_TRUE(calls[1].starts_with("notify_disconnect"));
  EXPECT_TRUE(calls[2].starts_with("notify_connect"));
  // The request comes last: step 2 refreshes the presence before step 4 looks at the profile.
  EXPECT_EQ(calls[3], profile_request);
  message("peer_message", online);
  // The row is linked by now, so no presence call is made, but its profile serial is still NULL
  // and the request is repeated.
  EXPECT_EQ(take_calls(), std::vector<std::string>{profile_request});
}

// The stored profile serial 4 equals the caller_sn of the notice, so the requests seen here are
// all for the own profile. The peer reports 7 while this engine holds 5, so the profile is asked
// for and the next serial rises from 3 to 7.
TEST_F(PeerLinksTest, ANewerOwnProfileSeenByThePeerIsAskedForAndOutranked) {
  reset(
      "INSERT INTO peers(peerid, peer_state, peer_sn, link_hash, account_id, link_id, "
      "profile_sn) VALUES (1,0,5,'$H','acc-x','L1',4);");
  config("remote/display_sn", 5);
  config("remote/display_sn_next", 3);
  message("peer_message", replace_all(online, R"("callee_sn":null)", R"("callee_sn":7)"));
  EXPECT_EQ(
      take_calls(),
      std::vector<std::string>{
          R"(notify_once {"ids":["eX"],"message":{"account":"acc-me","type":"profile_request"}})"});
  EXPECT_EQ(Data::User::Config(db_).get("remote/display_sn_next"), json::value(std::int64_t{7}));
  // An older serial leaves the mark where it is.
  message("peer_message", replace_all(online, R"("callee_sn":null)", R"("callee_sn":6)"));
  // 6 is still newer than the held 5, so the profile is requested again, but the mark of 7 is not
  // lowered.
  EXPECT_EQ(take_calls().size(), 1u);
  EXPECT_EQ(Data::User::Config(db_).get("remote/display_sn_next"), json::value(std::int64_t{7}));
  message("peer_message", replace_all(online, R"("callee_sn":null)", R"("callee_sn":5)"));
  // 5 equals the held serial, and only a higher one causes a request.
  EXPECT_TRUE(take_calls().empty());
}

}  // namespace peer_links_test
}  // namespace Logic
