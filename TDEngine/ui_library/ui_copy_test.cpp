/*
 * Checks the copying of album trees layer by layer against a small populated library: first the
 * records read from it, then a tree written from such records, then the whole copy call with its
 * reply. The fixtures build on one another in that order, so the later ones start from the same
 * albums and photos. Results are flattened to strings and compared whole, and undoing a copy must
 * bring back the rows it started from. Ids in JSON are either integers, album n as 16n+3 and photo
 * n as 16n+5, or strings such as "a1" and "i9".
 */
#include "TDEngine/ui_library/ui_copy.hpp"

#include <gtest/gtest.h>

#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_core/ui_sql.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace ui_copy_test {
namespace {

using namespace Data::Lib;
using testing::parse;
using testing::text;
using UI_Copy::lib_album_record;

// A tree as text: properties, image keys in brackets, children in braces.
std::string shape(const album_record& r) {
  // Children recurse, so one string comparison covers a whole branch, and the maps' key order
  // fixes the order of the entries. Image keys are turned back into plain ids, so the text does
  // not depend on the form they have in this run; album keys stay as they are, album 1 showing as
  // 19.
  std::string out = text(r.properties) + "[";
  for (const auto& [key, record] : r.images)
    out += "i" + std::to_string(Data::id_from_json<ImageId>(key).value) + "=" + text(record) + " ";
  out += "]{";
  for (const auto& [key, child] : r.children) out += text(key) + ":" + shape(*child) + " ";
  return out + "}";
}

class AlbumRecords : public testing::ui_library_test {
 protected:
  // The base set-up comes first because both populate() and db_ work on the library it provides.
  void SetUp() override {
    ui_library_test::SetUp();
    populate();
    db_ = std::make_shared<dba::db_sqlite>(*library_);
  }
  // Image records for photos 1, 2, 7 and 8 (3 has none: it is left out of album 2).
  static lib_album_record::image_records records() {
    lib_album_record::image_records r;
    // Each record holds just its photo's number, enough to see in the text of a tree which record
    // ended up under which key.
    for (const int id : {1, 2, 7, 8}) r[ImageId(id)] = parse("{\"n\":" + std::to_string(id) + "}");
    return r;
  }
  // Undo records local to a test are made over this object and applied through it, so as a member
  // it outlives them.
  Data::undo_state undo_state_;
  std::shared_ptr<dba::db_sqlite> db_;
};

// Albums 2, 5 and 6 are not asked for but arrive as branches: 1 brings 2, and 9 brings 5, which
// brings 6. Photo 10 is asked for directly yet has no record, so the root shows only i8; for the
// same reason album 9, which holds photo 9, prints empty brackets.
TEST_F(AlbumRecords, TreeFollowsAlbumsAndPhotos) {
  Data::undo_state::record undo(undo_state_);
  // A shared transaction is enough here, as construct only reads, but it must be open before the
  // call.
  dba::shared_transaction tr(*db_);
  const auto root =
      lib_album_record::construct(undo, db_, {AlbumId(1), AlbumId(7), AlbumId(9)},
                                  {ImageId(8), ImageId(10)}, records(), json::value::make_object());
  EXPECT_EQ(shape(*root),
            "{}[i8={\"n\":8} ]{"
            "19:{\"AlbumId\":19,\"Name\":\"Rome 2009\"}[i1={\"n\":1} i2={\"n\":2} ]{"
            "35:{\"AlbumId\":35,\"Name\":\"Day one\"}[i2={\"n\":2} ]{} } "
            "115:{\"AlbumId\":115,\"Name\":\"Empty\"}[]{} "
            "147:{\"AlbumId\":147,\"Name\":\"Newer\"}[]{"
            "83:{\"AlbumId\":83,\"Name\":\"Moved\"}[i7={\"n\":7} ]{"
            "99:{\"AlbumId\":99,\"Name\":\"Child\"}[i8={\"n\":8} ]{} } } }");
}

TEST_F(AlbumRecords, RemovalsAreUndoable) {
  // The dumps compared for equality are both taken with serial_number at 0, so a serial that the
  // undo does not restore is not counted as a difference.
  const std::string before = dump("UPDATE albums SET serial_number = 0;");
  Data::undo_state::record undo(undo_state_);
  {
    // The removals write, so they need a unique transaction; the block closes it before the dumps
    // are taken and the undo is applied.
    dba::unique_transaction tr(*db_);
    const auto root = lib_album_record::construct(undo, db_, {AlbumId(1), AlbumId(9)}, {ImageId(1)},
                                                  records(), json::value::make_object());
    root->delete_images({Data::id_to_json(ImageId(1))});  // the root: nothing
    // Key 19 is album 1, so this takes photo 2 out of that album only.
    root->children.at(json::value(std::int64_t{19}))->delete_images({Data::id_to_json(ImageId(2))});
    // Key 147 is album 9; albums 5 and 6 below it go with it.
    root->delete_albums({json::value(std::int64_t{147})});
    tr.commit();
  }
  const std::string rows = dump();
  EXPECT_NE(dump_difference(before, dump("UPDATE albums SET serial_number = 0;")), "");
  // The row of album 1 and photo 2 must be gone, while that of photo 1 stays: the removal asked of
  // the root has no album to act on.
  EXPECT_EQ(rows.find("INSERT INTO album_images VALUES(1,2"), std::string::npos);
  EXPECT_NE(rows.find("INSERT INTO album_images VALUES(1,1"), std::string::npos);
  undo_state_.apply(undo.to_json());
  EXPECT_EQ(dump_difference(before, dump("UPDATE albums SET serial_number = 0;")), "");
  // A key that is not an album id must throw rather than be skipped.
  EXPECT_THROW(lib_album_record(db_, undo, json::value::make_object(), {}, {})
                   .delete_albums({json::value("x")}),
               std::exception);
}

TEST_F(AlbumRecords, ReadingRecordsPhotosFacesAndPersons) {
  // Face 1 gets both eyes, a tag and no rotation; face 2 gets a rotation and a left eye, but no
  // right eye from this statement, and its expected record carries neither eye. The external ids
  // of person 1 go in as x-b, x-a and are expected back sorted.
  exec(
      "UPDATE faces SET tag_x = 5, tag_y = 6, bbox_x = 1, bbox_y = 2, bbox_w = 3, bbox_h = 4, "
      "left_eye_x = 1.5, left_eye_y = 2, right_eye_x = 3, right_eye_y = 4 WHERE faceid = 1;"
      "UPDATE faces SET bbox_x = 1, bbox_y = 2, bbox_w = 3, bbox_h = 4, bbox_rotate = 2.5, "
      "left_eye_x = 1, left_eye_y = 1 WHERE faceid = 2;"
      "INSERT INTO external_persons(externalid, personid) VALUES ('x-b', 1), ('x-a', 1), "
      "('y', 2);"
      "DELETE FROM image_files WHERE imageid = 3;"
      "UPDATE images SET manipulations = '[{\"rotate\":90}]', image_date_orig = "
      "'20000101T000000' WHERE imageid = 1;");
  Data::undo_state::record undo(undo_state_);
  // Photo 3 (no file) is left out of album 2; "ImageIds" as a string counts as none.
  const auto root = UI_Copy::read_albums(undo, parse("{\"AlbumIds\":[35],\"ImageIds\":\"i5\"}"));
  EXPECT_TRUE(root->images.empty());
  const album_record& day = *root->children.at(json::value(std::int64_t{35}));
  EXPECT_EQ(text(day.properties), "{\"AlbumId\":35,\"Name\":\"Day one\"}");
  ASSERT_EQ(day.images.size(), 1u);
  // The whole record is compared, so a member added, dropped or renamed by the reader shows up
  // here. A missing original date appears as null and missing edits as an empty list, whereas face
  // 2, which has no tag set here, simply lacks the "Tag" member.
  EXPECT_EQ(text(day.images.begin()->second),
            "{\"Caption\":\"rome, 2009\",\"DatePrecision\":0,\"Faces\":[{\"Box\":[1,2,3,4,2.5],"
            "\"Person\":{\"ExternalIds\":[\"y\"],\"FirstName\":\"John\",\"LastName\":\"Rome\"}}],"
            "\"FileHash\":\"h2\",\"FileSize\":1,\"Height\":1,\"Hidden\":false,"
            "\"ImageDate\":\"20100102T120000\",\"Manipulations\":[],\"OriginalImageDate\":null,"
            "\"Width\":1}");
  // 21 and 69 are photos 1 and 4, asked for without an album, so they hang directly on the root.
  const auto direct = UI_Copy::read_albums(undo, parse("{\"ImageIds\":[21,69]}"));
  EXPECT_TRUE(direct->children.empty());
  ASSERT_EQ(direct->images.size(), 2u);
  EXPECT_EQ(text(direct->images.begin()->second["Faces"]),
            "[{\"Box\":[1,2,3,4,0],\"LeftEye\":[1.5,2],\"Person\":{\"ExternalIds\":"
            "[\"x-a\",\"x-b\"],\"FirstName\":\"Anna\",\"LastName\":\"Smith\"},"
            "\"RightEye\":[3,4],\"Tag\":[5,6]}]");
  // The rotation prints as 0 whether it is an integer or a real, so its kind needs a check of its
  // own.
  EXPECT_TRUE(direct->images.begin()->second["Faces"].at(0)["Box"].at(4).is_real());
  EXPECT_EQ(text(direct->images.begin()->second["Manipulations"]), "[{\"rotate\":90}]");
  // A photo without faces has no "Faces" member at all, not an empty list.
  EXPECT_EQ(direct->images.rbegin()->second.count("Faces"), 0u);
  // Unlike "ImageIds", an "AlbumIds" of the wrong kind is an error.
  EXPECT_THROW(UI_Copy::read_albums(undo, parse("{\"AlbumIds\":\"a1\"}")), json::bad_get);
}

// Album trees written into the fixture library (source and destination at once), each undone.
class AlbumWriting : public AlbumRecords {
 protected:
  void SetUp() override {
    AlbumRecords::SetUp();
    ui_ = std::make_shared<testing::test_local_ui>(true);
  }
  static constexpr const char* unserial = "UPDATE albums SET serial_number = 0;";

  // Reads `source` and writes it to `destination` in one transaction: the count of photos not
  // placed, or the error.  The albums made and what the source still holds go to `after`;
  // then the copy is undone, which must leave the library as it was.
  std::string copy(const std::string& source, const std::string& destination, int policy,
                   std::string* after = nullptr, const album_record::ptr& tree = nullptr) {
    // Taken on every call, after any changes the test itself made to the library, so those count
    // as part of the state the undo must return to.
    const std::string before = dump(unserial);
    Data::undo_state::record undo(undo_state_);
    const std::string outcome = testing::outcome_of([&] {
      // Reading and writing share one unique transaction, which write_albums expects its caller to
      // hold. If either throws, the commit is not reached.
      dba::unique_transaction tr(*db_);
      // A tree built by hand replaces the reading, and `source` is then not parsed, which is why
      // such callers can pass an empty one.
      const album_record::ptr root = tree ? tree : UI_Copy::read_albums(undo, parse(source));
      const std::uint64_t n =
          UI_Copy::write_albums(undo, db_, *ui_, parse(destination), *root, policy);
      tr.commit();
      return json::value(static_cast<std::int64_t>(n));
    });
    // Must be read before the undo below, which takes the new albums away again. Each row is
    // type|parent|name|photos; deleted albums are left out, and the order by id lists new albums
    // after the old ones.
    if (after)
      *after = rows(
          "SELECT a.album_type, ifnull(p.album_name, '-'), a.album_name, (SELECT "
          "group_concat(imageid) FROM (SELECT imageid FROM album_images l WHERE l.albumid = "
          "a.albumid ORDER BY imageid)) FROM albums a LEFT JOIN albums p ON p.albumid = "
          "a.album_parentid WHERE a._df IS NULL ORDER BY a.albumid;");
    // Applied after a refusal too, so a refused copy must also leave the library as it was.
    undo_state_.apply(undo.to_json());
    EXPECT_EQ(dump_difference(before, dump(unserial)), "")
        << "undo of " << source << " to " << destination;
    return outcome;
  }

  std::shared_ptr<LocalUI> ui_;
};

// The fixture's albums 1 to 7 and 9 in the row format of copy(); a "-" stands for no parent or no
// photos.
constexpr const char* untouched =
    "event|-|Rome 2009|1,2 event|Rome 2009|Day one|2,3 place|-|Paris|4,10 keyword|-|sea|1,6 "
    "fixed|Newer|Moved|7 fixed|Moved|Child|8 fixed|-|Empty|- fixed|-|Newer|9";

// Source and destination are the same library, so a photo found by its hash is the very photo that
// was read, and the new albums show the same ids as the old.
TEST_F(AlbumWriting, CopiesFindPhotosByHash) {
  // Keys 147, 115 and 51 are albums 9, 7 and 3. The branch Newer > Moved > Child holds photos 9, 7
  // and 8: depth 1 merges all into Newer as 7,8,9, depth 2 leaves 9 in Newer and puts 7,8 in
  // Moved, and 0 or a negative depth sets no limit. A ConflictPolicy of true does not count as 1,
  // so the name clash is an error.
  const struct {
    const char* source;
    const char* destination;
    const char* count;
    const char* made;  // the albums after the untouched ones
  } cases[] = {
      // Into the album it came from.
      {R"({"AlbumIds":[147]})", R"({"ParentId":147})", "0",
       " fixed|Newer|Newer|9 fixed|Newer|Moved|7 fixed|Moved|Child|8"},
      {R"({"AlbumIds":[147]})", R"({"ParentId":115,"MaxDepth":1})", "0",
       " fixed|Empty|Newer|7,8,9"},
      {R"({"AlbumIds":[147]})", R"({"ParentId":115,"MaxDepth":2})", "0",
       " fixed|Empty|Newer|9 fixed|Newer|Moved|7,8"},
      {R"({"AlbumIds":[147]})", R"({"ParentId":115,"MaxDepth":0})", "0",
       " fixed|Empty|Newer|9 fixed|Newer|Moved|7 fixed|Moved|Child|8"},
      {R"({"AlbumIds":[147]})", R"({"ParentId":115,"MaxDepth":-3})", "0",
       " fixed|Empty|Newer|9 fixed|Newer|Moved|7 fixed|Moved|Child|8"},
      // An album of the same name is reused under policy 1 (nothing new: 9, 5, 6 hold all).
      {R"({"AlbumIds":[147]})", R"({"Type":"fixed","ConflictPolicy":1})", "0", ""},
      {R"({"AlbumIds":[147]})", R"({"Type":"fixed","ConflictPolicy":true})", "error: album exists",
       ""},
      {R"({"AlbumIds":[51],"ImageIds":[85]})", R"({"Name":"Trip"})", "0",
       " fixed|-|Trip|5 fixed|Trip|Paris|4,10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " to " + c.destination);
    std::string after;
    EXPECT_EQ(copy(c.source, c.destination, 0, &after), c.count);
    // An outcome starting with "e" is an error text, for which there are no made albums to
    // compare.
    if (c.count[0] != 'e') {
      EXPECT_EQ(after, std::string(untouched) + c.made);
    }
  }
}

// Two photos of one hash go to the one destination photo of that hash.
TEST_F(AlbumWriting, OneHashTwice) {
  // The hand-made tree needs an undo record to be constructed, but policy 0 removes nothing from
  // the source, so nothing is written to it.
  Data::undo_state::record unused(undo_state_);
  album_record::images_map twins;
  // Both entries carry the hash of photo 7, so two different source keys resolve to one
  // destination photo.
  for (const int id : {5, 6}) twins[Data::id_to_json(ImageId(id))] = parse(R"({"FileHash":"h7"})");
  const auto tree = std::make_shared<lib_album_record>(db_, unused, json::value::make_object(),
                                                       album_record::children_map{}, twins);
  std::string after;
  // The second twin is not counted as left behind: the count is 0 although the album ends up with
  // a single photo.
  EXPECT_EQ(copy({}, R"({"Name":"Twins"})", 0, &after, tree), "0");
  EXPECT_EQ(after, std::string(untouched) + " fixed|-|Twins|7");
}

// A move takes out of the source what was placed (policy 1), or everything resolved (2).
TEST_F(AlbumWriting, MovesRemoveFromTheSource) {
  exec("INSERT INTO album_images(albumid, imageid) VALUES (1, 8);");  // 8 cannot join an event
  const std::string kept =
      "event|-|Rome 2009|1,2,8 event|Rome 2009|Day one|2,3 place|-|Paris|4,10 "
      "keyword|-|sea|1,6 ";
  std::string after;
  // Photos 9 and 7 are placed and leave their source albums, but 8 is not, giving a count of 1.
  // Child therefore still holds something and stays, and with it Moved and Newer above it, both
  // now empty.
  EXPECT_EQ(copy(R"({"AlbumIds":[147]})", R"({"Name":"Trip","Type":"event"})", 1, &after), "1");
  EXPECT_EQ(after, kept +
                       "fixed|Newer|Moved|- fixed|Moved|Child|8 fixed|-|Empty|- fixed|-|Newer|- "
                       "event|-|Trip|- event|Trip|Newer|9 event|Newer|Moved|7");
  // Under policy 2 photo 8 goes as well, though it was not placed, and so do all three source
  // albums; the count is still 1.
  EXPECT_EQ(copy(R"({"AlbumIds":[147]})", R"({"Name":"Trip","Type":"event"})", 2, &after), "1");
  EXPECT_EQ(after, kept + "fixed|-|Empty|- event|-|Trip|- event|Trip|Newer|9 event|Newer|Moved|7");
  // A copy leaves the source alone.
  EXPECT_EQ(copy(R"({"AlbumIds":[147]})", R"({"Name":"Trip","Type":"event"})", 0, &after), "1");
  EXPECT_NE(after.find("fixed|Moved|Child|8 fixed|-|Empty|- fixed|-|Newer|9"), std::string::npos);
}

// Key 131 is album 8, which is not among the live albums, and 67 is album 4, whose type is spoiled
// first. A "MaxDepth" given as a string is refused, not converted.
TEST_F(AlbumWriting, Refusals) {
  exec("UPDATE albums SET album_type = 'bogus' WHERE albumid = 4;");
  Data::undo_state::record unused(undo_state_);
  // No photo of the library has the hash "zz", so the destination cannot resolve this one.
  const auto unknown = std::make_shared<lib_album_record>(
      db_, unused, json::value::make_object(), album_record::children_map{},
      album_record::images_map{{Data::id_to_json(ImageId(5)), parse(R"({"FileHash":"zz"})")}});
  const struct {
    const char* destination;
    const char* outcome;
  } cases[] = {
      {"{}", "error: album type not specified"},
      {R"({"ConflictPolicy":2,"Type":"fixed"})", "error: invalid ConflictPolicy"},
      {R"({"Type":"nope"})", "error: type not found"},
      {R"({"ParentId":131})", "error: album not found"},
      {R"({"ParentId":67})", "error: album has invalid type"},
      {R"({"MaxDepth":"1","Type":"fixed"})",
       "error: json::bad_get: expected integer but found string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(copy(R"({"AlbumIds":[147]})", c.destination, 0), c.outcome) << c.destination;
  EXPECT_EQ(copy({}, R"({"Type":"fixed"})", 0, nullptr, unknown), "error: not implemented");
}

// The "copy" call: both sides in the open library, or in two libraries.
class CopyMethod : public AlbumWriting {
 protected:
  // Every person has its own global id, which the album records carry.
  void SetUp() override {
    AlbumWriting::SetUp();
    exec("INSERT INTO external_persons(externalid, personid, local_flag) VALUES "
         "('td:anna', 1, 1), ('td:john', 2, 1);");
  }
  // The UI's undo records purge what they hold when dropped: before the library closes.
  void TearDown() override {
    ui_.reset();
    AlbumWriting::TearDown();
  }
  // Gives each live album as type:parent>name:photos. Without a parent the "-" meets the ">", so
  // "event:->Rome 2009:1,2" is a top-level event, and an empty album ends in its colon.
  std::string albums() {
    return rows("SELECT a.album_type || ':' || ifnull(p.album_name, '-') || '>' || a.album_name "
                "|| ':' || ifnull((SELECT group_concat(imageid) FROM (SELECT imageid FROM "
                "album_images l WHERE l.albumid = a.albumid ORDER BY imageid)), '') FROM albums a "
                "LEFT JOIN albums p ON p.albumid = a.album_parentid WHERE a._df IS NULL ORDER BY "
                "a.albumid;");
  }
};

// The cases run one after another on the same library, and each that replies with an undo is
// undone before the next, so `all` holds as the starting point throughout. The last case cannot be
// undone and would spoil any case put behind it. In it photo 2, held by both source albums, ends
// up only in Rome 2009.
TEST_F(CopyMethod, RepliesAndUndo) {
  const std::string all =
      "event:->Rome 2009:1,2 event:Rome 2009>Day one:2,3 place:->Paris:4,10 keyword:->sea:1,6 "
      "fixed:Newer>Moved:7 fixed:Moved>Child:8 fixed:->Empty: fixed:->Newer:9";
  const struct {
    const char* name;
    const char* args;
    const char* reply;   // its members, "undo" as present or absent; or the error
    std::string after;   // the albums afterwards
  } cases[] = {
      {"a copy into the fixed root", R"({"Source": {"AlbumIds": ["a1"]},
        "Destination": {"Type": "fixed"}})", "ImagesNotCopied=0 undo",
       all + " fixed:->Rome 2009:1,2 fixed:Rome 2009>Day one:2,3"},
      {"a move policy that is no integer copies", R"({"Source": {"AlbumIds": ["a6"],
        "MovePolicy": "1"}, "Destination": {"ParentId": "a7"}})", "ImagesNotCopied=0 undo",
       all + " fixed:Empty>Child:8"},
      {"photos alone ignore the move policy", R"({"Source": {"ImageIds": ["i9"],
        "MovePolicy": 3}, "Destination": {"ParentId": "a7"}})", "ImagesNotCopied=0 undo",
       "event:->Rome 2009:1,2 event:Rome 2009>Day one:2,3 place:->Paris:4,10 keyword:->sea:1,6 "
       "fixed:Newer>Moved:7 fixed:Moved>Child:8 fixed:->Empty:9 fixed:->Newer:9"},
      {"a shared destination writes nothing", R"({"Source": {"AlbumIds": ["a1"],
        "MovePolicy": 2}, "Destination": {"Type": "fixed", "CollaborationId": 5}})", "undo", all},
      {"a shared source yields nothing", R"({"Source": {"AlbumIds": ["a1"],
        "CollaborationId": 5}, "Destination": {"Type": "fixed"}})", "ImagesNotCopied=0 undo", all},
      {"move policy 3", R"({"Source": {"AlbumIds": ["a1"], "MovePolicy": 3},
        "Destination": {"Type": "fixed"}})", "error: invalid MovePolicy", all},
      {"move policy -1", R"({"Source": {"AlbumIds": ["a1"], "MovePolicy": -1},
        "Destination": {"Type": "fixed"}})", "error: invalid MovePolicy", all},
      {"conflict policy 2", R"({"Source": {"AlbumIds": ["a1"]},
        "Destination": {"Type": "fixed", "ConflictPolicy": 2}})", "error: invalid ConflictPolicy",
       all},
      {"no destination", R"({"Source": {"AlbumIds": ["a1"]}})",
       "error: json::bad_get: expected object but found null", all},
      // Last: a move has no undo.
      {"a move of everything into places", R"({"Source": {"AlbumIds": ["a1"], "MovePolicy": 2},
        "Destination": {"Type": "place"}})", "ImagesNotCopied=0",
       "place:->Paris:4,10 keyword:->sea:1,6 fixed:Newer>Moved:7 fixed:Moved>Child:8 "
       "fixed:->Empty: fixed:->Newer:9 place:->Rome 2009:1,2 place:Rome 2009>Day one:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = stable_dump();
    std::string reply;
    json::value result;
    try {
      result = UI_Copy::copy(*ui_, parse(c.args));
      // The value under "undo" is not compared, only its presence; the other members are shown
      // with their values.
      for (const auto& [key, value] : result.get_object())
        reply += (reply.empty() ? "" : " ") + std::string(key.view()) +
                 (key.view() == "undo" ? "" : "=" + text(value));
    } catch (const std::exception& e) {
      reply = std::string("error: ") + e.what();
    }
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(albums(), c.after);
    // After an error `result` is still the default value and not an object, so no undo is
    // attempted.
    if (result.is_object() && result.get_object().count("undo")) {
      // The call records its undo with the UI it was given, so it is applied there and not through
      // the fixture's undo_state_.
      ui_->undo_state().apply(result["undo"]);
      expect_same_dump(before);
    }
  }
}

// Between two libraries: the destination holds copies of the photos (same hashes).
TEST_F(CopyMethod, BetweenTwoLibraries) {
  const std::string other_path = path("other");
  std::filesystem::create_directories(other_path);
  auto other = Data::LibDB::make(other_path);
  other->create();
  std::string photos;
  // Photo i of the source has the same hash here but the id i + 100, so the ids in the new albums
  // prove that photos were matched by hash and not by id.
  for (int i = 1; i <= 10; ++i)
    photos += std::string(photos.empty() ? "" : ",") + "(" + std::to_string(i + 100) + ",1,'h" +
              std::to_string(i) + "',1,1)";
  sqlite::exec("INSERT INTO images(imageid,file_size,file_hash,image_width,image_height) VALUES " +
                   photos + ";",
               other->write_db());
  const auto destination = std::make_shared<dba::db_sqlite>(*other);
  const json::value reply = UI_Copy::copy_between(
      *ui_, parse(R"({"Source": {"AlbumIds": ["a1"], "MovePolicy": 2},
                      "Destination": {"Type": "fixed"}})"),
      db_, destination);
  // The move removed albums from the source, so the reply carries no undo.
  EXPECT_EQ(text(reply), R"({"ImagesNotCopied":0})");
  EXPECT_EQ(albums().find("Rome 2009"), std::string::npos);
  std::string made;
  // The inner join lists only albums that hold photos, so an empty one would not show.
  each_row(*destination,
           "SELECT a.album_name, group_concat(l.imageid) FROM albums a JOIN album_images l ON "
           "l.albumid = a.albumid GROUP BY a.albumid ORDER BY a.albumid;",
           {}, [&](sqlite::statement& s) {
             made += (made.empty() ? "" : " ") + text_at(s, 0) + "|" + text_at(s, 1);
           });
  // Photos 1, 2 and 3 became 101, 102 and 103, and photo 2 is in both albums as it was in the
  // source.
  EXPECT_EQ(made, "Rome 2009|101,102 Day one|102,103");
  other->close();
}

}  // namespace
}  // namespace ui_copy_test
}  // namespace Logic
