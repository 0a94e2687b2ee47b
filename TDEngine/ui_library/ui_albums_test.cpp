/*
 * Drives the album handlers against a populated test library and compares their JSON answers, the
 * rows they leave and what undo restores. The fixture adds albums and memberships to the base data
 * and calls handlers directly on a local UI. Table-driven scenarios run one after another on the
 * same library, so a case has to put back what it changed before the next starts; replaying its
 * undo record does that, and a failed call must have changed nothing. Ids in results are packed
 * integers: row * 16 + 3 for an album, row * 16 + 5 for an image, so album 2 reads 35 and image 9
 * reads 149.
 */
#include "TDEngine/ui_library/ui_albums.hpp"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>
#include <functional>
#include <latch>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "applog/assert.hpp"
#include "comm/exception.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace ui_albums_test {
namespace {

using namespace Data::Lib;
using testing::parse;
using testing::text;

using testing::outcome_of;

// Fixture whose row ids the expected strings rely on: albums 1 to 7 and 9 come from the shared
// data, 10 to 12 are added here, so the first album a test creates gets row 13. Adding an album in
// SetUp shifts those numbers throughout the tests.
class AlbumMethods : public testing::ui_library_test {
 protected:
  void SetUp() override {
    ui_library_test::SetUp();
    populate();
    // A second "Moved" (to merge), a second keyword album, an album in order a b c d.
    album(10, "NULL", "fixed", "Moved");
    album(11, "NULL", "keyword", "sky");
    album(12, "NULL", "fixed", "Order");
    // Album 12 gets its positions in falling order, 6 at 400 down to 9 at 100, because a higher
    // position sorts earlier; its starting order is therefore 6 7 8 9.
    exec(
        "INSERT INTO album_images VALUES (10,10,NULL),(12,6,400),(12,7,300),(12,8,200),"
        "(12,9,100);");
    // The rows above went in through plain SQL rather than the handlers, so the refresh has to
    // follow them.
    refresh_albums();
    local_ = std::make_shared<testing::test_local_ui>(true);
  }

  // Calls the handler as a plain function, without method lookup or dispatch, so an exception
  // reaches the test as thrown.
  json::value call(json::value (*handler)(UI&, const json::value&), const std::string& args) {
    return handler(*local_, parse(args));
  }
  // The album ids of a listing, as row ids.
  static std::string ids(const json::value& listing) {
    // Undoes the integer packing, so 35 is printed as 2 and the expected lists can name plain
    // rows. An empty listing gives an empty string.
    std::string out;
    for (const json::value& a : listing.get_array())
      out += (out.empty() ? "" : " ") +
             std::to_string(Data::id_from_json<AlbumId>(a["AlbumId"]).value);
    return out;
  }

  // One row of a table-driven test. `after` holds either the state or the error, so a case expects
  // success or failure and not both.
  struct scenario {
    const char* name;
    const char* method;  // for the record only
    std::function<json::value()> run;
    const char* after;  // `show` after the call, or "error: " + text
  };
  // Each call, then (when it returned an undo record) its undo: the dump must be as before.
  template <std::size_t N>
  void run(const scenario (&cases)[N], const std::function<std::string()>& show) {
    // The cases share one library and are not isolated from each other: a change that undo misses
    // shows up in the dump comparison and would also disturb the cases after it.
    for (const scenario& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string before = stable_dump();
      json::value result;
      std::string error;
      try {
        result = c.run();
      } catch (const std::exception& e) {
        error = std::string("error: ") + e.what();
      }
      // One comparison covers both outcomes: a call that throws is matched by its message, and
      // `show` is queried just for a call that returned.
      EXPECT_EQ(error.empty() ? show() : error, c.after);
      // An undo record is recognised by its "ops" member; applying it must bring the library back
      // to the dump taken before the call.
      if (result.is_object() && result.get_object().count("ops")) {
        local_->undo_state().apply(result);
      }
      // A successful call without an undo record skips the dump check, since nothing has reverted
      // it. A failed call does reach the check, which proves that its transaction left no partial
      // work.
      if (error.empty() && !(result.is_object() && result.get_object().count("ops"))) continue;
      expect_same_dump(before);
    }
  }
  std::shared_ptr<LocalUI> local_;
};

// An item name that has no count is answered with null in its own place, so the reply lines up
// with the request: 11 albums, then null for "photos".
TEST_F(AlbumMethods, TypesAndCounts) {
  EXPECT_EQ(text(call(&UI_Albums::albumsCounts, R"({"Items": ["albums", "photos"]})")),
            "[11,null]");
  const json::value types = call(&UI_Albums::albumTypes, "{}");
  ASSERT_EQ(types.get_array().size(), 4u);
  EXPECT_EQ(text(types.at(0)),
            R"({"AlbumOrder":["hierarchy","date"],"ChildCount":1,"Description":"Events",)"
            R"("Hierarchy":true,"MultiMembership":false,"Type":"event"})");
  EXPECT_EQ(types.at(3)["ChildCount"].get_integer(), 4);  // 7, 9, 10, 12: tops only
  // Leaves just the place albums, so the other types become empty ones.
  exec("DELETE FROM album_images; DELETE FROM albums WHERE album_type <> 'place';");
  // IncludeEmpty must be the JSON boolean true. The integer 1 does not count, so the emptied event
  // type stays out of the listing.
  EXPECT_EQ(text(call(&UI_Albums::albumTypes, R"({"IncludeEmpty": 1})")).find("event"),
            std::string::npos);
  // With the real boolean the emptied types return with a count of 0, and the type order is
  // unchanged: event first, place second.
  const json::value all = call(&UI_Albums::albumTypes, R"({"IncludeEmpty": true})");
  ASSERT_EQ(all.get_array().size(), 4u);
  EXPECT_EQ(all.at(0)["ChildCount"].get_integer(), 0);
  EXPECT_EQ(all.at(1)["ChildCount"].get_integer(), 1);
}

// A handler dispatched as a call with a status callback, as a background call runs it.
class status_state : public comm::state {
 public:
  // The requested name is ignored; whatever is dispatched runs albumTypes. The UI is created
  // inside the call because this state has no access to the fixture's own.
  handler find_method(const std::string&) override {
    return [](comm::state&, const json::value& args) {
      auto ui = std::make_shared<testing::test_local_ui>(true);
      return json::value_puller(UI_Albums::albumTypes(*ui, args));
    };
  }
};

TEST_F(AlbumMethods, TypesReportProgressAndStopWhenInterrupted) {
  auto state = std::make_shared<status_state>();
  std::vector<std::string> reports;
  // A negative delay must not stall or fail the call. The callback returns true to let it go on,
  // and it receives one report per type, in listing order.
  state->dispatch_call("albumTypes", parse(R"({"delay": -5})"), [&](const json::value& v) {
    reports.push_back(v["Type"].get_string().str());
    return true;
  });
  EXPECT_EQ(reports, (std::vector<std::string>{"event", "place", "keyword", "fixed"}));

  // The latch lets the test thread wait until the worker has delivered its first report.
  std::latch first(1);
  std::string error;
  // A boost::thread is needed here because std::thread offers no interrupt().
  boost::thread worker([&] {
    try {
      state->dispatch_call("albumTypes", parse(R"({"delay": 1000})"), [&](const json::value&) {
        first.count_down();
        return true;
      });
    } catch (const comm::exception& e) {
      error = std::to_string(e.kind()) + " " + e.what();
    }
  });
  // Interrupting after the first report means the call is under way, with a long delay still ahead
  // of it, rather than not yet started.
  first.wait();
  worker.interrupt();
  // The join must come before `error` is read, as the worker writes that string without a lock.
  worker.join();
  EXPECT_EQ(error, "12 call interrupted");
}

TEST_F(AlbumMethods, Listing) {
  // Expected values are row ids in listing order. Ids may come as text or packed integers, so "a2"
  // and 19 select albums 2 and 1; an empty id list selects nothing, while a missing one does not
  // restrict. A null ParentId means top albums, a repeated type adds no duplicates, and a leading
  // minus reverses an ordering.
  const struct {
    const char* args;
    const char* albums;
  } cases[] = {
      {R"({"AlbumIds": []})", ""},
      {R"({"AlbumIds": ["a2", 19]})", "1 2"},
      {R"({"Types": ["event"]})", "1 2"},
      {R"({"Types": ["event"], "ParentId": null})", "1"},
      {R"({"Types": ["place", "event", "place"], "Order": ["name"]})", "2 3 1"},
      {R"({"ParentId": "a9"})", "5"},
      {R"({"AlbumIds": ["a1", "a2", "a3", "a4", "a5", "a6", "a7", "a9", "a11", "a12"],
           "Order": ["-name"]})",
       "11 4 1 3 12 9 5 7 2 6"},
      // The moved album (5 under the newer 9) and its child wait for their parents.
      {R"({"Order": ["hierarchy", "name"]})", "7 10 9 5 6 12 3 1 2 4 11"},
      {R"({"Types": ["fixed"]})", "7 10 9 5 6 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(call(&UI_Albums::albums, c.args)), c.albums) << c.args;

  // An unknown ordering is logged as a warning and skipped, and the listing still succeeds.
  dba::testing::log_capture warnings(applog::WARNING);
  EXPECT_EQ(ids(call(&UI_Albums::albums, R"({"Types": ["place"], "Order": ["size"]})")), "3");
  EXPECT_TRUE(warnings.contains("albums: invalid ordering 'size'"));

  // The summary reads images/hidden/children/shared per album. Album 2 holds images 2 and 3, one
  // of them hidden, and ImageCount still says 2, so hidden images are included. Album 9 counts its
  // single own image and its direct child 5, not the photos of albums below it.
  const json::value counted =
      call(&UI_Albums::albums, R"({"AlbumIds": ["a2", "a3", "a7", "a9"], "ImageCounts": true,
                                   "AlbumCounts": true, "SharingFlag": true})");
  std::string summary;
  for (const json::value& a : counted.get_array())
    summary += text(a["ImageCount"]) + "/" + text(a["HiddenCount"]) + "/" + text(a["ChildCount"]) +
               "/" + text(a["Shared"]) + " ";
  EXPECT_EQ(summary, "2/1/0/null 1/0/0/null 0/0/0/null 1/0/1/null ");
  EXPECT_EQ(counted.at(0),
            parse(R"({"AlbumId":35,"ChildCount":0,"HiddenCount":1,"ImageCount":2,"Name":"Day one",
                      "ParentId":19,"SN":1,"Shared":null,"ThumbnailAuto":true,"ThumbnailId":37,
                      "Type":"event"})"))
      << text(counted.at(0));

  // A remote UI reads ids in the run's form.
  const std::uint32_t encoding = Data::id_json_encoding();
  // The encoding is set outside the fixture's objects, so the earlier value is saved first and put
  // back after the check.
  Data::set_id_json_encoding(2);
  auto remote = RemoteUI::create(std::make_shared<testing::recording_parent>());
  // The parent of album 2 is written as "a1" for the remote UI, where the local listing above gave
  // the integer 19.
  EXPECT_EQ(text(UI_Albums::albums(*remote, parse(R"({"AlbumIds": ["a2"]})")).at(0)["ParentId"]),
            R"("a1")");
  Data::set_id_json_encoding(encoding);
}

TEST_F(AlbumMethods, SharingFlagsAndRulesForAPeer) {
  // The account id is stored as JSON text, hence the inner quotes. It has to match the account
  // whose permission table is created below.
  exec_user(R"(INSERT INTO config_vars(name, val) VALUES ('reg/user/AccountId', '"me"');)");
  std::string table;
  {
    // The table is created and committed in its own scope, so the transaction has ended before the
    // rows are inserted.
    dba::unique_transaction tr(*library_);
    table = Config(*library_).ensure_table_permissions("me");
    tr.commit();
  }
  // The row with three nulls is the general rule; the others bind one album to one entity. Album 3
  // gets no row of its own.
  exec("INSERT INTO " + table +
       "(album_type,albumid,entityid,permission) VALUES (NULL,NULL,NULL,2),"
       "(NULL,1,'peer-a',1),(NULL,2,'guid-1',2),(NULL,9,'ghost',1);");
  const std::uint32_t encoding = Data::id_json_encoding();
  Data::set_id_json_encoding(2);
  const json::value listing = call(&UI_Albums::albums, R"({"AlbumIds": ["a1", "a2", "a3", "a9"],
      "SharingFlag": true, "EntityId": "r1"})");
  // Pairs of Shared flag and the rule that applies to peer r1. Album 1 has a rule for the peer and
  // album 2 one for group h1, which wins over the rule on its parent album 1. Album 3 falls back
  // to the general rule. Album 9 does too, yet counts as shared, because its own rule names
  // another entity.
  const char* expected[] = {
      R"([true, {"AlbumId":19,"AlbumType":null,"Permission":1,"PeerId":"r1"}])",
      R"([true, {"AlbumId":35,"AlbumType":null,"PeerGroupId":"h1","Permission":2}])",
      R"([false, {"AlbumId":null,"AlbumType":null,"Permission":2}])",
      R"([true, {"AlbumId":null,"AlbumType":null,"Permission":2}])"};
  ASSERT_EQ(listing.get_array().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const json::value& a = listing.at(i);
    EXPECT_EQ(a["Shared"], parse(expected[i]).at(0)) << i;
    EXPECT_EQ(a["Rule"], parse(expected[i]).at(1)) << i << " " << text(a["Rule"]);
  }

  // The id's prefix decides what is looked up and which error is given: r for a peer, h for a peer
  // group.
  EXPECT_EQ(outcome_of([&] { return call(&UI_Albums::albums, R"({"EntityId": "r99"})"); }),
            "error: peer not found");
  EXPECT_EQ(outcome_of([&] { return call(&UI_Albums::albums, R"({"EntityId": "h7"})"); }),
            "error: peer group not found");
  Data::set_id_json_encoding(encoding);
}

TEST_F(AlbumMethods, CreationAndRenaming) {
  const auto albums_named = [&] {
    // Shows the albums these cases can touch: rows above 12 are the ones just made, and the three
    // names catch renames and merges. A missing parent prints as a dash.
    return rows(
        "SELECT albumid, ifnull(album_parentid,'-'), album_type, album_name FROM albums "
        "WHERE albumid > 12 OR album_name IN ('Rome 2009', 'Day two', 'Empty') ORDER BY 1;");
  };
  // Captures `args` by copy, because the parameter is gone by the time the scenario runs.
  const auto nw = [&](const std::string& args) {
    return [=, this] { return call(&UI_Albums::newAlbum, args); };
  };
  const auto rn = [&](const std::string& args) {
    return [=, this] { return call(&UI_Albums::renameAlbum, args); };
  };
  // ConflictPolicy is taken from the low 32 bits of a JSON integer, so true and 4294967296 (2^32)
  // both read as 0 and a taken name is refused. Names clash just among siblings of the same type
  // and case matters: a fixed "Rome 2009" and an event "rome 2009" are both allowed. A rename with
  // policy 1 merges album 10 into "Empty" and removes it.
  const scenario cases[] = {
      {"name only: a fixed root album", "newAlbum", nw(R"({"Name": "New"})"),
       "1|-|event|Rome 2009 7|-|fixed|Empty 13|-|fixed|New"},
      {"parent's type wins", "newAlbum", nw(R"({"Name": "Sub", "ParentId": 19, "Type": "place"})"),
       "1|-|event|Rome 2009 7|-|fixed|Empty 13|1|event|Sub"},
      {"keyword parent", "newAlbum", nw(R"({"Name": "k", "ParentId": "a4"})"),
       "error: cannot place new album in non-hierarchy album"},
      {"missing parent", "newAlbum", nw(R"({"Name": "k", "ParentId": "a99"})"),
       "error: album not found"},
      {"unknown type", "newAlbum", nw(R"({"Name": "k", "Type": "year"})"),
       "error: album type not found"},
      {"taken name", "newAlbum", nw(R"({"Name": "Rome 2009", "Type": "event"})"),
       "error: album exists"},
      {"taken name, policy true", "newAlbum",
       nw(R"({"Name": "Rome 2009", "Type": "event", "ConflictPolicy": true})"),
       "error: album exists"},
      {"taken name, policy 2^32", "newAlbum",
       nw(R"({"Name": "Rome 2009", "Type": "event", "ConflictPolicy": 4294967296})"),
       "error: album exists"},
      {"same name, other type", "newAlbum", nw(R"({"Name": "Rome 2009"})"),
       "1|-|event|Rome 2009 7|-|fixed|Empty 13|-|fixed|Rome 2009"},
      {"other case", "newAlbum", nw(R"({"Name": "rome 2009", "Type": "event"})"),
       "1|-|event|Rome 2009 7|-|fixed|Empty 13|-|event|rome 2009"},
      {"empty name", "newAlbum", nw(R"({"Name": ""})"),
       "1|-|event|Rome 2009 7|-|fixed|Empty 13|-|fixed|"},
      {"rename", "renameAlbum", rn(R"({"AlbumId": "a2", "Name": "Day two"})"),
       "1|-|event|Rome 2009 2|1|event|Day two 7|-|fixed|Empty"},
      {"rename onto a sibling", "renameAlbum", rn(R"({"AlbumId": "a7", "Name": "Newer"})"),
       "error: album exists"},
      {"rename merges", "renameAlbum",
       rn(R"({"AlbumId": "a10", "Name": "Empty", "ConflictPolicy": 1})"),
       "1|-|event|Rome 2009 7|-|fixed|Empty"},
      {"root names of another type do not clash", "renameAlbum",
       rn(R"({"AlbumId": "a3", "Name": "Rome 2009"})"),
       "1|-|event|Rome 2009 3|-|place|Rome 2009 7|-|fixed|Empty"},
      {"own name", "renameAlbum", rn(R"({"AlbumId": "a7", "Name": "Empty"})"),
       "1|-|event|Rome 2009 7|-|fixed|Empty"},
      {"missing album", "renameAlbum", rn(R"({"AlbumId": "a99", "Name": "x"})"),
       "error: album not found"},
  };
  // Uses its own loop instead of `run`, since a successful newAlbum here returns an id rather than
  // an undo record and needs another way of cleaning up.
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = stable_dump();
    const std::string got = outcome_of(c.run);
    // A refused call must leave the dump exactly as it was.
    if (got.starts_with("error: ")) {
      EXPECT_EQ(got, c.after);
      expect_same_dump(before);
      continue;
    }
    EXPECT_EQ(albums_named(), c.after);
    const json::value result = parse(got);
    if (result.is_object() && result.get_object().count("ops")) {
      local_->undo_state().apply(result);
      expect_same_dump(before);
    } else {
      // With no undo record the new album is deleted by row. This also frees row 13, which the
      // following cases and the results below expect.
      exec("DELETE FROM albums WHERE albumid > 12;");
    }
  }
  // Results: an integer made now; with a policy, the object.
  EXPECT_EQ(text(call(&UI_Albums::newAlbum, R"({"Name": "x"})")), std::to_string(13 * 16 + 3));
  // 4294967297 is 2^32 + 1, so its low bits read as policy 1: the existing album 13 is returned as
  // 13 * 16 + 3 = 211, with Created false.
  EXPECT_EQ(text(call(&UI_Albums::newAlbum, R"({"Name": "x", "ConflictPolicy": 4294967297})")),
            R"({"AlbumId":211,"Created":false})");
  // The same policy with a free name creates row 14, reported as 14 * 16 + 3 = 227.
  EXPECT_EQ(text(call(&UI_Albums::newAlbum, R"({"Name": "y", "ConflictPolicy": 1})")),
            R"({"AlbumId":227,"Created":true})");
}

TEST_F(AlbumMethods, MembershipOrderAndThumbnail) {
  // Lists the members per album with the image ids sorted, so position changes do not show; an
  // album without photos has no entry.
  const auto members = [&] {
    return rows(
        "SELECT albumid, group_concat(imageid) FROM (SELECT * FROM album_images ORDER BY "
        "albumid, imageid) GROUP BY albumid;");
  };
  const auto parents = [&] {
    return rows(
        "SELECT albumid, ifnull(album_parentid, '-') FROM albums WHERE _df IS NULL "
        "ORDER BY albumid;");
  };
  const auto add = [&](const std::string& args) {
    return [=, this] { return call(&UI_Albums::addItemsToAlbum, args); };
  };
  // In a type without multi-membership a photo sits in one new album at a time: adding 2 and 4 to
  // event 13 takes 2 out of events 1 and 2, but 4 keeps its place in album 3, which is of another
  // type. Without a target, such a type just loses the photos: 4 leaves album 3, and 5 was in no
  // place album. In the last case the album created by name must vanish when the call fails.
  const scenario photo_cases[] = {
      {"new event by name takes the photos from their events", "addItemsToAlbum",
       add(R"({"Name": "Trip", "Type": "event", "ImageIds": ["i2", "i4"]})"),
       "1|1 2|3 3|4,10 4|1,6 5|7 6|8 9|9 10|10 12|6,7,8,9 13|2,4"},
      {"photos already in a multi-membership album", "addItemsToAlbum",
       add(R"({"ParentId": "a4", "ImageIds": ["i1"]})"),
       "1|1,2 2|2,3 3|4,10 4|1,6 5|7 6|8 9|9 10|10 12|6,7,8,9"},
      {"no target, place: the photos lose their place", "addItemsToAlbum",
       add(R"({"Type": "place", "ImageIds": ["i4", "i5"]})"),
       "1|1,2 2|2,3 3|10 4|1,6 5|7 6|8 9|9 10|10 12|6,7,8,9"},
      {"no target, keyword: nothing", "addItemsToAlbum",
       add(R"({"Type": "keyword", "ImageIds": ["i1"]})"),
       "1|1,2 2|2,3 3|4,10 4|1,6 5|7 6|8 9|9 10|10 12|6,7,8,9"},
      {"nothing to work on", "addItemsToAlbum", add(R"({"ImageIds": ["i1"]})"),
       "error: album type not specified"},
      {"a failing call made its album by name", "addItemsToAlbum",
       add(R"({"Name": "Trip", "Type": "keyword", "AlbumIds": ["a11"]})"),
       "error: cannot place albums in non-hierarchy album"},
  };
  run(photo_cases, members);

  // An omitted ParentId moves the albums to the root of their type. Album 5 cannot go there
  // because album 10 has its name "Moved" at the root; album 10 likewise cannot join 5 under 9
  // unless policy 1 merges the two, after which row 10 is gone. Moving 5 under its present parent
  // is no clash with itself.
  const scenario album_cases[] = {
      {"an album into itself", "setAlbumParent", add(R"({"AlbumIds": ["a1"], "ParentId": "a1"})"),
       "error: adding ancestor as child violates hierarchy"},
      {"an album below itself", "setAlbumParent", add(R"({"AlbumIds": ["a1"], "ParentId": "a2"})"),
       "error: adding ancestor as child violates hierarchy"},
      {"types differ", "setAlbumParent", add(R"({"AlbumIds": ["a1", "a3"]})"),
       "error: child albums must all be same type"},
      {"to the root of its type", "setAlbumParent", add(R"({"AlbumIds": ["a2"]})"),
       "1|- 2|- 3|- 4|- 5|9 6|5 7|- 9|- 10|- 11|- 12|-"},
      {"to the root where its name is taken", "setAlbumParent", add(R"({"AlbumIds": ["a5"]})"),
       "error: album exists"},
      {"name taken below the target", "setAlbumParent",
       add(R"({"AlbumIds": ["a10"], "ParentId": "a9"})"), "error: album exists"},
      {"name taken, merged", "setAlbumParent",
       add(R"({"AlbumIds": ["a10"], "ParentId": "a9", "ConflictPolicy": 1})"),
       "1|- 2|1 3|- 4|- 5|9 6|5 7|- 9|- 11|- 12|-"},
      {"under its own parent", "setAlbumParent", add(R"({"AlbumIds": ["a5"], "ParentId": "a9"})"),
       "1|- 2|1 3|- 4|- 5|9 6|5 7|- 9|- 10|- 11|- 12|-"},
      {"keyword under keyword", "setAlbumParent", add(R"({"AlbumIds": ["a11"], "ParentId": "a4"})"),
       "error: cannot place albums in non-hierarchy album"},
      {"keyword under fixed", "setAlbumParent", add(R"({"AlbumIds": ["a11"], "ParentId": "a7"})"),
       "error: child album must be same type as parent"},
  };
  run(album_cases, parents);

  // Removal records nothing and answers what was in the album.
  EXPECT_EQ(text(call(&UI_Albums::removePhotosFromAlbum,
                      R"({"AlbumId": "a1", "ImageIds": ["i1", "i5"]})")),
            "[21]");
  EXPECT_EQ(text(call(&UI_Albums::removePhotosFromAlbum, R"({"AlbumId": "a1", "ImageIds": []})")),
            "[]");
  // The album is checked even when there are no photos to remove.
  EXPECT_EQ(outcome_of([&] {
              return call(&UI_Albums::removePhotosFromAlbum,
                          R"({"AlbumId": "a99", "ImageIds": []})");
            }),
            "error: album not found");

  // Sorts by falling position, so the string reads from first to last photo.
  const auto order = [&] {
    return rows(
        "SELECT group_concat(imageid, ' ') FROM (SELECT imageid FROM album_images WHERE "
        "albumid = 12 ORDER BY image_position DESC);");
  };
  const auto reorder = [&](const std::string& args) {
    return [=, this] { return call(&UI_Albums::reorderPhotosInAlbum, args); };
  };
  // The moved photos keep the order they had in the album, not the order of the argument: 8 and 6
  // before 9 turns 6 7 8 9 into 7 6 8 9. Undo restores 6 7 8 9, and moving to the end then gives 7
  // 9 6 8. BeforeId may not be one of the moved photos, as it would no longer mark a position.
  const scenario order_cases[] = {
      {"c, a before d", "reorderPhotosInAlbum",
       reorder(R"({"AlbumId": "a12", "ImageIds": ["i8", "i6"], "BeforeId": "i9"})"), "7 6 8 9"},
      {"to the end", "reorderPhotosInAlbum",
       reorder(R"({"AlbumId": "a12", "ImageIds": ["i8", "i6"]})"), "7 9 6 8"},
      {"before a listed photo", "reorderPhotosInAlbum",
       reorder(R"({"AlbumId": "a12", "ImageIds": ["i8", "i6"], "BeforeId": "i8"})"),
       "error: image not found (BeforeId)"},
  };
  run(order_cases, order);

  // Starts album 9 from a hand-picked thumbnail 9 and serial number 4, so the cases can tell a
  // real change from a repeated choice. Image 13 gets a row but joins no album.
  exec(
      "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,image_date,"
      "present,hidden,add_date) VALUES (13,1,'h13',1,1,'20100101T000000',1,0,'20100101T000000');"
      "UPDATE albums SET thumbid = 9, thumb_auto = 0, serial_number = 4 WHERE albumid = 9;");
  const auto thumb = [&] {
    return rows(
        "SELECT ifnull(thumbid,'-'), thumb_auto, serial_number FROM albums WHERE "
        "albumid = 9;");
  };
  // A success answers the thumbnail chosen before, not the new one: 149 is image 9, 133 is image
  // 8. Choosing 9 again keeps serial 4, while changing to 8 raises it to 5. Image 8 is accepted
  // because album 6 lies below 9 by way of 5. These cases build on each other and are not undone.
  const struct {
    const char* args;
    const char* result;
    const char* after;
  } thumbs[] = {
      {R"({"AlbumId": "a9", "ThumbnailId": "i1"})", "error: image not in album", "9|0|4"},
      {R"({"AlbumId": "a9", "ThumbnailId": "i13"})", "error: image not found", "9|0|4"},
      {R"({"AlbumId": "a99"})", "error: album not found", "9|0|4"},
      {R"({"AlbumId": "a9", "ThumbnailId": "i9"})", "149", "9|0|4"},
      {R"({"AlbumId": "a9", "ThumbnailId": "i8"})", "149", "8|0|5"},  // from a sub-album
      {R"({"AlbumId": "a9"})", "133", nullptr},  // automatic again: the engine chooses
  };
  for (const auto& t : thumbs) {
    EXPECT_EQ(outcome_of([&] { return call(&UI_Albums::setAlbumThumbnail, t.args); }), t.result)
        << t.args;
    if (t.after) { EXPECT_EQ(thumb(), t.after) << t.args; }
  }
  const std::string automatic = thumb();
  // The row has three columns, so "|1|" can match just the middle one, the automatic flag; the
  // image the engine picks is left open.
  EXPECT_NE(automatic.find("|1|"), std::string::npos) << automatic;
  // The album is already automatic, so there is no earlier choice to return, and the row, serial
  // number included, must stay as it is.
  EXPECT_EQ(text(call(&UI_Albums::setAlbumThumbnail, R"({"AlbumId": "a9"})")), "null");
  EXPECT_EQ(thumb(), automatic);
}

}  // namespace
}  // namespace ui_albums_test
}  // namespace Logic
