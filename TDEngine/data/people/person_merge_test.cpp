/*
 * Runs merges on a small library and compares both the recorded undo arguments and the resulting
 * tables with expected text. The merge helper performs the merge inside edit, keeps the record's
 * JSON in handle_ and returns the arguments of all operations but the last. Tests that check the
 * way back then apply handle_ and read the tables again. The cases differ in whether a single
 * Facebook id is asked for, whether the destination has one, and whether the source has anything
 * to pass on.
 */
#include <gtest/gtest.h>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"
#include "applog/assert.hpp"
#include "json/encode_json.hpp"

namespace Data::Lib {
namespace {

class PersonMerge : public testing::library_test {
 protected:
  // Destination 1 (global id td:d, face 12); source 3 (global id td:3, facebook:a, face 10);
  // source 5 (facebook:b, x:5, face 11); person 7 without faces or ids.
  void SetUp() override {
    library_test::SetUp();
    edit([&] { add_image(1); });
    EXPECT_EQ(sql("library.db",
                  "UPDATE images SET present = 1;"
                  "INSERT INTO persons(personid) VALUES (1), (3), (5), (7);"
                  "INSERT INTO faces(faceid, imageid, personid, dirty_sem) VALUES"
                  " (10, 1, 3, 0), (11, 1, 5, 0), (12, 1, 1, 0);"
                  "INSERT INTO external_persons VALUES ('td:d', 1, 1), ('td:3', 3, 1),"
                  " ('facebook:a', 3, NULL), ('facebook:b', 5, NULL), ('x:5', 5, NULL);"),
              "");
  }
  // The arguments of the record's operations but the last (the restore of the persons).
  std::string merge(PersonId destination, std::set<PersonId> sources, bool single) {
    undo_state::record r(undo_);
    edit([&] { Persons(db_).mergePersons(r, destination, sources, single); });
    handle_ = r.to_json();
    std::string out;
    const json::array_type& ops = handle_["ops"].get_array();
    // Written as i + 1 because size() - 1 would wrap around for an empty list.
    for (std::size_t i = 0; i + 1 < ops.size(); ++i)
      json::encode_json(out, ops[i].get_array()[1]), out += ";";
    return out;
  }
  std::string rows() {
    // The leading letter tells the three tables apart, and sorting by the second column lets two
    // snapshots be compared as text.
    return sql("library.db",
               "SELECT 'f', faceid, personid FROM faces ORDER BY 2;"
               "SELECT 'x', * FROM external_persons ORDER BY 2;"
               "SELECT 'p', personid, _df FROM persons ORDER BY 2;");
  }
  undo_state undo_;
  json::value handle_;
};

TEST_F(PersonMerge, EveryIdPassesAndTheUndoGivesItBack) {
  const std::string before = rows();
  // 57 and 89 are the JSON forms of persons 3 and 5, 167 and 183 those of faces 10 and 11. The
  // face lists come first, then the id lists.
  EXPECT_EQ(merge(PersonId(1), {PersonId(3), PersonId(5)}, false),
            "[57,[167]];[89,[183]];[57,[\"td:3\",\"facebook:a\"]];[89,[\"facebook:b\",\"x:5\"]];");
  EXPECT_EQ(ops_->calls.back(), "persons deleted 3,5");
  // dirty_sem rises from 1 to 2 for the destination and both sources; person 7 took no part and
  // stays at 1.
  EXPECT_EQ(sql("library.db",
                "SELECT * FROM external_persons ORDER BY 1;"
                "SELECT personid, dirty_sem, _df FROM persons;"),
            "facebook:a|1|\nfacebook:b|1|\ntd:3|1|\ntd:d|1|1\nx:5|1|\n"
            "1|2|\n3|2|1\n5|2|1\n7|1|\n");
  undo_.apply(handle_);
  // The one difference: person 5 had no global id, so its first id is marked as one.
  EXPECT_EQ(rows(), std::string(before).replace(before.find("x|facebook:b|5|"),
                                                sizeof("x|facebook:b|5|") - 1, "x|facebook:b|5|1"));
}

TEST_F(PersonMerge, SingleFacebookIdMovesTheLowestSourcesOnly) {
  // Source 3 is the lowest, so facebook:a passes and facebook:b is deleted. That id is therefore
  // listed twice under 89: once as deleted and once among all the ids person 5 had.
  EXPECT_EQ(merge(PersonId(1), {PersonId(3), PersonId(5)}, true),
            "[57,[167]];[89,[183]];[89,[\"facebook:b\"]];[57,[\"td:3\",\"facebook:a\"]];"
            "[89,[\"facebook:b\",\"x:5\"]];");
  EXPECT_EQ(sql("library.db", "SELECT * FROM external_persons ORDER BY 1;"),
            "facebook:a|1|\ntd:3|1|\ntd:d|1|1\nx:5|1|\n");
  undo_.apply(handle_);
  // The deleted facebook:b is back as well; being first in person 5's list, it gets the flag.
  EXPECT_EQ(sql("library.db", "SELECT * FROM external_persons ORDER BY 1;"),
            "facebook:a|3|\nfacebook:b|5|1\ntd:3|3|1\ntd:d|1|1\nx:5|5|\n");
}

TEST_F(PersonMerge, ADestinationWithAFacebookIdKeepsOnlyItsOwn) {
  // With a Facebook id already at the destination none is taken from the sources, so both of
  // theirs are listed as deleted.
  sql("library.db", "INSERT INTO external_persons VALUES ('facebook:d', 1, NULL);");
  EXPECT_EQ(merge(PersonId(1), {PersonId(3), PersonId(5)}, true),
            "[57,[167]];[89,[183]];[57,[\"facebook:a\"]];[89,[\"facebook:b\"]];"
            "[57,[\"td:3\",\"facebook:a\"]];[89,[\"facebook:b\",\"x:5\"]];");
  EXPECT_EQ(sql("library.db", "SELECT * FROM external_persons WHERE externalid LIKE 'f%';"),
            "facebook:d|1|\n");
}

TEST_F(PersonMerge, SourcesWithoutFacesOrIdsRecordOnlyTheirRestore) {
  // Face 12 is the destination's own, so serial number 4 has to survive the merge.
  sql("library.db", "UPDATE persons SET thumbid = 12, serial_number = 4 WHERE personid = 1;");
  EXPECT_EQ(merge(PersonId(1), {PersonId(7)}, false), "");
  // The one operation is the restore of the persons, which the merge helper leaves out of its
  // text.
  EXPECT_EQ(handle_["ops"].get_array().size(), 1u);
  // dirty_sem goes up even though nothing was passed on.
  EXPECT_EQ(sql("library.db",
                "SELECT personid, dirty_sem, serial_number, _df FROM persons "
                "WHERE personid IN (1, 7);"),
            "1|2|4|\n7|2|0|1\n");
  undo_state::record r(undo_);
  EXPECT_THROW(edit([&] { Persons(db_).mergePersons(r, PersonId(1), {PersonId(1)}, false); }),
               applog::assertion_failure);
  // The assertion fires before the first operation is recorded.
  EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace Data::Lib
