/*
 * Checks which face becomes a person's picture and when the present one is kept. Each test
 * arranges the persons and faces rows with plain SQL, calls choose, and compares the thumbnail,
 * its auto mark and the serial number. The serial number shows whether a row was written, since it
 * grows by one with each new choice.
 */
#include <gtest/gtest.h>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"

namespace Data::Lib {
namespace {

class PersonThumbnail : public testing::library_test {
 protected:
  // Person 1; photo 1 missing, photos 2 to 4 present; faces 10 to 13 on photos 1 to 4.
  void SetUp() override {
    library_test::SetUp();
    edit([&] {
      for (int i = 1; i <= 4; ++i) add_image(i);
    });
    EXPECT_EQ(sql("library.db",
                  "UPDATE images SET present = imageid > 1;"
                  "INSERT INTO persons(personid, serial_number) VALUES (1, 5);"
                  "INSERT INTO faces(faceid, imageid, dirty_sem) VALUES (10, 1, 0), (11, 2, NULL),"
                  " (12, 3, 0), (13, 4, 0);"),
              "");
  }

  bool choose() {
    bool changed = false;
    edit([&] { changed = Persons(db_).auto_select_thumbnail(PersonId(1)); });
    return changed;
  }
  std::string person() {
    return sql("library.db", "SELECT thumbid, thumb_auto, serial_number FROM persons;");
  }
};

TEST_F(PersonThumbnail, ChoosesAPresentSurvivingFaceThenAPresentOneThenAny) {
  // With all four faces, 10 is taken first, 11 replaces it because its photo is present, and 12
  // ends the search because its dirty_sem is also set; 13 is not reached.
  const struct {
    const char* faces;
    const char* person;
  } cases[] = {
      {"10,11,12,13", "12|1|6\n"},
      {"10,11", "11|1|6\n"},
      {"10", "10|1|6\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faces);
    // The CASE has no ELSE, so faces outside the list get a NULL person and nothing carries over
    // from the case before.
    sql("library.db", std::string("UPDATE persons SET thumbid = NULL, thumb_auto = 0, "
                                  "serial_number = 5; UPDATE faces SET personid = CASE WHEN "
                                  "faceid IN (") +
                          c.faces + ") THEN 1 END;");
    EXPECT_TRUE(choose());
    EXPECT_EQ(person(), c.person);
  }
}

TEST_F(PersonThumbnail, KeepsItsOwnFaceAndAStoredPicture) {
  sql("library.db", "UPDATE faces SET personid = 1; UPDATE persons SET thumbid = 11;");
  EXPECT_FALSE(choose());
  EXPECT_EQ(person(), "11|0|5\n");
  // Without a thumbid, a stored picture that was not chosen automatically is enough to stop the
  // choice.
  sql("library.db", "UPDATE persons SET thumbid = NULL, thumb_jpeg = x'ffd8';");
  EXPECT_FALSE(choose());
  EXPECT_EQ(person(), "|0|5\n");
  // A face given away is replaced, whoever chose it.
  sql("library.db",
      "UPDATE persons SET thumbid = 11; UPDATE faces SET personid = NULL "
      "WHERE faceid = 11;");
  // The stored picture no longer matters, as it is looked at only when thumbid is NULL. Face 10 is
  // on the missing photo, so 12 wins.
  EXPECT_TRUE(choose());
  EXPECT_EQ(person(), "12|1|6\n");
}

TEST_F(PersonThumbnail, APersonWithoutFacesLosesItsThumbnailOnce) {
  // No face has a person here, so thumbnail 11 is not the person's own and is cleared.
  sql("library.db", "UPDATE persons SET thumbid = 11;");
  EXPECT_TRUE(choose());
  EXPECT_EQ(person(), "|1|6\n");
  // Still true, but with neither a candidate nor a thumbnail it returns before writing, so the
  // serial number stays 6.
  EXPECT_TRUE(choose());
  EXPECT_EQ(person(), "|1|6\n");
}

TEST_F(PersonThumbnail, ADeletedOrUnknownPersonIsLeftAlone) {
  // All four faces would qualify, but the row marked deleted is not found by the first select.
  sql("library.db", "UPDATE persons SET _df = 1; UPDATE faces SET personid = 1;");
  EXPECT_FALSE(choose());
  EXPECT_EQ(person(), "|0|5\n");
}

}  // namespace
}  // namespace Data::Lib
