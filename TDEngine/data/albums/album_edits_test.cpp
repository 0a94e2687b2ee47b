/*
 * Runs album edits against a small library in SQLite and checks three things for each scenario:
 * the rows after the edit, the number of undo operations recorded, and that applying the undo
 * brings the file back. A test lists its scenarios in an array, run() steps through them, and
 * undone() does the edit, the query and the undo. Scenarios in one array share the same library,
 * so each relies on the one before it having been fully undone. The last test covers refused
 * edits, which must leave neither rows nor undo operations behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "TDEngine/data/albums/album_fixture.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "applog/assert.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {
namespace {

using testing::album_test;
using testing::imgs;
using albums = std::set<AlbumId>;

albums alb(std::initializer_list<std::int64_t> v) {
  albums out;
  for (const auto i : v) out.insert(AlbumId(i));
  return out;
}

// Events 1, 2, 3 (3 under 2) and the collection 4; absent images 10 to 14, so the refresh
// before each commit leaves dates and thumbnails alone and a dump after an undo can be
// compared byte for byte.
class AlbumEdits : public album_test {
 protected:
  void SetUp() override {
    album_test::SetUp();
    // The final false is `present`, which makes these the absent images the class relies on.
    for (int i = 10; i <= 14; ++i) image_row(i, "20200101T000000", 0, false, false);
    album_row(1, "NULL", "event");
    album_row(2, "NULL", "event");
    album_row(3, "2", "event");
    album_row(4, "NULL", "fixed");
    // Album 1 has one member with a position and one without, so an undo has to bring back both a
    // number and a NULL. Image 12 sits in two event albums, which gives the per-album operations
    // something to count.
    exec(
        "INSERT INTO album_images VALUES (1,10,5),(1,11,NULL),(2,12,NULL),(3,12,7),"
        "(4,13,NULL);");
  }

  // A NULL in a concatenation makes the whole string NULL, and group_concat skips NULLs, so a
  // member without a position would vanish from the text. ifnull writes it as "-", as in "1:11:-".
  std::string members() {
    return query(
        "SELECT group_concat(albumid || ':' || imageid || ':' || ifnull(image_position, '-'), "
        "' ') FROM (SELECT * FROM album_images ORDER BY albumid, imageid);");
  }
  // A fourth field appears only where _df is set: "2:-:a2" is a live album and "2:-:a2:1" the same
  // row after deletion.
  std::string tree() {
    return query(
        "SELECT group_concat(albumid || ':' || ifnull(album_parentid, '-') || ':' || "
        "album_name || ifnull(':' || _df, ''), ' ') FROM albums;");
  }

  // An edit with what `show` gives after it and the undo operations it records.
  struct scenario {
    const char* name;
    std::function<void(undo_state::record&)> edit;
    const char* after;
    std::size_t ops;
  };
  template <std::size_t N>
  void run(const scenario (&cases)[N], const std::function<std::string()>& show) {
    for (const scenario& c : cases) {
      SCOPED_TRACE(c.name);
      const outcome o = undone(c.edit, show);
      // The query output ends in a newline, which the scenario strings leave out.
      EXPECT_EQ(o.after, std::string(c.after) + "\n") << c.name;
      EXPECT_EQ(o.ops, c.ops) << c.name;
    }
  }

  struct outcome {
    std::string after;  // what `show` gives after the edit
    std::size_t ops;    // undo operations recorded
  };
  // Runs the edit in a committed UNIQUE level, then its undo; the file must be as before.
  outcome undone(const std::function<void(undo_state::record&)>& edit_fn,
                 const std::function<std::string()>& show) {
    const std::string before = dump();
    undo_state state;
    undo_state::record undo(state);
    edit([&] { edit_fn(undo); });
    // Members of a braced list are evaluated in order, and this runs before the undo is applied,
    // so `show` sees the edited state.
    outcome out{show(), undo.empty() ? 0 : undo.to_json()["ops"].get_array().size()};
    if (!undo.empty()) state.apply(undo.to_json());
    // When nothing was recorded no undo runs, so this comparison then proves that the edit itself
    // wrote nothing.
    EXPECT_EQ(Data::testing::dump_difference(before, dump()), "") << "what the undo left changed";
    return out;
  }
};

TEST_F(AlbumEdits, MembershipEditsAndTheirUndo) {
  AlbumsImages t(db_);
  const scenario cases[] = {
      {"append keeps present rows and skips unknown ids",
       [&](auto& u) {
         // Image 12 is new to the album, 10 is already there and keeps position 5, and 99 has no
         // images row to insert from.
         t.append_images(u, AlbumId(1), imgs({10, 12, 99}));
       },
       "1:10:5 1:11:- 1:12:- 2:12:- 3:12:7 4:13:-", 1},
      {"append of present images only",
       [&](auto& u) { t.append_images(u, AlbumId(1), imgs({10})); },
       "1:10:5 1:11:- 2:12:- 3:12:7 4:13:-", 0},
      {"remove keeps positions for the undo",
       [&](auto& u) {
         t.remove_images(u, AlbumId(1), imgs({10, 11}));
       },
       "2:12:- 3:12:7 4:13:-", 1},
      {"empty set", [&](auto& u) { t.remove_images(u, AlbumId(1), {}); },
       "1:10:5 1:11:- 2:12:- 3:12:7 4:13:-", 0},
      {"remove from a type: one undo per album",
       [&](auto& u) {
         // Image 12 leaves albums 2 and 3, one operation each; 13 stays because album 4 is of type
         // "fixed".
         t.remove_from_type(u, "event", imgs({12, 13}));
       },
       "1:10:5 1:11:- 4:13:-", 2},
      {"exclusive placement",
       [&](auto& u) {
         // Three operations: 10 leaves album 1, 12 leaves album 3, and 10 is added to album 2,
         // where 12 already was.
         t.place_in_exclusive_album(u, AlbumId(2), "event", imgs({10, 12}));
       },
       "1:11:- 2:10:- 2:12:- 4:13:-", 3},
      {"move images", [&](auto& u) { t.moveImages(u, AlbumId(3), AlbumId(1)); },
       "1:10:5 1:11:- 1:12:- 2:12:- 4:13:-", 2},
      {"move images already there", [&](auto& u) { t.moveImages(u, AlbumId(3), AlbumId(2)); },
       "1:10:5 1:11:- 2:12:- 4:13:-", 1},
      {"remove all", [&](auto& u) { t.remove_all_images(u, AlbumId(1)); }, "2:12:- 3:12:7 4:13:-",
       1},
  };
  run(cases, [&] { return members(); });
}

TEST_F(AlbumEdits, TreeEditsAndTheirUndo) {
  // 1 > {5 "x", 6 "y"}; 4 > {7 "x"}: merging 1 into 4 merges x into 7 and moves y.
  album_row(5, "1", "event", "x");
  album_row(6, "1", "event", "y");
  album_row(7, "4", "event", "x");
  // Gives the nested x a member, so the merge has an image to carry one level down.
  exec("INSERT INTO album_images VALUES (5,14,NULL);");
  Albums t(db_);
  const scenario cases[] = {
      {"rename", [&](auto& u) { t.rename_album(u, AlbumId(1), "new"); },
       "1:-:new 2:-:a2 3:2:a3 4:-:a4 5:1:x 6:1:y 7:4:x", 1},
      {"rename to the same name", [&](auto& u) { t.rename_album(u, AlbumId(1), "a1"); },
       "1:-:a1 2:-:a2 3:2:a3 4:-:a4 5:1:x 6:1:y 7:4:x", 0},
      {"rename of no album", [&](auto& u) { t.rename_album(u, AlbumId(404), "z"); },
       "1:-:a1 2:-:a2 3:2:a3 4:-:a4 5:1:x 6:1:y 7:4:x", 0},
      {"move some already there",
       [&](auto& u) {
         // Album 3 is already under 2, so only album 1 changes parent.
         t.update_moved_albums(alb({3, 1}), u, AlbumId(2));
       },
       "1:2:a1 2:-:a2 3:2:a3 4:-:a4 5:1:x 6:1:y 7:4:x", 1},
      {"move to the top",
       [&](auto& u) {
         // Albums 3 and 5 move and 1 is already at the top; both moves share one operation.
         t.update_moved_albums2(alb({3, 5, 1}), u);
       },
       "1:-:a1 2:-:a2 3:-:a3 4:-:a4 5:-:x 6:1:y 7:4:x", 1},
      {"merge", [&](auto& u) { t.set_parent(u, AlbumId(4), AlbumId(1)); },
       "1:-:a1:1 2:-:a2 3:2:a3 4:-:a4 5:1:x:1 6:4:y 7:4:x", 7},
      {"delete a subtree", [&](auto& u) { t.update_subtree(u, alb({2})); },
       "1:-:a1 2:-:a2:1 3:2:a3:1 4:-:a4 5:1:x 6:1:y 7:4:x", 1},
  };
  run(cases, [&] { return tree(); });

  // The merge carried the images: A's into B, x's into B's x.
  undo_state state;
  undo_state::record undo(state);
  // This merge is not undone, so the checks below see its result. Image 10 had position 5 in album
  // 1 and arrives in album 4 without one.
  edit([&] { t.set_parent(undo, AlbumId(4), AlbumId(1)); });
  EXPECT_EQ(members(), "2:12:- 3:12:7 4:10:- 4:11:- 4:13:- 7:14:-\n");
  // Undoing a creation deletes the row and keeps its children.
  undo_state::record created(state);
  edit([&] { t.undo_album_rows(AlbumId(2), created); });
  state.apply(created.to_json());
  // Only 3 comes back: album 2 is no longer live, while its child still is.
  EXPECT_EQ(query("SELECT albumid FROM albums WHERE _df IS NULL AND albumid IN (2, 3);"), "3\n");
}

TEST_F(AlbumEdits, MovesBelowItselfAndMalformedUndoArgumentsAreRefused) {
  Albums t(db_);
  undo_state state;
  undo_state::record undo(state);
  const std::string before = dump();
  // One transaction spans the refused calls and is committed, not rolled back, so a partial write
  // by one of them would show in the final dump.
  dba::unique_transaction tr(db_);
  // Album 3 is a child of 2, so this move would close a loop; the next line tries the shortest
  // loop, an album under itself.
  EXPECT_THROW(t.update_moved_albums(alb({2}), undo, AlbumId(3)), edit_refused);
  EXPECT_THROW(t.update_moved_albums(alb({2}), undo, AlbumId(2)), edit_refused);
  EXPECT_THROW(t.set_parent(undo, AlbumId(3), AlbumId(2)), edit_refused);
  EXPECT_THROW(t.set_parent(undo, AlbumId(2), AlbumId(2)), edit_refused);
  // An undo applied out of order would close a cycle.
  json::value cycle = json::value::make_array();
  json::value pair = json::value::make_array();
  pair.push_back(Lib::id_to_json(AlbumId(2)));
  pair.push_back(Lib::id_to_json(AlbumId(3)));
  cycle.push_back(pair);
  EXPECT_THROW(Albums::update_parents(db_, cycle), edit_refused);
  // One element where insert_images asserts exactly two, so the call must stop before it reads a
  // missing entry.
  json::value short_args = json::value::make_array();
  short_args.push_back(Lib::id_to_json(AlbumId(2)));
  EXPECT_THROW(Albums::update_name(db_, short_args), applog::assertion_failure);
  EXPECT_THROW(AlbumsImages::insert_images(db_, short_args), applog::assertion_failure);
  EXPECT_TRUE(undo.empty());
  tr.commit();
  EXPECT_EQ(Data::testing::dump_difference(before, dump()), "");
}

}  // namespace
}  // namespace Data::Lib
