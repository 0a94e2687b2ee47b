/*
 * Builds the synthetic face library and checks it with SQL: one query must find a row of every
 * promised kind, another must find no row breaking a rule, and the table sizes must match the
 * shape and the builder's summary. The fixture holds this check once, so the small and the full
 * shape run through the same steps. Two further tests compare the dumps of two builds, and make
 * sure that a refused shape leaves no face behind.
 */
#include "TDEngine/ui_people/ui_face_world.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "TDEngine/testing/ui_harness.hpp"

namespace Logic {
namespace ui_face_world_test {

// Each kind of row the world promises (a count above 0) and each rule it keeps (a count of
// rows breaking it, 0), by plain SQL over the closed file.
constexpr const char* present_query = R"(
SELECT 'person', count(*) FROM live_faces WHERE personid IS NOT NULL AND dirty_sem = 0
UNION ALL SELECT 'manual', count(*) FROM live_faces WHERE personid IS NOT NULL AND dirty_sem IS NULL
UNION ALL SELECT 'manual tag only', count(*) FROM live_faces WHERE bbox_x IS NULL AND tag_x IS NOT NULL
UNION ALL SELECT 'suspect', count(*) FROM live_faces WHERE personid IS NULL AND suspectid IS NOT NULL
  AND suspect_conf > 0
UNION ALL SELECT 'unknown', count(*) FROM live_faces WHERE personid IS NULL AND suspectid IS NULL
UNION ALL SELECT 'face without dirty_sem', count(*) FROM live_faces WHERE personid IS NULL
  AND dirty_sem IS NULL
UNION ALL SELECT 'on absent', count(*) FROM live_faces f JOIN images i USING (imageid) WHERE NOT i.present
UNION ALL SELECT 'on hidden', count(*) FROM live_faces f JOIN images i USING (imageid) WHERE i.hidden
UNION ALL SELECT 'on turned', count(*) FROM live_faces f JOIN images i USING (imageid)
  WHERE i.manipulations LIKE '%rotate%'
UNION ALL SELECT 'on cropped', count(*) FROM live_faces f JOIN images i USING (imageid)
  WHERE i.manipulations LIKE '%rcrop%'
UNION ALL SELECT 'photo without faces', count(*) FROM images WHERE imageid NOT IN (SELECT imageid FROM faces)
UNION ALL SELECT 'cluster of one', count(*) FROM face_clusters WHERE face_count = 1
UNION ALL SELECT 'cluster of many', count(*) FROM face_clusters WHERE face_count > 1
UNION ALL SELECT 'suspect scores', count(DISTINCT zvr_score) FROM face_suspects
UNION ALL SELECT 'not-person marks', count(*) FROM not_persons
UNION ALL SELECT 'face thumbnail', count(*) FROM live_persons WHERE thumbid IS NOT NULL
UNION ALL SELECT 'jpeg thumbnail', count(*) FROM live_persons WHERE hex(thumb_jpeg) LIKE 'FFD8%'
UNION ALL SELECT 'local external id', count(*) FROM external_persons WHERE local_flag = 1
UNION ALL SELECT 'other external id', count(*) FROM external_persons WHERE local_flag = 0
UNION ALL SELECT 'person without faces', count(*) FROM live_persons
  WHERE personid NOT IN (SELECT personid FROM faces WHERE personid IS NOT NULL)
UNION ALL SELECT 'deleted persons', count(*) FROM persons WHERE _df IS NOT NULL
UNION ALL SELECT 'deleted faces', count(*) FROM faces WHERE _df IS NOT NULL
UNION ALL SELECT 'deleted groups', count(*) FROM groups WHERE _df IS NOT NULL
UNION ALL SELECT 'empty group', count(*) FROM live_groups
  WHERE groupid NOT IN (SELECT groupid FROM person_groups)
UNION ALL SELECT 'group thumbnail', count(*) FROM live_groups WHERE thumbid IS NOT NULL;
)";

constexpr const char* broken_query = R"(
SELECT 'live face of a deleted person', count(*) FROM live_faces f JOIN persons p
  ON p.personid IN (f.personid, f.suspectid) WHERE p._df IS NOT NULL
UNION ALL SELECT 'mark or member of a deleted person', count(*) FROM persons p
  WHERE p._df IS NOT NULL AND (p.personid IN (SELECT personid FROM not_persons)
    OR p.personid IN (SELECT personid FROM person_groups))
UNION ALL SELECT 'cluster count', count(*) FROM face_clusters c
  WHERE face_count <> (SELECT count(*) FROM faces f WHERE f.clusterid = c.clusterid)
UNION ALL SELECT 'cluster of a named or deleted face', count(*) FROM faces
  WHERE clusterid IS NOT NULL AND (personid IS NOT NULL OR suspectid IS NOT NULL OR _df IS NOT NULL)
UNION ALL SELECT 'thumbnail of another person', count(*) FROM persons p JOIN faces f
  ON f.faceid = p.thumbid WHERE f.personid IS NOT p.personid
UNION ALL SELECT 'suspect without its score row', count(*) FROM live_faces f
  WHERE suspectid IS NOT NULL AND NOT EXISTS (SELECT 1 FROM face_suspects s
    WHERE s.faceid = f.faceid AND s.personid = f.suspectid AND s.zvr_score = f.suspect_conf)
UNION ALL SELECT 'mark on the suspect itself', count(*) FROM not_persons n JOIN faces f
  USING (faceid) WHERE n.personid IS f.suspectid
UNION ALL SELECT 'box off the photo', count(*) FROM faces f JOIN images i USING (imageid)
  WHERE bbox_x - bbox_w / 2 < 0 OR bbox_x + bbox_w / 2 > image_width
    OR bbox_y - bbox_h / 2 < 0 OR bbox_y + bbox_h / 2 > image_height
UNION ALL SELECT 'unsettled', (SELECT count(*) FROM images WHERE processed <> 1)
  + (SELECT count(*) FROM faces WHERE dirty_sem <> 0)
  + (SELECT count(*) FROM persons WHERE dirty_sem IS NOT 0);
PRAGMA integrity_check;
)";

class FaceWorld : public testing::ui_harness_test {
 protected:
  // "name|count" lines into a map.
  static std::map<std::string, long> counts(const std::string& output) {
    std::map<std::string, long> out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      const auto bar = line.rfind('|');
      if (bar != std::string::npos) out[line.substr(0, bar)] = std::stol(line.substr(bar + 1));
    }
    return out;
  }

  void expect_whole_world(const testing::face_world_shape& shape) {
    const testing::face_world_summary summary = testing::build_face_world(*library_, shape);
    for (const auto& [what, n] : counts(oracle(present_query))) EXPECT_GT(n, 0) << what;
    const std::string broken = oracle(broken_query);
    for (const auto& [what, n] : counts(broken)) EXPECT_EQ(n, 0) << what;
    // The `ok` comes from the last statement, so finding it also shows that the script ran to its
    // end; an empty output would give the loop above nothing to test.
    EXPECT_NE(broken.find("\nok\n"), std::string::npos) << broken;
    // Count and highest id both equal to the number of faces mean ids 1 to F without a gap. For
    // the small shape the text is 300|300, 24, 8, 102, 36: 100 photos carry 296 faces and two more
    // photos the last 4; 30 clusters of one and 6 shared ones make 36.
    EXPECT_EQ(sql("SELECT count(*), max(faceid) FROM faces; SELECT count(*) FROM persons;"
                  "SELECT count(*) FROM groups; SELECT count(*) FROM images;"
                  "SELECT count(*) FROM face_clusters;"),
              std::to_string(shape.faces) + "|" + std::to_string(shape.faces) + "\n" +
                  std::to_string(shape.persons) + "\n" + std::to_string(shape.groups) + "\n" +
                  std::to_string(summary.photos) + "\n" + std::to_string(summary.clusters) + "\n");
  }
};

// Some kinds rest on a single row here: person 20 and group 6 are the only soft-deleted ones and
// group 7 is the only empty live group, so a shape below these ids would fail.
TEST_F(FaceWorld, SmallWorldHoldsEveryKindOfRow) { expect_whole_world(testing::small_face_world); }

// Also reaches rules the small ids do not, such as person 97 without a first name and a second
// soft-deleted person, 70.
TEST_F(FaceWorld, FullWorldHoldsEveryKindOfRow) { expect_whole_world(testing::full_face_world); }

// Two builds of one shape are the same file content, also the JPEG thumbnails.
TEST_F(FaceWorld, BuildsAreRepeatable) {
  testing::build_face_world(*library_, testing::small_face_world);
  const std::string other_base = path("other");
  std::filesystem::create_directories(other_base);
  auto other = Data::LibDB::make(other_base);
  other->create();
  testing::build_face_world(*other, testing::small_face_world);
  // Both libraries are closed first, because the dumps are taken from the database files by a
  // separate sqlite3 run.
  other->close();
  close();
  const auto file_dump = [](const std::string& base) {
    return Data::testing::sorted_dump(dba::testing::run_sqlite3(
        base + "/" + Data::LibDB::data_folder + "/" + Data::LibDB::main_file, ".dump"));
  };
  const std::string mine = file_dump(base_);
  // Guards the comparison below, which two empty dumps would pass too: face 300, the last one,
  // must be there with a NULL `_df`.
  EXPECT_NE(mine.find("INSERT INTO faces VALUES(NULL,300,"), std::string::npos);
  EXPECT_EQ(mine, file_dump(other_base));
}

// With two persons `persons - 1` is 1, so every pick and every alternate would be person 1. The
// builder checks this before it opens its transaction.
TEST_F(FaceWorld, TooFewPersonsAreRefusedBeforeAnyRow) {
  EXPECT_THROW(testing::build_face_world(*library_, {10, 2, 1}), std::invalid_argument);
  EXPECT_EQ(rows("SELECT count(*) FROM faces"), "0");
}

}  // namespace ui_face_world_test
}  // namespace Logic
