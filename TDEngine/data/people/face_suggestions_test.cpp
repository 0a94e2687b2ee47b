/*
 * Checks how suggestions are chosen for faces and how a changed threshold alters them, using rows
 * written by SQL. SetUp creates two persons and three unnamed faces; the helpers run each Faces
 * call inside an edit and read the outcome back as text. The tests cover the choice of suspect,
 * named faces, which thresholds are accepted, and the different effects of raising and lowering.
 */
#include <gtest/gtest.h>

#include <limits>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"

namespace Data::Lib {
namespace {

class FaceSuggestions : public testing::library_test {
 protected:
  // Persons 1 (A) and 2 (B); faces 1 and 2 on photo 1, face 3 on photo 2, none named.
  void SetUp() override {
    // The base has to set up the library before photos can be added to it.
    library_test::SetUp();
    edit([&] {
      add_image(1);
      add_image(2);
    });
    EXPECT_EQ(sql("library.db",
                  "INSERT INTO persons(personid) VALUES (1), (2);"
                  "INSERT INTO faces(faceid, imageid) VALUES (1, 1), (2, 1), (3, 2);"),
              "");
  }

  // The result is carried out of the lambda by reference, because the edit runs the call inside
  // it.
  bool update(const std::set<FaceId>& ids) {
    bool updated = false;
    edit([&] { updated = Faces(db_).update_suggestions(ids); });
    return updated;
  }
  void set_threshold(const json::value& value) {
    json::value args = json::value::make_object();
    args["SuspectThreshold"] = value;
    edit([&] { Faces(db_).set_suspect_threshold(args); });
  }
  std::string suggestions() {
    // One line per face with fields separated by '|'; a NULL shows as nothing, so "3||" is a face
    // without a suggestion.
    return sql("library.db", "SELECT faceid, suspectid, suspect_conf FROM faces ORDER BY faceid;");
  }
  std::string stored() {
    // Reads the setting straight from its table, so the tests see what was stored and not what
    // read_threshold makes of it.
    return sql("library.db",
               "SELECT val FROM config_vars WHERE name = 'recognition/suspect_threshold';");
  }
};

TEST_F(FaceSuggestions, BestAdmissibleSuspectAtOrAboveTheThreshold) {
  // Face 1 has person 1 at 2.5 and person 2 at 1.75, so ruling out person 1 must yield person 2. A
  // name on photo 2 does not affect face 1 on photo 1. The last case shows that a score equal to
  // the threshold qualifies and 0.9 does not.
  const struct {
    const char* name;
    const char* setup;
    const char* faces;  // faces 1 and 3
  } cases[] = {
      {"best score", "", "1|1|2.5\n3||\n"},
      {"rejected person", "INSERT INTO not_persons VALUES (1, 1);", "1|2|1.75\n3||\n"},
      {"named on the same photo", "UPDATE faces SET personid = 1 WHERE faceid = 2;",
       "1|2|1.75\n3||\n"},
      {"named on another photo", "UPDATE faces SET personid = 1 WHERE faceid = 3;",
       "1|1|2.5\n3||\n"},
      {"below and at the threshold",
       "DELETE FROM face_suspects; INSERT INTO face_suspects VALUES (1, 1, 0.9), (3, 2, 1.0);",
       "1||\n3|2|1.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every face starts with a suggestion of 3.0 that no suspect row supports, so an update that
    // fails to overwrite or clear it shows up.
    sql("library.db",
        "DELETE FROM not_persons;"
        "UPDATE faces SET personid = NULL, suspectid = 2, suspect_conf = 3.0;"
        "DELETE FROM face_suspects;"
        "INSERT INTO face_suspects VALUES (1, 1, 2.5), (1, 2, 1.75), (3, 2, 0.5);");
    EXPECT_EQ(sql("library.db", c.setup), "");
    EXPECT_TRUE(update({FaceId(1), FaceId(3)}));
    EXPECT_EQ(sql("library.db",
                  "SELECT faceid, suspectid, suspect_conf FROM faces "
                  "WHERE faceid <> 2 ORDER BY faceid;"),
              c.faces);
  }
}

TEST_F(FaceSuggestions, NamedFacesKeepTheirSuggestionUnlessNothingQualifies) {
  // All three faces are named. Face 1 has a qualifying suspect at 2.5 but keeps 1.5; face 3 has
  // none and is cleared; face 2 is not in the set.
  sql("library.db",
      "UPDATE faces SET personid = 2, suspectid = 1, suspect_conf = 1.5;"
      "INSERT INTO face_suspects VALUES (1, 1, 2.5);");
  EXPECT_TRUE(update({FaceId(1), FaceId(3)}));
  EXPECT_EQ(suggestions(), "1|1|1.5\n2|1|1.5\n3||\n");
  const std::string before = suggestions();
  EXPECT_FALSE(update({}));
  EXPECT_EQ(suggestions(), before);
}

TEST_F(FaceSuggestions, ThresholdIsStoredOnlyForANewNumber) {
  // Negative numbers become 0 and 7 is kept as it is. 1.005 and 0.995 lie within 0.01 of the
  // current 1.0 and are ignored, as are the string and the non-finite numbers.
  const struct {
    json::value value;
    const char* stored;
  } cases[] = {
      {-3, "0\n"},
      {7, "7\n"},
      {1.005, "1\n"},
      {0.995, "1\n"},
      {json::value("2"), "1\n"},
      {std::numeric_limits<double>::quiet_NaN(), "1\n"},
      {std::numeric_limits<double>::infinity(), "1\n"},
      {-std::numeric_limits<double>::infinity(), "1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Resets the old value, since each outcome depends on the difference from it.
    edit([&] { Config(db_).set(Faces::suspect_threshold_key, 1.0); });
    set_threshold(c.value);
    EXPECT_EQ(stored(), c.stored);
  }
}

TEST_F(FaceSuggestions, AStringThresholdCountsAsOne) {
  // Read as a number, 3 would shut out the score of 2.5; the string falls back to 1.0 and lets it
  // through.
  edit([&] { Config(db_).set(Faces::suspect_threshold_key, json::value("3")); });
  sql("library.db", "INSERT INTO face_suspects VALUES (1, 1, 2.5);");
  EXPECT_TRUE(update({FaceId(1)}));
  EXPECT_EQ(suggestions(), "1|1|2.5\n2||\n3||\n");
}

TEST_F(FaceSuggestions, RaisingClearsAndLoweringFillsOnlyEmptySuggestions) {
  // Face 3 is given person 2 at 1.2 although person 1 scores 1.75, so it is visible later whether
  // its suggestion was chosen afresh.
  sql("library.db",
      "INSERT INTO face_suspects VALUES (1, 1, 2.5), (2, 1, 1.5), (3, 2, 1.2), (3, 1, 1.75);"
      "UPDATE faces SET suspectid = 2, suspect_conf = 1.2 WHERE faceid = 3;");
  EXPECT_TRUE(update({FaceId(1), FaceId(2)}));
  EXPECT_EQ(suggestions(), "1|1|2.5\n2|1|1.5\n3|2|1.2\n");
  // Clears 1.5 and 1.2, both below 2, and leaves 2.5.
  set_threshold(2);
  EXPECT_EQ(suggestions(), "1|1|2.5\n2||\n3||\n");
  // Face 1 already has a suggestion: it stays, though a lower threshold admits more.
  sql("library.db", "UPDATE faces SET suspectid = 2, suspect_conf = 2.1 WHERE faceid = 1;");
  // Faces 2 and 3 are empty and get their best suspects, 1.5 and 1.75. Face 1 keeps person 2 at
  // 2.1 even though person 1 has 2.5.
  set_threshold(1.0);
  EXPECT_EQ(suggestions(), "1|2|2.1\n2|1|1.5\n3|1|1.75\n");
}

TEST_F(FaceSuggestions, StatusReportsLimitsAndTheStoredValue) {
  json::value status;
  // This read comes before the test sets a threshold, so the current value equals the default.
  edit([&] { status = Faces(db_).get_suspect_threshold(); });
  EXPECT_EQ(status["SuspectThresholdMin"].get_integer(), 0);
  EXPECT_EQ(status["SuspectThresholdMax"].get_integer(), 4);
  EXPECT_EQ(status["SuspectThresholdDefault"].get_real(), 1.0);
  EXPECT_EQ(status["SuspectThreshold"].get_real(), 1.0);
  set_threshold(2.5);
  edit([&] { status = Faces(db_).get_suspect_threshold(); });
  EXPECT_EQ(status["SuspectThreshold"].get_real(), 2.5);
}

}  // namespace
}  // namespace Data::Lib
