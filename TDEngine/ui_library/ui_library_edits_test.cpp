/*
 * Calls the delete, batch update and merge handlers on a populated library, then checks rows,
 * returned text and a dump taken before the call. A deletion or merge answers with an undo record
 * as JSON text, which the tests feed back into the UI's undo state to see the library return to
 * where it was. The batch handler reaches its calls by method name through the UI under test,
 * which here resolves a small fixed table. The merge tests build on the same fixture and add a
 * second library on disk.
 */
#include "TDEngine/ui_library/ui_library_edits.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_library/ui_albums.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace ui_library_edits_test {

using testing::outcome_of;
using testing::parse;
using testing::text;
using E = UI_LibraryEdits;

// A local UI whose own dispatcher knows the handlers a batch runs: two album edits, a write to
// the user database and a failing call.
class batch_ui : public testing::test_local_ui {
 public:
  batch_ui() : test_local_ui(true) {}
  // An unknown name gives an empty handler, which is how "noSuchMethod" makes a batch fail in the
  // tests below.
  handler find_method(const std::string& method) override {
    using F = json::value (*)(UI&, const json::value&);
    // Built once and shared by all instances, which works because the entries are plain function
    // pointers: the lambda among them captures nothing.
    static const std::map<std::string, F> known = {
        {"newAlbum", &UI_Albums::newAlbum},
        {"renameAlbum", &UI_Albums::renameAlbum},
        {"deleteItems", &UI_LibraryEdits::deleteItems},
        {"setUserValue",
         [](UI&, const json::value& args) {
           const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
           // The handler opens and commits its own transaction. The batch test still expects the
           // value to be gone when a later call fails, so inside a batch this commit must not be
           // final.
           dba::unique_transaction tr(*users);
           Data::User::Config(*users).set("test/value", args["value"]);
           tr.commit();
           return json::value(true);
         }},
    };
    const auto found = known.find(method);
    if (found == known.end()) return {};
    const F f = found->second;
    // The lambda holds a copy of the function pointer, not the map iterator. The cast is to a
    // reference, so a state that is not a UI throws std::bad_cast instead of yielding null.
    return [f](comm::state& s, const json::value& args) {
      return json::value_puller(f(dynamic_cast<UI&>(s), args));
    };
  }
};

class LibraryEdits : public testing::ui_library_test {
 protected:
  // The library must be open and filled before the UI that works on it is made; TearDown goes the
  // opposite way.
  void SetUp() override {
    ui_library_test::SetUp();
    populate();
    ui_ = std::make_shared<batch_ui>();
  }
  // The UI's undo records purge what they hold when dropped: before the library closes.
  void TearDown() override {
    ui_.reset();
    ui_library_test::TearDown();
  }
  // Turns either outcome into text: the handler's result, or "error: " followed by the message
  // when it throws. Tests tell the two apart by that prefix.
  std::string call(json::value (*handler)(UI&, const json::value&), const std::string& args) {
    return outcome_of([&] { return handler(*ui_, parse(args)); });
  }
  // Takes the record exactly as a handler returned it, so the text from call() can be passed
  // straight in.
  void undo(const std::string& record) { ui_->undo_state().apply(parse(record)); }

  std::shared_ptr<batch_ui> ui_;
};

TEST_F(LibraryEdits, DeleteItemsTakesTheKindFromTheIdAndIsUndone) {
  // Lists the ids whose _df is NULL, one line per table. An aggregate without GROUP BY gives a row
  // even when nothing matches, so a table with no live rows still shows up, as in "g|-". The inner
  // selects sort albums and faces before they are joined.
  const auto live = [&] {
    return rows("SELECT 'a', group_concat(albumid) FROM (SELECT albumid FROM albums WHERE _df IS "
                "NULL ORDER BY albumid) UNION ALL SELECT 'f', group_concat(faceid) FROM (SELECT "
                "faceid FROM faces WHERE _df IS NULL ORDER BY faceid) UNION ALL SELECT 'p', "
                "group_concat(personid) FROM persons WHERE _df IS NULL UNION ALL SELECT 'g', "
                "group_concat(groupid) FROM groups WHERE _df IS NULL;");
  };
  const std::string all = "a|1,2,3,4,5,6,7,9 f|1,2,3,4 p|1,2 g|1";
  ASSERT_EQ(live(), all);
  // The letter in the id decides the kind, not the argument's name: "AlbumId": "f3" removes face
  // 3. A plural key holding a plain string ("ItemIds": "a7") removes nothing, and a repeated id
  // counts once. Deletion also spreads: a1 takes album 2 along, and the call for a9, g1 and p2
  // also removes albums 5 and 6 and face 2. One bad id fails the whole call, so a7 survives next
  // to x9.
  struct {
    const char* args;
    const char* after;  // what is left, or the error
  } cases[] = {
      {"{}", "a|1,2,3,4,5,6,7,9 f|1,2,3,4 p|1,2 g|1"},
      {R"({"AlbumId": "f3"})", "a|1,2,3,4,5,6,7,9 f|1,2,4 p|1,2 g|1"},
      {R"({"FaceIds": ["f3", "f4", "f3"]})", "a|1,2,3,4,5,6,7,9 f|1,2 p|1,2 g|1"},
      {R"({"ItemIds": "a7"})", "a|1,2,3,4,5,6,7,9 f|1,2,3,4 p|1,2 g|1"},
      {R"({"AlbumId": "a1"})", "a|3,4,5,6,7,9 f|1,2,3,4 p|1,2 g|1"},
      {R"({"AlbumIds": ["a9"], "ItemId": "g1", "PersonId": "p2"})", "a|1,2,3,4,7 f|1,3,4 p|1 g|-"},
      {R"({"ItemIds": ["a7", "x9"]})", "error: invalid item id"},
      {R"({"GroupId": "a7", "FaceId": "q1"})", "error: invalid item id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string before = stable_dump();
    const std::string result = call(&E::deleteItems, c.args);
    // A failed call returns no undo record, so there is nothing to apply; the dump comparison
    // after the branch still covers it.
    if (result.starts_with("error: ")) {
      EXPECT_EQ(result, c.after);
    } else {
      EXPECT_EQ(live(), c.after);
      undo(result);
      EXPECT_EQ(live(), all);
    }
    // Stricter than live(): a refused or undone deletion must leave the dump as it was, not just
    // the same ids visible.
    expect_same_dump(before);
  }
  // With nothing to delete, the record is still well formed but holds no operations.
  EXPECT_EQ(call(&E::deleteItems, "{}"), R"({"db":0,"ops":[]})");

  // The rows stay, flagged, while the undo record lives (dropping it purges them).
  call(&E::deleteItems, R"({"ItemIds": ["a4", {"f": 1}]})");
  // An id may also be an object from kind letter to number: {"f": 1} flags face 1 just as "a4"
  // flags album 4. Both rows carry _df = 1.
  EXPECT_EQ(rows("SELECT 'a', albumid, _df FROM albums WHERE _df IS NOT NULL UNION ALL "
                 "SELECT 'f', faceid, _df FROM faces WHERE _df IS NOT NULL;"),
            "a|4|1 f|1|1");
}

TEST_F(LibraryEdits, UpdateLibraryRunsTheBatchAsOneTransaction) {
  // The populated library's album ids end at 9, so this shows just the albums a batch created.
  const auto albums = [&] {
    return rows("SELECT albumid, album_name FROM albums WHERE albumid > 9 ORDER BY albumid;");
  };
  // Reads as "null" while nothing has been stored under the key.
  const auto user_value = [&] {
    return text(Data::User::Config(*users_).get("test/value"));
  };
  const std::string before = stable_dump();
  EXPECT_EQ(text(E::updateLibrary(*ui_, parse(R"({"updates": []})")).to_value()), "[]");

  // The second call fails (an unknown method, then a failing handler): neither is kept.
  for (const char* second : {R"({"method": "noSuchMethod", "args": {}})",
                             R"({"method": "renameAlbum", "args": {"AlbumId": "a99", "Name": "x"}})",
                             R"({"method": "newAlbum"})", R"(7)"}) {
    SCOPED_TRACE(second);
    // The failing entry goes third, behind an album insert and a user database write, so both
    // databases have something to roll back. The four variants fail differently: no such method, a
    // handler refusing an unknown album, missing arguments, and an entry that is not an object.
    const std::string args =
        std::string(R"({"updates": [{"method": "newAlbum", "args": {"Name": "Trip", "Type": )"
                    R"("fixed"}}, {"method": "setUserValue", "args": {"value": 1}}, )") +
        second + "]}";
    // to_value() runs inside the lambda, so an error raised while the result is being pulled is
    // caught as well.
    EXPECT_TRUE(outcome_of([&] { return E::updateLibrary(*ui_, parse(args)).to_value(); })
                    .starts_with("error: "));
    EXPECT_EQ(albums(), "");
    // The value 1 was written and committed by its own handler before the failure, so "null" shows
    // that the user database rolled back too.
    EXPECT_EQ(user_value(), "null");
    expect_same_dump(before);
  }

  // Both databases commit together; the results come in order.
  const json::value results =
      E::updateLibrary(*ui_, parse(R"({"updates": [
          {"method": "newAlbum", "args": {"Name": "Trip", "Type": "fixed"}},
          {"method": "setUserValue", "args": {"value": 2}},
          {"method": "renameAlbum", "args": {"AlbumId": "a7", "Name": "Full"}}]})"))
          .to_value();
  // An assertion, not an expectation, since the next line indexes into the array.
  ASSERT_EQ(results.get_array().size(), 3u);
  EXPECT_EQ(results.at(1), json::value(true));
  // Nothing from the four failed batches remains: there is a single new album, and it gets id 10,
  // the next after 9.
  EXPECT_EQ(albums(), "10|Trip");
  EXPECT_EQ(rows("SELECT album_name FROM albums WHERE albumid = 7;"), "Full");
  EXPECT_EQ(user_value(), "2");
  // A missing "updates" is an error, unlike the empty array above, which gives an empty result.
  EXPECT_EQ(outcome_of([&] { return E::updateLibrary(*ui_, parse("{}")).to_value(); }),
            "error: json::bad_get: expected array but found null");
}

class LibraryMerge : public LibraryEdits {
 protected:
  // A second library with its own people:
  //   1 Eva Stone  own "other:1", also "fb:eva"
  //   2 Anna       own "other:2", also "x:anna", which Anna of the open library holds too
  //   3 Bob        own "other:3", also "fb:eva-old"
  //   4 (deleted)  own "other:4"
  void SetUp() override {
    // The base must run first: the insert below needs the open library and its person 1.
    LibraryEdits::SetUp();
    // local_flag 1 marks a person's own id and NULL an id known from elsewhere. The shared
    // "x:anna" is what lets the merge match the two Annas.
    exec("INSERT INTO external_persons(externalid, personid, local_flag) VALUES "
         "('td:anna', 1, 1), ('x:anna', 1, NULL);");
    other_ = path("other");
    std::filesystem::create_directories(other_);
    auto other = Data::LibDB::make(other_);
    other->create();
    sqlite::exec(
        "INSERT INTO persons(personid, first_name, last_name) VALUES (1, 'Eva', 'Stone'), "
        "(2, 'Anna', NULL), (3, 'Bob', NULL), (4, 'Gone', NULL);"
        "UPDATE persons SET _df = 1 WHERE personid = 4;"
        "INSERT INTO external_persons(externalid, personid, local_flag) VALUES "
        "('other:1', 1, 1), ('fb:eva', 1, NULL), ('other:2', 2, 1), ('x:anna', 2, NULL), "
        "('other:3', 3, 1), ('fb:eva-old', 3, NULL), ('other:4', 4, 1);",
        other->write_db());
    // The merge is handed just the path, so the library is closed once it has been filled.
    other->close();
  }
  // Live persons with their external ids, their own id last as "own".
  std::string people() {
    // The inner join leaves out persons without external ids, such as person 2 here. NULL flags
    // sort first (IS NOT NULL gives 0), which puts the own id last. It prints as "own", so tests
    // need not know the text of a newly made one.
    return rows(
        "SELECT p.personid, p.first_name, ifnull(p.last_name, '-'), CASE WHEN e.local_flag THEN "
        "'own' ELSE e.externalid END FROM persons p JOIN external_persons e ON e.personid = "
        "p.personid WHERE p._df IS NULL ORDER BY p.personid, e.local_flag IS NOT NULL, "
        "e.externalid;");
  }
  std::string other_;
};

TEST_F(LibraryMerge, NewPeopleComeWithAllTheirIdsOnce) {
  const std::string before = stable_dump();
  const std::string people_before = people();
  dba::testing::log_capture warnings(applog::WARNING);
  const std::string first = call(&E::mergeLibrary, R"({"BasePath": ")" + other_ + R"("})");
  ASSERT_FALSE(first.starts_with("error: ")) << first;
  // Anna is matched through "x:anna" and gains nothing. Eva and Bob become persons 3 and 4: their
  // former own ids turn into ordinary ones and each gets a new own id. The deleted person 4 of the
  // other library is not brought over.
  EXPECT_EQ(people(),
            "1|Anna|Smith|x:anna 1|Anna|Smith|own 3|Eva|Stone|fb:eva 3|Eva|Stone|other:1 "
            "3|Eva|Stone|own 4|Bob|-|fb:eva-old 4|Bob|-|other:3 4|Bob|-|own");
  EXPECT_FALSE(warnings.contains("failed to insert external id"));
  // A second merge knows everybody.
  const std::string after_first = stable_dump();
  EXPECT_EQ(call(&E::mergeLibrary, R"({"BasePath": ")" + other_ + R"("})"),
            R"({"db":0,"ops":[]})");
  expect_same_dump(after_first);
  // The record of the first merge still applies after the second, which changed nothing.
  undo(first);
  EXPECT_EQ(people(), people_before);
  expect_same_dump(before);
}

TEST_F(LibraryMerge, BadPathsMergeNothing) {
  const std::string before = stable_dump();
  std::filesystem::create_directories(path("empty"));
  // Each case gets one step further than the one before: no path, an empty path, a directory that
  // does not exist, and a directory without a library in it.
  struct {
    std::string args;
    const char* error;
  } cases[] = {
      {"{}", "error: json::bad_get: expected string but found null"},
      {R"({"BasePath": ""})", "error: invalid base path"},
      {R"({"BasePath": ")" + path("missing") + R"("})", "error: base path directory not found"},
      {R"({"BasePath": ")" + path("empty") + R"("})", "error: library not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(&E::mergeLibrary, c.args), c.error) << c.args;
    expect_same_dump(before);
  }
}

}  // namespace ui_library_edits_test
}  // namespace Logic
