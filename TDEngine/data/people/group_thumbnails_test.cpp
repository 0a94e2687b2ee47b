/*
 * Checks the choice of a group's thumbnail and the moment at which it is made, against a real
 * database filled by plain SQL. One test calls the choice directly and follows the group's row
 * through a chain of changes, so its steps depend on their order. The other edits memberships
 * through the table classes, where the marks and the commit hook must do the work, then deletes
 * the group and undoes that.
 */
#include <gtest/gtest.h>

#include "TDEngine/data/albums/album_fixture.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {
namespace {

using testing::album_test;

// Group 1 of persons 1 and 2; person 3 is in no group.
class GroupThumbnails : public album_test {
 protected:
  void SetUp() override {
    album_test::SetUp();
    exec(
        "INSERT INTO persons(personid) VALUES (1),(2),(3);"
        "INSERT INTO groups(groupid, group_name) VALUES (1, 'g');"
        "INSERT INTO person_groups VALUES (1,1),(1,2);");
  }
  void face(std::int64_t id, std::int64_t image, std::int64_t person) {
    exec("INSERT INTO faces(faceid,imageid,personid) VALUES (" + std::to_string(id) + "," +
         std::to_string(image) + "," + std::to_string(person) + ");");
  }
  // Columns are joined by "|" and NULL prints as nothing: "|0|0" is a group without a thumbnail,
  // not automatic, serial 0.
  std::string row() {
    return query("SELECT thumbid, thumb_auto, serial_number FROM groups WHERE groupid = 1;");
  }
  // Commits even if nothing changed, so a following row() shows what was really stored.
  bool choose() {
    dba::unique_transaction tr(db_);
    const bool changed = Groups(db_).choose_thumbnail(GroupId(1));
    tr.commit();
    return changed;
  }
};

TEST_F(GroupThumbnails, CountsDatesHiddenAndUserChoices) {
  EXPECT_FALSE(choose());  // nobody's face anywhere: nothing to clear, serial unchanged
  EXPECT_EQ(row(), "|0|0\n");
  image_row(10, "20200101T000000");
  image_row(11, "20200301T000000");
  image_row(12, "20200201T000000");
  face(1, 10, 1);
  face(2, 11, 2);
  EXPECT_TRUE(choose());
  EXPECT_EQ(row(), "11|1|1\n") << "equal counts: the later date";
  face(3, 10, 2);
  face(4, 11, 3);  // not a member
  // Image 10 now has faces 1 and 3 of members 1 and 2; image 11 still counts one, since person 3
  // is outside the group.
  EXPECT_TRUE(choose());
  EXPECT_EQ(row(), "10|1|2\n") << "more member faces";
  EXPECT_FALSE(choose());
  exec("UPDATE images SET hidden = 1 WHERE imageid IN (10, 11);");
  face(5, 12, 1);
  EXPECT_TRUE(choose());
  EXPECT_EQ(row(), "12|1|3\n") << "a visible image beats more faces on hidden ones";
  exec("UPDATE images SET hidden = 1 WHERE imageid = 12;");
  // The select of visible images finds none, so the second one decides: two faces on 10 against
  // one each on 11 and 12.
  EXPECT_TRUE(choose());
  EXPECT_EQ(row(), "10|1|4\n") << "all hidden: most faces among them";

  // A user's thumbnail with anybody's face stays while present.
  exec("UPDATE groups SET thumbid = 11, thumb_auto = 0;");
  EXPECT_FALSE(choose());
  exec("UPDATE images SET present = 0 WHERE imageid = 11;");
  // Image 11 no longer counts as present, so the user's choice gives way to 10 and thumb_auto
  // returns to 1.
  EXPECT_TRUE(choose());
  EXPECT_EQ(row(), "10|1|5\n");
  // Clearing counts in the serial and keeps thumb_auto.
  exec("UPDATE groups SET thumb_auto = 0; DELETE FROM faces;");
  EXPECT_TRUE(choose());
  EXPECT_EQ(row(), "|0|6\n");
}

TEST_F(GroupThumbnails, MembershipEditsRefreshAtTheCommitOnlyAndDeletesUndo) {
  image_row(10, "20200101T000000");
  face(1, 10, 3);
  PersonsGroups members(db_);
  {
    dba::unique_transaction tr(db_);
    members.groupid.set(GroupId(1));
    members.personid.set(PersonId(3));
    members.insert();
    // The insert has only marked the group so far; the new thumbnail and serial 1 come with the
    // commit.
    EXPECT_EQ(*Groups(db_).get_cache()->groups_to_update, std::set<GroupId>{GroupId(1)});
    tr.commit();
  }
  EXPECT_EQ(row(), "10|1|1\n");
  {
    dba::unique_transaction tr(db_);
    members.deleteWhere(members.personid == PersonId(3));
  }  // rolled back: no marks, no refresh
  {
    dba::unique_transaction tr(db_);
    // Reading the set in a new transaction shows that the rollback cleared the mark left by the
    // delete.
    EXPECT_TRUE(Groups(db_).get_cache()->groups_to_update->empty());
    // Person 77 is in no group, so the empty set returns early and nothing is marked.
    Groups(db_).cache_invalidate_person(PersonId(77));
    EXPECT_TRUE(Groups(db_).get_cache()->groups_to_update->empty());
  }
  EXPECT_EQ(row(), "10|1|1\n");

  const std::string before = query(".dump groups");
  undo_state state;
  undo_state::record undo(state);
  edit([&] {
    Groups groups(db_);
    // Group 9 does not exist and must disturb neither the delete nor its undo.
    groups.delete_groups(undo, {GroupId(1), GroupId(9)});
    groups.set_thumbnail(GroupId(1));  // deleted: nothing
  });
  EXPECT_EQ(query("SELECT count(*) FROM groups WHERE _df IS NULL;"), "0\n");
  state.apply(undo.to_json());
  EXPECT_EQ(query(".dump groups"), before);
}

}  // namespace
}  // namespace Data::Lib
