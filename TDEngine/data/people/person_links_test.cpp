/*
 * Checks how external ids and not-person marks are recorded and undone in a library database.
 * SetUp gives each test the same few persons, ids and faces, and query reads the tables back as
 * text. Two tests make a change inside edit and then apply the record's JSON to see the earlier
 * state return. The other two hand arguments straight to the undo functions and expect an
 * exception.
 */
#include <gtest/gtest.h>

#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"
#include "applog/assert.hpp"

namespace Data::Lib {
namespace {

class PersonLinks : public testing::library_test {
 protected:
  void SetUp() override {
    library_test::SetUp();
    edit([&] { add_image(1); });
    // Face 3 puts person 2 on photo 1, where faces 1 and 2 are still unnamed; face 1 has both
    // persons as suspects.
    EXPECT_EQ(sql("library.db",
                  "INSERT INTO persons(personid) VALUES (1), (2);"
                  "INSERT INTO external_persons(externalid, personid, local_flag) "
                  "VALUES ('td:own', 1, 1), ('peer:x', 2, NULL);"
                  "INSERT INTO faces(faceid, imageid, personid) VALUES (1, 1, NULL), (2, 1, NULL),"
                  " (3, 1, 2);"
                  "INSERT INTO face_suspects VALUES (1, 1, 2.5), (1, 2, 1.5), (2, 1, 3.0);"),
              "");
  }
  std::string query(const std::string& text) { return sql("library.db", text); }

  undo_state state_;
};

TEST_F(PersonLinks, InsertedIdsAreOnlyTheNewOnesAndUndoTakesOnlyThose) {
  undo_state::record undo(state_);
  std::size_t inserted = 0;
  edit([&] {
    ExternalPersons table(db_);
    // peer:x already belongs to person 2, so only peer:y can be new.
    inserted = ExternalPersons::insert_ids(PersonId(1), table, undo, {"peer:x", "peer:y"});
  });
  EXPECT_EQ(inserted, 1u);
  EXPECT_EQ(query("SELECT externalid, personid, quote(local_flag) FROM external_persons "
                  "ORDER BY externalid;"),
            "peer:x|2|NULL\npeer:y|1|NULL\ntd:own|1|1\n");
  state_.apply(undo.to_json());
  EXPECT_EQ(query("SELECT externalid, personid FROM external_persons ORDER BY externalid;"),
            "peer:x|2\ntd:own|1\n");

  // Nothing new is still recorded, and its undo deletes nothing.
  undo_state::record none(state_);
  edit([&] {
    ExternalPersons table(db_);
    EXPECT_EQ(ExternalPersons::insert_ids(PersonId(1), table, none, {"td:own"}), 0u);
  });
  EXPECT_FALSE(none.empty());
  state_.apply(none.to_json());
  EXPECT_EQ(query("SELECT count(*) FROM external_persons;"), "2\n");
}

TEST_F(PersonLinks, LocalIdsCannotBeDeletedByTheUndo) {
  // td:own carries local_flag 1 and was there from the start, so insert_ids would not have
  // recorded it.
  const json::value forged =
      json::array_type{Lib::id_to_json(PersonId(1)), json::array_type{json::value("td:own")}};
  dba::unique_transaction tr(db_);
  EXPECT_THROW(ExternalPersons::delete_ids(db_, forged), edit_refused);
}

TEST_F(PersonLinks, MalformedUndoArgumentsFailTheAssertion) {
  // One element and three: pair_of accepts exactly two, so both fail before an id is decoded.
  for (const json::value& bad : {json::value(json::array_type{json::value(25)}),
                                 json::value(json::array_type{25, json::array_type(), 1})}) {
    dba::unique_transaction tr(db_);
    EXPECT_THROW(ExternalPersons::delete_ids(db_, bad), applog::assertion_failure);
    EXPECT_THROW(NotPersons::delete_records(db_, bad), applog::assertion_failure);
  }
}

TEST_F(PersonLinks, OnlyUnnamedFacesAreMarkedAndTheirSuggestionsSkipThePerson) {
  undo_state::record undo(state_);
  const auto mark = [&](undo_state::record& record) {
    edit([&] {
      NotPersons table(db_);
      NotPersons::mark_faces({FaceId(1), FaceId(3)}, PersonId(1), table, record);
    });
  };
  // Sets a starting suggestion, so that its loss after the mark and its return after the undo can
  // be seen.
  edit([&] { Faces(db_).update_suggestions({FaceId(1)}); });
  EXPECT_EQ(query("SELECT suspectid FROM faces WHERE faceid = 1;"), "1\n");

  mark(undo);
  undo_state::record again(state_);
  mark(again);  // the same pair twice stays one row
  EXPECT_EQ(query("SELECT faceid, personid FROM not_persons;"), "1|1\n");
  // Person 2 is named on the same photo, so nothing else qualifies.
  EXPECT_EQ(query("SELECT quote(suspectid) FROM faces WHERE faceid = 1;"), "NULL\n");
  // Face 3 has a person: it is neither marked nor recorded.
  const json::value handle = undo.to_json();
  const json::value& op = handle[std::string_view("ops")].get_array().at(0);
  // 25 is the JSON form of person 1 and 23 that of face 1.
  EXPECT_EQ(testing::json_text(op.get_array().at(1)), "[25,[23]]");

  // delete_records removes the mark and then refreshes the suggestion, which makes person 1
  // eligible for face 1 again.
  state_.apply(undo.to_json());
  EXPECT_EQ(query("SELECT count(*) FROM not_persons;"), "0\n");
  EXPECT_EQ(query("SELECT suspectid FROM faces WHERE faceid = 1;"), "1\n");
}

}  // namespace
}  // namespace Data::Lib
