/*
 * Runs both tree handlers against a populated library and compares the albums they leave with a
 * compact text form. Most cases go through a table: `run` dumps the library, calls the handler,
 * checks the albums or the error text, applies the returned undo record and compares the dump
 * again. A case therefore starts from the state its predecessor started from. Tests that need two
 * calls in a row, such as a second move or a repeated import, call the handlers directly and let
 * the changes stand.
 */
#include "TDEngine/ui_library/ui_album_trees.hpp"

#include <gtest/gtest.h>

#include <string>

#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "dba/test_support.hpp"

namespace Logic {
namespace ui_album_trees_test {

using testing::outcome_of;
using testing::parse;
using testing::text;
using T = UI_AlbumTrees;

// The populated library, with a second place album "Lyon" (13) holding photo 1, and files in
// folders: p1 and p6 in "trip/day1", p2 in "trip", p3 in "Trip", p5 stored with an absolute
// path; the others directly in the library folder.
class AlbumTrees : public testing::ui_library_test {
 protected:
  void SetUp() override {
    ui_library_test::SetUp();
    populate();
    // The parent is passed as SQL text, so "NULL" makes Lyon a top-level album.
    album(13, "NULL", "place", "Lyon");
    exec("INSERT INTO album_images(albumid, imageid) VALUES (13, 1);"
         "UPDATE image_files SET file_path = 'trip/day1/p1.jpg' WHERE imageid = 1;"
         "UPDATE image_files SET file_path = 'trip/day1/p6.jpg' WHERE imageid = 6;"
         "UPDATE image_files SET file_path = 'trip/p2.jpg' WHERE imageid = 2;"
         "UPDATE image_files SET file_path = 'Trip/p3.jpg' WHERE imageid = 3;"
         "UPDATE image_files SET file_path = '/abs/p5.jpg' WHERE imageid = 5;");
    // The rows above were written with plain SQL, past the album classes, so the albums are
    // refreshed before a handler works on them.
    refresh_albums();
    ui_ = std::make_shared<testing::test_local_ui>(true);
  }
  void TearDown() override {
    // The UI goes first, while the library set up by the base fixture is still there.
    ui_.reset();
    ui_library_test::TearDown();
  }

  // The live albums of a type: "name<parent name>:photos", by album id.
  std::string albums_of(const std::string& type) {
    // Day one below Rome 2009 with photos 2 and 3 reads "Day one<Rome 2009>:2,3"; a top-level
    // album shows "-" as its parent and an empty one has nothing after the colon. Photo ids are
    // sorted in an inner query so that the text does not depend on the order of the links.
    return rows("SELECT a.album_name || '<' || ifnull((SELECT b.album_name FROM albums b WHERE "
                "b.albumid = a.album_parentid), '-') || '>:' || ifnull((SELECT group_concat("
                "imageid) FROM (SELECT imageid FROM album_images WHERE albumid = a.albumid ORDER "
                "BY imageid)), '') FROM albums a WHERE a._df IS NULL AND a.album_type = '" +
                type + "' ORDER BY a.albumid;");
  }

  // One row of a table test: a handler, its arguments as JSON text and what should come of it.
  struct scenario {
    const char* name;
    json::value (*handler)(UI&, const json::value&);
    const char* args;
    const char* type;       // the album type shown afterwards
    // An expected failure is written with the prefix "error: ", as `run` builds it from the
    // exception.
    std::string after;      // albums_of(type) afterwards, or the error
    // Left at 0 where the destination refuses nothing; it is not looked at when the call fails.
    std::int64_t not_copied = 0;
  };
  // Each call, its reply and what it left; then its undo (or its failure) leaves the library
  // as it was.
  void run(const std::vector<scenario>& cases) {
    for (const scenario& c : cases) {
      SCOPED_TRACE(c.name);
      // Taken before the call and compared at the end of the round, so a failed call must have
      // rolled back and a successful one must be fully undoable.
      const std::string before = stable_dump();
      std::string error;
      json::value result;
      try {
        result = c.handler(*ui_, parse(c.args));
      } catch (const std::exception& e) {
        error = std::string("error: ") + e.what();
      }
      // A call that succeeds where an error was expected fails too, since the album text then
      // differs from the error text.
      if (!error.empty()) {
        EXPECT_EQ(error, c.after);
      } else {
        EXPECT_EQ(albums_of(c.type), c.after);
        EXPECT_EQ(result["ImagesNotCopied"], json::value(c.not_copied)) << text(result);
        // Applied only after the checks, because it takes away the albums they look at.
        ui_->undo_state().apply(result["undo"]);
      }
      expect_same_dump(before);
    }
  }

  std::shared_ptr<testing::test_local_ui> ui_;
};

// Covers depth, sub-albums in a flat type, refusals, destinations and errors. With "MaxDepth" 1
// the groups 1,2 and 2,3 fall together as 1,2,3, and the keyword type then accepts them because no
// sub-album is left.
TEST_F(AlbumTrees, FromAlbums) {
  const std::string fixed = "Moved<Newer>:7 Child<Moved>:8 Empty<->: Newer<->:9";
  // The string "1" as "MovePolicy" is read as 0, so the place albums must come out of that case
  // unchanged.
  const std::string place = "Paris<->:4,10 Lyon<->:1";
  run({
      {"an event tree copied into the fixed root", &T::createAlbumsFromAlbum,
       R"({"SourceType": "event", "Type": "fixed"})", "fixed",
       fixed + " Rome 2009<->:1,2 Day one<Rome 2009>:2,3"},
      {"cut to one level", &T::createAlbumsFromAlbum,
       R"({"SourceType": "event", "Type": "fixed", "MaxDepth": 1})", "fixed",
       fixed + " Rome 2009<->:1,2,3"},
      {"a depth of 0 does not cut", &T::createAlbumsFromAlbum,
       R"({"SourceType": "event", "Type": "fixed", "MaxDepth": 0})", "fixed",
       fixed + " Rome 2009<->:1,2 Day one<Rome 2009>:2,3"},
      {"no sub-albums in keywords", &T::createAlbumsFromAlbum,
       R"({"SourceType": "event", "Type": "keyword"})", "keyword",
       "error: cannot create sub album in non-hierarchy"},
      {"keywords from one level", &T::createAlbumsFromAlbum,
       R"({"SourceType": "event", "Type": "keyword", "MaxDepth": 1})", "keyword",
       "sea<->:1,6 Rome 2009<->:1,2,3"},
      {"the same type", &T::createAlbumsFromAlbum, R"({"SourceType": "event", "Type": "event"})",
       "event", "error: source and destination may not be same type"},
      {"an album without sub-albums into a keyword album", &T::createAlbumsFromAlbum,
       R"({"SourceAlbumId": "a6", "ParentId": "a4", "MovePolicy": 2})", "keyword", "sea<->:1,6,8"},
      {"into a place album: another place refuses, a photo already there stays",
       &T::createAlbumsFromAlbum, R"({"SourceType": "event", "ParentId": "a3"})", "place",
       "Paris<->:4,10 Lyon<->:1 Rome 2009<Paris>:2 Day one<Rome 2009>:3", 1},
      {"a move policy that is no integer copies", &T::createAlbumsFromAlbum,
       R"({"SourceType": "place", "Type": "fixed", "MovePolicy": "1"})", "place", place},
      {"a new destination by name", &T::createAlbumsFromAlbum,
       R"({"SourceAlbumId": "a1", "Name": "Copy", "Type": "fixed"})", "fixed",
       fixed + " Copy<->:1,2 Day one<Copy>:2,3"},
      {"a taken destination name with conflict policy -1", &T::createAlbumsFromAlbum,
       R"({"SourceAlbumId": "a1", "Name": "Empty", "Type": "fixed", "ConflictPolicy": -1})",
       "fixed", "error: album exists"},
      {"no destination", &T::createAlbumsFromAlbum, R"({"SourceType": "event"})", "fixed",
       "error: album type not specified"},
      {"an unknown type", &T::createAlbumsFromAlbum, R"({"SourceType": "x", "Type": "fixed"})",
       "fixed", "error: type not found"},
      {"a missing source album", &T::createAlbumsFromAlbum,
       R"({"SourceAlbumId": "a99", "Type": "fixed"})", "fixed", "error: album not found"},
  });
}

// Moving the fixed tree Newer > Moved > Child into the place album Lyon, while Child also holds
// photo 10, which Paris (another place) keeps.
TEST_F(AlbumTrees, MovesKeepTheAlbumsThatKeepAPresentPhoto) {
  // Photo 10 is in Paris as well, so Lyon will refuse it and Child has something to keep.
  exec("INSERT INTO album_images(albumid, imageid) VALUES (6, 10);");
  refresh_albums();
  // The source Newer is not recreated: its photo 9 lands in Lyon itself, and only Moved and Child
  // become albums below it. Photo 10 is the one refusal.
  const std::string place = "Paris<->:4,10 Lyon<->:1,9 Moved<Lyon>:7 Child<Moved>:8";
  // Both policies give the same place albums, and the table shows only that type. What differs is
  // the fixed tree, which the direct calls below look at.
  run({{"what could be placed: Child keeps photo 10, and so its ancestors stay",
        &T::createAlbumsFromAlbum, R"({"SourceAlbumId": "a9", "ParentId": "a13", "MovePolicy": 1})",
        "place", place, 1},
       {"everything", &T::createAlbumsFromAlbum,
        R"({"SourceAlbumId": "a9", "ParentId": "a13", "MovePolicy": 2})", "place", place, 1}});
  // This call is not undone. Photos 9, 7 and 8 leave, Child keeps 10, and the emptied Moved and
  // Newer stay because they lie above Child.
  T::createAlbumsFromAlbum(*ui_, parse(R"({"SourceAlbumId": "a9", "ParentId": "a13",
                                          "MovePolicy": 1})"));
  EXPECT_EQ(albums_of("fixed"), "Moved<Newer>: Child<Moved>:10 Empty<->: Newer<->:");
  // Starting from what the first move left, policy 2 unlinks the refused photo 10 too, so Moved
  // and Child go. Newer stays because it lies above the source.
  T::createAlbumsFromAlbum(*ui_, parse(R"({"SourceAlbumId": "a5", "ParentId": "a13",
                                          "MovePolicy": 2, "ConflictPolicy": 1})"));
  EXPECT_EQ(albums_of("fixed"), "Empty<->: Newer<->:");
}

TEST_F(AlbumTrees, FromAlbumsIntoATypeAloneAddsTheSourcesOwnPhotosNowhere) {
  // The capture has to exist before the handler runs, or the message checked at the end would be
  // missed.
  dba::testing::log_capture info(applog::INFO);
  // Photo 8 belongs to the source itself, so its path is empty, and a type alone has no album to
  // take it. It does not count as refused: "ImagesNotCopied" stays 0.
  run({{"own photos", &T::createAlbumsFromAlbum, R"({"SourceAlbumId": "a6", "Type": "keyword"})",
        "keyword", "sea<->:1,6"}});
  EXPECT_TRUE(info.contains("AlbumCreator::create_albums: not adding 1 images to root of keyword"));
}

TEST_F(AlbumTrees, FromFolders) {
  const std::string fixed = "Moved<Newer>:7 Child<Moved>:8 Empty<->: Newer<->:9";
  // Names that differ only in case make two albums, and Trip sorts before trip. Photos directly in
  // the library folder have an empty path and, with a type alone, show up in no album; p5 is
  // skipped for its absolute path.
  const std::string trip = " Trip<->:3 trip<->:2 day1<trip>:1,6";
  // In the prefix cases LIKE also finds "Trip/p3.jpg", and the exact comparison drops it. In the
  // event case trip collects 1, 2 and 6, of which 1 and 2 are already in event albums, so only 6
  // is added; photo 3 is in one too, so no Trip album appears.
  run({
      {"every folder", &T::createAlbumsFromFilesystem, R"({"Type": "fixed"})", "fixed",
       fixed + trip},
      {"below a prefix, into an album", &T::createAlbumsFromFilesystem,
       R"({"Prefix": "trip", "ParentId": "a7"})", "fixed",
       "Moved<Newer>:7 Child<Moved>:8 Empty<->:2 Newer<->:9 day1<Empty>:1,6"},
      {"a prefix ending in a slash", &T::createAlbumsFromFilesystem,
       R"({"Prefix": "trip/", "ParentId": "a7"})", "fixed",
       "Moved<Newer>:7 Child<Moved>:8 Empty<->:2 Newer<->:9 day1<Empty>:1,6"},
      {"a type alone: photos already in one of its albums stay where they are", &T::createAlbumsFromFilesystem,
       R"({"Type": "event", "MaxDepth": 1})", "event",
       "Rome 2009<->:1,2 Day one<Rome 2009>:2,3 trip<->:6"},
      {"an unknown type", &T::createAlbumsFromFilesystem, R"({"Type": "x"})", "fixed",
       "error: invalid album type"},
  });

  // A second run: refused without a conflict policy, reusing the albums with one.
  const json::value first = T::createAlbumsFromFilesystem(*ui_, parse(R"({"Type": "fixed"})"));
  // The first import stays in place, and this dump shows that the refused second one changes
  // nothing.
  const std::string after_first = stable_dump();
  EXPECT_EQ(outcome_of([&] {
              return T::createAlbumsFromFilesystem(*ui_, parse(R"({"Type": "fixed"})"));
            }),
            "error: album exists");
  expect_same_dump(after_first);
  // For the tree below the destination -1 counts as reuse, as any value but 0 does. For a
  // destination given by "Name" the same value makes a taken name an error.
  const json::value again = T::createAlbumsFromFilesystem(
      *ui_, parse(R"({"Type": "fixed", "ConflictPolicy": -1})"));
  // The same text as after one import: no second set of albums and no photo listed twice.
  EXPECT_EQ(albums_of("fixed"), fixed + trip);
  EXPECT_EQ(again["ImagesNotCopied"], json::value(std::int64_t{0}));
}

}  // namespace ui_album_trees_test
}  // namespace Logic
