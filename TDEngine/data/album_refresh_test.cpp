/*
 * Exercises the refresh of album dates and thumbnails against a database: which photos supply
 * them, when a user's thumbnail stays, and what happens at commit. Most tests set up rows, run the
 * updates and compare the stored row as text, with columns parted by | and NULL as nothing. The
 * first two tests call the updates directly through refresh(), while the later ones also go
 * through the marks and the commit.
 */
#include <gtest/gtest.h>

#include <regex>

#include "TDEngine/data/album_fixture.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {
namespace {

using dba::testing::log_capture;
using testing::album_test;

// Album 1 with its sub-album 2; images go into album 2, so every answer comes from the subtree.
class AlbumRefresh : public album_test {
 protected:
  void SetUp() override {
    album_test::SetUp();
    album_row(1, "NULL");
    album_row(2, "1");
  }
  void member(std::int64_t image, std::int64_t album = 2) {
    exec("INSERT INTO album_images(albumid,imageid) VALUES (" + std::to_string(album) + "," +
         std::to_string(image) + ");");
  }
  // update_dates and update_thumbnail of album 1; "changed dates|changed thumbnail".
  std::string refresh() {
    // Both updates share one transaction and one built tree. Each bool prints as 1 or 0, so "0|1"
    // means that only the thumbnail changed.
    dba::unique_transaction tr(db_);
    Albums albums(db_);
    const auto cache = albums.get_cache();
    const bool dates = albums.update_dates(AlbumId(1), *cache);
    const bool thumb = albums.update_thumbnail(AlbumId(1), *cache);
    tr.commit();
    return std::to_string(dates) + "|" + std::to_string(thumb);
  }
  std::string row() {
    return query(
        "SELECT date_first, date_median, date_last, thumbid, thumb_auto, serial_number FROM "
        "albums WHERE albumid = 1;");
  }
};

TEST_F(AlbumRefresh, DatesOfOneToThreeImagesWithTiesAndTheHiddenFallback) {
  struct image {
    std::int64_t id;
    const char* date;
    int precision;
    bool hidden;
    bool present;
  };
  struct scenario {
    const char* name;
    std::vector<image> images;
    const char* expected;  // first|median|last|thumbid
  };
  // Letters stand for dates and are expanded below. With two photos the median index is (2 - 1) /
  // 2 = 0, hence A|A|C. Where dates are equal, photo 11 with precision 1 sorts before photo 12
  // with precision 3, which gives A1|A1|A3 and thumbnail 11.
  const scenario cases[] = {
      {"none", {}, "|||"},
      {"one", {{10, "20200101T000000", 0, false, true}}, "A|A|A|10"},
      {"two: median is the earlier",
       {{11, "20200301T000000", 0, false, true}, {10, "20200101T000000", 0, false, true}},
       "A|A|C|10"},
      {"three",
       {{10, "20200101T000000", 0, false, true},
        {12, "20200301T000000", 0, false, true},
        {11, "20200201T000000", 0, false, true}},
       "A|B|C|10"},
      {"equal dates order by precision, thumbnail tie by id",
       {{12, "20200101T000000", 3, false, true}, {11, "20200101T000000", 1, false, true}},
       "A1|A1|A3|11"},
      {"hidden only counts when all are hidden",
       {{10, "20200101T000000", 0, true, true}, {11, "20200301T000000", 0, false, true}},
       "C|C|C|11"},
      {"all hidden",
       {{10, "20200101T000000", 0, true, true}, {11, "20200301T000000", 0, true, true}},
       "A|A|C|10"},
      {"absent images never count", {{10, "20200101T000000", 0, false, false}}, "|||"},
  };
  // Turns each letter key into the date text the query returns. The inserted texts contain none of
  // the keys, so searching on from at + 1 cannot match them again.
  auto expand = [](std::string s) {
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"A1", "20200101T000000 1"},
                                                          {"A3", "20200101T000000 3"},
                                                          {"A", "20200101T000000 0"},
                                                          {"B", "20200201T000000 0"},
                                                          {"C", "20200301T000000 0"}}) {
      for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
        if (at + key.size() < s.size() && s[at + key.size()] != '|') continue;
        s.replace(at, key.size(), value);
      }
    }
    return s;
  };
  for (const scenario& c : cases) {
    // With thumbid back at NULL, update_thumbnail skips its check for a user's choice whatever
    // thumb_auto holds from the case before.
    exec(
        "DELETE FROM album_images; DELETE FROM image_files; DELETE FROM images;"
        "UPDATE albums SET date_first = NULL, date_median = NULL, date_last = NULL, "
        "thumbid = NULL;");
    for (const image& i : c.images) {
      image_row(i.id, i.date, i.precision, i.hidden, i.present);
      member(i.id);
    }
    refresh();
    EXPECT_EQ(query("SELECT date_first, date_median, date_last, thumbid FROM albums WHERE "
                    "albumid = 1;"),
              expand(c.expected) + "\n")
        << c.name;
    EXPECT_EQ(refresh(), "0|0") << c.name << ": a second refresh changes nothing";
  }
}

TEST_F(AlbumRefresh, UserThumbnailsAreKeptOrReplacedAndSerialsCountChanges) {
  image_row(10, "20200101T000000");
  image_row(11, "20200201T000000");
  member(10);
  member(11);
  EXPECT_EQ(refresh(), "1|1");
  EXPECT_EQ(query("SELECT thumbid, thumb_auto, serial_number FROM albums WHERE albumid = 1;"),
            "10|1|1\n");

  // The user's choice stays while its image is in the subtree and has a file.
  exec("UPDATE albums SET thumbid = 11, thumb_auto = 0 WHERE albumid = 1;");
  EXPECT_EQ(refresh(), "0|0");
  // Without a file, photo 11 no longer holds as the user's choice, and photo 10, the earliest, is
  // chosen. The dates do not depend on image_files, so only the thumbnail reports a change, and
  // the serial goes from 1 to 2.
  exec("DELETE FROM image_files WHERE imageid = 11;");
  EXPECT_EQ(refresh(), "0|1");
  EXPECT_EQ(query("SELECT thumbid, thumb_auto, serial_number FROM albums WHERE albumid = 1;"),
            "10|1|2\n");

  // Clearing counts in the serial and keeps thumb_auto; set_thumbnail returns to automatic.
  exec(
      "UPDATE albums SET thumbid = 11, thumb_auto = 0 WHERE albumid = 1;"
      "DELETE FROM album_images;");
  EXPECT_EQ(refresh(), "1|1");
  EXPECT_EQ(row(), "||||0|3\n");
  member(10);
  // Photo 10 is stored with thumb_auto still 0. set_thumbnail turns the flag on, then finds photo
  // 10 already there, so the serial stays at 3.
  exec("UPDATE albums SET thumbid = 10 WHERE albumid = 1;");
  edit([&] {
    Albums albums(db_);
    albums.set_thumbnail(AlbumId(1));
    albums.set_thumbnail(AlbumId(404));
  });
  EXPECT_EQ(query("SELECT thumbid, thumb_auto, serial_number FROM albums WHERE albumid = 1;"),
            "10|1|3\n");
  EXPECT_EQ(query("SELECT count(*) FROM albums WHERE albumid = 404;"), "0\n");
}

// The refresh of marked albums reads an album's content once for its dates and its thumbnail;
// it stores and logs (INFO) what update_dates and update_thumbnail, each with its own queries,
// store and log: the same statements and row counts, table objects' serials aside.
TEST_F(AlbumRefresh, MarkedAlbumsStoreAndLogWhatTheSeparateQueriesDo) {
  album_row(3, "1");
  album_row(4, "NULL");
  album_row(5, "NULL");
  image_row(10, "20200301T000000", 0, true);
  image_row(11, "20200201T000000", 2);
  image_row(12, "20200101T000000", 0, false, false);
  image_row(13, "20200201T000000", 1, true);
  image_row(14, "20200401T000000", 0, true);
  image_row(15, "20200501T000000");
  for (const std::int64_t image : {10, 11, 12, 13}) member(image);
  member(14, 3);  // only hidden images
  member(15, 4);  // a user's thumbnail that stays
  member(12, 5);  // only an absent image
  // Forty sub-albums below album 4: its content names them as one long list.
  for (std::int64_t album = 100; album < 140; ++album) album_row(album, "4");
  image_row(16, "20200601T000000");
  member(16, 139);
  const std::set<AlbumId> albums{AlbumId(1), AlbumId(2), AlbumId(3), AlbumId(4), AlbumId(5)};
  const auto run = [&](bool marked) {
    // Both runs must start from the same rows. Album 4 holds a user's thumbnail; album 5 has an
    // automatic one that gets cleared, since its only photo is absent.
    exec(
        "UPDATE albums SET date_first = NULL, date_median = NULL, date_last = NULL, "
        "thumbid = NULL, thumb_auto = 0, serial_number = 0;"
        "UPDATE albums SET thumbid = 15 WHERE albumid = 4;"
        "UPDATE albums SET thumbid = 10, thumb_auto = 1 WHERE albumid = 5;");
    dba::unique_transaction tr(db_);
    Albums table(db_);
    const auto cache = table.get_cache();
    // Capture starts after get_cache, so anything logged while the cache is prepared stays out of
    // the comparison.
    log_capture log(applog::INFO);
    table.cache_invalidate_rows(albums, false);
    if (marked) {
      table.update_albums_now();
    } else {
      for (const AlbumId album : albums) {
        table.update_dates(album, *cache);
        table.update_thumbnail(album, *cache);
      }
      // The direct calls leave the marks standing; without this the commit would refresh the
      // albums again.
      cache->albums_to_update.clear();
    }
    tr.commit();
    std::string lines = log.text();
    // Time stamps, DB numbers and names such as t12 can differ between runs, so they are evened
    // out before the texts are compared.
    for (const auto& [pattern, by] :
         {std::pair{"- [0-9:.]+ .{8} ", ""}, std::pair{"DB\\[[0-9]+\\]", "DB[]"},
          std::pair{"\\bt[0-9]{2}[0-9a-z]*\\b", "t"}})
      lines = std::regex_replace(lines, std::regex(pattern), by);
    return lines + query("SELECT * FROM albums ORDER BY albumid;");
  };
  const std::string separate = run(false);
  // The thumbnail query of album 1 takes hidden photos too and finds 10, 11, 13 and 14 through
  // albums 2 and 3; its first dates query finds only 11.
  EXPECT_NE(separate.find(" 4 rows"), std::string::npos);  // the candidates of album 1
  // The last date comes from photo 16, which lies in sub-album 139.
  EXPECT_EQ(query("SELECT date_first, date_last, thumbid FROM albums WHERE albumid = 4;"),
            "20200501T000000 0|20200601T000000 0|15\n");
  EXPECT_EQ(run(true), separate);
}

TEST_F(AlbumRefresh, RefreshRunsInsideTheCommitAndAFailingOneStoresNothing) {
  image_row(10, "20200101T000000");
  AlbumsImages members(db_);
  {
    log_capture log(applog::DEBUG);
    edit([&] { Albums(db_).update_albums_now(); });
    EXPECT_TRUE(log.contains("Albums::update_albums_now() start"));
    EXPECT_TRUE(log.contains("Albums::update_albums_now() done"));
  }
  // The trigger makes an update of any album row fail, so the refresh inside the commit throws.
  exec(
      "CREATE TRIGGER no_album_updates BEFORE UPDATE ON albums BEGIN "
      "SELECT RAISE(ABORT, 'albums are read-only'); END;");
  {
    dba::unique_transaction tr(db_);
    // The row goes in through the table object, not plain SQL, so that the insert hooks mark the
    // albums.
    members.albumid.set(AlbumId(2));
    members.imageid.set(ImageId(10));
    members.insert();
    // The refresh runs before the commit is done, so its failure also takes back the new
    // membership.
    EXPECT_ANY_THROW(tr.commit());
  }
  EXPECT_EQ(query("SELECT count(*) FROM album_images;"), "0\n");
  EXPECT_EQ(row(), "||||0|0\n");
  exec("DROP TRIGGER no_album_updates;");
  // A transaction rolled back as a whole runs no refresh.
  {
    dba::unique_transaction tr(db_);
    members.albumid.set(AlbumId(2));
    members.imageid.set(ImageId(10));
    members.insert();
  }
  // This commit has no edits of its own; a mark left over from the rollback would be refreshed
  // here.
  edit([] {});
  EXPECT_EQ(row(), "||||0|0\n");
}

}  // namespace
}  // namespace Data::Lib
