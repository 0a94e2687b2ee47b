// The upgrade's album and group steps with the real upkeep, on old files written in SQL,
// against the values plain recursive SQL computes from the same rows.
#include <gtest/gtest.h>

#include "TDEngine/data/albums/album_oracle.hpp"
#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/libdb/upgrade_fixture.hpp"

namespace Data::testing {
namespace {

// What the old files of these versions hold besides the legacy tables.
constexpr const char* old_tables = R"(
ALTER TABLE images ADD COLUMN present INTEGER DEFAULT 0;
ALTER TABLE images ADD COLUMN hidden INTEGER DEFAULT 0;
ALTER TABLE images ADD COLUMN image_date_orig TEXT;
ALTER TABLE albums ADD COLUMN date_first TEXT;
ALTER TABLE albums ADD COLUMN date_median TEXT;
ALTER TABLE albums ADD COLUMN date_last TEXT;
ALTER TABLE albums ADD COLUMN thumbid INTEGER;
ALTER TABLE albums ADD COLUMN thumb_auto INTEGER DEFAULT 0;
ALTER TABLE albums ADD COLUMN serial_number INTEGER DEFAULT 0;
CREATE TABLE album_images(albumid INTEGER, imageid INTEGER, image_position INTEGER,
  PRIMARY KEY (albumid, imageid));
CREATE TABLE groups(groupid INTEGER PRIMARY KEY, group_name TEXT, thumbid INTEGER,
  thumb_auto INTEGER DEFAULT 0, serial_number INTEGER DEFAULT 0);
CREATE TABLE person_groups(groupid INTEGER, personid INTEGER, PRIMARY KEY (groupid, personid));
)";

// Every album and group holds a stale value that only a recomputation replaces.
constexpr const char* stale_values =
    "UPDATE albums SET date_first = '19000101T000000 0', date_median = "
    "'19000101T000000 0', date_last = '19000101T000000 0', thumbid = 0, "
    "thumb_auto = 1; UPDATE groups SET thumbid = 0, thumb_auto = 1;";

// Installs library_operations after the base fixture is set up, so the upgrade runs the real album
// and group code. As this happens in SetUp, a test that sets the fixture up again gets them again.
class AlbumUpkeepUpgrade : public upgrade_test {
 protected:
  void SetUp() override {
    upgrade_test::SetUp();
    Lib::set_table_operations(std::make_shared<Lib::library_operations>());
  }
};

TEST_F(AlbumUpkeepUpgrade, EachStepRecomputesBelowItsVersionAndLaterFilesKeepTheirValues) {
  struct version_case {
    std::int32_t version;
    bool thumbnails;  // row 4, below 8
    bool dates;       // row 7, below 16
    bool groups;      // row 9, below 21
  };
  // Each version sits at the edge of a step: 7 is below 8, 16 and 21, so all three run; 15 leaves
  // out the thumbnails, 20 the dates too, and 21 runs none.
  const version_case cases[] = {{7, true, true, true},
                                {15, false, true, true},
                                {20, false, false, true},
                                {21, false, false, false}};
  for (const version_case& c : cases) {
    SCOPED_TRACE(c.version);
    // The framework has already run SetUp before the body, so each case first tears that down and
    // starts afresh; the framework's own TearDown ends the last one.
    TearDown();
    SetUp();
    // The stale values go last because their UPDATEs reach only rows that already exist. The 300
    // albums and 50 groups are the counts expected below.
    make_legacy(c.version, std::string(old_tables) + seeded_rows(300, 3000, 50) + stale_values);
    upgrade_ok();
    const std::string albums = sql(album_stored_query);
    const std::string oracle = sql(album_oracle_query());
    // Makes sure there is something to compare: two empty results would be equal as well.
    ASSERT_EQ(std::count(oracle.begin(), oracle.end(), '\n'), 300);
    // Split the five columns: dates (1-3) and the thumbnail (4).
    auto column = [](const std::string& rows, std::initializer_list<int> keep) {
      std::string out, line;
      for (std::size_t at = 0; at < rows.size();) {
        const std::size_t end = rows.find('\n', at);
        line = rows.substr(at, end - at);
        // Relies on each row ending in a newline. Without one, end would be npos and this sum
        // would wrap to 0, starting the loop over.
        at = end + 1;
        std::vector<std::string> cells;
        // Empty cells are kept, so positions hold: 7||||9 gives five cells, and keeping 0 and 4
        // yields 7|9|.
        for (std::size_t p = 0;;) {
          const std::size_t bar = line.find('|', p);
          cells.push_back(line.substr(p, bar - p));
          if (bar == std::string::npos) break;
          p = bar + 1;
        }
        for (const int k : keep) out += cells.at(k) + "|";
        out += "\n";
      }
      return out;
    };
    // The three dates are joined without a separator, hence the run-together literal. A null date
    // makes the whole expression null, so such an album is not counted as stale.
    const std::string stale_dates =
        sql("SELECT count(*) FROM albums WHERE date_first || date_median || date_last = "
            "'19000101T000000 019000101T000000 019000101T000000 0';");
    // Dates and thumbnails are compared apart because version 15 recomputes the dates but keeps
    // thumbid at 0, where whole rows would differ.
    if (c.dates) {
      EXPECT_EQ(column(albums, {0, 1, 2, 3}), column(oracle, {0, 1, 2, 3}));
      EXPECT_EQ(stale_dates, "0\n");
    } else {
      EXPECT_EQ(stale_dates, "300\n");
    }
    const std::string stale_thumbs = sql("SELECT count(*) FROM albums WHERE thumbid = 0;");
    if (c.thumbnails) {
      EXPECT_EQ(column(albums, {0, 4}), column(oracle, {0, 4}));
    } else {
      EXPECT_EQ(stale_thumbs, "300\n");
    }
    // Asked at version 7 alone, where every step ran; later, a kept thumbid of 0 or a kept 1900
    // date would count as not null too.
    if (c.version == 7) {  // the seed gives almost every album and group something to show
      EXPECT_EQ(sql("SELECT (SELECT count(*) FROM albums WHERE thumbid IS NOT NULL AND "
                    "date_first IS NOT NULL) > 250, (SELECT count(*) FROM groups WHERE thumbid "
                    "IS NOT NULL) > 45;"),
                "1|1\n");
    }
    if (c.groups) {
      EXPECT_EQ(sql(group_stored_query), sql(group_oracle_query));
    } else {
      // With the step skipped, all 50 groups must still hold the 0 written before the upgrade.
      EXPECT_EQ(sql("SELECT count(*) FROM groups WHERE thumbid = 0;"), "50\n");
    }
  }
}

}  // namespace
}  // namespace Data::testing
