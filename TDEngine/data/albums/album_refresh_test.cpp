/*
 * Checks that the dates and thumbnail stored for an album match what its photos give, whether they
 * are recomputed from all rows, from marks at commit, or from content kept between commits. Photos
 * put into album 2 are checked in album 1, so the answers have to come up through the tree. Plain
 * SQL sets the scene, while edits through the table objects mark albums for the refresh that
 * commit runs. Results are compared as text. A random sequence of edits is checked against a query
 * that recomputes the albums, and a step count checks the cost of one arriving photo.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>

#include "TDEngine/data/albums/album_fixture.hpp"
#include "TDEngine/data/albums/album_oracle.hpp"
#include "TDEngine/testing/vm_steps.hpp"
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
    dba::unique_transaction tr(db_);
    Albums albums(db_);
    const auto cache = albums.get_cache();
    const bool dates = albums.update_dates(AlbumId(1), *cache);
    const bool thumb = albums.update_thumbnail(AlbumId(1), *cache);
    tr.commit();
    return std::to_string(dates) + "|" + std::to_string(thumb);
  }
  // NULL columns come out empty: "||||0|0" is an album without dates or thumbnail, with thumb_auto
  // 0 and serial_number 0.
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
  // A letter stands for a date at precision 0, a letter with a digit for a date at that precision;
  // expand turns them into the stored text. For two photos the median is row (2 - 1) / 2 = 0, the
  // earlier one; for three it is row 1, whatever the order of insertion.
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
  auto expand = [](std::string s) {
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"A1", "20200101T000000 1"},
                                                          {"A3", "20200101T000000 3"},
                                                          {"A", "20200101T000000 0"},
                                                          {"B", "20200201T000000 0"},
                                                          {"C", "20200301T000000 0"}}) {
      for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
        // Replaces a key only where it ends a field, so a letter followed by a digit is not taken
        // for the plain letter.
        if (at + key.size() < s.size() && s[at + key.size()] != '|') continue;
        s.replace(at, key.size(), value);
      }
    }
    return s;
  };
  for (const scenario& c : cases) {
    // The cases share one database, so the photos and results of the previous case have to go
    // first. The serial is not reset, and the check below leaves it out.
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
  // Only the file row goes. Photo 11 still counts for the dates, which stay, but it no longer
  // passes keeps_user_thumbnail, so photo 10 takes over, thumb_auto returns to 1 and the serial
  // goes to 2.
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
  // The album shows photo 10 with thumb_auto still 0. set_thumbnail makes it automatic, and as
  // photo 10 is also the computed choice, the serial stays at 3.
  exec("UPDATE albums SET thumbid = 10 WHERE albumid = 1;");
  edit([&] {
    Albums albums(db_);
    albums.set_thumbnail(AlbumId(1));
    // No album has this id: set_thumbnail ends after its update and must not create a row.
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
    // Both runs start from the same rows. Album 4 has a user's thumbnail to keep, album 5 an
    // automatic one on photo 10, which is not in that album and has to be cleared.
    exec(
        "UPDATE albums SET date_first = NULL, date_median = NULL, date_last = NULL, "
        "thumbid = NULL, thumb_auto = 0, serial_number = 0;"
        "UPDATE albums SET thumbid = 15 WHERE albumid = 4;"
        "UPDATE albums SET thumbid = 10, thumb_auto = 1 WHERE albumid = 5;");
    dba::unique_transaction tr(db_);
    Albums table(db_);
    const auto cache = table.get_cache();
    log_capture log(applog::INFO);
    table.cache_invalidate_rows(albums, false);
    if (marked) {
      table.update_albums_now();
    } else {
      for (const AlbumId album : albums) {
        table.update_dates(album, *cache);
        table.update_thumbnail(album, *cache);
      }
      // The marks are dropped by hand, otherwise the commit would refresh the same albums again
      // and log more statements than the other run.
      cache->albums_to_update.clear();
    }
    tr.commit();
    // Details that vary between runs are cut to one form, such as DB[12] to DB[]. The album rows
    // are appended, so one comparison covers both log and result.
    std::string lines = log.text();
    for (const auto& [pattern, by] :
         {std::pair{"- [0-9:.]+ .{8} ", ""}, std::pair{"DB\\[[0-9]+\\]", "DB[]"},
          std::pair{"\\bt[0-9]{2}[0-9a-z]*\\b", "t"}})
      lines = std::regex_replace(lines, std::regex(pattern), by);
    return lines + query("SELECT * FROM albums ORDER BY albumid;");
  };
  const std::string separate = run(false);
  // Album 1 reaches photos 10, 11, 13 and 14 through albums 2 and 3, while 12 is absent. Three of
  // the four are hidden but still read, since the thumbnail may have to fall back on them.
  EXPECT_NE(separate.find(" 4 rows"), std::string::npos);  // the candidates of album 1
  // Photo 16 reaches album 4 through sub-album 139 and gives the last date; the thumbnail stays
  // photo 15.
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
  // Makes a write to an album row fail, so the refresh inside commit throws. The new membership
  // must then go with the transaction instead of staying without its album dates.
  exec(
      "CREATE TRIGGER no_album_updates BEFORE UPDATE ON albums BEGIN "
      "SELECT RAISE(ABORT, 'albums are read-only'); END;");
  {
    dba::unique_transaction tr(db_);
    members.albumid.set(AlbumId(2));
    members.imageid.set(ImageId(10));
    members.insert();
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
  // A commit without edits gives marks left by the rollback a chance to run; album 1 must still be
  // empty.
  edit([] {});
  EXPECT_EQ(row(), "||||0|0\n");
}

// Photos change one by one in albums that keep their content between commits: after every
// commit (and every rollback) each album holds what a read of all its rows gives.
TEST_F(AlbumRefresh, KeptContentsFollowEditsOfTheirPhotosThroughCommitsAndRollbacks) {
  album_row(3, "1");
  album_row(4, "2");
  album_row(5, "NULL");
  const char* dates[] = {"20200101T000000", "20200201T000000", "20200301T000000"};
  std::mt19937 random(7);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  constexpr int photos = 40;
  for (int id = 1; id <= photos; ++id) {
    // Three dates and two precisions for forty photos make ties common, so the later sort columns
    // often decide.
    image_row(id, dates[pick(3)], pick(2), pick(4) == 0, pick(5) != 0);
    if (pick(3) == 0)
      exec("UPDATE images SET image_date_orig = '" + std::string(dates[pick(3)]) +
           "' WHERE imageid = " + std::to_string(id) + ";");
    member(id, 2 + pick(4));
  }
  // The photos were written by plain SQL, so the albums are marked by hand for a first full
  // refresh.
  edit([&] {
    Albums(db_).cache_invalidate_rows({AlbumId(1), AlbumId(2), AlbumId(3), AlbumId(4), AlbumId(5)},
                                      false);
  });
  // Lists the albums whose stored values differ from the recomputed ones, so an empty text means
  // agreement. The left joins keep albums without photos in the comparison, and IS NOT treats two
  // NULLs as equal.
  const auto oracle = [&] {
    return query(
        std::string(Data::testing::album_content_cte) +
        "SELECT a.albumid, a.date_first, a.date_median, a.date_last, a.thumbid, "
        "dates.f, dates.m, dates.l, thumbs.imageid FROM albums a LEFT JOIN dates ON dates.root "
        "= a.albumid LEFT JOIN thumbs ON thumbs.root = a.albumid WHERE a._df IS NULL AND "
        "(coalesce(a.date_first, '') IS NOT coalesce(dates.f, '') OR "
        "coalesce(a.date_median, '') IS NOT coalesce(dates.m, '') OR "
        "coalesce(a.date_last, '') IS NOT coalesce(dates.l, '') OR "
        "a.thumbid IS NOT thumbs.imageid);");
  };
  ASSERT_EQ(oracle(), "");
  int kept = 0;
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE(step);
    {
      dba::unique_transaction tr(db_);
      // Some edits go into a savepoint that rolls back while the transaction goes on.
      std::optional<dba::unique_transaction> inner;
      if (pick(5) == 0) inner.emplace(db_);
      for (int edits = 1 + pick(3); edits > 0; --edits) {
        const ImageId image(1 + pick(photos));
        const AlbumId album(1 + pick(5));
        Images images(db_);
        AlbumsImages members(db_);
        switch (pick(8)) {
          case 0:
          case 1:
            // The photo must still exist, since case 6 deletes photos and nothing here inserts
            // them again, and it must not be in the album yet.
            if (images.count(dba::select_set(images), images.imageid == image) != 0 &&
                members.count(dba::select_set(members),
                              members.albumid == album && members.imageid == image) == 0) {
              members.albumid.set(album);
              members.imageid.set(image);
              members.insert();
            }
            break;
          case 2:
            members.deleteWhere(members.albumid == album && members.imageid == image);
            break;
          case 3:
            images.present.set(pick(4) != 0);
            images.update(images.imageid == image);
            break;
          case 4:
            images.hidden.set(pick(3) == 0);
            images.update(images.imageid == image);
            break;
          case 5:
            images.image_date.set(boost::posix_time::from_iso_string(dates[pick(3)]));
            images.image_date_precision.set(static_cast<std::uint32_t>(pick(2)));
            images.update(images.imageid == image);
            break;
          case 6:
            images.deleteWhere(images.imageid == image);
            break;
          default: {
            // A sub-album moves: the tree and the albums above both places change.
            Albums albums(db_);
            albums.album_parentid.set(AlbumId(pick(2) == 0 ? 2 : 3));
            albums.update(albums.albumid == AlbumId(4));
          }
        }
      }
      // About half of the savepoints refresh before they go, so the kept contents must also return
      // to what they were.
      if (inner && pick(2) == 0) Albums(db_).update_albums_now();
      // The savepoint was not committed, so this rolls it back; it has to end before the outer
      // transaction does.
      inner.reset();
      if (pick(10) == 0) {
        // The refresh runs, and its commit fails.
        exec(
            "CREATE TEMP TRIGGER no_album_updates BEFORE UPDATE ON albums BEGIN "
            "SELECT RAISE(ABORT, 'albums are read-only'); END;");
        // The commit throws only if the refresh has an album row to write. With no change to store
        // it succeeds, so the test does not insist on the exception.
        try {
          tr.commit();
        } catch (const std::exception&) {
        }
        exec("DROP TRIGGER no_album_updates;");
      } else if (pick(6) != 0) {
        // In about one of six of these steps tr stays uncommitted and rolls back at the end of its
        // scope.
        tr.commit();
      }
    }
    EXPECT_EQ(oracle(), "");
    dba::shared_transaction look(db_);
    const auto cache = Albums::find_cache(db_);
    // Counts the steps that end with contents in the cache; without it the test could pass with
    // each refresh reading whole albums.
    kept += cache && !cache->contents.empty() ? 1 : 0;
  }
  EXPECT_GT(kept, 100) << "most steps run on kept contents";
}

// A savepoint that refreshed its albums and rolled back leaves no trace in what later commits
// build on.
TEST_F(AlbumRefresh, ASavepointRefreshedAndRolledBackLeavesNoTrace) {
  for (const std::int64_t image : {10, 11, 12}) {
    image_row(image, "2020030" + std::to_string(image - 9) + "T000000");
    if (image != 12) member(image);
  }
  Images images(db_);
  AlbumsImages members(db_);
  const auto hide = [&](std::int64_t image, bool hidden) {
    images.hidden.set(hidden);
    images.update(images.imageid == ImageId(image));
  };
  edit([&] { hide(10, false); });  // the album's content is kept from here on
  {
    dba::unique_transaction tr(db_);
    {
      dba::unique_transaction inner(db_);
      members.albumid.set(AlbumId(2));
      members.imageid.set(ImageId(12));
      members.insert();
      hide(10, true);
      Albums(db_).update_albums_now();
    }
    tr.commit();
  }
  // This commit names only photo 11, so the rest of the answer comes from the kept content. A
  // leftover photo 12 would make the last date 3 March, and a photo 10 still hidden would make
  // photo 11 the thumbnail and 2 March the first date.
  edit([&] { hide(11, false); });
  EXPECT_EQ(row(), "20200301T000000 0|20200301T000000 0|20200302T000000 0|10|1|1\n");
}

// One photo of a copy arriving costs the same whether its album holds a hundred photos or two
// thousand: the refresh looks at that photo, not at every photo of the album and its parent.
TEST_F(AlbumRefresh, APhotoArrivingCostsTheSameInASmallAndALargeAlbum) {
  const auto steps_of_arrival = [&](int size) {
    // Gives each size a fresh database holding only albums 1 and 2.
    TearDown();
    SetUp();
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(size) +
         ") INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,image_date,"
         "image_date_precision,present,hidden,add_date) SELECT i, 1, 'h' || i, 1, 1, "
         "printf('2020%02d%02dT000000', 1 + i % 12, 1 + i % 28), 0, 0, 0, '20200101T000000' "
         "FROM n; INSERT INTO album_images(albumid,imageid) SELECT 2, imageid FROM images;");
    // Every photo but the last two is there; the next arrival reads the album once.
    exec("UPDATE images SET present = 1 WHERE imageid <= " + std::to_string(size - 2) + ";");
    Images images(db_);
    const auto arrive = [&](dba::sql_boolean which) {
      edit([&] {
        images.present.set(true);
        images.update(which);
      });
    };
    // No content is kept yet, so this arrival reads the whole album and leaves it in the cache;
    // otherwise the measured arrival would have to do that.
    arrive(images.imageid == ImageId(size - 1));
    Logic::testing::vm_steps steps(db_);
    // Stays below the limit of read_whole, so only this photo is looked up: at size 100, one name
    // gives 4 against 99 + 64 = 163.
    arrive(images.imageid == ImageId(size));
    return steps.stop();
  };
  const std::uint64_t small = steps_of_arrival(100);
  const std::uint64_t large = steps_of_arrival(2000);
  // The margin of one half allows for small differences; reading twenty times the photos would go
  // far beyond it.
  EXPECT_LT(large, small + small / 2) << small << " steps at 100 photos, " << large << " at 2000";
  // The large database is the one still open. Dates in both albums show that the refresh did run,
  // so the low count does not come from doing nothing.
  EXPECT_EQ(query("SELECT count(*) FROM albums WHERE date_first IS NOT NULL;"), "2\n");
}

}  // namespace
}  // namespace Data::Lib
