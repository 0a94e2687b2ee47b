// Each migration on a hand-made file of the last version that needs it, through the whole
// upgrade, checked with the sqlite3 tool.
#include "TDEngine/data/libdb/library_migrations.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "TDEngine/data/libdb/upgrade_fixture.hpp"

namespace Data::testing {
namespace {

// Every expectation sees the combined result of the step under test and all later steps that the
// version lets through. Most tests therefore start one below the step's threshold, which keeps the
// earlier steps out.
class MigrationTest : public upgrade_test {
 protected:
  // With crop_table set, the old file also holds main.face_extracted; the driver skips the crop
  // move when that table is absent.
  void upgraded(std::int32_t version, const std::string& rows, bool crop_table = false) {
    make_legacy(version, rows, crop_table);
    upgrade_ok();
  }
};

// Photo 1 is flagged because it has a surviving face and a NULL value. Photo 2 also has a face,
// but its 0 is not NULL and stays. Photo 3 never had a face, so the step does not flag it.
TEST_F(MigrationTest, FacesWithoutEyesAndUnprocessedImages) {
  upgraded(3, R"(
    INSERT INTO persons(personid, first_name) VALUES (1, 'Ann');
    INSERT INTO images(imageid, file_hash, processed) VALUES
      (1, 'a', NULL), (2, 'b', 0), (3, 'c', NULL), (4, 'd', NULL), (5, 'e', 2);
    INSERT INTO faces(faceid, imageid, personid, left_eye_x, left_eye_y, right_eye_x, right_eye_y)
      VALUES (1, 1, NULL, 1, 2, 3, 4),    -- unnamed with both eyes: stays
             (2, 2, 1, NULL, NULL, NULL, NULL),  -- named without eyes: stays
             (3, 4, NULL, 1, NULL, 3, 4),  -- unnamed, one coordinate missing: goes
             (4, 5, NULL, 1, 2, 3, 4);
  )");
  EXPECT_EQ(sql("SELECT faceid FROM faces ORDER BY faceid;"), "1\n2\n4\n");
  // The photo of the removed face has no face left; a photo already processed keeps its value
  // (2 became 1 only through the template reset that follows at this version).
  EXPECT_EQ(sql("SELECT imageid, processed FROM images ORDER BY imageid;"),
            "1|1\n2|0\n3|0\n4|0\n5|1\n");
  // The marked face went through the faces purge pre-hook.
  EXPECT_NE(std::find(ops_->calls.begin(), ops_->calls.end(), "purge faces 3"), ops_->calls.end());
}

// Version 2 also runs the invariants step first, which drops unnamed faces lacking an eye
// position. Both faces here carry all four coordinates so that they survive until their crops
// move.
TEST_F(MigrationTest, CropsMoveOutOfTheFacesTable) {
  upgraded(2, R"(
    INSERT INTO images(imageid, file_hash) VALUES (1, 'a');
    INSERT INTO faces(faceid, imageid, left_eye_x, left_eye_y, right_eye_x, right_eye_y,
                      serial_number, face_jpeg, prototype)
      VALUES (1, 1, 1, 2, 3, 4, 5, X'0102', X'09'), (2, 1, 1, 2, 3, 4, 0, NULL, X'09');
  )");
  // The face's own serial number 5 is not carried over, and face 2, having no crop, yields no row.
  EXPECT_EQ(sql("SELECT faceid, serial_number, hex(extracted_face) FROM faces.face_extracted;"),
            "1|0|0102\n");
  EXPECT_EQ(sql("SELECT count(*) FROM faces WHERE face_jpeg IS NOT NULL OR prototype IS NOT NULL;"),
            "0\n");
}

// Photo 1 loses its old precision 3 along with the missing date, because the step writes both
// columns. Photo 2 has a date, so neither column is touched.
TEST_F(MigrationTest, ImagesWithoutDateTakeTheirAddDate) {
  upgraded(5, R"(
    INSERT INTO images(imageid, file_hash, image_date, image_date_precision, add_date) VALUES
      (1, 'a', NULL, 3, '20210101T000000'), (2, 'b', '20200101T000000', 3, '20210101T000000');
  )");
  EXPECT_EQ(sql("SELECT imageid, image_date, image_date_precision FROM images ORDER BY imageid;"),
            "1|20210101T000000|0\n2|20200101T000000|3\n");
}

// The thresholds are 8 for album thumbnails, 16 for album dates and 21 for group thumbnails. A
// step runs only when the stored version is strictly below its threshold, so versions 8, 16 and 21
// each show one more step falling away.
TEST_F(MigrationTest, AlbumAndGroupUpkeepRunBelowTheirVersions) {
  const std::string group =
      "CREATE TABLE groups(groupid INTEGER PRIMARY KEY, group_name TEXT);"
      "INSERT INTO groups VALUES (4, 'family');";
  struct upkeep_case {
    std::int32_t version;
    std::vector<std::string> calls;
  };
  const upkeep_case cases[] = {
      {7, {"album thumbnails", "album dates", "update group 4"}},
      {8, {"album dates", "update group 4"}},
      {16, {"update group 4"}},
      {21, {}},
  };
  for (const upkeep_case& c : cases) {
    SCOPED_TRACE(c.version);
    // A fresh fixture for each case; the pair stays balanced with the framework's own SetUp before
    // the loop and TearDown after it.
    TearDown();
    SetUp();
    upgraded(c.version, group);
    // Other recorded calls, such as purges, are filtered out while the order of the upkeep calls
    // is kept.
    std::vector<std::string> upkeep;
    for (const std::string& call : ops_->calls)
      if (call == "album thumbnails" || call == "album dates" || call.starts_with("update group"))
        upkeep.push_back(call);
    EXPECT_EQ(upkeep, c.calls);
  }
}

// Persons 1 and 2 share an id, so the second insert is ignored and logged. Person 3 has none and
// is not selected.
TEST_F(MigrationTest, FacebookIdsBecomeExternalIds) {
  dba::testing::log_capture log(applog::WARNING);
  upgraded(10, R"(
    INSERT INTO persons(personid, facebook_id) VALUES (1, 'abc'), (2, 'abc'), (3, NULL);
  )");
  // The LIKE filter is needed because version 10 is also below the guid step, which adds a local
  // id for each person. quote() makes NULL visible in the output.
  EXPECT_EQ(sql("SELECT externalid, personid, quote(local_flag) FROM external_persons "
                "WHERE externalid LIKE 'facebook:%';"),
            "facebook:abc|1|NULL\n");
  EXPECT_TRUE(log.contains("LibDB: failed to insert facebook id: abc"));
  // The step copies the ids and leaves the old column filled.
  EXPECT_EQ(sql("SELECT count(*) FROM persons WHERE facebook_id IS NOT NULL;"), "2\n");
}

// Crops 1 and 2 match their faces on both columns. Crop 3 has serial number 2 against the face's
// 1, and crop 9 has no face, so neither is copied before the table is dropped.
TEST_F(MigrationTest, TheOldCropTableMovesForFacesThatExist) {
  upgraded(12, R"(
    INSERT INTO images(imageid, file_hash) VALUES (1, 'a');
    INSERT INTO faces(faceid, imageid, serial_number) VALUES (1, 1, 0), (2, 1, 3), (3, 1, 1);
    INSERT INTO face_extracted VALUES (1, 0, X'AA'), (2, 3, X'BB'), (3, 2, X'DD'), (9, 0, X'CC');
  )",
           true);
  // Rows pair on every shared column: a crop of another serial number stays behind too.
  EXPECT_EQ(sql("SELECT faceid, serial_number, hex(extracted_face) FROM faces.face_extracted "
                "ORDER BY faceid;"),
            "1|0|AA\n2|3|BB\n");
  EXPECT_EQ(sql("SELECT count(*) FROM main.sqlite_master WHERE name = 'face_extracted';"), "0\n");
}

// Three starting points: person 1 already has a local id, person 2 has no external id, and person
// 3 has only one that is not local.
TEST_F(MigrationTest, EveryPersonGetsOneLocalId) {
  upgraded(18, R"(
    INSERT INTO persons(personid) VALUES (1), (2), (3);
    INSERT INTO external_persons VALUES ('td:kept', 1, 1), ('facebook:x', 3, NULL);
  )");
  EXPECT_EQ(sql("SELECT personid, count(*) FROM external_persons WHERE local_flag "
                "GROUP BY personid;"),
            "1|1\n2|1\n3|1\n");
  EXPECT_EQ(sql("SELECT externalid FROM external_persons WHERE personid = 1;"), "td:kept\n");
  const std::string made =
      sql("SELECT externalid FROM external_persons WHERE local_flag AND personid > 1;");
  // One line each for persons 2 and 3: the prefix and 32 characters from a 32-letter alphabet.
  EXPECT_TRUE(std::regex_match(made, std::regex("(td:[a-z2-7]{32}\n){2}"))) << made;
}

// Each box starts at 10, 20 with sides 5 and 7, so its centre is 10 + 5 / 2 = 12 and 20 + 7 / 2 =
// 23 in integer division. NULL and the empty list keep the old rotation of 1.5, while a list that
// only mirrors counts as edited and sets it to 0.
TEST_F(MigrationTest, FaceBoxesMoveToTheirCentreAndTakeTheRotation) {
  struct box_case {
    const char* manipulations;  // SQL literal
    const char* result;         // bbox_x|bbox_y|bbox_w|bbox_h|bbox_rotate
  };
  const box_case cases[] = {
      {"NULL", "12|23|5|7|1.5"},
      {"'[]'", "12|23|5|7|1.5"},
      {"'[{\"mirror\":true}]'", "12|23|5|7|0.0"},
      {"'[{\"rotate\":90}]'", "12|23|7|5|-90.0"},
      {"'[{\"rotate\":270}]'", "12|23|7|5|-270.0"},
      {"'[{\"rotate\":180}]'", "12|23|5|7|-180.0"},
      {"'[{\"rotate\":90},{\"rotate\":270}]'", "12|23|5|7|-360.0"},
  };
  std::string rows;
  // Photo and face share the number i + 1, so each result row leads back to its case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = std::to_string(i + 1);
    rows += "INSERT INTO images(imageid, file_hash, manipulations) VALUES (" + id + ", 'h" + id +
            "', " + cases[i].manipulations + ");";
    rows +=
        "INSERT INTO faces(faceid, imageid, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate) "
        "VALUES (" +
        id + ", " + id + ", 10, 20, 5, 7, 1.5);";
  }
  // A box with a missing value keeps all four.
  rows +=
      "INSERT INTO faces(faceid, imageid, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate) "
      "VALUES (99, 4, 10, 20, NULL, 7, 1.5);";
  upgraded(22, rows);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].manipulations);
    EXPECT_EQ(sql("SELECT bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate FROM faces WHERE faceid = " +
                  std::to_string(i + 1) + ";"),
              std::string(cases[i].result) + "\n");
  }
  // Face 99 lies on photo 4, which is rotated by 90, so this also shows that the rotation pass
  // skips an incomplete box.
  EXPECT_EQ(sql("SELECT bbox_x, bbox_y, quote(bbox_w), bbox_h, bbox_rotate FROM faces "
                "WHERE faceid = 99;"),
            "10|20|NULL|7|1.5\n");
}

TEST_F(MigrationTest, OldTemplatesAreDroppedAndTheirPhotosQueuedAgain) {
  upgraded(28, R"(
    CREATE TABLE templates.face_templates(faceid INTEGER PRIMARY KEY, zvr_template BLOB);
    INSERT INTO templates.face_templates VALUES (1, X'01');
    INSERT INTO images(imageid, file_hash, processed) VALUES (1, 'a', 0), (2, 'b', 1), (3, 'c', 2);
    INSERT INTO faces(faceid, imageid, dirty_sem) VALUES (1, 3, 5);
  )");
  // Only the value 2 is reset; 0 and 1 pass through unchanged.
  EXPECT_EQ(sql("SELECT imageid, processed FROM images ORDER BY imageid;"), "1|0\n2|1\n3|1\n");
  EXPECT_EQ(sql("SELECT quote(dirty_sem) FROM faces;"), "NULL\n");
  // The rows go but the table stays, or this query would fail.
  EXPECT_EQ(sql("SELECT count(*) FROM templates.face_templates;"), "0\n");
}

}  // namespace
}  // namespace Data::testing
