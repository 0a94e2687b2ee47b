/*
 * Runs the three permission handlers against a populated library and compares their JSON, or their
 * error text, with literal strings. The fixture supplies a local UI, text ids for peers and
 * groups, and helpers that set the account and fill its permission table. The tests go from no
 * account, through the creation of the table, to inheritance, edits with undo, and queries by
 * entity. Rules are mostly inserted as raw rows, so reading is tested independently of editing.
 */
#include "TDEngine/ui_library/ui_album_permissions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace ui_album_permissions_test {

using testing::outcome_of;
using testing::parse;
using testing::text;
using P = UI_AlbumPermissions;

// Albums of the populated library in the local UI's integer form (n * 16 + 3).
constexpr const char* empty_lists =
    R"("GroupsAllow":[],"GroupsDeny":[],"PeersAllow":[],"PeersDeny":[])";

// Peer r1 is stored as 'peer-a', r2 as 'peer-b' and group h1 as 'guid-1'. Albums come back as
// integers, so album 1 shows as 1 * 16 + 3 = 19 and album 2 as 35.
class AlbumPermissionMethods : public testing::ui_library_test {
 protected:
  void SetUp() override {
    ui_library_test::SetUp();
    populate();
    local_ = std::make_shared<testing::test_local_ui>(true);
    // Peers and groups in their text form ("r1", "h1").
    encoding_ = Data::id_json_encoding();
    Data::set_id_json_encoding(2);
  }
  void TearDown() override {
    // The encoding is not part of the fixture's objects, so it would carry over into later tests
    // if it were not put back.
    Data::set_id_json_encoding(encoding_);
    ui_library_test::TearDown();
  }

  // An exception comes back as "error: " and its message, so results and failures can share one
  // column of a case table.
  std::string call(json::value (*handler)(UI&, const json::value&), const std::string& args) {
    return outcome_of([&] { return handler(*local_, parse(args)); });
  }
  // An expected outcome in the form `call` gives (members sorted), or the error as it stands.
  static std::string outcome(const std::string& expected) {
    // Parsing and printing again puts the members in the same order as the handler's output, so a
    // case may list them in any order.
    return expected.starts_with("error: ") ? expected : text(parse(expected));
  }
  // Through the table class: the user database's configuration is cached.
  void set_account(const std::string& account) {
    dba::unique_transaction tr(*users_);
    Data::User::Config(*users_).set("reg/user/AccountId", account);
    tr.commit();
  }
  // The account's table, made now, with `rows` (album_type, albumid, entityid, permission).
  std::string table_with(const std::string& rows) {
    // May be called again for the same account, which then keeps its table. The inner block ends
    // the transaction before `exec` adds the rows.
    std::string table;
    {
      dba::unique_transaction tr(*library_);
      table = Data::Lib::Config(*library_).ensure_table_permissions("me");
      tr.commit();
    }
    if (!rows.empty())
      exec("INSERT INTO " + table + "(album_type,albumid,entityid,permission) VALUES " + rows +
           ";");
    return table;
  }

  std::shared_ptr<testing::test_local_ui> local_;
  std::uint32_t encoding_ = 0;
};

// Both reads must give their defaults and the edit must fail without a trace. The root's Policy is
// 0 here, because the default of 2 needs a table.
TEST_F(AlbumPermissionMethods, WithoutAccountOrTableNothingIsReadOrWritten) {
  const std::string defaults = std::string(R"({)") + empty_lists + R"(,"Policy":0})";
  EXPECT_EQ(call(&P::albumsGetPermissions, "{}"), defaults);
  EXPECT_EQ(call(&P::albumsGetPermissions, R"({"AlbumId": "a2"})"), defaults);
  EXPECT_EQ(call(&P::albumsGetEntityPermissions, R"({"EntityIds": ["r1"], "IncludePolicy": true})"),
            "[]");
  const std::string before = stable_dump();
  EXPECT_EQ(call(&P::albumsSetPermissions, R"({"Allow": ["r1"]})"),
            "error: account required to set permissions");
  expect_same_dump(before);

  set_account("me");  // an account, but no table yet
  EXPECT_EQ(call(&P::albumsGetPermissions, R"({"AlbumType": "event"})"), defaults);
  EXPECT_EQ(call(&P::albumsGetEntityPermissions, R"({"EntityIds": [], "IncludePolicy": true})"),
            "[]");
}

TEST_F(AlbumPermissionMethods, FirstEditOfAnAccountCreatesItsTable) {
  set_account("me");
  // Only the first seven characters, {"db":1, are compared; the rest of the undo record is left
  // open.
  EXPECT_EQ(call(&P::albumsSetPermissions, R"({"AlbumId": "a1", "Allow": ["r1", "h1"]})")
                .substr(0, 7),
            R"({"db":1)");
  set_account("Other");
  EXPECT_NE(call(&P::albumsSetPermissions, R"({"Policy": 1})").find("ops"), std::string::npos);
  close();
  // "Other" sorts before "me" because SQLite compares bytes by default and capitals come first.
  // The table numbers follow the order of the first edits instead.
  EXPECT_EQ(sql("SELECT name, val FROM config_vars WHERE name LIKE 'account/%' ORDER BY name;"),
            "account/Other/table/album_permissions|\"album_perms_2\"\n"
            "account/me/table/album_permissions|\"album_perms_1\"\n");
  // quote() prints NULL as a word, so it cannot be mistaken for an empty text. The second table
  // holds a single row: the root's policy of 1, with neither album nor entity.
  EXPECT_EQ(sql("SELECT quote(album_type), albumid, entityid, permission FROM album_perms_1 "
                "ORDER BY entityid; SELECT quote(albumid), quote(entityid), permission FROM "
                "album_perms_2;"),
            "NULL|1|guid-1|1\nNULL|1|peer-a|1\nNULL|NULL|1\n");
}

// The walk is album 2, its parent album 1, the type "event" and then the root. A level that has
// neither a policy nor entities is left out of the answer, while one that only denies a peer is
// kept and shows its own "Inherit".
TEST_F(AlbumPermissionMethods, InheritedRulesComeFromTheNearestLevelWithRules) {
  set_account("me");
  const std::string root = std::string(R"({)") + empty_lists + R"(,"Policy":2})";
  struct {
    const char* name;
    const char* rows;  // stored rules
    const char* args;
    std::string expected;
  } cases[] = {
      {"an empty table: the root denies", "", "{}", root},
      {"an album without rules inherits the root", "", R"({"AlbumId": "a2"})",
       std::string(R"({)") + empty_lists + R"(,"Inherit":)" + root + R"(,"Policy":0})"},
      {"a parent that only denies a peer is inherited with its own inheritance",
       "(NULL,1,'peer-b',2)", R"({"AlbumId": "a2"})",
       R"({"GroupsAllow":[],"GroupsDeny":[],"Inherit":{"AlbumId":19,"GroupsAllow":[],)"
       R"("GroupsDeny":[],"Inherit":)" +
           root +
           R"(,"PeersAllow":[],"PeersDeny":["r2"],"Policy":0},"PeersAllow":[],"PeersDeny":[],)"
           R"("Policy":0})"},
      {"a parent without rules is skipped for the album type", "('event',NULL,NULL,1)",
       R"({"AlbumId": "a2"})",
       std::string(R"({)") + empty_lists + R"(,"Inherit":{"AlbumType":"event",)" + empty_lists +
           R"(,"Policy":1},"Policy":0})"},
      {"an album with its own policy and entities; an unknown entity is skipped",
       "(NULL,3,NULL,1),(NULL,3,'guid-1',2),(NULL,3,'ghost',1),(NULL,3,'peer-a',1)",
       R"({"AlbumId": "a3"})",
       R"({"GroupsAllow":[],"GroupsDeny":["h1"],"PeersAllow":["r1"],"PeersDeny":[],"Policy":1})"},
      {"a root policy of 0 reads as 2", "(NULL,NULL,NULL,0)", "{}", root},
      {"a cycle of parents ends at the root", "", R"({"AlbumId": "a6"})",
       std::string(R"({)") + empty_lists + R"(,"Inherit":)" + root + R"(,"Policy":0})"},
      {"an album that does not exist", "", R"({"AlbumId": "a99"})", "error: album not found"},
      {"not an album id", "", R"({"AlbumId": "p1"})", "error: invalid id"},
  };
  // The cases share one table, so each pass ends by deleting its rows and clearing the parent of
  // album 9; otherwise they would change the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = table_with(c.rows);
    // Chosen by the start of the case's name, so renaming that case would drop the cycle from the
    // test without failing it.
    if (std::string(c.name).starts_with("a cycle"))
      exec("UPDATE albums SET album_parentid = 6 WHERE albumid = 9;");
    EXPECT_EQ(call(&P::albumsGetPermissions, c.args), outcome(c.expected));
    exec("DELETE FROM " + table + "; UPDATE albums SET album_parentid = NULL WHERE albumid = 9;");
  }
}

// Each case starts from the same rows: album 2 has policy 1 and allows r2. A successful edit is
// checked and then undone, a refused one must change nothing, and both paths end with the same
// comparison of dumps.
TEST_F(AlbumPermissionMethods, EditsAreWholeOrNothingAndUndone) {
  set_account("me");
  table_with("(NULL,2,NULL,1),(NULL,2,'peer-b',1)");
  const auto get2 = [&] { return call(&P::albumsGetPermissions, R"({"AlbumId": "a2"})"); };
  // In the first case r1 moves from Allow to Deny, h1 is dropped again and the stored rule for r2
  // is removed, while the policy stays 1. The cases "policy 3" and "an unknown group" also carry a
  // valid Remove of r2, so an edit applied in part would show in the dump.
  struct {
    const char* name;
    const char* args;
    std::string after;  // album 2's permissions afterwards, or the error
  } cases[] = {
      {"deny wins over allow, remove over both",
       R"({"AlbumId": "a2", "Allow": ["r1", "h1"], "Deny": ["r1"], "Remove": ["h1", "r2"]})",
       R"({"GroupsAllow":[],"GroupsDeny":[],"PeersAllow":[],"PeersDeny":["r1"],"Policy":1})"},
      {"policy 0 deletes the policy row", R"({"AlbumId": "a2", "Policy": 0})",
       R"({"GroupsAllow":[],"GroupsDeny":[],"Inherit":{)" + std::string(empty_lists) +
           R"(,"Policy":2},"PeersAllow":["r2"],"PeersDeny":[],"Policy":0})"},
      {"policy 3", R"({"AlbumId": "a2", "Policy": 3, "Remove": ["r2"]})", "error: invalid policy"},
      {"an unknown group", R"({"AlbumId": "a2", "Deny": ["h9"], "Remove": ["r2"]})",
       "error: group not found"},
      {"an unknown peer", R"({"AlbumId": "a2", "Allow": ["r9"]})", "error: peer not found"},
      {"not a peer or group", R"({"AlbumId": "a2", "Allow": ["a1"]})", "error: invalid id"},
      {"not an array", R"({"AlbumId": "a2", "Allow": "r1"})", "error: json::bad_get: expected array but found string"},
      {"not an integer policy", R"({"AlbumId": "a2", "Policy": "1"})", "error: json::bad_get: expected integer but found string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = stable_dump();
    const std::string result = call(&P::albumsSetPermissions, c.args);
    if (result.starts_with("error: ")) {
      EXPECT_EQ(result, c.after);
    } else {
      EXPECT_EQ(get2(), this->outcome(c.after));
      // Applies the record exactly as the handler returned it, so its JSON has to be enough to
      // restore the rows.
      local_->undo_state().apply(parse(result));
    }
    expect_same_dump(before);
  }
}

TEST_F(AlbumPermissionMethods, EntityRulesOfRequestedPeersAndGroups) {
  set_account("me");
  table_with(
      "(NULL,NULL,NULL,1),('event',NULL,NULL,2),(NULL,1,'peer-a',1),('place',NULL,'guid-1',2),"
      "(NULL,2,'peer-b',2)");
  // The two policy rows in stored order. They were inserted before the entity rows, so they also
  // come first when both are asked for.
  const std::string policies =
      R"([{"AlbumId":null,"AlbumType":null,"Permission":1},)"
      R"({"AlbumId":null,"AlbumType":"event","Permission":2}])";
  // An IncludePolicy of 1 is not a boolean and counts as false, and the unknown r9 and h9 are
  // ignored, whereas x1 is no id at all and fails. The r2 case cuts the closing bracket off
  // `policies` to append one more row.
  struct {
    const char* args;
    std::string expected;
  } cases[] = {
      {R"({"EntityIds": [], "IncludePolicy": true})", policies},
      {R"({"EntityIds": []})", "[]"},
      {R"({"EntityIds": [], "IncludePolicy": 1})", "[]"},
      {R"({"EntityIds": ["r1", "h1", "r9", "h9"]})",
       R"([{"AlbumId":19,"AlbumType":null,"Permission":1,"PeerId":"r1"},)"
       R"({"AlbumId":null,"AlbumType":"place","PeerGroupId":"h1","Permission":2}])"},
      {R"({"EntityIds": ["r2"], "IncludePolicy": true})",
       policies.substr(0, policies.size() - 1) +
           R"(,{"AlbumId":35,"AlbumType":null,"PeerId":"r2","Permission":2}])"},
      {R"({"EntityIds": ["x1"]})", "error: invalid id"},
      {R"({"IncludePolicy": true})", "error: json::bad_get: expected array but found null"},
  };
  // The handler only reads, so one filled table serves each case without a reset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(call(&P::albumsGetEntityPermissions, c.args), outcome(c.expected));
  }
}

}  // namespace ui_album_permissions_test
}  // namespace Logic
