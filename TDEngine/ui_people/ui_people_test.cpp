/*
 * Checks the person handlers against a real library, mostly by calling them as plain functions and
 * comparing replies and rows as text. The `People` fixture adds a few known persons, external ids
 * and faces, from which the expected replies can be worked out by hand; its helpers turn a thrown
 * error into text, so one table of cases can mix replies and failures. Dumps taken before and
 * after refused calls show that nothing was written. `PeopleWorldTest` uses generated libraries
 * instead, to compare counts with grouped SQL and to follow a live query over a served connection.
 */
#include "TDEngine/ui_people/ui_people.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "TDEngine/data/events/event_operations.hpp"
#include "TDEngine/testing/ui_harness.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/active_query.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "TDEngine/ui_people/ui_face_world.hpp"
#include "TDEngine/ui_people/ui_faces.hpp"
#include "comm/exception.hpp"
#include "dba/test_support.hpp"

namespace Logic {
namespace ui_people_test {

using testing::parse;
using testing::text;
using handler = json::value (*)(UI&, const json::value&);

class plain_remote_ui : public RemoteUI {};

// The ids of a reply's objects (or of a plain id array), as their text.
std::string ids_of(const json::value& list) {
  std::string out;
  // Level 0 answers bare ids and the other levels objects, so one expected string such as "25 41"
  // serves both.
  for (const json::value& v : list.get_array())
    out += (out.empty() ? "" : " ") + text(v.is_object() ? v["PersonId"] : v);
  return out;
}

// The fixture's library (integer forms: person n -> 16n + 9, face n -> 16n + 7, group n ->
// 16n + 11) with four persons, each with its own global id "td:<name>": 1 Anna Smith (external
// ids radida:7, facebook:123, facebook:9),
// 2 John Rome (xfacebook:1), 3 bob adams, 4 Alice Zed (a stored JPEG thumbnail); groups 1
// {Anna, John} and 2 {}.  Faces of Anna: 1 manual on photo 1, 5 detected on the absent photo 4,
// 6 manual on photo 4; of John: 2 manual on photo 2; of bob: 9, 10 manual; suggested: 4 (photo
// 8) for Anna, 7 (photo 1) and 8 (photo 4) for John.
class People : public testing::ui_library_test {
 protected:
  void SetUp() override {
    ui_library_test::SetUp();
    populate();
    // Persons 1 and 2 and faces 1 to 4 are already there from `populate`, so these rows go on at 3
    // and 5 with fixed ids that the expected texts rely on.
    exec(
        "INSERT INTO persons(personid,first_name,last_name,thumb_jpeg) VALUES "
        "(3,'bob','adams',NULL),(4,'Alice','Zed',X'FFD8FFD9');"
        "INSERT INTO external_persons(externalid,personid,local_flag) VALUES "
        "('radida:7',1,NULL),('facebook:9',1,NULL),('facebook:123',1,NULL),('xfacebook:1',2,NULL),"
        "('td:anna',1,1),('td:john',2,1),('td:bob',3,1),('td:alice',4,1);"
        "INSERT INTO groups(groupid,group_name) VALUES (2,'Empty');"
        "INSERT INTO faces(faceid,imageid,personid,suspectid,dirty_sem) VALUES "
        "(5,4,1,NULL,0),(6,4,1,NULL,NULL),(7,1,NULL,2,0),(8,4,NULL,2,0),(9,5,3,NULL,NULL),"
        "(10,6,3,NULL,NULL);");
    local_ = std::make_shared<testing::test_local_ui>(true);
  }
  void TearDown() override {
    local_.reset();
    ui_library_test::TearDown();
  }

  json::value call(handler h, const std::string& args) { return h(*local_, parse(args)); }
  // Errors come back as "error: " and the message, so a case table can compare them like replies.
  std::string outcome(handler h, const std::string& args) {
    return testing::outcome_of([&] { return call(h, args); });
  }
  // Gives the columns joined by '|', with NULL as '-'. A fresh person reads "Ann|-|-|0|0|": no
  // last name, no thumbnail face, not automatic, serial number 0, and nothing at the end because
  // hex of NULL is an empty text.
  std::string person(int id) {
    return rows(
        "SELECT first_name, last_name, thumbid, thumb_auto, serial_number, hex(thumb_jpeg) FROM "
        "persons WHERE personid = " +
        std::to_string(id));
  }
  // Leaves out rows with `local_flag` set, which hold the person's own global id; for a new person
  // that id is generated and could not be written down here.
  std::string external(int id) {
    return rows("SELECT externalid FROM external_persons WHERE personid = " + std::to_string(id) +
                " AND local_flag IS NULL ORDER BY 1");
  }

  std::shared_ptr<LocalUI> local_;
};

TEST_F(People, ListsPersonsInTheirOrders) {
  // Ids 25, 41, 57 and 73 are persons 1 to 4 (16n + 9); 27 and 43 are groups 1 and 2 (16n + 11).
  const struct {
    const char* args;
    const char* ids;
  } cases[] = {
      {"{}", "25 41 57 73"},
      {R"({"requestedDetails": 0})", "25 41 57 73"},
      {R"({"requestedDetails": 0, "Order": ["-count"]})", "25 41 57 73"},
      // Sums 2, 1, 2, 0: equal sums keep their order.
      {R"({"requestedDetails": 1, "Order": ["-count"]})", "25 57 41 73"},
      {R"({"requestedDetails": 1, "Order": ["count"]})", "73 41 25 57"},
      {R"({"Order": ["lastname", "count"]})", "57 41 25 73"},
      {R"({"Order": "lastname"})", "25 41 57 73"},
      {R"({"Order": ["-firstname"]})", "41 57 25 73"},
      {R"({"Order": ["firstname", "-firstname", "-lastname"]})", "73 25 57 41"},
      {R"({"PersonIds": []})", ""},
      {R"({"PersonIds": [57], "GroupIds": [27]})", "25 41 57"},
      {R"({"PersonIds": [], "GroupIds": [27, "g1"]})", "25 41"},
      {R"({"GroupIds": [43]})", ""},
      {R"({"PersonIds": ["p4", ["p", 1]], "requestedDetails": -3})", "25 73"},
  };
  // By last name bob adams leads because case is ignored. Where "firstname" comes with both signs
  // the second is dropped, and as the first names differ the last name never has to decide. A
  // single string as "Order" leaves id order.
  for (const auto& c : cases) EXPECT_EQ(ids_of(call(&UI_People::people, c.args)), c.ids) << c.args;

  dba::testing::log_capture log(applog::WARNING);
  call(&UI_People::people, R"({"Order": ["lastname", "count", "-nobody", "-"]})");
  EXPECT_TRUE(log.contains("people: invalid ordering 'count'")) << log.text();
  EXPECT_TRUE(log.contains("people: invalid ordering '-nobody'"));
  EXPECT_TRUE(log.contains("people: invalid ordering '-'"));
  // The length of the log is compared, since an "Order" that is no array must be ignored without a
  // new line.
  const std::size_t lines = log.text().size();
  call(&UI_People::people, R"({"Order": "lastname"})");
  EXPECT_EQ(log.text().size(), lines);
}

TEST_F(People, WritesTheDetailsOfEachLevel) {
  // Anna's counts follow from the fixture: detected face 5 is confirmed although its photo is
  // absent, manual face 1 counts, manual face 6 on the absent photo does not. John's suggested
  // face 8 drops out for the same reason, which leaves face 7. Alice has a picture but no face, so
  // "Thumbnail" is true beside a null "ThumbnailId".
  const json::value listed =
      call(&UI_People::people, R"({"requestedDetails": 3, "PersonIds": [25, 41, 73]})");
  EXPECT_EQ(
      text(listed),
      R"([{"ConfirmedCount":1,"ExternalIds":["facebook:123","facebook:9","radida:7","td:anna"],)"
      R"("FacebookID":"123","FirstName":"Anna","LastName":"Smith","ManualCount":1,"PersonId":25,)"
      R"("PrimeSuspectCount":1,"SN":0,"SecondarySuspectCount":0,"SuspectCount":1,)"
      R"("Thumbnail":false,"ThumbnailAuto":false,"ThumbnailId":null},)"
      R"({"ConfirmedCount":0,"ExternalIds":["td:john","xfacebook:1"],"FacebookID":null,)"
      R"("FirstName":"John",)"
      R"("LastName":"Rome","ManualCount":1,"PersonId":41,"PrimeSuspectCount":1,"SN":0,)"
      R"("SecondarySuspectCount":0,"SuspectCount":1,"Thumbnail":false,"ThumbnailAuto":false,)"
      R"("ThumbnailId":null},)"
      R"({"ConfirmedCount":0,"ExternalIds":["td:alice"],"FacebookID":null,"FirstName":"Alice",)"
      R"("LastName":"Zed","ManualCount":0,"PersonId":73,"PrimeSuspectCount":0,"SN":0,)"
      R"("SecondarySuspectCount":0,"SuspectCount":0,"Thumbnail":true,"ThumbnailAuto":false,)"
      R"("ThumbnailId":null}])");
  // Level 1 leaves the counts out; level 2 has the face counts only.
  const json::value one = call(&UI_People::people, R"({"PersonIds": [25]})").at(0);
  EXPECT_EQ(one.get_object().count("ConfirmedCount"), 0u);
  const json::value two = call(&UI_People::people, R"({"PersonIds": [25], "requestedDetails": 2})");
  EXPECT_EQ(two.at(0).get_object().count("ManualCount"), 1u);
  EXPECT_EQ(two.at(0).get_object().count("SuspectCount"), 0u);

  const struct {
    handler h;
    const char* args;
    const char* reply;
  } cases[] = {
      {&UI_People::people, R"({"PersonIds": null})",
       "error: json::bad_get: expected array but found null"},
      {&UI_People::people, R"({"GroupIds": 27})",
       "error: json::bad_get: expected array but found integer"},
      {&UI_People::people, R"({"PersonIds": ["zz"]})", "error: invalid id"},
      {&UI_People::people, R"({"requestedDetails": "2"})",
       "error: json::bad_get: expected integer but found string"},
      {&UI_People::people, R"({"Order": [1]})",
       "error: json::bad_get: expected string but found integer"},
      {&UI_People::peopleCounts, R"({"Items": ["people", "groups", "people"]})", "[4,null,4]"},
      {&UI_People::peopleCounts, R"({"Items": []})", "[]"},
      {&UI_People::peopleCounts, "{}", "error: json::bad_get: expected array but found null"},
      {&UI_People::peopleCounts, R"({"Items": [2]})",
       "error: json::bad_get: expected string but found integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.h, c.args), c.reply) << c.args;
}

TEST_F(People, EditsNamesExternalIdsAndThumbnails) {
  dba::testing::log_capture log(applog::WARNING);
  // Of the seven ids offered two survive. The others fail on an unknown source, an empty rest, a
  // capital letter, a NUL byte and an id that Anna holds; none of them stops the call.
  const json::value made = call(
      &UI_People::newPerson, R"({"FirstName": "  Ann\t", "ExternalIds": ["radida:42", "twitter:7",)"
                             R"( "facebook:", "Radida:1", "radida:4\u00002", "radida:7"],)"
                             R"( "FacebookID": "99"})");
  EXPECT_EQ(made.get_integer(), 16 * 5 + 9);
  EXPECT_EQ(person(5), "Ann|-|-|0|0|");
  EXPECT_EQ(external(5), "facebook:99 radida:42");
  // The new person has exactly one global id of its own; min() over the LIKE is 1 because that id
  // starts with "td:".
  EXPECT_EQ(rows("SELECT count(*), min(externalid LIKE 'td:%') FROM external_persons WHERE "
                 "personid = 5 AND local_flag = 1"),
            "1|1");
  for (const char* id : {"twitter:7", "facebook:", "Radida:1"})
    EXPECT_TRUE(log.contains(std::string("addPerson: invalid external id: ") + id)) << id;
  EXPECT_TRUE(log.contains("addPerson: failed to insert external id: radida:7"));
  call(&UI_People::newPerson, R"({"FirstName": "   ", "LastName": null})");
  EXPECT_EQ(person(6), "-|-|-|0|0|");

  // The cases build on each other. Person 1 gets a picture (serial 1), then face 1, written as 23
  // (serial 2), then the same face again (still 2); the picture stays stored beside the face.
  const struct {
    const char* args;
    int person;
    std::string row;
    std::string externals;
  } edits[] = {
      {R"({"PersonId": 89, "LastName": " Lee "})", 5, "Ann|Lee|-|0|0|", "facebook:99 radida:42"},
      {R"({"PersonId": 89, "FirstName": null})", 5, "-|Lee|-|0|0|", "facebook:99 radida:42"},
      {R"({"PersonId": 89, "FacebookID": "5"})", 5, "-|Lee|-|0|0|", "facebook:5 radida:42"},
      {R"({"PersonId": 89, "FacebookID": null, "RemoveExternalIds": ["radida:42", "x"]})", 5,
       "-|Lee|-|0|0|", ""},
      {R"({"PersonId": 89, "AddExternalIds": ["radida:1", "radida:7"]})", 5, "-|Lee|-|0|0|",
       "radida:1"},
      // A picture wins over a face.
      {R"({"PersonId": 25, "ThumbnailJPEG": "/9j/2Q==", "ThumbnailId": 23})", 1,
       "Anna|Smith|-|0|1|FFD8FFD9", "facebook:123 facebook:9 radida:7"},
      {R"({"PersonId": 25, "ThumbnailId": 23})", 1, "Anna|Smith|1|0|2|FFD8FFD9",
       "facebook:123 facebook:9 radida:7"},
      // The same face again: no new serial number.
      {R"({"PersonId": 25, "ThumbnailId": 23})", 1, "Anna|Smith|1|0|2|FFD8FFD9",
       "facebook:123 facebook:9 radida:7"},
  };
  for (const auto& e : edits) {
    EXPECT_EQ(outcome(&UI_People::editPerson, e.args), "null") << e.args;
    EXPECT_EQ(person(e.person), e.row) << e.args;
    EXPECT_EQ(external(e.person), e.externals) << e.args;
  }
  EXPECT_TRUE(log.contains("editPerson: failed to add external id"));

  // setPersonThumbnail answers the face chosen by hand before.
  EXPECT_EQ(outcome(&UI_People::setPersonThumbnail, R"({"PersonId": 25, "ThumbnailId": 23})"),
            "23");
  // Without a thumbnail member the choice goes back to the library. It arrives at face 1 again, so
  // just the automatic flag changes and the serial number stays 2.
  EXPECT_EQ(outcome(&UI_People::setPersonThumbnail, R"({"PersonId": 25})"), "23");
  EXPECT_EQ(person(1), "Anna|Smith|1|1|2|FFD8FFD9");
  // Null although the row has face 1, because an automatic choice is not reported. Face 5, written
  // as 87, replaces it and raises the serial number to 3.
  EXPECT_EQ(outcome(&UI_People::setPersonThumbnail, R"({"PersonId": 25, "ThumbnailId": 87})"),
            "null");
  EXPECT_EQ(person(1), "Anna|Smith|5|0|3|FFD8FFD9");
  EXPECT_EQ(outcome(&UI_People::setPersonThumbnail, R"({"PersonId": 25, "ThumbnailJPEG": "AAE="})"),
            "87");
  EXPECT_EQ(person(1), "Anna|Smith|-|0|4|0001");

  const std::string before = dump();
  // The refusals come at different depths: 39 is a face of John, and 15991 and 15993 have no row.
  // Some cases fail after a name was set in the cursor, and the dumps show that it does not reach
  // the library.
  const struct {
    handler h;
    const char* args;
    const char* error;
  } refused[] = {
      {&UI_People::setPersonThumbnail, R"({"PersonId": 25, "ThumbnailId": 39})",
       "face not found or not confirmed"},
      {&UI_People::editPerson, R"({"PersonId": 25, "FirstName": "X", "ThumbnailId": 15991})",
       "face not found or not confirmed"},
      {&UI_People::editPerson, R"({"PersonId": 15993, "FirstName": "X"})", "person not found"},
      {&UI_People::setPersonThumbnail, R"({"PersonId": 15993})", "person not found"},
      {&UI_People::editPerson, R"({"FirstName": "X"})",
       "json::bad_get: expected integer but found null"},
      {&UI_People::editPerson, R"({"PersonId": 25, "FirstName": 5})",
       "json::bad_get: expected string but found integer"},
      {&UI_People::newPerson, R"({"ExternalIds": "radida:1"})",
       "json::bad_get: expected array but found string"},
      {&UI_People::newPerson, R"({"FirstName": "Y", "ThumbnailJPEG": 5})",
       "json::bad_get: expected binary but found integer"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(outcome(r.h, r.args), std::string("error: ") + r.error) << r.args;
  EXPECT_EQ(dump_difference(before, dump()), "");
}

TEST_F(People, MergesAreCheckedFirstAndUndone) {
  const struct {
    const char* args;
    const char* error;
  } refused[] = {
      {R"({"PersonId": 25, "SourceIds": []})", "no sources specified"},
      {R"({"PersonId": 25, "SourceIds": [41, 25]})", "target and source are same person"},
      {R"({"PersonId": 25, "SourceIds": [41, "p2"]})", "duplicate ids in source array"},
      {R"({"PersonId": 25, "SourceIds": ["q"]})", "invalid id"},
      {R"({"PersonId": 25})", "json::bad_get: expected array but found null"},
      {R"({"PersonId": 25, "SourceIds": [41]})", "library not open"},
  };
  // The local pointer keeps the library alive while it is not current. With no library open the
  // argument errors still come first, and the one valid call gets as far as "library not open".
  const std::shared_ptr<Data::LibDB> library = library_;
  Data::LibDB::clear_current();
  for (const auto& r : refused)
    EXPECT_EQ(outcome(&UI_People::mergePersons, r.args), std::string("error: ") + r.error)
        << r.args;
  // Put back before anything below needs the library. The loop uses EXPECT, which does not leave
  // the test on a mismatch, so a wrong message cannot skip this line.
  Data::LibDB::set_current(library);

  const std::string before = dump();
  EXPECT_EQ(outcome(&UI_People::mergePersons, R"({"PersonId": 15993, "SourceIds": [41]})"),
            "error: target person not found");
  EXPECT_EQ(dump_difference(before, dump()), "");

  // Columns that may differ after a merge and its undo, such as serial numbers and thumbnails, are
  // left out of the comparison.
  const dump_mask mask{{"faces.dirty_sem", "persons.dirty_sem", "persons.serial_number",
                        "faces.serial_number", "persons.thumbid", "persons.thumb_auto",
                        "groups.thumbid", "groups.thumb_auto", "groups.serial_number"},
                       {"sqlite_stat1"}};
  // The second round starts from the state that the first undo restored, so both values of the
  // flag merge the same persons.
  for (const char* flag : {"false", "true"}) {
    const std::string masked = dump(mask);
    const json::value record =
        call(&UI_People::mergePersons,
             std::string(R"({"PersonId": 41, "SourceIds": [25, 57], "SingleFacebookId": )") + flag +
                 "}");
    // Anna's faces 1, 5 and 6, John's 2 and bob's 9 and 10 make six, all with person 2 now.
    EXPECT_EQ(rows("SELECT personid, count(*) FROM faces WHERE personid IS NOT NULL GROUP BY 1"),
              "2|6");
    // The sources' global ids pass as ids of the target; with the flag, one Facebook id.
    const std::string moved = "radida:7 td:anna td:bob xfacebook:1";
    // The flag keeps "facebook:123" and drops "facebook:9". "td:john" is not listed, as its
    // `local_flag` is still set, while the global ids of the sources have lost theirs.
    EXPECT_EQ(external(2), std::string(flag) == "true" ? "facebook:123 " + moved
                                                       : "facebook:123 facebook:9 " + moved);
    json::value handle = json::value::make_object();
    handle["handle"] = record;
    const testing::reply undone = testing::call(*local_, "unmergePersons", handle);
    EXPECT_EQ(undone.code, 0) << undone.error;
    EXPECT_EQ(dump_difference(masked, dump(mask)), "") << flag;
  }
}

TEST_F(People, MergeAnnouncesTheDeletedPersons) {
  comm::event_pool pool{"EVENT"};
  Data::Lib::set_table_operations(std::make_shared<Data::Lib::event_operations>(pool));
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> received;
  // Runs on the pool's thread, so the list is filled under the mutex and the waiting test is
  // woken. The ids are plain person numbers, not the form that UI replies use.
  const auto subscription = pool.subscribe<Data::Lib::PersonsDeleted>([&](const auto& e) {
    std::string line;
    for (const std::int64_t id : e.ids) line += std::to_string(id) + " ";
    const std::lock_guard lock(m);
    received.push_back(line);
    cv.notify_all();
  });
  pool.start(1);
  // Refused first: had it announced anything, the list below would not hold just the one line.
  EXPECT_EQ(outcome(&UI_People::mergePersons, R"({"PersonId": 15993, "SourceIds": [41]})"),
            "error: target person not found");
  call(&UI_People::mergePersons, R"({"PersonId": 41, "SourceIds": [57, 73]})");
  {
    std::unique_lock lock(m);
    // The predicate also covers an event that came before the wait began. The sixty seconds are an
    // upper limit for a failing run; a good one goes on once the event is there.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !received.empty(); }));
    // One event for the whole merge, with persons 57 and 73 as 3 and 4 in ascending order.
    EXPECT_EQ(received, std::vector<std::string>{"3 4 "});
  }
  pool.stop();
}

class PeopleWorldTest : public testing::ui_harness_test {};

// The face world: every person's counts against the grouped counts of the rows, in both id
// forms.
TEST_F(PeopleWorldTest, CountsEqualTheGroupedRowCounts) {
  testing::build_face_world(*library_, {20000, 400, 50});
  // Maps a plain person number to a text such as "c3 m1 s2 ". The queries run in the order c, m,
  // s, and the comparison below has to build its text in the same order.
  std::map<std::int64_t, std::string> expected;
  // Joins the photos and skips rows with `_df` set in plain SQL, so the expected numbers do not
  // depend on the handler's own query building.
  const std::string live =
      "FROM faces f JOIN images i ON i.imageid = f.imageid WHERE f._df IS NULL AND ";
  const struct {
    const char* key;
    std::string query;
  } counts[] = {
      {"c", "SELECT f.personid, count(*) " + live +
                "f.personid IS NOT NULL AND f.dirty_sem IS NOT NULL GROUP BY 1"},
      {"m", "SELECT f.personid, count(*) " + live +
                "f.personid IS NOT NULL AND i.present AND f.dirty_sem IS NULL GROUP BY 1"},
      {"s",
       "SELECT f.suspectid, count(*) " + live + "f.suspectid IS NOT NULL AND i.present GROUP BY 1"},
  };
  for (const auto& c : counts) {
    std::istringstream lines(rows(c.query));
    for (std::string row; lines >> row;) {
      const auto bar = row.find('|');
      expected[std::stoll(row.substr(0, bar))] += c.key + row.substr(bar + 1) + " ";
    }
  }
  const std::string persons = rows("SELECT count(*) FROM persons WHERE _df IS NULL");

  const auto test_local = std::make_shared<testing::test_local_ui>(true);
  const auto remote = std::make_shared<plain_remote_ui>();
  const json::value args = parse(R"({"requestedDetails": 3})");
  const json::value local_list = UI_People::people(*test_local, args);
  const json::value remote_list = UI_People::people(*remote, args);
  ASSERT_EQ(std::to_string(local_list.get_array().size()), persons);
  ASSERT_EQ(remote_list.get_array().size(), local_list.get_array().size());
  for (std::size_t i = 0; i < local_list.get_array().size(); ++i) {
    const json::value& p = local_list.at(i);
    const std::int64_t id = (p["PersonId"].get_integer() - 9) / 16;
    std::string got;
    // Zero counts are left out, as a grouped query has no row for them.
    for (const auto& [key, member] :
         {std::pair{"c", "ConfirmedCount"}, {"m", "ManualCount"}, {"s", "SuspectCount"}})
      if (const std::int64_t n = p[member].get_integer()) got += key + std::to_string(n) + " ";
    // A person without faces has no entry, and `[]` then supplies the empty text that matches.
    EXPECT_EQ(got, expected[id]) << id;
    EXPECT_EQ(p["PrimeSuspectCount"], p["SuspectCount"]);
    EXPECT_EQ(remote_list.at(i)["PersonId"], Data::id_to_json(Data::Lib::PersonId(id)));
    EXPECT_EQ(remote_list.at(i)["ThumbnailId"].is_null(), p["ThumbnailId"].is_null());
  }
}

// Served: a live "people" query of one connection is re-run after another names faces; a remote
// UI may read but not edit.
TEST_F(PeopleWorldTest, LiveListingFollowsEditsAndRemoteUisOnlyRead) {
  testing::build_face_world(*library_, testing::small_face_world);
  const std::uint16_t port = serve({&register_face_methods, &register_people_methods});
  // Short delays let the query run again soon after the edit; the empty value further down
  // replaces them once the update has come.
  ActiveQuery::set_timing({std::chrono::milliseconds(2), std::chrono::milliseconds(5),
                           std::chrono::milliseconds(1), std::chrono::milliseconds(3)});
  testing::json_client watcher(port), editor(port);
  const json::value begun = watcher.call(
      "queryBegin",
      R"({"method": "people", "args": {"requestedDetails": 2}, "start": 0, "end": 30})");
  ASSERT_EQ(begun["code"].get_integer(), 0) << text(begun);
  // 103 is face 6 and 25 is person 1. Another connection makes the change, so the watcher learns
  // of it through the notification.
  const json::value named = editor.call("assignFaces", R"({"FaceIds": [103], "PersonId": 25})");
  ASSERT_EQ(named["code"].get_integer(), 0) << text(named);
  const json::value update = watcher.notification("QueryUpdate");
  ActiveQuery::set_timing({});
  EXPECT_EQ(update["kind"].get_string().str(), "QueryUpdate");
  // Anna's row now counts the face.
  EXPECT_EQ(update["data"]["delta"].at(0).at(0)["PersonId"].get_integer(), 25) << text(update);

  // Looks methods up in the table that the server uses, so the remote case needs no further
  // connection.
  struct remote_table_ui : RemoteUI {
    explicit remote_table_ui(MethodTable& t) : table(t) {}
    comm::state::handler find_method(const std::string& method) override {
      return table.find(method);
    }
    MethodTable& table;
  };
  const auto served_remote = std::make_shared<remote_table_ui>(*table_);
  // Called without arguments and checked for one code: it shows that the lookup refused the name,
  // not that a handler ran and disliked its input.
  for (const char* name :
       {"newFace", "editFace", "updateTagPosition", "assignFaces", "addPersonToPhoto",
        "assignPersonToFaces", "setNotPerson", "unsetNotPerson", "newPerson", "addPerson",
        "editPerson", "setPersonThumbnail", "mergePersons"})
    EXPECT_EQ(testing::call(*served_remote, name).code, comm::method_not_found::kind_value) << name;
  EXPECT_EQ(testing::call(*served_remote, "peopleCounts", parse(R"({"Items": ["people"]})")).code,
            0);
  EXPECT_EQ(testing::call(*served_remote, "people").code, 0);
}

}  // namespace ui_people_test
}  // namespace Logic
