/*
 * Checks the deletion of persons, the undo functions and the name search against a small library
 * of two persons and four faces. Edits go through the table classes, while plain SQL sets the rows
 * up and reads them back, so what is compared is the stored state. The recorded operations show
 * which notices the edits gave. Undo states are passed either through an undo record or as JSON
 * text straight to the static functions.
 */
#include <gtest/gtest.h>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"
#include "applog/assert.hpp"
#include "json/decode_json.hpp"

namespace Data::Lib {
namespace {

class PersonEdits : public testing::library_test {
 protected:
  // Person 1 with face 1 (survives it), face 2 (dirty_sem NULL, goes with it), a suspect on
  // face 3 (suggested), an external id and its own global id; person 2 holds face 4.
  void SetUp() override {
    library_test::SetUp();
    edit([&] { add_image(1); });
    EXPECT_EQ(sql("library.db",
                  "UPDATE images SET present = 1;"
                  "INSERT INTO persons(personid, first_name) VALUES (1, 'Ann'), (2, 'Bo');"
                  "INSERT INTO faces(faceid, imageid, personid, dirty_sem, suspectid, "
                  "suspect_conf) VALUES (1, 1, 1, 0, NULL, NULL), (2, 1, 1, NULL, NULL, NULL),"
                  " (3, 1, NULL, 0, 1, 2.0), (4, 1, 2, 0, NULL, NULL);"
                  "UPDATE persons SET thumbid = 1 WHERE personid = 1;"
                  "INSERT INTO face_suspects VALUES (3, 1, 2.0);"
                  "INSERT INTO external_persons VALUES ('fb:1', 1, NULL), ('td:a', 1, 1);"),
              "");
  }
  // The first letter names the table of each line and NULL prints as nothing; the last column of f
  // and p lines is _df, 1 for a deleted row. The second column fixes the order.
  std::string rows() {
    return sql("library.db",
               "SELECT 'f', faceid, personid, dirty_sem, suspectid, _df FROM faces ORDER BY 2;"
               "SELECT 'p', personid, thumbid, dirty_sem, _df FROM persons ORDER BY 2;"
               "SELECT 'x', * FROM external_persons ORDER BY 2;"
               "SELECT 's', * FROM face_suspects ORDER BY 2;");
  }
  undo_state undo_;
};

TEST_F(PersonEdits, DeletionUnnamesSurvivorsDeletesTheRestAndUndoes) {
  undo_state::record r(undo_);
  edit([&] { Persons(db_).delete_person_links(r, {PersonId(1)}); });
  EXPECT_EQ(ops_->calls.back(), "persons deleted 1");
  // Face 1 lost its name and went from dirty_sem 0 to 1; face 2 is marked deleted but keeps
  // personid 1; face 3 lost its suggestion. Only the flagged td:a is left of the external ids, and
  // no s line remains.
  EXPECT_EQ(rows(),
            "f|1||1||\nf|2|1|||1\nf|3||0||\nf|4|2|0||\n"
            "p|1|1|2|1\np|2||1|\n"
            "x|td:a|1|1\n");
  undo_.apply(r.to_json());
  // Not given back: the suspect and the suggestion, raised dirty_sem, the thumbnail choice.
  EXPECT_EQ(rows(),
            "f|1|1|1||\nf|2|1|||\nf|3||0||\nf|4|2|0||\n"
            "p|1|1|2|\np|2||1|\n"
            "x|fb:1|1|\nx|td:a|1|1\n");
  // An empty set of persons must record nothing to undo.
  undo_state::record none(undo_);
  edit([&] { Persons(db_).delete_person_links(none, {}); });
  EXPECT_TRUE(none.empty());
}

// "Name as a new person": the new person's reset is recorded before the faces' undo.
TEST_F(PersonEdits, ANewPersonIsTakenBackWithoutItsFaces) {
  // A NULL dirty_sem makes face 3 the kind that is deleted along with its person, so it would be
  // lost if the reset took the person's faces too.
  sql("library.db", "UPDATE faces SET dirty_sem = NULL WHERE faceid = 3;");
  undo_state::record r(undo_);
  edit([&] {
    Persons persons(db_);
    persons.personid.set(PersonId(7));
    persons.insert();
    persons.record_reset_person_suspects(r, PersonId(7));
    Faces(db_).assign_faces(r, PersonId(7), {FaceId(3)});
  });
  undo_.apply(r.to_json());
  // The face is back without a name and not deleted, while person 7 is gone.
  EXPECT_EQ(sql("library.db",
                "SELECT faceid, personid, _df FROM faces WHERE faceid = 3;"
                "SELECT count(*) FROM persons WHERE personid = 7 AND _df IS NULL;"),
            "3||\n0\n");
}

TEST_F(PersonEdits, UndoFunctionsGiveFacesAndExternalIdsBack) {
  testing::recording_operations& ops = *ops_;
  // The state stands for person 2 with faces 1 and 4, as the recorded call shows; face 4 was
  // already theirs.
  edit([&] { PersonsBase::update_faces(db_, json::decode_json("[41, [23, 71]]")); });
  EXPECT_EQ(ops.calls.back(), "faces assigned 1,4 to 2");
  // Person 1 keeps just face 2, so the thumbnail moves from 1 to 2; person 2 gets face 1. Both
  // dirty_sem values rise once, from 1 to 2.
  EXPECT_EQ(sql("library.db",
                "SELECT faceid, personid FROM faces WHERE faceid IN (1, 4);"
                "SELECT personid, thumbid, dirty_sem FROM persons;"),
            "1|2\n4|2\n1|2|2\n2|1|2\n");
  {
    dba::testing::log_capture log(applog::WARNING);
    edit([&] {
      PersonsBase::insert_externals(db_, json::decode_json("[41, [\"fb:1\", \"fb:2\"]]"));
    });
    // fb:1 still belongs to person 1 and is refused with a warning, but fb:2 after it is inserted.
    EXPECT_TRUE(log.contains("undelete person 2 failed to insert external id: fb:1"));
  }
  // Person 2 has no global id: the first listed becomes its mark; person 1 keeps its own.
  edit([&] { PersonsBase::update_externals(db_, json::decode_json("[41, [\"fb:1\"]]")); });
  edit([&] { PersonsBase::update_externals(db_, json::decode_json("[25, [\"fb:2\"]]")); });
  EXPECT_EQ(sql("library.db", "SELECT * FROM external_persons ORDER BY 1;"),
            "fb:1|2|1\nfb:2|1|\ntd:a|1|1\n");
  // Three elements in place of two fail the check in pair_of.
  EXPECT_THROW(edit([&] { PersonsBase::update_faces(db_, json::decode_json("[41, [], 1]")); }),
               applog::assertion_failure);
}

TEST_F(PersonEdits, SearchMatchesNamesAndGroupNamesWithWildcards) {
  sql("library.db",
      "INSERT INTO groups(groupid, group_name) VALUES (1, 'Team');"
      "INSERT INTO person_groups VALUES (1, 2);"
      "INSERT INTO persons(personid, first_name) VALUES (3, '');");
  // Turns the persons found into their faces, so a person without faces, such as person 3, adds
  // nothing.
  const auto found = [&](const std::string& pattern) {
    Persons persons(db_);
    Faces faces(db_);
    return dba::select_distinct_ids(
        faces.faceid, dba::in_subquery(faces.personid, PersonsGroups::search(pattern, persons)));
  };
  // Matches Ann, who has faces 1 and 2; face 3 was merely suggested for her and has no personid.
  EXPECT_EQ(found("%nn%"), (std::set<FaceId>{FaceId(1), FaceId(2)}));
  // No person's name contains "ea"; Bo is found through the group Team.
  EXPECT_EQ(found("%ea%"), (std::set<FaceId>{FaceId(4)}));
  // The underscore works as a wildcard for one character, so every named face is found: 1, 2 and
  // 4.
  EXPECT_EQ(found("%_%").size(), 3u);
  // A quote in the pattern is matched as text and does not break the statement.
  EXPECT_EQ(found("%'%"), std::set<FaceId>{});
}

}  // namespace
}  // namespace Data::Lib
