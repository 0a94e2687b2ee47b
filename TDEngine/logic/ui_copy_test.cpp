/*
 * Builds trees of album records from a populated test library and compares them as text, first
 * through construct with ready-made image records, then through read_albums, which fills the
 * records from the database. Removals made through a tree are checked in a dump of the library and
 * then reversed from the undo record. The expected strings depend on the rows the fixture inserts
 * and on the form ids take in json.
 */
#include "TDEngine/logic/ui_copy.hpp"

#include <gtest/gtest.h>

#include "TDEngine/logic/ui_fixture.hpp"
#include "TDEngine/logic/ui_test_methods.hpp"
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
  // Recurses through the children, so one string pins the whole tree. Image keys are turned back
  // into photo ids (i8 is photo 8), while child keys stay in json form, where album 1 is 1*16+3 =
  // 19. The space after each entry is part of the expected text.
  std::string out = text(r.properties) + "[";
  for (const auto& [key, record] : r.images)
    out += "i" + std::to_string(Data::id_from_json<ImageId>(key).value) + "=" + text(record) + " ";
  out += "]{";
  for (const auto& [key, child] : r.children) out += text(key) + ":" + shape(*child) + " ";
  return out + "}";
}

class AlbumRecords : public testing::ui_library_test {
 protected:
  // The connection is made from *library_, so the base set-up and populate() come first.
  void SetUp() override {
    ui_library_test::SetUp();
    populate();
    db_ = std::make_shared<dba::db_sqlite>(*library_);
  }
  // Image records for photos 1, 2, 7 and 8 (3 has none: it is left out of album 2).
  static lib_album_record::image_records records() {
    // Each record carries its own photo id as "n", so a record attached to the wrong photo shows
    // up in the text.
    lib_album_record::image_records r;
    for (const int id : {1, 2, 7, 8}) r[ImageId(id)] = parse("{\"n\":" + std::to_string(id) + "}");
    return r;
  }
  Data::undo_state undo_state_;
  std::shared_ptr<dba::db_sqlite> db_;
};

TEST_F(AlbumRecords, TreeFollowsAlbumsAndPhotos) {
  Data::undo_state::record undo(undo_state_);
  dba::shared_transaction tr(*db_);
  // Photo 10 has no entry in records(), so the root lists photo 8 alone. Photo 8 also appears
  // under album 99: a photo may hang on several nodes of one tree.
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
  // Both sides of the final comparison zero serial_number, so a serial number that moved on during
  // the removal and undo cannot make them differ.
  const std::string before = dump("UPDATE albums SET serial_number = 0;");
  // Declared outside the block because its json is needed after the transaction has committed.
  Data::undo_state::record undo(undo_state_);
  {
    dba::unique_transaction tr(*db_);
    const auto root = lib_album_record::construct(undo, db_, {AlbumId(1), AlbumId(9)}, {ImageId(1)},
                                                  records(), json::value::make_object());
    root->delete_images({Data::id_to_json(ImageId(1))});  // the root: nothing
    // Key 19 is album 1, so this removes the row (1,2) looked for below, while (1,1) must survive
    // the call on the root.
    root->children.at(json::value(std::int64_t{19}))->delete_images({Data::id_to_json(ImageId(2))});
    root->delete_albums({json::value(std::int64_t{147})});
    tr.commit();
  }
  const std::string rows = dump();
  // Shows that the removals changed the library; otherwise the equality after the undo would prove
  // nothing.
  EXPECT_NE(dump("UPDATE albums SET serial_number = 0;"), before);
  EXPECT_EQ(rows.find("INSERT INTO album_images VALUES(1,2"), std::string::npos);
  EXPECT_NE(rows.find("INSERT INTO album_images VALUES(1,1"), std::string::npos);
  undo_state_.apply(undo.to_json());
  EXPECT_EQ(dump("UPDATE albums SET serial_number = 0;"), before);
  EXPECT_THROW(lib_album_record(db_, undo, json::value::make_object(), {}, {})
                   .delete_albums({json::value("x")}),
               std::exception);
}

TEST_F(AlbumRecords, ReadingRecordsPhotosFacesAndPersons) {
  // Face 1 gets a tag and both eyes but no rotation here; face 2 gets a rotation and only its left
  // eye. The external ids go in as x-b, x-a to show that they are read back sorted.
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
  // Face 2 has no "LeftEye" here although its left eye was stored: with one eye alone, neither is
  // written.
  EXPECT_EQ(text(day.images.begin()->second),
            "{\"Caption\":\"rome, 2009\",\"DatePrecision\":0,\"Faces\":[{\"Box\":[1,2,3,4,2.5],"
            "\"Person\":{\"ExternalIds\":[\"y\"],\"FirstName\":\"John\",\"LastName\":\"Rome\"}}],"
            "\"FileHash\":\"h2\",\"FileSize\":1,\"Height\":1,\"Hidden\":false,"
            "\"ImageDate\":\"20100102T120000\",\"Manipulations\":[],\"OriginalImageDate\":null,"
            "\"Width\":1}");
  // 21 is photo 1 in json form (1*16+5), the one whose manipulations and original date were set
  // above.
  const auto direct = UI_Copy::read_albums(undo, parse("{\"ImageIds\":[21,69]}"));
  EXPECT_TRUE(direct->children.empty());
  ASSERT_EQ(direct->images.size(), 2u);
  EXPECT_EQ(text(direct->images.begin()->second["Faces"]),
            "[{\"Box\":[1,2,3,4,0],\"LeftEye\":[1.5,2],\"Person\":{\"ExternalIds\":"
            "[\"x-a\",\"x-b\"],\"FirstName\":\"Anna\",\"LastName\":\"Smith\"},"
            "\"RightEye\":[3,4],\"Tag\":[5,6]}]");
  // The text shows 0 for a whole real number too, so the type of the default rotation needs its
  // own check.
  EXPECT_TRUE(direct->images.begin()->second["Faces"].at(0)["Box"].at(4).is_real());
  EXPECT_EQ(text(direct->images.begin()->second["Manipulations"]), "[{\"rotate\":90}]");
  // A photo without faces to report has no "Faces" key at all, rather than an empty array.
  EXPECT_EQ(direct->images.rbegin()->second.count("Faces"), 0u);
  // Unlike "ImageIds", a string for "AlbumIds" is an error.
  EXPECT_THROW(UI_Copy::read_albums(undo, parse("{\"AlbumIds\":\"a1\"}")), json::bad_get);
}

}  // namespace
}  // namespace ui_copy_test
}  // namespace Logic
