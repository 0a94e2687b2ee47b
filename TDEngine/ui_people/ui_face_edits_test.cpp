/*
 * Runs the face-editing handlers of UI_Faces against a library on disk and checks what they leave
 * in the database. Requests are JSON texts carrying ids in their 16n + k form, while the SQL
 * checks read the plain ids, so a test moves between the two forms. FaceEdits lays down the
 * photos, faces and thumbnails and offers helpers that call a handler, read rows back and replay
 * undo records. FaceAssignment builds on it with an event pool, so that a test can also see which
 * assignments are announced. The two handler styles differ in their replies: some return a record
 * to undo with, others return null.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "TDEngine/data/events/event_operations.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_people/ui_faces.hpp"
#include "comm/exception.hpp"
#include "icache/image_fixtures.hpp"
#include "icache/manipulations.hpp"
#include "icache/tiger.hpp"
#include "icache/xmp.hpp"

namespace Logic {
namespace ui_face_edits_test {

using testing::parse;
using testing::text;
using handler = json::value (*)(UI&, const json::value&);

// Photos of 640 x 480 with real files (integer forms: photo n -> 16n + 5, face n -> 16n + 7,
// person n -> 16n + 9): 1 unedited, 2 turned 90 degrees, 5 turned -90 degrees, 6 cropped to
// 200 x 100 around (320, 240); 7 not processed.  Persons 1 Anna (thumbnail face 10), 2 John
// (thumbnail face 12), chosen by the library.
// Faces: 1 manual of Anna on photo 1, 2 manual of John on photo 2, 3 unnamed manual on photo 7,
// 10 detected of Anna on photo 1 (eyes, box centred at (320, 210)), 11 detected unnamed on
// photo 1 (no eyes), 12 detected of John on photo 2, 13 detected unnamed on photo 9 suggested
// for John.
class FaceEdits : public testing::ui_library_test {
 protected:
  // The order matters: the rows updated here exist only after populate(), and the thumbnails are
  // chosen after the faces they are chosen from are in place.
  void SetUp() override {
    ui_library_test::SetUp();
    xmp_initialize();
    populate();
    // `edits` is pasted into the UPDATE as it stands, so a row supplies either the bare word NULL
    // or a JSON text with its own SQL quotes. The patterns differ so that the four files have
    // different contents.
    const struct {
      int id;
      const char* edits;
      icache::testing::rgb (*pattern)(int, int);
    } photos[] = {
        {1, "NULL",
         [](int x, int y) {
           return icache::testing::rgb{x % 200, y % 200, 10};
         }},
        {2, R"('[{"rotate":90}]')",
         [](int x, int y) {
           return icache::testing::rgb{y % 200, x % 200, 60};
         }},
        {5, R"('[{"rotate":270}]')",
         [](int x, int y) {
           return icache::testing::rgb{(x + y) % 200, 30, 90};
         }},
        {6, R"('[{"rcrop":[320,240,200,100]}]')",
         [](int x, int y) {
           return icache::testing::rgb{40, (x * y) % 200, 120};
         }},
    };
    // Each file is written first and then read back, so that the size and hash stored in the
    // library are those of the real file.
    for (const auto& p : photos) {
      const std::string file = path("photo" + std::to_string(p.id) + ".jpg");
      icache::testing::write_jpeg(file, 640, 480, icache::testing::jpeg_kind::baseline, p.pattern);
      const icache::file_digest d = icache::read_file(file);
      const std::string id = std::to_string(p.id);
      exec("UPDATE images SET image_width = 640, image_height = 480, processed = 1, file_size = " +
           std::to_string(d.length) + ", file_hash = '" + icache::hash_to_string(d.digest) +
           "', manipulations = " + p.edits + " WHERE imageid = " + id +
           "; UPDATE image_files SET file_path = '" + file + "' WHERE imageid = " + id + ";");
    }
    // Photo 7 stays unprocessed for the refusal tests. Face 13 gets both a suspectid and a
    // matching score row in face_suspects; face 12 has no score row, which matters when a
    // ruled-out person is allowed again. Setting thumb_auto comes before the automatic choice
    // below.
    exec(
        "UPDATE images SET image_width = 640, image_height = 480, processed = 0 WHERE imageid = 7;"
        "UPDATE images SET image_width = 640, image_height = 480, processed = 1 WHERE imageid = 9;"
        "INSERT INTO faces(faceid,imageid,personid,dirty_sem,left_eye_x,left_eye_y,right_eye_x,"
        "right_eye_y,bbox_x,bbox_y,bbox_w,bbox_h,bbox_rotate) VALUES "
        "(10,1,1,0,300,200,340,200,320,210,80,80,0),(11,1,NULL,0,NULL,NULL,NULL,NULL,100,100,50,50,"
        "0),(12,2,2,0,300,200,340,200,320,210,80,80,0);"
        "INSERT INTO faces(faceid,imageid,suspectid,suspect_conf,dirty_sem) VALUES "
        "(13,9,2,1.5,0);"
        "INSERT INTO face_suspects(faceid,personid,zvr_score) VALUES (13,2,1.5);"
        "UPDATE persons SET thumb_auto = 1;");
    // Thumbnails as the library keeps them: an undo chooses them again by the same rule.
    dba::unique_transaction tr(*library_);
    Data::Lib::Persons persons(*library_);
    persons.auto_select_thumbnail(Data::Lib::PersonId(1));
    persons.auto_select_thumbnail(Data::Lib::PersonId(2));
    Data::Lib::operations()->update_group_thumbnail(*library_, Data::Lib::GroupId(1));
    tr.commit();
    local_ = std::make_shared<testing::test_local_ui>(true);
  }
  void TearDown() override {
    local_.reset();  // its undo records go before the library
    ui_library_test::TearDown();
  }

  // Lets an exception through, for tests that check its type; outcome() turns it into text
  // starting with "error: " instead, and otherwise gives the reply as text.
  json::value call(handler h, const std::string& args) { return h(*local_, parse(args)); }
  std::string outcome(handler h, const std::string& args) {
    return testing::outcome_of([&] { return call(h, args); });
  }
  // The row as rows() prints it: columns joined by "|", NULL as "-". The id is the plain one of
  // the database, not the one used in requests.
  std::string face(std::int64_t id) {
    return rows(
        "SELECT imageid, personid, tag_x, tag_y, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate, "
        "dirty_sem FROM faces WHERE faceid = " +
        std::to_string(id));
  }
  // The newest face's id.
  std::int64_t last_face() { return std::stoll(rows("SELECT max(faceid) FROM faces")); }
  // The dump without what an undo leaves moved: recognition counters, serial numbers, the
  // suggestions derived from scores, and automatic thumbnails (a face chosen meanwhile stays
  // while it is still the person's).
  std::string undo_dump() {
    // The first list leaves out single columns, the second whole tables. A column added here is no
    // longer checked by the undo test, neither for being changed nor for being put back.
    return dump(dump_mask{{"faces.dirty_sem", "faces.serial_number", "faces.suspectid",
                           "faces.suspect_conf", "persons.dirty_sem", "persons.serial_number",
                           "persons.thumbid", "groups.thumbid", "groups.serial_number"},
                          {"face_suspects", "sqlite_stat1"}});
  }
  void apply(const json::value& record) { local_->undo_state().apply(record); }

  // Shared by the calls of one test, so a record returned by call() is applied to the same UI that
  // made it.
  std::shared_ptr<LocalUI> local_;
};

// The same display point (60, 30), angle 200, drawn by the four methods on each kind of photo:
// stored values worked out by hand, and the forward mapping gives the display point back.
TEST_F(FaceEdits, DrawingMethodsStoreDisplayPointsInTheUneditedFrame) {
  // Worked for the display point (60, 30). Photo 2: x = 30, y = 479 - 60 = 419, angle 200 - 90 =
  // 110. Photo 5: x = 639 - 30 = 609, y = 60, angle 200 - 270 = -70. Photo 6: the crop starts at
  // (320 - 100, 240 - 50) = (220, 190), which gives (280, 220) and leaves the angle alone.
  const struct {
    int photo;
    std::string stored;        // x|y of the unedited photo
    std::string angle;         // of "Box" 200
    std::string box_rotation;  // of "BBox"
  } photos[] = {
      {1, "60|30", "200.0", "0.0"},
      {2, "30|419", "110.0", "-90.0"},
      {5, "609|60", "-70.0", "-270.0"},
      {6, "280|220", "200.0", "0.0"},
  };
  for (const auto& p : photos) {
    // The request form of the photo id: photo 2 becomes 16 * 2 + 5 = 37.
    const std::string image = std::to_string(16 * p.photo + 5);
    const json::value edits =
        parse(rows("SELECT coalesce(manipulations, '[]') FROM images WHERE imageid = " +
                   std::to_string(p.photo)));
    // Looks at the newest face, so it fits right after a call that made a face or edited the
    // newest one. It expects tag and box centre to be the same stored point.
    const auto check = [&](const std::string& method, const std::string& rotation) {
      const std::string row = face(last_face());
      SCOPED_TRACE(method + " on photo " + std::to_string(p.photo) + ": " + row);
      EXPECT_EQ(rows("SELECT tag_x || '|' || tag_y, bbox_x || '|' || bbox_y, bbox_rotate FROM "
                     "faces WHERE faceid = " +
                     std::to_string(last_face())),
                p.stored + "|" + p.stored + "|" + rotation);
      const std::string xy = rows("SELECT tag_x || ' ' || tag_y FROM faces WHERE faceid = " +
                                  std::to_string(last_face()));
      // stoi stops at the space, so the first call reads x and the second, starting behind the
      // space, reads y.
      const int x = std::stoi(xy), y = std::stoi(xy.substr(xy.find(' ') + 1));
      // Goes the other way, from the stored point through the photo's edits, so that a mistake
      // shared by the handler and the table of expected values would still show.
      EXPECT_EQ(image_transformation::map_point({x, y}, {640, 480}, edits), cv::Point(60, 30));
    };
    // "Box" is centre x, centre y, width, height and an optional angle, all as displayed.
    call(&UI_Faces::newFace,
         R"({"ImageId": )" + image +
             R"(, "PersonId": 25, "Tag": [60, 30], "Box": [60, 30, 20, 20, 200]})");
    check("newFace", p.angle);
    // Kept in request form because the next newFace makes a newer face, after which last_face() no
    // longer finds this one.
    const std::string made = std::to_string(16 * last_face() + 7);
    // A second face with another tag and no box, so that editFace has to write both values itself
    // for the check to pass.
    call(&UI_Faces::newFace, R"({"ImageId": )" + image + R"(, "PersonId": 25, "Tag": [1, 1]})");
    call(&UI_Faces::editFace, R"({"FaceId": )" + std::to_string(16 * last_face() + 7) +
                                  R"(, "Tag": [60, 30], "Box": [60, 30, 20, 20, 200]})");
    check("editFace", p.angle);
    // "BBox" is given by its corner, not its centre: [50, 20, 20, 20] has its centre at (50 + 10,
    // 20 + 10) = (60, 30), the same point as before. It carries no angle, so the stored one is 0
    // less the photo's turn, such as -90 on photo 2.
    call(&UI_Faces::updateTagPosition,
         R"({"FaceId": )" + made + R"(, "Tag": [60, 30], "BBox": [50, 20, 20, 20]})");
    // updateTagPosition wrote the face made first.
    EXPECT_EQ(rows("SELECT tag_x || '|' || tag_y || '|' || bbox_x || '|' || bbox_y || '|' || "
                   "bbox_rotate FROM faces WHERE faceid = " +
                   std::to_string((std::stoll(made) - 7) / 16)),
              p.stored + "|" + p.stored + "|" + p.box_rotation);
    // This makes a new face again, which is why check() can be used here and not after
    // updateTagPosition.
    call(&UI_Faces::addPersonToPhoto,
         R"({"ImageId": )" + image +
             R"(, "PersonId": 25, "Tag": [60, 30], "BBox": [50, 20, 20, 20]})");
    check("addPersonToPhoto", p.box_rotation);
  }
}

TEST_F(FaceEdits, CoordinatesAndAnglesAreClampedAndReduced) {
  // A tag is held within 0..639 and 0..479, so [-5, 99999] becomes 0|479. Angles from -180 to 360
  // stay as they are, ends included; others move by whole turns: -200 + 360 = 160, 1000 - 720 =
  // 280, and 720 stops at 360 rather than 0. The turned photo stores y = 479 - 10 = 469.
  // updateTagPosition differs: it keeps -5 and limits 2^40 to the largest 32-bit integer. The rows
  // for face 11 run in order on one library, and the box stays untouched in both.
  const struct {
    const char* method;
    handler h;
    std::string args;
    std::string stored;  // tag_x|tag_y|bbox_x|bbox_y|bbox_w|bbox_h|bbox_rotate, or the error
  } cases[] = {
      {"tag outside", &UI_Faces::newFace, R"({"ImageId": 21, "PersonId": 25, "Tag": [-5, 99999]})",
       "0|479|-|-|-|-|-"},
      {"1e12 and 2^40", &UI_Faces::newFace,
       R"({"ImageId": 21, "PersonId": 25, "Tag": [1000000000000, -1099511627776]})",
       "639|0|-|-|-|-|-"},
      {"270 stays", &UI_Faces::newFace,
       R"({"ImageId": 21, "PersonId": 25, "Box": [10, 10, 5, 5, 270]})", "-|-|10|10|5|5|270.0"},
      {"turned 0", &UI_Faces::newFace, R"({"ImageId": 37, "PersonId": 25, "Box": [10, 10, 5, 5]})",
       "-|-|10|469|5|5|-90.0"},
      {"-200 up", &UI_Faces::newFace,
       R"({"ImageId": 21, "PersonId": 25, "Box": [10, 10, 5, 5, -200]})", "-|-|10|10|5|5|160.0"},
      {"-180 stays", &UI_Faces::newFace,
       R"({"ImageId": 21, "PersonId": 25, "Box": [10, 10, 5, 5, -180]})", "-|-|10|10|5|5|-180.0"},
      {"1000 down", &UI_Faces::newFace,
       R"({"ImageId": 21, "PersonId": 25, "Box": [10, 10, 5, 5, 1000]})", "-|-|10|10|5|5|280.0"},
      {"720 to 360", &UI_Faces::newFace,
       R"({"ImageId": 21, "PersonId": 25, "Box": [10, 10, 5, 5, "720"]})", "-|-|10|10|5|5|360.0"},
      {"huge angle", &UI_Faces::newFace,
       R"({"ImageId": 21, "PersonId": 25, "Box": [10, 10, 5, 5, 1e30]})", "number"},
      {"beyond float", &UI_Faces::newFace,
       R"({"ImageId": 21, "PersonId": 25, "Box": [10, 10, 5, 5, -1e39]})", "error: invalid box"},
      {"edit outside", &UI_Faces::editFace, R"({"FaceId": 183, "Tag": [-5, 99999]})",
       "0|479|100|100|50|50|0.0"},
      {"untrimmed tag", &UI_Faces::updateTagPosition,
       R"({"FaceId": 183, "Tag": [1099511627776, -5]})", "2147483647|-5|100|100|50|50|0.0"},
  };
  for (const auto& c : cases) {
    const std::string reply = outcome(c.h, c.args);
    // An error is compared as a whole and ends the case, since no row was written that could be
    // read. An unexpected error fails here too, because it differs from the expected columns.
    if (reply.starts_with("error")) {
      EXPECT_EQ(reply, c.stored) << c.method;
      continue;
    }
    // The other handlers in the table are given FaceId 183, which is 16 * 11 + 7, so their result
    // is in face 11.
    const std::int64_t id = c.h == &UI_Faces::newFace ? last_face() : 11;
    const std::string row = rows(
        "SELECT tag_x, tag_y, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate FROM faces WHERE "
        "faceid = " +
        std::to_string(id));
    // At 1e30 the remainder depends on how the number is rounded, so the test pins the range and
    // not a value. The angle is the last column, hence the search from the right.
    if (c.stored == "number") {
      // Far angles still land in range, in constant time.
      const double angle = std::stod(row.substr(row.rfind('|') + 1));
      EXPECT_TRUE(angle > 0 && angle <= 360) << row;
    } else {
      EXPECT_EQ(row, c.stored) << c.method;
    }
  }
}

// A box at the photo's corner is cut to what the photo shows; the crop is cut again.
TEST_F(FaceEdits, UpdateTagPositionClipsTheBoxAndRemakesTheCrop) {
  // On a 640 x 480 photo the box runs from 600 to 700 and from 400 to 500. Cut at 640 and 480 it
  // is 40 wide and 80 high, and its centre moves to (600 + 20, 400 + 40) = (620, 440).
  EXPECT_EQ(
      outcome(&UI_Faces::updateTagPosition, R"({"FaceId": 183, "BBox": [600, 400, 100, 100]})"),
      "null");
  EXPECT_EQ(
      rows("SELECT bbox_x, bbox_y, bbox_w, bbox_h, serial_number FROM faces WHERE faceid = 11"),
      "620|440|40|80|1");
  // The stored crop carries the same serial number as its face row, which ties the picture to the
  // box it was cut from.
  EXPECT_EQ(rows("SELECT serial_number, length(extracted_face) > 0 FROM face_extracted WHERE "
                 "faceid = 11"),
            "1|1");
  // The crop is fitted to at most 200 x 200.
  EXPECT_EQ(rows("SELECT face_width BETWEEN 1 AND 200, face_height BETWEEN 1 AND 200 FROM faces "
                 "WHERE faceid = 11"),
            "1|1");
  // A call with neither tag nor box still counts as an update: the serial number goes from 1 to 2.
  EXPECT_EQ(outcome(&UI_Faces::updateTagPosition, R"({"FaceId": 183})"), "null");
  EXPECT_EQ(rows("SELECT serial_number FROM faces WHERE faceid = 11"), "2");
}

// Every refusal: its text, and nothing written.
TEST_F(FaceEdits, RefusalsWriteNothing) {
  // Ids 15991 and 15993 stand for face and person 999, which do not exist; 117 is the unprocessed
  // photo 7 and 23 the manual face 1. In lists such as [167, 15991] the first face is valid, so
  // the refusal has to take back or forestall its change as well.
  const struct {
    handler h;
    const char* args;
    const char* error;
  } cases[] = {
      {&UI_Faces::newFace, R"({"ImageId": 21, "PersonId": 25})", "must specify tag or box"},
      {&UI_Faces::newFace, R"({"ImageId": 21, "PersonId": 25, "Tag": [1, 2, 3]})", "invalid tag"},
      {&UI_Faces::newFace, R"({"ImageId": 21, "PersonId": 25, "Box": [1, 2, 3]})", "invalid box"},
      {&UI_Faces::newFace, R"({"ImageId": 21, "PersonId": 25, "Tag": [1.5, 2]})",
       "json::bad_get: expected integer but found real"},
      {&UI_Faces::newFace, R"({"ImageId": 21, "PersonId": 15993, "Tag": [1, 2]})",
       "person not found"},
      {&UI_Faces::newFace, R"({"ImageId": 117, "PersonId": 25, "Tag": [1, 2]})",
       "image not found or has not been processed"},
      // The person made first goes back with the call.
      {&UI_Faces::newFace, R"({"ImageId": 117, "FirstName": "New", "Tag": [1, 2]})",
       "image not found or has not been processed"},
      {&UI_Faces::newFace, R"({"ImageId": "x", "PersonId": 25, "Tag": [1, 2]})", "invalid id"},
      {&UI_Faces::editFace, R"({"FaceId": 15991, "Tag": [1, 2]})", "face not found"},
      {&UI_Faces::editFace, R"({"FaceId": 183, "Box": [1, 2, 0, 10]})", "invalid box dimensions"},
      {&UI_Faces::editFace, R"({"FaceId": 183, "Tag": [1, 2], "Box": [1, 2, 10, -1]})",
       "invalid box dimensions"},
      {&UI_Faces::updateTagPosition, R"({"FaceId": 15991})", "face not found"},
      {&UI_Faces::updateTagPosition, R"({"FaceId": 183, "Tag": [1]})", "invalid tag"},
      {&UI_Faces::updateTagPosition, R"({"FaceId": 183, "Tag": 5})",
       "json::bad_get: expected array but found integer"},
      {&UI_Faces::addPersonToPhoto, R"({"ImageId": 21, "FirstName": "New", "Tag": [1]})",
       "invalid tag"},
      {&UI_Faces::addPersonToPhoto, R"({"ImageId": 117, "PersonId": 25})",
       "image not found or has not been processed"},
      {&UI_Faces::addPersonToPhoto, R"({"ImageId": 21, "PersonId": 15993})", "person not found"},
      {&UI_Faces::assignFaces, R"({"FaceIds": [23], "PersonId": null})",
       "face not found or is manual tag"},
      {&UI_Faces::assignFaces, R"({"FaceIds": [167], "PersonId": 15993})", "person not found"},
      {&UI_Faces::assignFaces, R"({"PersonId": 25})",
       "json::bad_get: expected array but found null"},
      {&UI_Faces::assignFaces, R"({"FaceIds": [167], "NotPersonId": 15993})", "person not found"},
      {&UI_Faces::assignPersonToFaces, R"({"FaceIds": [167, 15991], "PersonId": 25})",
       "face not found"},
      {&UI_Faces::assignPersonToFaces, R"({"FaceIds": [167], "PersonId": 15993})",
       "person not found"},
      {&UI_Faces::assignPersonToFaces, R"({"FaceIds": [167, 23]})",
       "face not found or is manual tag"},
      {&UI_Faces::setNotPerson, R"({"FaceIds": [167], "PersonId": 15993})", "person not found"},
      {&UI_Faces::setNotPerson, R"({"FaceIds": [23], "PersonId": 25})",
       "face not found or is manual tag"},
      {&UI_Faces::unsetNotPerson, R"({"FaceIds": [167], "PersonId": 15993})", "person not found"},
  };
  // One full dump serves the whole table, without the columns that undo_dump() leaves out, so even
  // a counter raised by a refused call shows up as a difference.
  const std::string before = dump();
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.h, c.args), std::string("error: ") + c.error) << c.args;
  EXPECT_EQ(dump_difference(before, dump()), "");
  // A "BBox" of the wrong length ends in an assertion failure, not in a refusal like "invalid
  // box", so it is checked by type apart from the table.
  EXPECT_THROW(call(&UI_Faces::updateTagPosition, R"({"FaceId": 183, "BBox": [1, 2, 3]})"),
               applog::assertion_failure);
  // The same call as in the table, this time for the exception's type, which the text from
  // outcome() does not show.
  EXPECT_THROW(call(&UI_Faces::assignFaces, R"({"FaceIds": [167], "PersonId": 15993})"),
               comm::not_found_error);
  EXPECT_EQ(dump_difference(before, dump()), "");
}

// Each undoable edit, undone, leaves the library as it was.
TEST_F(FaceEdits, UndoRecordsPutEditsBack) {
  // `operations` is the number of entries expected in the record's "ops": none for an edit that
  // names neither tag nor box, one for a tag, two for a tag with a box. The cases share one
  // library, each starting from what the undo before it restored.
  const struct {
    handler h;
    const char* args;
    std::size_t operations;
  } cases[] = {
      {&UI_Faces::editFace, R"({"FaceId": 183})", 0},
      {&UI_Faces::editFace, R"({"FaceId": 183, "Tag": [3, 4]})", 1},
      {&UI_Faces::editFace, R"({"FaceId": 167, "Tag": [5, 6], "Box": [1, 2, 30, 40, 15]})", 2},
      {&UI_Faces::assignFaces, R"({"FaceIds": [183, 215], "PersonId": 25})", 1},
      {&UI_Faces::assignFaces, R"({"FaceIds": [167, 199], "PersonId": null})", 1},
      {&UI_Faces::assignFaces, R"({"FaceIds": [183, 167], "FirstName": "Cleo"})", 2},
      {&UI_Faces::assignFaces, R"({"FaceIds": [167, 183, 215], "NotPersonId": 25})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string before = undo_dump();
    const json::value record = call(c.h, c.args);
    EXPECT_EQ(record["ops"].get_array().size(), c.operations);
    if (c.operations > 0) {
      // Without this an edit that did nothing would pass, since the dump after the undo would
      // match anyway.
      EXPECT_NE(undo_dump(), before);
    }
    // The record with no operations is applied too, and has to be accepted without changing
    // anything.
    apply(record);
    EXPECT_EQ(dump_difference(before, undo_dump()), "");
  }
}

TEST_F(FaceEdits, EditFaceKeepsADetectedCentreAndClearsTags) {
  // Face 10 has eye positions and keeps its centre (320, 210), taking just the size and angle from
  // the box. Face 11 has none and below takes the given centre (5, 5) as well.
  call(&UI_Faces::editFace, R"({"FaceId": 167, "Box": [5, 5, 30, 40, 10]})");
  EXPECT_EQ(face(10), "1|1|-|-|320|210|30|40|10.0|0");
  call(&UI_Faces::editFace, R"({"FaceId": 183, "Tag": [7, 8]})");
  // The request has no "Tag" key, so the tag (7, 8) stays; a box without an angle is stored with
  // 0.
  call(&UI_Faces::editFace, R"({"FaceId": 183, "Box": [5, 5, 30, 40]})");
  EXPECT_EQ(face(11), "1|-|7|8|5|5|30|40|0.0|0");
  // An explicit null clears the tag, unlike a missing key, and leaves the box alone.
  call(&UI_Faces::editFace, R"({"FaceId": 183, "Tag": null})");
  EXPECT_EQ(face(11), "1|-|-|-|5|5|30|40|0.0|0");
}

TEST_F(FaceEdits, NewFaceMakesItsPersonAndAManualFace) {
  // The name is stored without its outer spaces. The new person is number 3, so the reply gives 16
  // * 3 + 9 = 57.
  const json::value made = call(
      &UI_Faces::newFace, R"({"ImageId": 21, "FirstName": " Cleo ", "Box": [10, 20, 30, 40]})");
  const std::int64_t face_id = last_face();
  EXPECT_EQ(text(made), R"({"FaceId":)" + std::to_string(16 * face_id + 7) + R"(,"PersonId":57})");
  // Both tag columns are NULL because just a box was given, and dirty_sem is NULL too, where the
  // detected faces of the fixture have 0.
  EXPECT_EQ(face(face_id), "1|3|-|-|10|20|30|40|0.0|-");
  // The face has a box, so it becomes the thumbnail of its new person at once.
  EXPECT_EQ(rows("SELECT first_name, thumbid, thumb_auto FROM persons WHERE personid = 3"),
            "Cleo|" + std::to_string(face_id) + "|1");
  // A tag alone leaves the thumbnail alone.
  call(&UI_Faces::newFace, R"({"ImageId": 21, "PersonId": 57, "Tag": [1, 2]})");
  EXPECT_EQ(rows("SELECT thumbid FROM persons WHERE personid = 3"), std::to_string(face_id));
  // Editing needs no processed photo; a face with neither tag nor box can be added to a photo.
  EXPECT_EQ(outcome(&UI_Faces::editFace, R"({"FaceId": 55, "Tag": [3, 4]})").substr(0, 6),
            R"({"db":)");
  const json::value added = call(&UI_Faces::addPersonToPhoto, R"({"ImageId": 21, "PersonId": 41})");
  EXPECT_EQ(added["PersonId"].get_integer(), 41);
  EXPECT_EQ(face(last_face()), "1|2|-|-|-|-|-|-|-|-");
}

// A subscriber of the pool the library operations post on.
class FaceAssignment : public FaceEdits {
 protected:
  // The operations are replaced after the base fixture has done its own writes, so these do not
  // reach the pool. The subscription comes before the pool starts, so that no event can be
  // delivered without a listener.
  void SetUp() override {
    FaceEdits::SetUp();
    Data::Lib::set_table_operations(std::make_shared<Data::Lib::event_operations>(pool_));
    // Runs on the pool's thread while the test runs on its own, hence the lock around received_. A
    // line such as "2: 11" is the person and then the faces, in plain ids.
    subscription_ = pool_.subscribe<Data::Lib::FacesAssigned>([this](const auto& e) {
      std::string line = std::to_string(e.person.value) + ":";
      for (const std::int64_t id : e.ids) line += " " + std::to_string(id);
      const std::lock_guard lock(m_);
      received_.push_back(line);
      cv_.notify_all();
    });
    pool_.start(1);
  }
  // The pool stops first, so that no handler is still touching the members or the library while
  // they are taken down.
  void TearDown() override {
    pool_.stop();
    FaceEdits::TearDown();
  }
  // The events once `n` have arrived (the pool delivers in order on its one thread).
  std::vector<std::string> events(std::size_t n) {
    // Waits for at least n events and returns a copy made under the lock. After 60 seconds without
    // them the expectation fails, and whatever has arrived is returned for the comparison.
    std::unique_lock lock(m_);
    EXPECT_TRUE(
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return received_.size() >= n; }));
    return received_;
  }
  std::string persons() {
    return rows("SELECT personid, dirty_sem, thumbid FROM persons WHERE personid < 3 ORDER BY 1");
  }

  // Members are destroyed in reverse order, so the subscription goes before the pool it belongs
  // to.
  comm::event_pool pool_{"EVENT"};
  comm::event_pool::subscription subscription_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
};

TEST_F(FaceAssignment, NamingWithoutUndoAnnouncesOnlyFacesThatHadNoPerson) {
  // Starts the counters at 0, so the values below are the number of times each person was raised.
  exec("UPDATE persons SET dirty_sem = 0;");
  // Face 10 moves from Anna to John, face 11 gains John.
  EXPECT_EQ(outcome(&UI_Faces::assignPersonToFaces, R"({"FaceIds": [167, 183], "PersonId": 41})"),
            "null");
  EXPECT_EQ(rows("SELECT faceid, personid, suspectid, clusterid FROM faces WHERE faceid IN "
                 "(10, 11) ORDER BY 1"),
            "10|2|-|- 11|2|-|-");
  // Anna's thumbnail was face 10: chosen again among her faces; both counters raised.
  EXPECT_EQ(persons(), "1|1|1 2|1|12");
  // Face 10 already had a person and is missing from the event; face 11 had none and is in it.
  EXPECT_EQ(events(1), std::vector<std::string>{"2: 11"});

  // A failing call announces nothing; un-naming announces nothing either.
  EXPECT_EQ(outcome(&UI_Faces::assignPersonToFaces, R"({"FaceIds": [199, 15991], "PersonId": 41})"),
            "error: face not found");
  // A missing "PersonId" takes the name away, just as the explicit null further down does.
  EXPECT_EQ(outcome(&UI_Faces::assignPersonToFaces, R"({"FaceIds": [183]})"), "null");
  EXPECT_EQ(rows("SELECT personid, dirty_sem FROM faces WHERE faceid = 11"), "-|1");
  EXPECT_EQ(outcome(&UI_Faces::assignPersonToFaces, R"({"FaceIds": [], "PersonId": 25})"), "null");
  // Both counters went from 1 to 2: John's because face 11 was taken from him, Anna's because the
  // call with an empty list still raises the person it names. The refused call left no trace.
  EXPECT_EQ(persons(), "1|2|1 2|2|12");
  EXPECT_EQ(outcome(&UI_Faces::assignPersonToFaces, R"({"FaceIds": [215], "PersonId": null})"),
            "null");
  EXPECT_EQ(outcome(&UI_Faces::assignPersonToFaces, R"({"FaceIds": [215], "PersonId": 25})"),
            "null");
  // The suggestion scores of face 13 are gone once it has been given to a person, here one other
  // than the person suggested.
  EXPECT_EQ(rows("SELECT count(*) FROM face_suspects WHERE faceid = 13"), "0");
  // Delivery is in order, so finding "1: 13" right behind "2: 11" proves that the refusal, the
  // un-naming and the empty list in between announced nothing.
  EXPECT_EQ(events(2), (std::vector<std::string>{"2: 11", "1: 13"}));
}

TEST_F(FaceAssignment, RulingAPersonOutUnnamesAndMarksTheFace) {
  exec("UPDATE persons SET dirty_sem = 0;");
  // Face 12 is John's and loses its person, which also raises its dirty_sem. Face 13 was merely
  // suggested for him: it loses the suggestion and its dirty_sem stays 0.
  EXPECT_EQ(outcome(&UI_Faces::setNotPerson, R"({"FaceIds": [199, 215], "PersonId": 41})"), "null");
  EXPECT_EQ(
      rows("SELECT faceid, personid, suspectid, dirty_sem FROM faces WHERE faceid IN (12, 13) "
           "ORDER BY 1"),
      "12|-|-|1 13|-|-|0");
  EXPECT_EQ(rows("SELECT faceid, personid FROM not_persons ORDER BY 1"), "12|2 13|2");
  // Raised once by the call, though it listed two faces.
  EXPECT_EQ(rows("SELECT dirty_sem FROM persons WHERE personid = 2"), "1");
  EXPECT_EQ(outcome(&UI_Faces::unsetNotPerson, R"({"FaceIds": [199, 215], "PersonId": 41})"),
            "null");
  EXPECT_EQ(rows("SELECT count(*) FROM not_persons"), "0");
  // The suggestion comes back; the face stays unnamed.
  EXPECT_EQ(
      rows("SELECT faceid, personid, suspectid FROM faces WHERE faceid IN (12, 13) ORDER BY 1"),
      "12|-|- 13|-|2");
}

}  // namespace ui_face_edits_test
}  // namespace Logic
