/*
 * Feeds profile replies and profile requests to the peer monitor as JSON notifications and checks
 * what changes in the database, the log and the outgoing calls. Expected signatures come from the
 * openssl command line tool, so the monitor's digest is compared with an independent computation.
 * Within a test the steps build on each other: a serial accepted by one reply is the floor for the
 * next. Refusals are checked by comparing the profile or the whole dump before and after, together
 * with the logged warning or error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/peers/peer_monitor_fixture.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"

namespace Logic {
namespace peer_profiles_test {

using namespace peer_monitor_fixture;

// The signature of `text` as the openssl tool computes it.
std::string openssl_signature(const std::string& text) {
  // The text is placed in single quotes for the shell, so it must not contain one itself. printf
  // '%s' adds no newline, which would otherwise be digested too. The 16 MD5 bytes become 24 base64
  // characters, of which cut keeps 16, that is the first 12 bytes.
  const std::string out = command_output("printf '%s' '" + text +
                                         "' | openssl dgst -md5 -binary | base64 | cut -c1-16");
  return out.substr(0, out.find('\n'));
}

std::string text(const json::value& v) {
  return json::encode_json(v);
}

// This user is "acc-me" (secret "s3cr3t", profile serial 4, next 6); the peer "acc-x" (peer 1)
// is online with engine "eX"; "e2" is another engine of this account.
class PeerProfilesTest : public PeerMonitorTest {
 protected:
  void SetUp() override {
    PeerMonitorTest::SetUp();
    me();
    config("reg/user/AccountSecret", "s3cr3t");
    config("remote/display_sn", 4);
    config("remote/display_sn_next", 6);
    config("remote/display_email", "shown@example.org");
    // Peer 1 starts with profile_sn 2, so a reply about "acc-x" needs serial 3 or more to be
    // stored.
    exec(
        "INSERT INTO peers(peerid, peer_state, peer_sn, account_id, link_id, peer_name, "
        "profile_sn) VALUES (1, 0, 1, 'acc-x', 'L1', 'Old', 2);"
        "INSERT INTO peer_engines(engineid, peerid) VALUES ('eX', 1);");
    // An account's id is the SHA-1 of its name between two "@" signs; e-mail ids, used further
    // down, hash the bare address.
    mine_ = openssl_sha1("@acc-me@");
    theirs_ = openssl_sha1("@acc-x@");
  }
  // A reply about `account` from `ids`, with the members `rest` (JSON object members).
  void reply(const std::string& ids, const std::string& account, const std::string& rest) {
    // The comma is added only when `rest` has members; with an empty `rest` it would leave invalid
    // JSON.
    notify("peer_message", R"({"ids":)" + ids +
                               R"(,"message":{"type":"profile_reply","account":")" + account +
                               "\"" + (rest.empty() ? "" : "," + rest) + "}}");
  }
  std::string own_profile() {
    return query(
        "SELECT name, val FROM config_vars WHERE name LIKE 'remote/display%' ORDER BY name");
  }
  // quote() shows a photo stored as bytes as X'...' and a missing one as NULL, so a photo kept as
  // base64 text would be noticed. The signature column holds JSON text, hence its inner double
  // quotes in the expected rows.
  std::string stored_profile() {
    return query("SELECT peerid, profile_sn, quote(profile_photo), profile_sig FROM peer_profile");
  }

  std::string mine_, theirs_;
};

// The signed text is the secret, serial, name and photo, each as JSON and separated by one space.
// An absent member is signed like a null one, and the e-mail is left out.
TEST_F(PeerProfilesTest, SignaturesAreTheFirstSixteenCharactersOfTheDigest) {
  const struct {
    const char* profile;
    const char* signed_text;
  } cases[] = {
      {R"({"sn":5,"name":"Ann","photo":"YWJj"})", R"("s3cr3t" 5 "Ann" "YWJj")"},
      {R"({})", R"("s3cr3t" null null null)"},
      {R"({"sn":12,"name":null,"email":"not signed"})", R"("s3cr3t" 12 null null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    const std::string signature = monitor_->profile_signature(json::decode_json(c.profile));
    // Without the length check, a failed openssl command and an empty signature would compare as
    // equal.
    EXPECT_EQ(signature.size(), 16u);
    EXPECT_EQ(signature, openssl_signature(c.signed_text));
  }
  // A photo as bytes is signed as its base64 text.
  json::value binary = json::decode_json(R"({"sn":5,"name":"Ann"})");
  binary["photo"] = stdx::binary("abc", 3);
  EXPECT_EQ(monitor_->profile_signature(binary), openssl_signature(R"("s3cr3t" 5 "Ann" "YWJj")"));
}

TEST_F(PeerProfilesTest, RepliesAboutThisUserAreVerifiedAndTakenOnlyFromAllowedEngines) {
  const std::string own_engine = R"(["e2",")" + mine_ + "\"]";
  const std::string good_sig = openssl_signature(R"("s3cr3t" 9 "Neu" "YWJj")");
  const std::string good =
      R"("sn":9,"name":"Neu","photo":"YWJj","email":"taken@example.org","signature":")" + good_sig +
      "\"";
  const std::string before = own_profile();
  // Builds the expected profile by replacing the value between "remote/display_sn_next|" and the
  // end of its line, such as 6 by 9. The key must be present, which SetUp ensures; otherwise the
  // position would be meaningless.
  const auto replace_next = [](std::string profile, const std::string& serial) {
    const std::string key = "remote/display_sn_next|";
    const auto at = profile.find(key) + key.size();
    return profile.replace(at, profile.find('\n', at) - at, serial);
  };

  // A stranger changes nothing, also with a bad signature and a high serial.
  reply(R"(["eZ",")" + openssl_sha1("@acc-z@") + "\"]", "acc-me",
        R"("sn":99,"name":"Evil","signature":"AAAAAAAAAAAAAAAA")");
  // Engine "eZ" belongs to no known peer, so even the next serial stays at 6 although the reply
  // claims 99.
  EXPECT_TRUE(contains(take_log(), "WARNING: PeerMonitor: engine not online"));
  EXPECT_EQ(own_profile(), before);

  // A bad signature only raises the mark the next own change must exceed.
  reply(own_engine, "acc-me", R"("sn":9,"name":"Neu","signature":")" + good_sig + "\"");
  // good_sig covers the photo "YWJj", but this reply has no photo, so its signed text ends in null
  // and the digests differ.
  EXPECT_TRUE(contains(take_log(), "WARNING: PeerMonitor: invalid signature"));
  EXPECT_EQ(own_profile(), replace_next(before, "9"));
  // ... also from a linked peer's engine, never lowering it.
  reply(R"(["eX",")" + theirs_ + "\"]", "acc-me", R"("sn":7,"signature":null)");
  EXPECT_EQ(own_profile(), replace_next(before, "9"));

  // A good one is taken (not its e-mail); the same serial again changes nothing.
  reply(own_engine, "acc-me", good);
  // Serial 9 is still accepted although the refused reply already raised the next serial to 9:
  // what it must exceed is the current serial, 4. The next serial stays 9 because the accepted one
  // is not higher.
  EXPECT_EQ(own_profile(),
            "remote/display_email|\"shown@example.org\"\nremote/display_name|\"Neu\"\n"
            "remote/display_photo|\"YWJj\"\nremote/display_sn|9\nremote/display_sn_next|9\n");
  const std::string taken = dump();
  // This reply is correctly signed for its own content, so its repeated serial 9 is what keeps the
  // name "Other" out.
  reply(own_engine, "acc-me",
        R"("sn":9,"name":"Other","signature":")" + openssl_signature(R"("s3cr3t" 9 "Other" null)") +
            "\"");
  EXPECT_EQ(dump(), taken);
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(PeerProfilesTest, PeerRepliesAreStoredWithTheirSignatureWhenNewer) {
  // The third id is the hash of the e-mail address; it is what lets a reply from "acc-x" claim
  // that address.
  const std::string from_x =
      R"(["eX",")" + theirs_ + R"(",")" + openssl_sha1("x@example.org") + "\"]";
  exec(
      "INSERT INTO peers(peerid, peer_state, peer_sn, account_id, link_id, peer_email) VALUES"
      " (2, 0, 1, 'acc-y', 'L2', 'x@example.org'), (3, 1, 1, NULL, 'L3', 'x@example.org');");
  reply(
      from_x, "acc-x",
      R"("sn":3,"name":"Xavier","photo":"YWJj","email":"x@example.org","signature":"sig-as-sent")");
  // Once the address is proved for peer 1, the other rows holding it lose it: active peer 2 stays
  // with a NULL e-mail, while peer 3, an invitation without an account, is deleted.
  EXPECT_EQ(query("SELECT peerid, peer_name, peer_email, profile_sn FROM peers ORDER BY peerid"),
            "1|Xavier|x@example.org|3\n2|NULL|NULL|NULL\n");
  EXPECT_EQ(stored_profile(), "1|3|X'616263'|\"sig-as-sent\"\n");

  // Stale and replayed replies are ignored.
  const std::string stored = dump();
  reply(from_x, "acc-x", R"("sn":3,"name":"Again","signature":"s")");
  reply(from_x, "acc-x", R"("sn":2,"name":"Older","signature":"s")");
  EXPECT_EQ(dump(), stored);

  // An e-mail the relay did not prove is dropped; a null photo clears the stored one.
  reply(R"(["eX",")" + theirs_ + "\"]", "acc-x",
        R"("sn":4,"name":null,"email":"x@example.org","photo":null,"signature":null)");
  // The missing e-mail id also clears the address that peer 1 had proved earlier, and the null
  // name removes "Xavier".
  EXPECT_EQ(query("SELECT peer_name, peer_email, profile_sn FROM peers WHERE peerid = 1"),
            "NULL|NULL|4\n");
  // The upper-case NULL is a missing photo; the lower-case null is the JSON text of a null
  // signature.
  EXPECT_EQ(stored_profile(), "1|4|NULL|null\n");

  // Each case carries serial 9, above the stored 4, so none of them is turned away merely for
  // being stale.
  const struct {
    std::string ids;
    std::string account;
    std::string rest;
    const char* log;
  } refused[] = {
      {from_x, "acc-z", R"("sn":9,"signature":null)",
       "WARNING: PeerMonitor: attempt to set other's profile"},
      {R"(["eQ",")" + theirs_ + "\"]", "acc-x", R"("sn":9,"signature":null)",
       "WARNING: PeerMonitor: engine not online"},
      {from_x, "", R"("sn":9)", "WARNING: PeerMonitor: invalid account id"},
      {"[]", "acc-x", R"("sn":9)", "WARNING: PeerMonitor: invalid engine id"},
      {from_x, "acc-x", R"("sn":"9")", "ERROR: PeerMonitor: exception: "},
      {from_x, "acc-x", R"("sn":9,"name":5)", "ERROR: PeerMonitor: exception: "},
      {from_x, "acc-x", R"("sn":9,"photo":5)", "ERROR: PeerMonitor: exception: "},
      {from_x, "acc-x", R"("sn":9,"photo":"not base64!")", "ERROR: PeerMonitor: exception: "},
  };
  const std::string last = dump();
  for (const auto& r : refused) {
    SCOPED_TRACE(r.rest);
    reply(r.ids, r.account, r.rest);
    EXPECT_TRUE(contains(take_log(), r.log));
    // A member of the wrong kind must not leave a partial update, such as a raised serial without
    // its photo.
    EXPECT_EQ(dump(), last);
  }
}

TEST_F(PeerProfilesTest, RequestsAreAnsweredFromTheOwnOrTheStoredProfile) {
  config("remote/display_name", "Me Myself");
  config("remote/display_photo", "YWJj");
  const std::string own_reply =
      R"({"account":"acc-me","email":"shown@example.org","name":"Me Myself","photo":"YWJj",)"
      R"("signature":")" +
      openssl_signature(R"("s3cr3t" 4 "Me Myself" "YWJj")") + R"(","sn":4,"type":"profile_reply"})";
  // Replies with the own profile also name the hash of the own e-mail as sender, so the receiver
  // can accept the address; replies about another account carry the account hash alone.
  const std::string own_from =
      R"("from":[")" + mine_ + R"(",")" + openssl_sha1("shown@example.org") + R"("])";
  const auto request = [&](const std::string& ids, const std::string& account) {
    notify("peer_message", R"({"ids":)" + ids +
                               R"(,"message":{"type":"profile_request","account":")" + account +
                               "\"}}");
    return take_calls();
  };

  // The own profile, to a peer's engine and to an engine of this account.
  const std::string peer_ids = R"(["eX",")" + theirs_ + "\"]";
  EXPECT_EQ(request(peer_ids, "acc-me"),
            std::vector<std::string>{"notify_once {" + own_from + ",\"ids\":" + peer_ids +
                                     ",\"message\":" + own_reply + "}"});
  const std::string own_ids = R"(["e2",")" + mine_ + "\"]";
  EXPECT_EQ(request(own_ids, "acc-me"),
            std::vector<std::string>{"notify_once {" + own_from + ",\"ids\":" + own_ids +
                                     ",\"message\":" + own_reply + "}"});

  // The peer's own profile: from its row alone, then as stored.
  EXPECT_EQ(request(peer_ids, "acc-x"),
            std::vector<std::string>{
                "notify_once {\"from\":[\"" + mine_ + "\"],\"ids\":" + peer_ids +
                ",\"message\":{\"account\":\"acc-x\",\"name\":\"Old\",\"signature\":null,\"sn\":"
                "2,\"type\":\"profile_reply\"}}"});
  // The warning concerns the absent peer_profile row, yet an answer is still sent: name and serial
  // come from the peers row, the signature is null and there is no photo member.
  EXPECT_TRUE(contains(take_log(), "WARNING: PeerMonitor: profile not found"));
  exec(
      "INSERT INTO peer_profile(peerid, profile_sn, profile_photo, profile_sig) VALUES"
      " (1, 2, X'616263', '\"stored-sig\"');");
  EXPECT_EQ(request(peer_ids, "acc-x"),
            std::vector<std::string>{
                "notify_once {\"from\":[\"" + mine_ + "\"],\"ids\":" + peer_ids +
                ",\"message\":{\"account\":\"acc-x\",\"name\":\"Old\",\"photo\":" +
                text(json::value(stdx::binary("abc", 3))) +
                ",\"signature\":\"stored-sig\",\"sn\":2,\"type\":\"profile_reply\"}}"});

  // Refused: a third account, a stranger, a missing account or engine.
  const struct {
    // "eZ" is refused with this account's hash as well as with the peer's, so a matching account
    // id without a known engine gets no answer.
    std::string ids;
    std::string account;
    const char* log;
  } refused[] = {
      {peer_ids, "acc-z", "WARNING: PeerMonitor: peer not found"},
      {R"(["eZ",")" + mine_ + "\"]", "acc-x", "WARNING: PeerMonitor: engine not online"},
      {R"(["eZ",")" + theirs_ + "\"]", "acc-me", "WARNING: PeerMonitor: engine not online"},
      {peer_ids, "", "WARNING: PeerMonitor: invalid account id"},
      {"[]", "acc-me", "WARNING: PeerMonitor: invalid engine id"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.log);
    EXPECT_TRUE(request(r.ids, r.account).empty());
    EXPECT_TRUE(contains(take_log(), r.log));
  }
}

}  // namespace peer_profiles_test
}  // namespace Logic
