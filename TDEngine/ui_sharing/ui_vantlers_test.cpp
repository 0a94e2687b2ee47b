// The local UI's contact methods on a library and user database made by the engine; the
// registration server is the fake one (TDEngine/testing/fake_reg_server.py) where what it is
// told matters.
#include "TDEngine/ui_sharing/ui_vantlers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TDEngine/data/albums/album_fixture.hpp"
#include "TDEngine/testing/reg_session_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "comm/exception.hpp"

namespace Logic {
namespace ui_vantlers_test {

using Data::User::PeerId;
using testing::parse;
using testing::text;

// The comma expression runs both registrations while the file's globals are initialized, before
// main starts a test, so the contact and group methods can already be found by name. The variable
// exists just to give that expression a place to run.
const bool vantler_methods_registered =
    (MethodTable::add_ui_registrar(&register_vantler_methods),
     MethodTable::add_ui_registrar(&register_vantler_group_methods), true);

// The fixture library (populate) and a user database whose contacts the tests write in SQL.
class VantlersTest : public testing::reg_session_test {
 protected:
  // The library has to exist before its user database can be cleared. The clearing goes from
  // memberships to groups to contacts, so no membership is left pointing at a deleted row, and
  // each test knows the ids and serials it then inserts.
  void SetUp() override {
    reg_session_test::SetUp();
    // The registration manager this process makes knows no server unless a test starts one.
    parse_default_options();
    populate();
    exec_user("DELETE FROM peers_in_groups; DELETE FROM peer_groups; DELETE FROM peers;");
  }

  // The call's value, or "error <code>: <text>".
  std::string outcome(const std::string& method, const std::string& args = "{}") {
    // Either a nonzero code or an error text counts as a failure. Tests that care about the kind
    // of error alone compare just the leading "error 5:" and leave the wording open.
    const testing::reply r = testing::call(*local_, method, parse(args));
    if (r.code != 0 || !r.error.empty()) return "error " + std::to_string(r.code) + ": " + r.error;
    return text(r.value);
  }
  // A failed call is reported with the method's name but does not stop the test; the caller then
  // gets whatever value the reply holds.
  json::value value(const std::string& method, const std::string& args = "{}") {
    const testing::reply r = testing::call(*local_, method, parse(args));
    EXPECT_EQ(r.error, "") << method;
    return r.value;
  }

  // The `columns` of the contacts meeting `where`, ":"-joined, rows " "-joined by peer id.
  std::string brief(const std::string& where, const std::string& columns) {
    std::string out =
        user_sql("SELECT " + columns + " FROM peers WHERE " + where + " ORDER BY peerid");
    // The query output separates columns by "|" and ends each row with a newline, so "1|8\n1|9\n"
    // becomes "1:8 1:9 " and the next step drops the last space. No rows give an empty string. A
    // value that itself contains a space would look like a row boundary to code that splits the
    // result.
    for (char& ch : out) ch = ch == '|' ? ':' : ch == '\n' ? ' ' : ch;
    if (!out.empty()) out.pop_back();
    return out;
  }

  std::shared_ptr<LocalUI> local_ = std::make_shared<testing::test_local_ui>(true);
};

// "PeerId" n as the run writes it.
std::string id(int n) { return text(Data::id_to_json(PeerId(n))); }

// "n:rest n:rest ..." with each n written as the run writes peer n.
std::string with_ids(const std::string& spec) {
  // Each item is split at its first colon only, so "5:0:1" keeps ":0:1" as it stands while the 5
  // is replaced by its JSON form. The last item has no space after it: its end is the string's
  // size, and start then passes that size and ends the loop. An empty spec gives an empty string.
  std::string out;
  std::size_t start = 0;
  while (start < spec.size()) {
    std::size_t end = spec.find(' ', start);
    if (end == std::string::npos) end = spec.size();
    const std::string item = spec.substr(start, end - start);
    const std::size_t colon = item.find(':');
    out += (out.empty() ? "" : " ") + id(std::stoi(item.substr(0, colon))) + item.substr(colon);
    start = end + 1;
  }
  return out;
}

// The array length is taken from the literal's type, so zero bytes inside it survive; N - 1 drops
// just the terminator. A plain const char pointer would end "\xFF\xD8\xFF\x00" after three bytes.
template <std::size_t N>
stdx::binary bytes(const char (&text)[N]) {
  return stdx::binary(std::string(text, N - 1));
}

// --- listing ---

TEST_F(VantlersTest, ListingFiltersByStateOnlineAndGroupAndOrdersByState) {
  // Contact 5 has two engines and must still be listed once. The engines sit in a temp table,
  // which SQLite shows only to the connection that created it, so these inserts have to run on the
  // connection the methods query.
  exec_user(
      "INSERT INTO peers(peerid,account_id,peer_name,profile_sn,peer_email,invite_message,"
      "peer_state) VALUES (1,'acc-1','Ann',3,'a@x','hi',0),(2,NULL,NULL,NULL,NULL,NULL,2),"
      "(3,NULL,NULL,NULL,NULL,NULL,5),(4,NULL,NULL,NULL,NULL,NULL,1),"
      "(5,NULL,NULL,NULL,NULL,NULL,0),(6,NULL,NULL,NULL,NULL,NULL,3);"
      "INSERT INTO peer_groups(groupid,group_guid,group_name) VALUES (1,'#g1','G'),(2,'#g2','H');"
      "INSERT INTO peers_in_groups(groupid,peerid) VALUES (1,3),(1,4),(1,5),(1,6),(2,1);"
      // An engine of no contact must not hide every contact from "Online": false.
      "INSERT INTO temp.peer_engines(engineid,peerid) VALUES ('e1',1),('e5',5),('e5b',5),"
      "('lost',NULL);");
  // Null filters behave like absent ones, while an empty "States" selects no state and lists
  // nobody. Group 1 holds 3, 4, 5 and 6: with "Online" false, 5 drops out for being online and 3
  // for being in state 5, which leaves 4 and 6. The order follows the state and not the request,
  // so "States" [3, 0] still lists state 0 first.
  const struct {
    const char* args;
    const char* listed;  // "id:state:online" in order
  } cases[] = {
      {"{}", "1:0:1 5:0:1 4:1:0 2:2:0 6:3:0"},
      {R"({"States": null, "Online": null, "PeerGroupId": null})", "1:0:1 5:0:1 4:1:0 2:2:0 6:3:0"},
      {R"({"States": []})", ""},
      {R"({"States": [5]})", "3:5:0"},
      {R"({"States": [3, 0]})", "1:0:1 5:0:1 6:3:0"},
      {R"({"Online": true})", "1:0:1 5:0:1"},
      {R"({"Online": false})", "4:1:0 2:2:0 6:3:0"},
      {R"({"Online": false, "PeerGroupId": {"h": 1}})", "4:1:0 6:3:0"},
      {R"({"PeerGroupId": {"h": 1}, "States": [5, 0]})", "5:0:1 3:5:0"},
      {R"({"PeerGroupId": {"h": 9}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string listed;
    const json::value got = value("vantlersGet", c.args);
    // The peer id is taken in its JSON form, which is why the expected list goes through with_ids
    // before the comparison.
    for (const json::value& p : got.get_array()) {
      listed += (listed.empty() ? "" : " ") + text(p["PeerId"]) + ":" + text(p["State"]) + ":" +
                (p["Online"].get_boolean() ? "1" : "0");
    }
    EXPECT_EQ(listed, with_ids(c.listed));
  }
  // Comparing the whole text pins the member names and types as well as the values. The first
  // contact in state 0 is 1, whose columns are filled in; the check after it uses contact 2, whose
  // NULL columns must appear as null members and not be left out.
  EXPECT_EQ(text(value("vantlersGet", R"({"States": [0]})").at(0)),
            R"({"AccountId":"acc-1","Email":"a@x","Message":"hi","Name":"Ann","Online":true,)"
            R"("PeerId":)" +
                id(1) + R"(,"ProfileSN":3,"State":0})");
  EXPECT_EQ(text(value("vantlersGet", R"({"States": [2]})").at(0)),
            R"({"AccountId":null,"Email":null,"Message":null,"Name":null,"Online":false,)"
            R"("PeerId":)" +
                id(2) + R"(,"ProfileSN":null,"State":2})");
  // Each argument here has the wrong JSON type: a string for the list, a string inside the list, a
  // number for the flag and a string for the group id.
  for (const char* bad : {R"({"States": "0"})", R"({"States": ["0"]})", R"({"Online": 1})",
                          R"({"PeerGroupId": "x"})"}) {
    EXPECT_EQ(outcome("vantlersGet", bad).rfind("error 5:", 0), 0u) << bad;
  }
}

TEST_F(VantlersTest, ProfilePhotosAreJpegRepliesOrNotFound) {
  // Contact 1 has a photo, 2 has a profile row with a NULL photo, and 3 has no profile row. With
  // the unknown id 4, these are the three ways a peer's photo can be missing.
  exec_user(
      "INSERT INTO peers(peerid) VALUES (1),(2),(3);"
      "INSERT INTO peer_profile(peerid,profile_sn,profile_photo,profile_sig) VALUES"
      " (1,1,X'FFD8FF01',''),(2,1,NULL,'');");
  EXPECT_EQ(outcome("vantlersGetProfilePhoto"), "error 9: photo not found");
  // The user's own photo may be stored as base64 text: "/9j/" decodes to FF D8 FF and "AA==" to
  // 00, hence a length of 4. The length must count decoded bytes, not the eight characters stored.
  store("remote/display_photo", json::value("/9j/AA=="));
  const json::value own = value("vantlersGetProfilePhoto", R"({"PeerId": null})");
  // The handler's own object keeps the order in which an HTTP reply sends the members.
  const json::value direct = UI_Vantlers::vantlersGetProfilePhoto(*local_, parse("{}"));
  std::string keys;
  for (const auto& [key, v] : direct.get_object()) keys += std::string(key.view()) + " ";
  EXPECT_EQ(keys, "Cache-Control Content-Length Content-Type Content ");
  EXPECT_EQ(own["Content-Length"], json::value(4));
  EXPECT_EQ(own["Content-Type"], json::value("image/jpeg"));
  EXPECT_EQ(own["Cache-Control"], json::value("max-age=36000, public"));
  EXPECT_EQ(own["Content"].as_binary(), bytes("\xFF\xD8\xFF\x00"));
  // The same setting may also hold raw bytes, which must be sent as they are, giving a length of
  // 2.
  store("remote/display_photo", json::value(bytes("\xFF\xD8")));
  EXPECT_EQ(value("vantlersGetProfilePhoto")["Content-Length"], json::value(2));

  const json::value peer = value("vantlersGetProfilePhoto", R"({"PeerId": )" + id(1) + "}");
  EXPECT_EQ(peer["Content"].as_binary(), bytes("\xFF\xD8\xFF\x01"));
  EXPECT_EQ(peer["Content-Length"], json::value(4));
  for (int none : {2, 3, 4}) {
    EXPECT_EQ(outcome("vantlersGetProfilePhoto", R"({"PeerId": )" + id(none) + "}"),
              "error 9: photo not found")
        << none;
  }
}

// --- invitations ---

TEST_F(VantlersTest, InvitationsStoreTheAddressFoundAndThePresentPhotosOrNothing) {
  // Serial 7 is the table's greatest, so a successful call writes 8. The contact is in state 3,
  // which shows that an ignored contact's address also blocks an invitation.
  exec_user("INSERT INTO peers(peerid,peer_email,peer_sn,peer_state) VALUES (1,'old@x',7,3);");
  const std::string first = user_sql("SELECT * FROM peers WHERE peerid = 1");
  // The hash of a fixture image is "h" followed by its id, so this gives the hash expected for
  // album 1's cover. If the album had no thumbnail, the concatenation would be NULL, and the
  // assertion below stops the test before it compares against an empty hash.
  const std::string thumb = rows("SELECT 'h' || thumbid FROM albums WHERE albumid = 1");
  ASSERT_FALSE(thumb.empty());
  // Photo arguments are in the JSON form of ids: 21, 37 and 85 select the images with hashes h1,
  // h2 and h5, 69 selects one that is not present, and 19 is album 1. "Query" and "ImageIds" are
  // joined, so [37, 85] with [21] stores three hashes. Two contacts invited by one call share
  // serial 8. In the failing cases the good address d@x comes first, so an insert that was not
  // rolled back would show up.
  const struct {
    const char* peers;
    const char* outcome;
    const char* added;  // rows after peer 1, "state:sn:email:message:name:images:16"
  } cases[] = {
      {R"([{"Email": "Ann <Ann@Example.TEST>", "Name": "Ann", "Message": "hi"},
           {"Email": "b@x", "Name": null}])",
       "null", "1:8:ann@example.test:hi:Ann:-:16 1:8:b@x:-:-:-:16"},
      // Photos: absent ones are left out; an album brings its thumbnail only.
      {R"([{"Email": "c@x", "ImageIds": [69, 21]}])", "null", "1:8:c@x:-:-:[\"h1\"]:16"},
      {R"([{"Email": "c@x", "ImageIds": [69]}])", "null", "1:8:c@x:-:-:-:16"},
      {R"([{"Email": "c@x", "AlbumIds": [19], "ImageIds": []}])", "null", "thumb"},
      {R"([{"Email": "c@x", "Query": [{"imageids": [37, 85]}], "ImageIds": [21]}])", "null",
       "1:8:c@x:-:-:[\"h1\",\"h2\",\"h5\"]:16"},
      {R"([{"Email": "c@x", "Query": [{"imageids": []}], "AlbumIds": []}])", "null",
       "1:8:c@x:-:-:-:16"},
      // Duplicates, checked on the address found, keep nothing of the call.
      {R"([{"Email": "d@x"}, {"Email": "OLD@x"}])", "error 13: peer already invited", ""},
      {R"([{"Email": "d@x"}, {"Email": "e@x"}, {"Email": "<D@X>"}])",
       "error 13: peer already invited", ""},
      {R"([{"Email": "d@x"}, {"Email": "no address"}])",
       "error 5: logic error; probably an invalid argument (was: invalid email address)", ""},
      {R"([{"Email": "d@x"}, {"Name": "no address"}])", "error 5:", ""},
      {R"({"Email": "d@x"})", "error 5:", ""},
      {R"([])", "null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peers);
    const std::string got = outcome("vantlersInvite", std::string(R"({"Peers": )") + c.peers + "}");
    // Only as many characters as the case gives are compared, so "error 5:" accepts any text after
    // the code while the longer outcomes fix the message too.
    EXPECT_EQ(got.substr(0, std::string(c.outcome).size()), c.outcome) << got;
    EXPECT_EQ(user_sql("SELECT * FROM peers WHERE peerid = 1"), first);
    const std::string expected = std::string(c.added) == "thumb"
                                     ? "1:8:c@x:-:-:[\"" + thumb + "\"]:16"
                                     : std::string(c.added);
    // NULL columns are written as "-", which keeps them apart from empty text: an invitation whose
    // photos are all absent stores NULL, not "[]". The link id is random in content, so its length
    // alone is checked.
    EXPECT_EQ(brief("peerid > 1",
                    "peer_state, peer_sn, ifnull(peer_email,'-'),"
                    " ifnull(invite_message,'-'), ifnull(peer_name,'-'), ifnull(invite_images,'-'),"
                    " length(link_id)"),
              expected);
    // Deleting the new contacts brings the greatest serial back to 7 and frees c@x, so each case
    // can expect 8 and use the same address again.
    exec_user("DELETE FROM peers WHERE peerid > 1;");
  }
  EXPECT_NE(log_->count("Start UI::vantlersInvite()"), 0u);

  // With the library closed the call must fail and keep nothing, even though the address is valid
  // and the user database is still open.
  close();
  EXPECT_EQ(outcome("vantlersInvite", R"({"Peers": [{"Email": "f@x"}]})"),
            "error 8: library not open");
  EXPECT_EQ(brief("1", "peerid"), "1");
}

// --- state changes and removal ---

// Contacts 1..6 in states 0..5 (4 and 5 unlinked, the others linked), serials up to 7.
class VantlerStates : public VantlersTest {
 protected:
  // The contacts are seeded first because the group memberships and the profile row refer to them.
  // Contact 4 has both a membership and a profile, so its removal can be checked for what it
  // leaves behind.
  void SetUp() override {
    VantlersTest::SetUp();
    seed();
    exec_user(
        "INSERT INTO peer_groups(groupid,group_guid,group_name) VALUES (1,'#g1','G');"
        "INSERT INTO peers_in_groups(groupid,peerid) VALUES (1,1),(1,4);"
        "INSERT INTO peer_profile(peerid,profile_sn,profile_sig) VALUES (4,1,'');");
  }
  // Puts the contacts back to their starting rows; the groups and profiles are not written here.
  // Contact n is in state n - 1, and the greatest serial is contact 2's 7, so the first change
  // after a seed takes 8.
  void seed() {
    exec_user(
        "DELETE FROM peers;"
        "INSERT INTO peers(peerid,account_id,link_id,link_hash,peer_name,profile_sn,peer_email,"
        "invite_message,invite_images,peer_sn,peer_state) VALUES"
        " (1,'a1','l1','h1','n1',1,'e1','m1','[]',2,0),(2,'a2','l2','h2','n2',1,'e2','m2',NULL,7,1)"
        ","
        " (3,'a3','l3','h3','n3',1,'e3','m3',NULL,3,2),(4,'a4','l4',NULL,'n4',1,'e4','m4',NULL,1,3)"
        ","
        " (5,'a5','l5',NULL,'n5',1,'e5','m5',NULL,1,4),"
        " (6,NULL,NULL,'h6',NULL,NULL,NULL,NULL,NULL,5,5);");
  }
  // Every contact as "state:sn:email:message" by id.
  std::map<int, std::string> states() {
    std::map<int, std::string> out;
    const std::string all = brief("1",
                                  "peerid || '=' || peer_state || ':' || peer_sn || ':' ||"
                                  " ifnull(peer_email,'-') || ':' || ifnull(invite_message,'-')");
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find(' ', start);
      if (end == std::string::npos) end = all.size();
      const std::string item = all.substr(start, end - start);
      // std::stoi stops at the "=", so "3=2:3:e3:m3" is stored under 3 as "2:3:e3:m3". Splitting
      // the list at spaces works because the seeded addresses and messages contain none.
      out[std::stoi(item)] = item.substr(item.find('=') + 1);
      start = end + 1;
    }
    return out;
  }
  // The peer ids of `list` in the run's form, as a JSON array.
  static std::string ids(const std::vector<int>& list) {
    std::string out;
    for (int n : list) out += (out.empty() ? "" : ",") + id(n);
    return "[" + out + "]";
  }
};

TEST_F(VantlerStates, StateChangesFollowTheTransitionsAndFailWhole) {
  const std::map<int, std::string> initial = states();
  // Accepting request 3 clears both its address and its message, while ignoring a contact clears
  // the message and keeps the address. In the long list, 4 is already ignored and keeps serial 1,
  // 99 does not exist and is passed over, and the four contacts that do change share serial 8.
  // Contact 6 shows that a removed contact can still be put into state 3. A refused call must
  // leave the map of changes empty, including contacts handled before the refusal.
  const struct {
    std::vector<int> peers;
    const char* state;
    const char* outcome;
    std::map<int, std::string> changed;  // id -> "state:sn:email:message"
  } cases[] = {
      {{3}, "0", "null", {{3, "0:8:-:-"}}},
      {{1, 2, 3, 4, 6, 99},
       "3",
       "null",
       {{1, "3:8:e1:-"}, {2, "3:8:e2:-"}, {3, "3:8:e3:-"}, {6, "3:8:-:-"}}},
      {{1}, "0", "null", {}},  // already active: no new serial
      {{}, "3", "null", {}},
      {{3, 5}, "3", "error 13: cannot change state on recover peer", {}},
      {{5}, "0", "error 13: cannot change state on recover peer", {}},
      // Contact 3 is accepted first, then 4 refuses the whole call.
      {{3, 4}, "0", "error 13: cannot activate non-request peer", {}},
      {{2}, "0", "error 13: cannot activate non-request peer", {}},
      {{6}, "0", "error 13: cannot activate non-request peer", {}},
      {{3}, "1", "error 5: logic error; probably an invalid argument (was: invalid state)", {}},
      {{3}, "2", "error 5: logic error; probably an invalid argument (was: invalid state)", {}},
      {{3}, "4", "error 5: logic error; probably an invalid argument (was: invalid state)", {}},
      {{3}, "5", "error 5: logic error; probably an invalid argument (was: invalid state)", {}},
      {{3}, "\"0\"", "error 5:", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ids(c.peers) + " -> " + c.state);
    const std::string got = outcome(
        "vantlersChangeState", R"({"PeerIds": )" + ids(c.peers) + R"(, "State": )" + c.state + "}");
    EXPECT_EQ(got.substr(0, std::string(c.outcome).size()), c.outcome) << got;
    std::map<int, std::string> changed;
    // A contact is noted only if its state, serial, address or message differs from the start, so
    // a needless new serial counts as a change. An id absent at the start makes at() throw and
    // fails the test.
    for (const auto& [peer, now] : states())
      if (initial.at(peer) != now) changed[peer] = now;
    EXPECT_EQ(changed, c.changed);
    // Seeding again returns the greatest serial to 7, so the cases do not depend on their order.
    seed();
  }
}

TEST_F(VantlerStates, RemovalDeletesUnlinkedContactsAndEmptiesLinkedOnes) {
  // The list mixes the outcomes: 1 and 6 have a link hash and stay as emptied rows, 4 has none and
  // is deleted, and 99 matches nothing without being an error.
  EXPECT_EQ(outcome("vantlersRemove", R"({"PeerIds": )" + ids({1, 4, 6, 99}) + "}"), "null");
  EXPECT_EQ(user_sql("SELECT * FROM peers WHERE peerid IN (1,4,6) ORDER BY peerid"),
            "1|||h1||||||8|5\n6|||h6||||||8|5\n")
      << "only peerid, link_hash, peer_sn and peer_state";
  EXPECT_EQ(user_sql("SELECT count(*) FROM peers"), "5\n");
  // The emptied contact 1 keeps its group membership because its row still exists, while the
  // deleted contact 4 loses both its membership and its profile.
  EXPECT_EQ(user_sql("SELECT groupid || ':' || peerid FROM peers_in_groups"), "1:1\n");
  EXPECT_EQ(user_sql("SELECT count(*) FROM peer_profile"), "0\n");
  EXPECT_EQ(outcome("vantlersRemove", R"({"PeerIds": []})"), "null");
  EXPECT_EQ(outcome("vantlersRemove", R"({"PeerIds": "x"})").rfind("error 5:", 0), 0u);
  EXPECT_EQ(outcome("vantlersRemove").rfind("error 5:", 0), 0u);
}

// What the registration server hears: after each commit, the invitations of the new contacts
// and the link states of the changed linked ones.
TEST_F(VantlerStates, TheServerLearnsOfInvitationsAndLinkStatesAfterTheCommit) {
  if (no_server()) GTEST_SKIP() << "no python3 with pyOpenSSL or no openssl tool";
  struct fake_uploader : HollisantUploader {
    json::value send_invite(const std::set<Data::Lib::ImageId>& images,
                            const std::string& email) override {
      json::value shared = json::value::make_object();
      shared["url"] =
          json::value("https://share.test/" + email + "/" + std::to_string(images.size()));
      return shared;
    }
  };
  HollisantUploader::set_factory([] { return std::make_shared<fake_uploader>(); });
  store("remote/display_name", json::value("Me"));
  exec(
      "INSERT INTO images.image_thumbnails(imageid,serial_number,image_thumbnail) VALUES"
      " (1,0,X'5431'),(2,0,X'5432');");
  testing::fake_server server(parse(R"({"server_date": "20261214T120000", "replies": {}})"));
  RegConnection::hold_token hold = held_session(server);
  ASSERT_TRUE(hold);

  EXPECT_EQ(
      outcome("vantlersInvite",
              R"({"Peers": [{"Email": "New <n@x>", "Message": "hi", "ImageIds": [21, 37]}]})"),
      "null");
  // The server is told after the call has returned, so the test waits for the message before it
  // changes more contacts. Without the waits, the order of the messages recorded would not be
  // certain.
  server.wait_call("invitePhotos");
  EXPECT_EQ(brief("peer_email = 'n@x'", "peer_sn, invite_images"), R"(8:["h1","h2"])");
  EXPECT_EQ(outcome("vantlersChangeState", R"({"PeerIds": )" + ids({3, 4}) + R"(, "State": 3})"),
            "null");
  server.wait_call("linkSet");
  EXPECT_EQ(outcome("vantlersRemove", R"({"PeerIds": )" + ids({2, 5}) + "}"), "null");
  // The count covers the whole session: the first "linkSet" came from the state change, so the one
  // for the removal is the second.
  server.wait_call("linkSet", 2);
  hold.reset();
  const std::vector<json::value> events = finish(server);

  std::vector<std::string> invites;
  for (const json::value& a : calls(events, "inviteRequest")) invites.push_back(text(a));
  EXPECT_EQ(invites,
            std::vector<std::string>{R"({"DisplayName":"Me","Email":"n@x","Message":"hi"})"});
  ASSERT_EQ(calls(events, "invitePhotos").size(), 1u);
  EXPECT_EQ(text(calls(events, "invitePhotos")[0]["URLData"]),
            R"({"url":"https://share.test/n@x/2"})");
  // The version sent is the row's serial. The invitation used 8, ignoring contact 3 used 9, and
  // removing contact 2 used 10 and reports state 5. The vectors are compared in order, so the
  // messages must also arrive in the order of the commits.
  std::vector<std::string> links;
  for (const json::value& a : calls(events, "linkSet")) links.push_back(text(a));
  // 4 (unlinked) changed too, and 5 was deleted: neither is reported.  The invitation took 8.
  EXPECT_EQ(links, (std::vector<std::string>{R"({"Data":3,"LinkHash":"h3","Version":9})",
                                             R"({"Data":5,"LinkHash":"h2","Version":10})"}));
}

TEST_F(VantlersTest, ARemoteUiReachesNoneAndTheSharingEntriesAreNotImplemented) {
  // The arguments do not matter here, because a remote UI must refuse each name as an unknown
  // method before any handler reads them.
  const std::shared_ptr<RemoteUI> remote =
      RemoteUI::create(std::make_shared<testing::recording_parent>());
  for (const char* name :
       {"vantlersGet", "vantlersGetProfilePhoto", "vantlersInvite", "vantlersChangeState",
        "vantlersRemove", "sharing.getInstances", "sharing.deactiveInstance", "vantlersGroupsGet",
        "vantlersGroupsNew", "vantlersGroupsRename", "vantlersGroupsRemove",
        "vantlersGroupsAddVantlers", "vantlersGroupsRemoveVantlers", "vantlersPushPhotos"}) {
    EXPECT_EQ(testing::call(*remote, name, parse(R"({"Name": "x", "PeerIds": []})")).code,
              comm::method_not_found::kind_value)
        << name;
  }
  for (const char* name : {"sharing.getInstances", "sharing.deactiveInstance"}) {
    const testing::reply r = testing::call(*local_, name);
    EXPECT_EQ(r.code, comm::runtime_error::kind_value) << name;
    EXPECT_EQ(r.error, "runtime error (was: not implemented)") << name;
  }
  // The method was called once through each UI, so a count of exactly one shows that the remote
  // call never reached the handler. The "End" line must be logged even though the handler leaves
  // by an exception.
  EXPECT_EQ(log_->count("Start UI::sharingGetInstances()"), 1u);
  EXPECT_EQ(log_->count("End UI::sharingGetInstances()"), 1u);
}

// --- groups ---

// Contacts 1..4; groups 1 "B" {1, 2}, 2 "a" {}, 3 "c" {3}.
class VantlerGroups : public VantlersTest {
 protected:
  void SetUp() override {
    VantlersTest::SetUp();
    exec_user(
        "INSERT INTO peers(peerid) VALUES (1),(2),(3),(4);"
        "INSERT INTO peer_groups(groupid,group_guid,group_name) VALUES (1,'#g1','B'),(2,'#g2','a'),"
        "(3,'#g3','c');"
        "INSERT INTO peers_in_groups(groupid,peerid) VALUES (1,1),(1,2),(3,3);");
  }
  // The live groups "id=name" and every membership "group:peer".
  std::string groups() {
    // A removed group keeps its row with _df set and is filtered out here, but its memberships are
    // still listed. That is why removing groups 1 and 3 gives "2=a | 1:1 1:2 3:3 ". The final
    // newline becomes the space at the end of the expected strings.
    std::string out = user_sql(
        "SELECT group_concat(groupid || '=' || group_name, ' ') FROM (SELECT * FROM peer_groups"
        " WHERE _df IS NULL ORDER BY groupid)");
    out += "| " + user_sql(
                      "SELECT group_concat(groupid || ':' || peerid, ' ') FROM (SELECT * FROM"
                      " peers_in_groups ORDER BY groupid, peerid)");
    for (char& ch : out) ch = ch == '\n' ? ' ' : ch;
    return out;
  }
  // The user database's sqlite3 `.dump`, lines sorted (through a copy: the engine holds it).
  std::string user_dump() {
    const std::string copy = path("user-dump.db");
    {
      // The inner block closes the copy before the sqlite3 program opens it. The copy is deleted
      // after the dump, so the next call starts from a new file.
      dba::db_sqlite target = dba::db_sqlite::open(copy);
      target.backup_from(*users_);
    }
    std::string out = Data::testing::sorted_dump(dba::testing::run_sqlite3(copy, ".dump"));
    std::filesystem::remove(copy);
    return out;
  }
};

TEST_F(VantlerGroups, GroupsAreListedByNameAndEachNewOneIsItsOwn) {
  exec_user("DELETE FROM peer_groups;");
  EXPECT_EQ(outcome("vantlersGroupsGet"), "[]");
  std::set<std::string> made;
  // Two groups may have the same name, so "B" is created twice and the set must still hold three
  // different ids.
  for (const char* name : {"B", "a", "B"}) {
    const json::value r = value("vantlersGroupsNew", std::string(R"({"Name": ")") + name + "\"}");
    made.insert(text(r["PeerGroupId"]));
  }
  EXPECT_EQ(made.size(), 3u);
  std::string listed;
  const json::value all = value("vantlersGroupsGet");
  for (const json::value& g : all.get_array()) {
    listed += text(g["Name"]) + " ";
    EXPECT_EQ(made.count(text(g["PeerGroupId"])), 1u);
  }
  // Byte order puts upper case before lower case, so both "B" groups come before "a" although "a"
  // was created between them.
  EXPECT_EQ(listed, R"("B" "B" "a" )");
  EXPECT_EQ(user_sql("SELECT count(DISTINCT group_guid), min(length(group_guid)),"
                     " max(length(group_guid)), min(substr(group_guid,1,1)) FROM peer_groups"),
            "3|25|25|#\n");
  EXPECT_EQ(outcome("vantlersGroupsNew", R"({"Name": 5})").rfind("error 5:", 0), 0u);
  EXPECT_EQ(outcome("vantlersGroupsNew").rfind("error 5:", 0), 0u);
}

TEST_F(VantlerGroups, EachEditIsUndoneToTheSameDatabase) {
  const std::string initial = groups();
  ASSERT_EQ(initial, "1=B 2=a 3=c | 1:1 1:2 3:3 ");
  // Removal joins "PeerGroupId" and "PeerGroupIds", so group 1 named twice is removed once and the
  // unknown 9 is passed over. Adding contacts 1, 3 and 99 to group 1 adds just 3, since 1 is
  // already a member and 99 does not exist. The group created by name gets id 4, the next free
  // one, and undo must take away both it and its two memberships.
  const struct {
    const char* method;
    const char* args;
    const char* after;  // groups() after the call; nullptr: unchanged
  } cases[] = {
      {"vantlersGroupsRename", R"({"PeerGroupId": {"h": 1}, "Name": "Z"})",
       "1=Z 2=a 3=c | 1:1 1:2 3:3 "},
      {"vantlersGroupsRename", R"({"PeerGroupId": {"h": 1}, "Name": "B"})", nullptr},
      {"vantlersGroupsRename", R"({"PeerGroupId": {"h": 9}, "Name": "B"})", nullptr},
      {"vantlersGroupsRemove",
       R"({"PeerGroupId": {"h": 1}, "PeerGroupIds": [{"h": 1}, {"h": 3}, {"h": 9}]})",
       "2=a | 1:1 1:2 3:3 "},
      {"vantlersGroupsRemove", R"({"PeerGroupIds": [{"h": 2}]})", "1=B 3=c | 1:1 1:2 3:3 "},
      {"vantlersGroupsRemove", R"({"PeerGroupId": null})", nullptr},
      {"vantlersGroupsAddVantlers",
       R"({"PeerGroupId": {"h": 1}, "PeerIds": [{"r": 1}, {"r": 3}, {"r": 99}]})",
       "1=B 2=a 3=c | 1:1 1:2 1:3 3:3 "},
      {"vantlersGroupsAddVantlers", R"({"PeerGroupId": {"h": 9}, "PeerIds": [{"r": 1}]})", nullptr},
      {"vantlersGroupsAddVantlers", R"({"Name": "new", "PeerIds": [{"r": 2}, {"r": 4}]})",
       "1=B 2=a 3=c 4=new | 1:1 1:2 3:3 4:2 4:4 "},
      {"vantlersGroupsRemoveVantlers",
       R"({"PeerGroupId": {"h": 1}, "PeerIds": [{"r": 2}, {"r": 3}]})", "1=B 2=a 3=c | 1:1 3:3 "},
      {"vantlersGroupsRemoveVantlers", R"({"PeerGroupId": {"h": 2}, "PeerIds": [{"r": 1}]})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    // The dump also covers columns that groups() does not show, so an undo that restores the names
    // and memberships but leaves another trace is caught.
    const std::string before = user_dump();
    const json::value record = value(c.method, c.args);
    EXPECT_EQ(groups(), c.after ? c.after : initial);
    // (Removing non-members records putting nobody back.)
    if (!c.after && std::string(c.method) != "vantlersGroupsRemoveVantlers") {
      EXPECT_EQ(text(record["ops"]), "[]");
    }
    // Removing contacts 2 and 3 from group 1 leaves contact 1, since 3 was never a member. Listing
    // through vantlersGet checks that its group filter agrees with the table.
    if (std::string(c.method) == "vantlersGroupsRemoveVantlers" && c.after) {
      std::string listed;
      const json::value members = value("vantlersGet", R"({"PeerGroupId": {"h": 1}})");
      for (const json::value& p : members.get_array()) listed += text(p["PeerId"]) + " ";
      EXPECT_EQ(listed, id(1) + " ");
    }
    // The record is written out as JSON text and parsed again on its way into "undo", so it must
    // hold all that the undo needs in that form. The database is not reset between cases: each one
    // starts from what the previous undo restored.
    json::value undo = json::value::make_object();
    undo["Handle"] = record;
    EXPECT_EQ(text(value("undo", text(undo))), "null");
    EXPECT_EQ(groups(), initial);
    EXPECT_EQ(user_dump(), before);
  }
}

TEST_F(VantlerGroups, BadArgumentsChangeNothing) {
  const std::string before = groups();
  // The cases cover a missing group and name, a name that is not text, lists given as objects, an
  // element that is no peer id, and a group id of the wrong type. In the two with the name "x" the
  // fault lies in "PeerIds", so the final comparison also shows that no new group is left behind.
  for (const auto& [method, args] : std::vector<std::pair<const char*, const char*>>{
           {"vantlersGroupsAddVantlers", R"({"PeerIds": [{"r": 1}]})"},
           {"vantlersGroupsAddVantlers", R"({"PeerGroupId": null, "Name": 1, "PeerIds": []})"},
           {"vantlersGroupsAddVantlers", R"({"Name": "x", "PeerIds": {"r": 1}})"},
           {"vantlersGroupsAddVantlers", R"({"Name": "x", "PeerIds": ["x1"]})"},
           {"vantlersGroupsRename", R"({"PeerGroupId": {"h": 1}})"},
           {"vantlersGroupsRename", R"({"PeerGroupId": 17, "Name": "x"})"},
           {"vantlersGroupsRemove", R"({"PeerGroupIds": {"h": 1}})"},
           {"vantlersGroupsRemoveVantlers", R"({"PeerIds": [{"r": 1}]})"}}) {
    EXPECT_EQ(outcome(method, args).rfind("error 5:", 0), 0u) << method << " " << args;
  }
  EXPECT_EQ(groups(), before);
}

}  // namespace ui_vantlers_test
}  // namespace Logic
