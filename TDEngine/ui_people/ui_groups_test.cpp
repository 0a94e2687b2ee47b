/*
 * Runs the group handlers against a small fixture library and compares their JSON replies and the
 * rows they leave with expected text. Most calls go straight to a handler through a function
 * pointer with a local UI, while the remote checks go by method name through the method table.
 * Exceptions become "error: ..." strings, so good and failing calls fit in the same tables of
 * cases. The edit and thumbnail tables are sequences: each case starts from the rows the one
 * before it left, so their order matters. Some tests close the library at the end and check the
 * replies against a separately written SQL query.
 */
#include "TDEngine/ui_people/ui_groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "applog/assert.hpp"
#include "comm/exception.hpp"

namespace Logic {
namespace ui_groups_test {

using namespace Data::Lib;
using testing::parse;
using testing::text;

// The comma expression calls the registrar while statics are initialized and then yields true, so
// the group methods are registered before a test starts. Only calls by name through a RemoteUI
// depend on this; `call` below uses function pointers.
const bool group_methods_registered =
    (MethodTable::add_ui_registrar(&register_group_methods), true);

using handler = json::value (*)(UI&, const json::value&);

// The fixture's library with a small group world (integer forms: group n -> 16n + 11,
// person n -> 16n + 9, photo n -> 16n + 5):
//   persons 1 Anna, 2 John (fixture), 3 Cara, 4 Dan (marked deleted), 5 eve
//   groups  1 "Climbing club" {1, 2} (fixture), 2 "apple" {3, 4}, 3 "Zebra" {}, 4 "banana"
//           (marked deleted) {1}
class GroupMethods : public testing::ui_library_test {
 protected:
  // Rows are written with plain SQL rather than through the handlers, so the methods under test do
  // not build their own starting state.
  void SetUp() override {
    ui_library_test::SetUp();
    populate();
    // Dan and "banana" are inserted first and marked afterwards, and their memberships stay in the
    // table. "apple" therefore has two membership rows but one live member, which lets the tests
    // tell a live count (1) from a raw one (2).
    exec(
        "INSERT INTO persons(personid,first_name) VALUES (3,'Cara'),(4,'Dan'),(5,'eve');"
        "UPDATE persons SET _df = 1 WHERE personid = 4;"
        "INSERT INTO groups(groupid,group_name) VALUES (2,'apple'),(3,'Zebra'),(4,'banana');"
        "UPDATE groups SET _df = 1 WHERE groupid = 4;"
        "INSERT INTO person_groups(groupid,personid) VALUES (2,3),(2,4),(4,1);");
    local_ = std::make_shared<testing::test_local_ui>(true);
  }

  json::value call(handler h, const std::string& args) { return h(*local_, parse(args)); }
  // Gives the reply as JSON text, or "error: " and the message when the handler throws, so one
  // string comparison covers both outcomes.
  std::string outcome(handler h, const std::string& args) {
    return testing::outcome_of([&] { return call(h, args); });
  }

  // The live groups and every membership, as the tables hold them.
  std::string group_rows() {
    // A null column prints as "-", so an untouched group reads like "3|Zebra|-|0|0". Memberships
    // are not filtered by the marks: 2:4 (Dan) and 4:1 (banana) show up too. They sort as text,
    // which matches number order only while the ids have one digit.
    return rows(
               "SELECT groupid, group_name, thumbid, thumb_auto, serial_number FROM groups WHERE "
               "_df IS NULL ORDER BY groupid;") +
           " | " + rows("SELECT groupid || ':' || personid FROM person_groups ORDER BY 1;");
  }

  std::shared_ptr<LocalUI> local_;
};

// Three live groups give 3, since the marked "banana" is left out. A repeated item is answered
// again, an unknown name gives null in its place, and names are case-sensitive ("Groups" gives
// null).
TEST_F(GroupMethods, CountsNameOnlyGroups) {
  const struct {
    const char* items;
    const char* result;
  } cases[] = {
      {R"(["groups", "photos", "groups"])", "[3,null,3]"},
      {"[]", "[]"},
      {R"(["Groups"])", "[null]"},
      {R"(["groups", 1])", "error: json::bad_get: expected string but found integer"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(&UI_Groups::groupsCounts, std::string(R"({"Items": )") + c.items + "}"),
              c.result)
        << c.items;
  // A missing "Items" is an error and not an empty list, unlike the "[]" case above.
  EXPECT_EQ(outcome(&UI_Groups::groupsCounts, "{}"),
            "error: json::bad_get: expected array but found null");
}

// Without "Order" the groups come in id order here (27, 43, 59), although "apple" sorts before
// "Climbing club" by name. Levels 1, 0 and -5 give the same short record. An empty "GroupIds"
// selects nothing, whereas leaving it out selects every live group.
TEST_F(GroupMethods, ListsGroupsAtEachDetailLevelInTheirOrder) {
  // The expected text is compared exactly, so the keys must stand in the order the JSON writer
  // gives them: the count and the members go between these two pieces.
  const std::string climbing = R"("GroupId":27,"Name":"Climbing club",)";
  const std::string plain = R"("SN":0,"ThumbnailAuto":false,"ThumbnailId":null)";
  const struct {
    const char* args;
    std::string result;
  } cases[] = {
      {"{}", "[{" + climbing + R"("PersonCount":2,"PersonIds":[25,41],)" + plain +
                 R"(},{"GroupId":43,"Name":"apple","PersonCount":1,"PersonIds":[57],)" + plain +
                 R"(},{"GroupId":59,"Name":"Zebra","PersonCount":0,"PersonIds":[],)" + plain +
                 "}]"},
      {R"({"requestedDetails": 2, "GroupIds": [27, "g3"]})",
       "[{" + climbing + R"("PersonCount":2,)" + plain +
           R"(},{"GroupId":59,"Name":"Zebra","PersonCount":0,)" + plain + "}]"},
      {R"({"requestedDetails": 1, "GroupIds": [59]})",
       R"([{"GroupId":59,"Name":"Zebra",)" + plain + "}]"},
      {R"({"requestedDetails": 0, "GroupIds": [59]})",
       R"([{"GroupId":59,"Name":"Zebra",)" + plain + "}]"},
      {R"({"requestedDetails": -5, "GroupIds": [59], "Order": ["name"]})",
       R"([{"GroupId":59,"Name":"Zebra",)" + plain + "}]"},
      {R"({"GroupIds": []})", "[]"},
      {R"({"requestedDetails": "2"})", "error: json::bad_get: expected integer but found string"},
      {R"({"GroupIds": 27})", "error: json::bad_get: expected array but found integer"},
      {R"({"Order": [1]})", "error: json::bad_get: expected string but found integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(&UI_Groups::groups, c.args), c.result) << c.args;

  // Names in NOCASE order both ways; the first known term decides; others are logged.
  const auto names = [&](const std::string& order) {
    std::string out;
    // The reply is held in a named value because a range-for directly over `call(...).get_array()`
    // could outlive the temporary that owns the array.
    const json::value listed =
        call(&UI_Groups::groups, R"({"requestedDetails": 1, "Order": )" + order + "}");
    for (const json::value& g : listed.get_array())
      out += (out.empty() ? "" : " ") + g["Name"].get_string().str();
    return out;
  };
  EXPECT_EQ(names(R"(["name"])"), "apple Climbing club Zebra");
  // The second term would reverse the result if it were applied after the first, so this shows
  // that the terms following a known one are ignored.
  EXPECT_EQ(names(R"(["-name", "name"])"), "Zebra Climbing club apple");
  // A bare string instead of an array is no error; it gives the same order as null.
  EXPECT_EQ(names(R"("name")"), names("null"));
  // Capture starts only now, so the warnings checked below come from the next call alone. There
  // 'date' is logged and skipped, and "-name" decides the order.
  dba::testing::log_capture log(applog::WARNING);
  EXPECT_EQ(names(R"(["date", "-name"])"), "Zebra Climbing club apple");
  EXPECT_TRUE(log.contains("groups: invalid ordering 'date'"));
  EXPECT_FALSE(log.contains("'-name'"));
}

// Members and counts at levels 2 and 3 are a join leaving out marked persons and groups.
TEST_F(GroupMethods, MembersAreTheLiveJoin) {
  // Even values go to group 5 and odd ones to group 6: group 5 gets 12, 14, 16, 18 and group 6
  // gets 11, 13, 15, 17. With 13 and 17 marked, group 6 keeps 11 and 15, so its count is 2.
  // "Zebra" gets the marked 17 and the live 14, so its count is 1.
  exec(
      "INSERT INTO persons(personid,first_name) SELECT 10 + value, 'p' || value FROM "
      "json_each('[1,2,3,4,5,6,7,8]');"
      "UPDATE persons SET _df = 1 WHERE personid IN (13, 17);"
      "INSERT INTO groups(groupid,group_name) VALUES (5,'five'),(6,'six');"
      "INSERT INTO person_groups(groupid,personid) SELECT 5 + value % 2, 10 + value FROM "
      "json_each('[1,2,3,4,5,6,7,8]');"
      "INSERT INTO person_groups(groupid,personid) VALUES (3,17),(3,14);");
  std::vector<std::string> members, counts;
  const json::value full = call(&UI_Groups::groups, "{}");
  for (const json::value& g : full.get_array()) {
    // Decoding the id gives the table's own number (27 becomes 1), so the strings can be compared
    // with the query's "group|person" lines.
    const auto group = std::to_string(Data::id_from_json<GroupId>(g["GroupId"]).value);
    for (const json::value& p : g["PersonIds"].get_array())
      members.push_back(group + "|" + std::to_string(Data::id_from_json<PersonId>(p).value));
    counts.push_back(group + "|" + std::to_string(g["PersonCount"].get_integer()));
  }
  const json::value counted = call(&UI_Groups::groups, R"({"requestedDetails": 2})");
  for (const json::value& g : counted.get_array()) {
    const auto group = std::to_string(Data::id_from_json<GroupId>(g["GroupId"]).value);
    // Level 2 has its own way of filling the count without the member list, so each "group|count"
    // pair must also occur among the pairs from level 3.
    EXPECT_NE(std::find(counts.begin(), counts.end(),
                        group + "|" + std::to_string(g["PersonCount"].get_integer())),
              counts.end())
        << group;
  }
  // All handler calls are above this line, because a handler fails once the library is closed.
  // What follows reads the tables only with the test's own query.
  close();
  // Both sides are sorted as text, so neither the reply's group order nor the query's row order
  // can affect the comparison.
  const auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::sort(members.begin(), members.end());
  std::sort(counts.begin(), counts.end());
  const std::string live =
      "FROM groups g JOIN person_groups m ON m.groupid = g.groupid JOIN persons p ON "
      "p.personid = m.personid WHERE g._df IS NULL AND p._df IS NULL";
  EXPECT_EQ(members, lines(sql("SELECT g.groupid, p.personid " + live + ";")));
  // The count is a subquery per live group, so a group without live members would still give a
  // line with 0; a grouped join would drop it.
  EXPECT_EQ(counts, lines(sql("SELECT groupid, (SELECT COUNT(*) " + live +
                              " AND g.groupid = x.groupid) FROM groups x WHERE _df IS NULL;")));
}

TEST_F(GroupMethods, IdsFollowTheConversationAndALibraryMustBeOpen) {
  EXPECT_EQ(text(call(&UI_Groups::groups, R"({"GroupIds": [59], "requestedDetails": 1})")
                     .at(0)["GroupId"]),
            "59");
  // The remote side accepts the integer 59 as input but gets the id back in the `id_to_json` form,
  // where the local UI above got 59.
  auto remote = RemoteUI::create(std::make_shared<testing::recording_parent>());
  const testing::reply listed =
      testing::call(*remote, "groups", parse(R"({"GroupIds": [59], "requestedDetails": 3})"));
  ASSERT_EQ(listed.code, 0) << listed.error;
  EXPECT_EQ(listed.value.at(0)["GroupId"], Data::id_to_json(GroupId(3)));
  EXPECT_EQ(
      testing::text(testing::call(*remote, "groupsCounts", parse(R"({"Items":["groups"]})")).value),
      "[3]");
  // The editing names are unknown to a remote conversation, so the call ends with method_not_found
  // whatever its arguments are.
  for (const char* name : {"newGroup", "renameGroup", "setGroupThumbnail", "addPersonToGroup",
                           "addPersonsToGroup", "removePersonFromGroup", "removePersonsFromGroup",
                           "movePersonsBetweenGroups", "movePersonBetweenGroups"})
    EXPECT_EQ(testing::call(*remote, name, parse(R"({"Name": "x"})")).code,
              comm::method_not_found::kind_value)
        << name;
  close();
  // One argument object serves all three handlers: it has "Items" and "Name", so the error comes
  // from the closed library and not from a missing argument.
  for (handler h : {&UI_Groups::groups, &UI_Groups::groupsCounts, &UI_Groups::newGroup})
    EXPECT_EQ(outcome(h, R"({"Items": [], "Name": "x"})"), "error: library not open");
}

// Each call in turn, with the group rows afterwards; a failed call leaves the dump unchanged.
TEST_F(GroupMethods, EditsChangeExactlyWhatTheyReport) {
  // New groups take ids 5, 6 and 7, so later cases use 91, 107 and 123 (7 * 16 + 11). 75 is the
  // marked group 4; 1611 and 1609 are a group and a person numbered 100, which do not exist. In
  // the last move, 25 is in both groups, 89 is in neither and only 57 changes place, so the reply
  // is [57].
  const struct {
    const char* name;
    handler method;
    const char* args;
    // A bare "error: " accepts any error message, for a case where only the failure matters.
    const char* result;
    // Null means that nothing may change, which also covers successful calls without effect, such
    // as removing a non-member.
    const char* after;  // group_rows() after a successful call
  } cases[] = {
      {"new group keeps blanks", &UI_Groups::newGroup, R"({"Name": "  x  "})", "91",
       "1|Climbing club|-|0|0 2|apple|-|0|0 3|Zebra|-|0|0 5|  x  |-|0|0 | 1:1 1:2 2:3 2:4 4:1"},
      {"empty name", &UI_Groups::newGroup, R"({"Name": ""})", "107",
       "1|Climbing club|-|0|0 2|apple|-|0|0 3|Zebra|-|0|0 5|  x  |-|0|0 6||-|0|0 | 1:1 1:2 2:3 "
       "2:4 4:1"},
      {"new group without a name", &UI_Groups::newGroup, R"({"Name": null})",
       "error: json::bad_get: expected string but found null", nullptr},
      {"rename", &UI_Groups::renameGroup, R"({"GroupId": 107, "Name": "six"})", "null",
       "1|Climbing club|-|0|0 2|apple|-|0|0 3|Zebra|-|0|0 5|  x  |-|0|0 6|six|-|0|0 | 1:1 1:2 2:3 "
       "2:4 4:1"},
      {"rename a missing group", &UI_Groups::renameGroup, R"({"GroupId": 1611, "Name": "x"})",
       "error: group not found", nullptr},
      {"rename a marked group", &UI_Groups::renameGroup, R"({"GroupId": 75, "Name": "x"})",
       "error: group not found", nullptr},
      {"rename to a number", &UI_Groups::renameGroup, R"({"GroupId": 27, "Name": 1})",
       "error: json::bad_get: expected string but found integer", nullptr},
      {"add new and known persons, one twice, one missing", &UI_Groups::addPersonsToGroup,
       R"({"GroupId": 27, "PersonIds": [25, 57, 1609], "PersonId": 57})",
       R"({"GroupId":27,"PersonIds":[57]})",
       "1|Climbing club|2|1|1 2|apple|-|0|0 3|Zebra|-|0|0 5|  x  |-|0|0 6|six|-|0|0 | 1:1 1:2 1:3 "
       "2:3 2:4 4:1"},
      {"add into a new group", &UI_Groups::addPersonsToGroup,
       R"({"Name": "pair", "PersonIds": [41, 25]})", R"({"GroupId":123,"PersonIds":[25,41]})",
       "1|Climbing club|2|1|1 2|apple|-|0|0 3|Zebra|-|0|0 5|  x  |-|0|0 6|six|-|0|0 7|pair|2|1|1 | "
       "1:1 1:2 1:3 2:3 2:4 4:1 7:1 7:2"},
      {"add to a marked group", &UI_Groups::addPersonsToGroup,
       R"({"GroupId": 75, "PersonIds": [25]})", "error: group not found", nullptr},
      {"add a person id of another type", &UI_Groups::addPersonsToGroup,
       R"({"GroupId": 27, "PersonIds": [27]})", "error: ", nullptr},
      {"remove nothing", &UI_Groups::removePersonsFromGroup, R"({"GroupId": 27})", "[]", nullptr},
      {"remove non-members", &UI_Groups::removePersonsFromGroup,
       R"({"GroupId": 27, "PersonIds": [89]})", "[]", nullptr},
      {"remove from a missing group", &UI_Groups::removePersonsFromGroup, R"({"GroupId": 1611})",
       "error: group not found", nullptr},
      {"remove", &UI_Groups::removePersonsFromGroup,
       R"({"GroupId": 43, "PersonIds": [57, 73], "PersonId": 89})", "[57,73]",
       "1|Climbing club|2|1|1 2|apple|-|0|0 3|Zebra|-|0|0 5|  x  |-|0|0 6|six|-|0|0 7|pair|2|1|1 | "
       "1:1 1:2 1:3 4:1 7:1 7:2"},
      {"move within one group", &UI_Groups::movePersonsBetweenGroups,
       R"({"FromGroupId": 27, "ToGroupId": 27, "PersonIds": [25]})", "[]", nullptr},
      {"move to a missing group", &UI_Groups::movePersonsBetweenGroups,
       R"({"FromGroupId": 27, "ToGroupId": 1611, "PersonIds": [25]})", "error: group not found",
       nullptr},
      {"move one and keep the one in both", &UI_Groups::movePersonsBetweenGroups,
       R"({"FromGroupId": 27, "ToGroupId": 123, "PersonIds": [25, 57, 89]})", "[57]",
       "1|Climbing club|2|1|1 2|apple|-|0|0 3|Zebra|-|0|0 5|  x  |-|0|0 6|six|-|0|0 7|pair|2|1|1 | "
       "1:1 1:2 4:1 7:1 7:2 7:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because the earlier cases have already changed the library.
    const std::string before = dump();
    const std::string got = outcome(c.method, c.args);
    if (std::string_view(c.result) == "error: ") {
      EXPECT_TRUE(got.starts_with("error: ")) << got;
    } else {
      EXPECT_EQ(got, c.result);
    }
    if (c.after) {
      EXPECT_EQ(group_rows(), c.after);
    } else {
      // Compares the full dump rather than `group_rows()`, so a stray change outside the live
      // groups and memberships would show as well.
      EXPECT_EQ(dump(), before);
    }
  }
}

TEST_F(GroupMethods, ANewGroupRunsInsideTheAdditionAndFailsWithIt) {
  {
    dba::testing::log_capture log(applog::DEBUG);
    // With "Name" and no "GroupId" the handler creates the group itself, and a single "PersonId"
    // is enough without a list.
    call(&UI_Groups::addPersonsToGroup, R"({"Name": "n", "PersonId": 25})");
    const std::string t = log.text();
    const std::size_t a = t.find("Start UI::addPersonsToGroup()");
    const std::size_t b = t.find("Start UI::newGroup()");
    const std::size_t c = t.find("End UI::newGroup()");
    const std::size_t d = t.find("End UI::addPersonsToGroup()");
    // `find` gives npos, the largest value, for a missing line. A missing a, b or c breaks the
    // chain of comparisons, but a missing d would still satisfy c < d, so it needs its own check.
    EXPECT_TRUE(a < b && b < c && c < d && d != std::string::npos) << t;
  }
  // The refusal comes at the first membership row, after the new group was made in the same
  // transaction. The unchanged dump below thus proves that the group "gone" was rolled back too. A
  // temp trigger belongs to the connection and is not stored in the library's schema.
  exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON person_groups BEGIN SELECT RAISE(ABORT, "
      "'refused'); END;");
  const std::string before = dump();
  EXPECT_NE(outcome(&UI_Groups::addPersonsToGroup, R"({"Name": "gone", "PersonIds": [41]})")
                .find("refused"),
            std::string::npos);
  EXPECT_EQ(dump(), before);
  exec("DROP TRIGGER temp.refuse;");
  dba::testing::log_capture log(applog::DEBUG);
  // A null "PersonIds" counts as no persons: the reply is an empty list, and the log line shows
  // that the handler left early.
  EXPECT_EQ(outcome(&UI_Groups::removePersonsFromGroup, R"({"GroupId": 27, "PersonIds": null})"),
            "[]");
  EXPECT_TRUE(log.contains("End UI::removePersonsFromGroup() - id empty"));
}

// none -> explicit -> the same -> another -> automatic -> automatic again.
TEST_F(GroupMethods, ThumbnailStates) {
  // Photo n is 16n + 5, so 85 and "i5" are both photo 5 and 101 is photo 6. The reply is the
  // explicit thumbnail from before the call, hence null whenever the group was on an automatic
  // one. The serial number rises only on a real change: setting photo 5 again keeps it at 1, and
  // returning to automatic twice keeps it at 3.
  const struct {
    const char* args;
    const char* result;
    const char* row;  // thumbid|thumb_auto|serial_number, "auto" for the rule's pick
  } cases[] = {
      {R"({"GroupId": 27, "ThumbnailId": 85})", "null", "5|0|1"},
      {R"({"GroupId": 27, "ThumbnailId": "i5"})", "85", "5|0|1"},
      {R"({"GroupId": 27, "ThumbnailId": 101})", "85", "6|0|2"},
      {R"({"GroupId": 27})", "101", "auto|1|3"},
      {R"({"GroupId": 27, "ThumbnailId": null})", "null", "auto|1|3"},
      {R"({"GroupId": 27, "ThumbnailId": 1589})", "error: image not found", nullptr},
      {R"({"GroupId": 1611, "ThumbnailId": 85})", "error: group not found", nullptr},
      {R"({"GroupId": 75})", "error: group not found", nullptr},
  };
  std::string picked;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string before = dump();
    EXPECT_EQ(outcome(&UI_Groups::setGroupThumbnail, c.args), c.result);
    // Cases without a row are the failing ones; they must leave the dump as it was, and have no
    // thumbnail to compare.
    if (!c.row) {
      EXPECT_EQ(dump(), before);
      continue;
    }
    std::string row =
        rows("SELECT thumbid, thumb_auto, serial_number FROM groups WHERE groupid=1;");
    if (std::string_view(c.row).starts_with("auto")) {
      // The chosen photo id is saved before "auto" replaces it in the row, so "N|1|3" is compared
      // as "auto|1|3" and the choice itself is checked after the loop.
      picked = row.substr(0, row.find('|'));
      row = "auto" + row.substr(row.find('|'));
    }
    EXPECT_EQ(row, c.row);
  }
  // The group's members do not change in this test, so the query below can work out the expected
  // automatic choice after the calls are done. Its output ends with a newline, which is why one is
  // added to `picked`.
  close();
  // The photo showing most members, present and not hidden first, then the latest.
  EXPECT_EQ(picked + "\n",
            sql("SELECT f.imageid FROM faces f JOIN images i ON i.imageid = f.imageid WHERE "
                "i.present AND f.personid IN (SELECT personid FROM person_groups WHERE groupid = "
                "1) GROUP BY f.imageid ORDER BY MAX(NOT i.hidden) DESC, COUNT(*) DESC, "
                "i.image_date DESC, f.imageid LIMIT 1;"));
}

}  // namespace ui_groups_test
}  // namespace Logic
