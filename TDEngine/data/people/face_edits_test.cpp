/*
 * Tests the undoable face edits: a test runs an edit, compares the recorded undo arguments as JSON
 * text, applies the undo and compares the rows. In that JSON, faces 1, 2 and 3 appear as 23, 39
 * and 55, and person 1 as 25. ops_ lists the announcements made, and tests clear it before an undo
 * to see what the undo itself announces. An undo need not be a full return: serials and dirty_sem
 * move on, and cleared suggestions stay cleared.
 */
#include <gtest/gtest.h>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"
#include "applog/assert.hpp"
#include "dba/test_support.hpp"
#include "json/decode_json.hpp"

namespace Data::Lib {
namespace {

class FaceEdits : public testing::library_test {
 protected:
  // Persons 1, 2, 3; faces 1 (person 1, thumbnail of 1), 2 (nobody), 3 (person 2, thumbnail
  // of 2) on photo 1, each with suspects.
  void SetUp() override {
    library_test::SetUp();
    // The image comes first, because the UPDATE and the face rows below refer to image 1.
    edit([&] { add_image(1); });
    EXPECT_EQ(
        sql("library.db",
            "UPDATE images SET present = 1;"
            "INSERT INTO persons(personid) VALUES (1), (2), (3);"
            "INSERT INTO faces(faceid, imageid, personid, suspectid, suspect_conf, "
            "dirty_sem, tag_x, tag_y, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate) VALUES"
            " (1, 1, 1, 3, 2.5, 0, 10, 20, 100, 80, 40, 60, 0),"
            " (2, 1, NULL, 3, 2.5, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
            " (3, 1, 2, NULL, NULL, 0, 1, 2, 3, 4, 5, 6, 7.5);"
            "UPDATE persons SET thumbid = 2 * personid - 1, thumb_auto = 1 WHERE personid < 3;"
            "INSERT INTO face_suspects VALUES (1, 3, 2.5), (2, 3, 2.5), (3, 3, 1.5);"),
        "");
  }

  // The last column, _df, is empty for a live face and 1 for one marked deleted, so a deleted row
  // still shows up here until it is purged.
  std::string faces() {
    return sql("library.db",
               "SELECT faceid, personid, suspectid, dirty_sem, serial_number, tag_x, tag_y, "
               "bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate, _df FROM faces ORDER BY faceid;");
  }
  std::string persons() {
    return sql("library.db",
               "SELECT personid, thumbid, dirty_sem, serial_number FROM persons ORDER BY 1;");
  }
  // The arguments of the record's only operation.
  static json::value recorded(const undo_state::record& r) {
    // An operation is written as an array whose second element holds its arguments, hence the
    // final [1].
    const json::value handle = r.to_json();
    EXPECT_EQ(handle["ops"].get_array().size(), 1u);
    return handle["ops"].get_array()[0].get_array()[1];
  }
  template <class F>
  json::value edit_face(FaceId face, F&& f) {
    // The record ends with this call while undo_ goes on holding the operation; handle_ is what
    // undo() passes to reach it.
    undo_state::record r(undo_);
    edit([&] {
      Faces faces(db_);
      // Loads the row's present values, which the edit records as the old state.
      faces.select(faces.faceid == face);
      f(faces, r);
    });
    handle_ = r.to_json();
    return recorded(r);
  }
  void undo() { undo_.apply(handle_); }

  undo_state undo_;
  json::value handle_;
};

TEST_F(FaceEdits, TagEditRecordsTheOldTagAndUndoesIt) {
  const std::string before = faces();
  EXPECT_EQ(testing::json_text(
                edit_face(FaceId(1), [](Faces& f, auto& r) { f.set_tag(r, std::nullopt); })),
            "[23,10,20]");
  EXPECT_EQ(
      sql("library.db", "SELECT tag_x IS NULL AND tag_y IS NULL FROM faces WHERE faceid = 1;"),
      "1\n");
  undo();
  EXPECT_EQ(faces(), before);
  // The null x clears both columns although y is given as 7. The state after it has two elements
  // where three are required, which trips the assertion.
  edit([&] { Faces::update_tag(db_, json::decode_json("[23, null, 7]")); });
  EXPECT_EQ(sql("library.db", "SELECT tag_x, tag_y FROM faces WHERE faceid = 1;"), "|\n");
  EXPECT_THROW(edit([&] { Faces::update_tag(db_, json::decode_json("[23, 1]")); }),
               applog::assertion_failure);
}

TEST_F(FaceEdits, BoxEditRaisesSerialsAndItsUndoMovesThemOn) {
  sql("library.db", "UPDATE faces SET serial_number = NULL WHERE faceid = 3;");
  // The NULL serial is recorded as null and counts as 0, so the edit writes 1. The 45 degrees are
  // dropped because there is no box.
  EXPECT_EQ(testing::json_text(
                edit_face(FaceId(3), [](Faces& f, auto& r) { f.set_box(r, std::nullopt, 45.0f); })),
            "[55,null,3,4,5,6,7.5]");
  EXPECT_EQ(sql("library.db",
                "SELECT serial_number, bbox_x, bbox_rotate FROM faces WHERE "
                "faceid = 3; SELECT serial_number FROM persons WHERE personid = 2;"),
            "1||\n1\n");
  undo();
  // The box comes back; the serials move on so that no stale crop matches again.
  EXPECT_EQ(sql("library.db",
                "SELECT serial_number, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate"
                " FROM faces WHERE faceid = 3; SELECT serial_number FROM persons "
                "WHERE personid = 2;"),
            "2|3|4|5|6|7.5\n2\n");
  // This edit starts from the serial the undo left, so it records 2 and writes 3.
  EXPECT_EQ(
      testing::json_text(edit_face(
          FaceId(3), [](Faces& f, auto& r) { f.set_box(r, cv::Rect(50, 60, 70, 80), 12.5f); })),
      "[55,2,3,4,5,6,7.5]");
  EXPECT_EQ(sql("library.db",
                "SELECT serial_number, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate,"
                " tag_x FROM faces WHERE faceid = 3;"),
            "3|50|60|70|80|12.5|1\n");
  // The serial slot may hold text or null, since update_box raises the row's own value: two calls
  // take it from 3 to 5. The first clears the box, and the second sets one and reads the text
  // "2.5" as a number.
  for (const char* state : {"[55, \"x\", null, 0, 0, 0, null]", "[55, null, 1, 2, 3, 4, \"2.5\"]"})
    edit([&] { Faces::update_box(db_, json::decode_json(state)); });
  EXPECT_EQ(sql("library.db",
                "SELECT serial_number, bbox_x, bbox_rotate FROM faces WHERE "
                "faceid = 3;"),
            "5|1|2.5\n");
}

TEST_F(FaceEdits, AssignRecordsPreviousPersonsAnnouncesNewFacesAndUndoes) {
  const std::string faces_before = faces(), persons_before = persons();
  undo_state::record r(undo_);
  edit([&] { Faces(db_).assign_faces(r, PersonId(2), {FaceId(1), FaceId(2), FaceId(3)}); });
  // Face 1 is listed under person 1 and face 2 under null. Face 3 already belonged to person 2, so
  // it is missing.
  EXPECT_EQ(testing::json_text(recorded(r)), "[[25,[23]],[null,[39]]]");
  // Face 2 alone had nobody, so the announcement leaves out the other two.
  EXPECT_EQ(ops_->calls.back(), "faces assigned 2 to 2");
  EXPECT_EQ(sql("library.db",
                "SELECT faceid, personid, suspectid FROM faces ORDER BY 1;"
                "SELECT count(*) FROM face_suspects;"),
            "1|2|\n2|2|\n3|2|\n0\n");
  // Person 1 lost its thumbnail face and has none left; person 2 keeps its own.
  EXPECT_EQ(persons(), "1||2|1\n2|3|2|0\n3||1|0\n");
  ops_->calls.clear();
  undo_.apply(r.to_json());
  // Both faces had a person when the undo ran, so it names no new face. rfind with position 0
  // tests whether the text starts with the prefix.
  EXPECT_TRUE(ops_->calls.empty() || ops_->calls.back().rfind("faces assigned", 0) != 0);
  // Left as the edit made them: suggestions, suspects, the raised dirty_sem of face 2 and of
  // the persons, person 1's new thumbnail serial.
  EXPECT_EQ(faces(),
            "1|1||0|0|10|20|100|80|40|60|0.0|\n2|||1|0||||||||\n"
            "3|2||0|0|1|2|3|4|5|6|7.5|\n");
  EXPECT_NE(faces_before, faces());
  // Person 1's serial rises twice, once on losing the thumbnail and once on getting it back.
  EXPECT_EQ(persons(), "1|1|3|2\n2|3|3|0\n3||1|0\n");
  EXPECT_NE(persons_before, persons());
}

TEST_F(FaceEdits, UnassignAndItsUndoNameTheFacesAgain) {
  undo_state::record r(undo_);
  edit([&] { Faces(db_).assign_faces(r, std::nullopt, {FaceId(1), FaceId(2)}); });
  // Face 2 had nobody to lose, so it is neither recorded nor raised.
  EXPECT_EQ(testing::json_text(recorded(r)), "[[25,[23]]]");
  EXPECT_EQ(sql("library.db", "SELECT faceid, personid, dirty_sem FROM faces WHERE faceid < 3;"),
            "1||1\n2||0\n");
  ops_->calls.clear();
  undo_.apply(r.to_json());
  // By now face 1 has no person, so the undo counts as naming it. That is also what deletes its
  // suspects, which the unassignment had left in place.
  EXPECT_EQ(ops_->calls, std::vector<std::string>{"faces assigned 1 to 1"});
  EXPECT_EQ(sql("library.db",
                "SELECT faceid, personid FROM faces WHERE faceid < 3;"
                "SELECT count(*) FROM face_suspects WHERE faceid = 1;"),
            "1|1\n2|\n0\n");
}

TEST_F(FaceEdits, EmptySetsRecordEmptyStates) {
  undo_state::record unnamed(undo_), empty(undo_);
  // There is no name to take away, yet one operation with an empty state is recorded.
  edit([&] { Faces(db_).assign_faces(unnamed, std::nullopt, {FaceId(2)}); });
  EXPECT_EQ(testing::json_text(recorded(unnamed)), "[]");
  const std::string before = faces();
  edit([&] { Faces(db_).assign_faces(empty, PersonId(3), {}); });
  EXPECT_EQ(testing::json_text(recorded(empty)), "[]");
  EXPECT_EQ(faces(), before);
  // The person is raised from 1 to 2 even though no face was given.
  EXPECT_EQ(sql("library.db", "SELECT dirty_sem FROM persons WHERE personid = 3;"), "2\n");
  undo_state::record none(undo_);
  edit([&] { Faces(db_).delete_for_items(none, {}); });
  // Unlike the two assignments above, deleting nothing adds no operation.
  EXPECT_TRUE(none.empty());
}

// A set of a hundred faces takes the statements' long-list path: the same rows change.
TEST_F(FaceEdits, DeletionMarksRowsAndItsUndoRestoresThem) {
  // Ids 9 and 100 to 199 have no row. They reach the announcement and lengthen the list to 103
  // ids, but change nothing in the table.
  std::set<FaceId> many{FaceId(1), FaceId(2), FaceId(9)};
  std::string many_text = "1,2,9";
  for (std::int64_t id = 100; id < 200; ++id) {
    many.insert(FaceId(id));
    many_text += "," + std::to_string(id);
  }
  const std::pair<std::set<FaceId>, std::string> cases[] = {
      {{FaceId(1), FaceId(2), FaceId(9)}, "1,2,9"}, {many, many_text}};
  int round = 0;
  for (const auto& [faces, listed] : cases) {
    SCOPED_TRACE(listed.size());
    undo_state::record r(undo_);
    ops_->calls.clear();
    edit([&] { Faces(db_).delete_for_items(r, faces); });
    EXPECT_EQ(ops_->calls.back(), "faces deleted " + listed);
    // The deletion raises the serial of person 1 by one and the undo by one more: round 0 sees 1
    // and then 2, round 1 sees 3 and then 4.
    const std::string serial = std::to_string(2 * round + 1);
    // Face 2 has no person, so its dirty_sem rises once per round and the undo leaves it raised;
    // face 1 has one and stays at 0.
    EXPECT_EQ(sql("library.db",
                  "SELECT faceid, dirty_sem, _df FROM faces ORDER BY 1;"
                  "SELECT thumbid, serial_number FROM persons WHERE personid = 1;"),
              "1|0|1\n2|" + std::to_string(round + 1) + "|1\n3|0|\n|" + serial + "\n");
    ops_->calls.clear();
    dba::testing::log_capture log(applog::INFO);
    undo_.apply(r.to_json());
    // The persons of the restored faces (the only rows among those named) are read by the
    // faces' ids as the undo holds them.
    EXPECT_TRUE(log.contains(".personid FROM main.faces t") && log.contains("._df IS NULL AND t") &&
                log.contains(".faceid IN (1,2) AND t"))
        << log.text();
    EXPECT_TRUE(ops_->calls.empty() || ops_->calls.back().rfind("faces deleted", 0) != 0);
    EXPECT_EQ(sql("library.db",
                  "SELECT faceid, dirty_sem, _df FROM faces ORDER BY 1;"
                  "SELECT thumbid, serial_number FROM persons WHERE personid = 1;"),
              "1|0|\n2|" + std::to_string(round + 1) + "|\n3|0|\n1|" +
                  std::to_string(2 * round + 2) + "\n");
    ++round;
  }
}

TEST_F(FaceEdits, CropsAndTemplatesStayUntilTheRecordIsDropped) {
  // Replaces the recording operations, so the calls of this test go to library_operations itself.
  Lib::set_table_operations(std::make_shared<library_operations>());
  // Starting from 0 lets the 1 and 0 expected below be read as the number of rows marked deleted.
  edit([&] { Config(db_).set(Config::soft_delete_count_key, 0); });
  sql("faces.db",
      "INSERT INTO face_extracted(faceid, serial_number, extracted_face) "
      "VALUES (1, 0, x'00'), (3, 0, x'00');");
  sql("templates.db", "INSERT INTO face_templates VALUES (1, x'00'), (3, x'00');");
  // The four lines are the faces with a crop, the faces with a template, the soft delete count and
  // the number of face rows.
  const auto counts = [&] {
    return sql("faces.db", "SELECT group_concat(faceid) FROM face_extracted;") +
           sql("templates.db", "SELECT group_concat(faceid) FROM face_templates;") +
           sql("library.db",
               "SELECT val FROM config_vars WHERE name = 'db/soft_delete_count';"
               "SELECT count(*) FROM faces;");
  };
  {
    // Declared before r, so r is destroyed first and `held` last, at the closing brace; that is
    // the moment the deletion can no longer be undone.
    undo_state held;
    undo_state::record r(held);
    edit([&] { Faces(db_).delete_for_items(r, {FaceId(1)}); });
    // Face 1 is marked but still stored, so there are three rows, and its crop and template
    // remain.
    EXPECT_EQ(counts(), "1,3\n1,3\n1\n3\n");
  }
  // Dropping the record purged the row of face 1 and, through the purge hook, its crop and
  // template; those of face 3 are untouched.
  EXPECT_EQ(counts(), "3\n3\n0\n2\n");
}

}  // namespace
}  // namespace Data::Lib
