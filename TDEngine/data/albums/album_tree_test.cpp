/*
 * Checks the album tree cache and its refresh marks on a small database: answers are compared with
 * hand-written sets or with a reference computed from the same rows. Rows change either through
 * raw SQL or through the table methods. Only edits through the table methods drop a stale tree and
 * leave marks, so a test that writes SQL after a tree was built must invalidate it. Tree questions
 * are asked inside a transaction, and a transaction object that leaves its scope uncommitted rolls
 * back, which several tests rely on.
 */
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "TDEngine/data/albums/album_fixture.hpp"
#include "dba/handles.hpp"
#include "dba/sqlite_statement.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {
namespace {

using dba::testing::log_capture;
using testing::album_test;
using ids = std::set<AlbumId>;

dba::sql_boolean TRUE_CONDITION() { return dba::sql_boolean::constant(true); }

ids set_of(std::initializer_list<std::int64_t> values) {
  ids out;
  for (const std::int64_t v : values) out.insert(AlbumId(v));
  return out;
}

TEST(AlbumRoots, TheFourTypesInOrderAndTheirLookups) {
  struct row {
    const char* type;
    const char* name;
    bool hierarchy;
    bool multi;
    std::vector<std::string> order;
  };
  const row expected[] = {{"event", "Events", true, false, {"hierarchy", "date"}},
                          {"place", "Places", true, false, {"hierarchy", "name"}},
                          {"keyword", "Keywords", false, true, {"name"}},
                          {"fixed", "Collections", true, true, {"hierarchy", "name"}}};
  // An ASSERT, because the loop below indexes four entries and must not run past a shorter table.
  ASSERT_EQ(Albums::roots_end() - Albums::roots(), 4);
  for (int i = 0; i < 4; ++i) {
    const Albums::album_root& root = Albums::roots()[i];
    EXPECT_EQ(root.type, expected[i].type);
    EXPECT_EQ(root.name, expected[i].name);
    EXPECT_EQ(root.hierarchy, expected[i].hierarchy);
    EXPECT_EQ(root.multi_membership, expected[i].multi);
    EXPECT_EQ(root.album_order, expected[i].order);
    // Compares addresses, not contents: the lookup map holds pointers into the same vector that
    // roots() exposes.
    EXPECT_EQ(Albums::root_index(expected[i].type), &root);
  }
  // The lookup wants the exact type string. A display name, another case, a plural or a trailing
  // space all give the end pointer, never null.
  for (const char* unknown : {"Collections", "Fixed", "", "events", "fixed "})
    EXPECT_EQ(Albums::root_index(unknown), Albums::roots_end()) << unknown;
}

// 1 (event) > 2 > 3, 1 > 6; 4 (fixed); 5 under the deleted album 99.
class AlbumTree : public album_test {
 protected:
  void SetUp() override {
    album_test::SetUp();
    album_row(1, "NULL", "event");
    album_row(2, "1", "event");
    album_row(3, "2", "event");
    album_row(6, "1", "event");
    album_row(4, "NULL");
    album_row(99, "NULL");
    album_row(5, "99");
    exec("UPDATE albums SET _df = 1 WHERE albumid = 99;");  // marked deleted: hidden
  }
};

TEST_F(AlbumTree, AnswersRenamesInsertsAndRollbacks) {
  Albums albums(db_);
  log_capture log(applog::INFO);
  {
    dba::shared_transaction tr(db_);
    EXPECT_EQ(*albums.get_children(AlbumId(1)), set_of({2, 6}));
    EXPECT_EQ(*albums.get_descendants(AlbumId(1)), set_of({2, 3, 6}));
    EXPECT_EQ(*albums.get_ancestors(AlbumId(3)), set_of({1, 2}));
    EXPECT_TRUE(albums.get_ancestors(AlbumId(1))->empty());
    // The parent id is taken from album 5's own row, so the hidden 99 still counts as an ancestor;
    // the walk stops there because 99 has no entry of its own in the tree.
    EXPECT_EQ(*albums.get_ancestors(AlbumId(5)), set_of({99}));
    for (const auto& unknown : {AlbumId(77)}) {
      EXPECT_TRUE(albums.get_children(unknown)->empty());
      EXPECT_TRUE(albums.get_descendants(unknown)->empty());
      EXPECT_TRUE(albums.get_ancestors(unknown)->empty());
    }
    const auto tree = albums.get_tree();
    // Albums 1 to 6; 99 is filtered out. Under the key "event" stands only album 1, since a root
    // is keyed by its type and 2, 3 and 6, though of the same type, by their parent's id.
    EXPECT_EQ(tree->size(), 6u);
    EXPECT_EQ(tree->by<Albums::parent>().count(Albums::parent_key(std::string("event"))), 1u);
  }
  // First and last occurrence coincide, so the questions above did not build the tree a second
  // time.
  EXPECT_EQ(log.text().find("populating tree cache"), log.text().rfind("populating tree cache"));

  // A rename keeps the tree; an insert drops it and the next question sees the new album.
  log.clear();
  edit([&] {
    albums.album_name.set("renamed");
    albums.update(albums.albumid == AlbumId(3));
  });
  EXPECT_FALSE(log.contains("invalidating"));
  edit([&] {
    albums.album_parentid.set(AlbumId(3));
    albums.album_type.set("event");
    albums.album_name.set("new");
    albums.insert(&albums.albumid);
  });
  EXPECT_TRUE(log.contains("Albums: invalidating tree cache"));
  {
    dba::shared_transaction tr(db_);
    // 2, 3 and 6 plus the new album under 3.
    EXPECT_EQ(albums.get_descendants(AlbumId(1))->size(), 4u);
  }

  // An album inserted in a rolled-back savepoint leaves the tree with it.
  {
    dba::unique_transaction outer(db_);
    {
      dba::unique_transaction inner(db_);
      albums.album_parentid.set(AlbumId(4));
      albums.album_name.set("rolled back");
      albums.insert(&albums.albumid);
      // This question builds a tree that holds the uncommitted album. Without the invalidation
      // tied to the rollback of the inner level, the same question below would still find it.
      EXPECT_EQ(albums.get_children(AlbumId(4))->size(), 1u);
    }
    EXPECT_TRUE(albums.get_children(AlbumId(4))->empty());
    outer.commit();
  }
  // A delete drops the album from the tree; a restore brings it back.
  dba::undo_table::row_ids_ptr rows;
  edit([&] { rows = albums.delete_rows(albums.albumid == AlbumId(6)); });
  {
    dba::shared_transaction tr(db_);
    EXPECT_EQ(*albums.get_children(AlbumId(1)), set_of({2}));
  }
  edit([&] { albums.undelete_rows(rows); });
  dba::shared_transaction tr(db_);
  EXPECT_EQ(*albums.get_children(AlbumId(1)), set_of({2, 6}));
}

// The tree is built from the rows sorted by parent; it must equal the tree one insert per row,
// in the order the rows are read, gives (same parent index order, equal parents included).
TEST_F(AlbumTree, BuiltTreeEqualsOneInsertPerRowOnRandomLibraries) {
  std::mt19937 rng(33);
  const char* types[] = {"fixed", "event", "folder", "people"};
  for (int trial = 0; trial < 5; ++trial) {
    exec("BEGIN; DELETE FROM albums;");  // one write: a file sync per row would take seconds
    for (int id = 1; id <= 300; ++id) {
      const bool root = id == 1 || rng() % 5 == 0;
      // Ids fall from 997 to 100 while a parent is drawn from the ids already used, so no cycle
      // can arise and a parent's id is larger than its child's. The first album must be a root:
      // for id 1 the modulus id - 1 would be zero.
      album_row(1000 - id * 3, root ? "NULL" : std::to_string(1000 - (1 + rng() % (id - 1)) * 3),
                types[rng() % 4]);
    }
    exec("UPDATE albums SET _df = 1 WHERE albumid % 7 = 0; COMMIT;");
    Albums albums(db_);
    dba::shared_transaction tr(db_);
    albums.get_cache()->invalidate();  // the rows changed behind the table layer
    const auto tree = albums.get_tree();

    // The reference goes through plain insert, without the sorting and end hints of populate. It
    // reads through the same transaction as the tree, so both see the same rows.
    Albums::cache_type::tree_type expected;
    sqlite::statement stmt = tr.read_handle()->prepare(
        "SELECT albumid, album_type, album_parentid FROM main.albums WHERE _df IS NULL;");
    std::string type;
    while (stmt.step()) {
      std::int64_t id = 0;
      stmt.column_int64(0, id);
      stmt.column_text(1, type);
      // Starts as a root's key, the type string, and is replaced by the parent's id when the row
      // has one.
      Albums::parent_key parent(type);
      if (sqlite3_column_type(stmt.get(), 2) != SQLITE_NULL) {
        std::int64_t p = 0;
        stmt.column_int64(2, p);
        parent = AlbumId(p);
      }
      expected.insert(Albums::cache_type::tree_type::value_type(parent, AlbumId(id)));
    }
    // Must stop the test on a mismatch: the loop below advances want without checking its end.
    ASSERT_EQ(tree->size(), expected.size());
    auto want = expected.left.begin();
    for (auto got = tree->left.begin(); got != tree->left.end(); ++got, ++want) {
      ASSERT_TRUE(got->first == want->first && got->second == want->second) << "trial " << trial;
    }
  }
}

// The update closes the ring 1 > 2 > 3 > 1. From 2 the upward walk collects 1 and 3, then meets 2
// again and stops without adding it. All three walks meet the ring, but the cache reports it once
// until its tree is invalidated.
TEST_F(AlbumTree, ACycleMadeInSqlEndsTheWalksWithOneError) {
  exec("UPDATE albums SET album_parentid = 3 WHERE albumid = 1;");
  Albums albums(db_);
  log_capture log(applog::ERROR);
  dba::shared_transaction tr(db_);
  EXPECT_EQ(*albums.get_descendants(AlbumId(1)), set_of({2, 3, 6}));
  EXPECT_EQ(*albums.get_ancestors(AlbumId(2)), set_of({1, 3}));
  EXPECT_EQ(*albums.get_ancestors(AlbumId(3)), set_of({1, 2}));
  const std::string text = log.text();
  EXPECT_NE(text.find("Albums: cycle at album "), std::string::npos);
  EXPECT_EQ(text.find("cycle at"), text.rfind("cycle at"));
}

TEST_F(AlbumTree, MarksOfATransactionGiveOneRefreshAndARollbackDropsThem) {
  image_row(10, "20200101T000000");
  Albums albums(db_);
  AlbumsImages members(db_);
  int refreshes = 0;
  {
    dba::unique_transaction tr(db_);
    db_.add_pre_commit_hook([&](const dba::db_sqlite&) {
      // Counts the hook calls that find marks pending, so two separate refreshes for the two
      // inserts would show as 2. The cache exists by then because the inserts have created it.
      refreshes += Albums::find_cache(db_)->albums_to_update.empty() ? 0 : 1;
    });
    for (const std::int64_t album : {3, 6}) {
      members.albumid.set(AlbumId(album));
      members.imageid.set(ImageId(10));
      members.insert();
    }
    // Album 3 brings its ancestors 1 and 2, album 6 brings 1 again; the set keeps one mark for
    // each.
    EXPECT_EQ(Albums::find_cache(db_)->albums_to_update, set_of({1, 2, 3, 6}));
    tr.commit();
  }
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(query("SELECT albumid, thumbid, date_first FROM albums WHERE thumbid IS NOT NULL;"),
            "1|10|20200101T000000 0\n2|10|20200101T000000 0\n3|10|20200101T000000 0\n"
            "6|10|20200101T000000 0\n");

  // Moving to the top level marks only the old parents; a rollback forgets every mark.
  {
    dba::unique_transaction tr(db_);
    albums.album_parentid.set_null();
    albums.update(albums.albumid == AlbumId(3));
    // The marks must come from the tree as it was before the move, since afterwards album 3 has no
    // ancestors to ask for.
    EXPECT_EQ(Albums::find_cache(db_)->albums_to_update, set_of({1, 2}));
  }
  dba::unique_transaction tr(db_);
  EXPECT_TRUE(Albums::find_cache(db_)->albums_to_update.empty());
  albums.cache_invalidate_rows({}, false);
  EXPECT_TRUE(Albums::find_cache(db_)->albums_to_update.empty());
  // Restoring marks the restored album and its ancestors.
  const auto rows = albums.delete_rows(albums.albumid == AlbumId(3));
  // Drops the marks left by the delete, so that the check below sees those of the restore alone.
  Albums::find_cache(db_)->albums_to_update.clear();
  albums.undelete_rows(rows);
  EXPECT_EQ(Albums::find_cache(db_)->albums_to_update, set_of({1, 2, 3}));
}

// Readers under shared transactions on eight threads get the answers a reference computes
// from the rows they see, while a writer inserts and moves albums.
TEST_F(AlbumTree, ConcurrentReadersSeeTheWritersTree) {
  constexpr int readers = 8;
  constexpr int rounds = 60;
  // One place more than the readers, for the main thread, so reading and writing begin together.
  std::latch start(readers + 1);
  std::atomic<int> failures{0};
  auto reader = [&](int seed) {
    start.arrive_and_wait();
    for (int round = 0; round < rounds; ++round) {
      // One transaction spans the row read and both tree questions; otherwise a commit between
      // them could make a correct tree differ from the reference.
      dba::shared_transaction tr(db_);
      Albums albums(db_);
      std::map<AlbumId, AlbumId> parent;
      std::multimap<AlbumId, AlbumId> children;
      const std::uint32_t n =
          dba::select_set(albums.albumid, albums.album_parentid).select(TRUE_CONDITION());
      for (std::uint32_t row = 0; row < n; ++row) {
        albums.set_row(row);
        if (albums.album_parentid.is_null()) continue;
        parent.emplace(albums.albumid.get(), albums.album_parentid.get());
        children.emplace(albums.album_parentid.get(), albums.albumid.get());
      }
      // Asks for ids 1 to 12, for example 8 for seed 1 in round 0. An id without a row must give
      // empty sets on both sides.
      const AlbumId asked((seed * 7 + round) % 12 + 1);
      ids below, above;
      std::vector<AlbumId> todo{asked};
      while (!todo.empty()) {
        const AlbumId at = todo.back();
        todo.pop_back();
        for (auto [it, end] = children.equal_range(at); it != end; ++it)
          if (below.insert(it->second).second) todo.push_back(it->second);
      }
      // Has no guard against cycles and ends only because the writer makes none: 6 moves under the
      // root 4, 3 under the root 1, and new albums go under 4 or 3.
      for (auto it = parent.find(asked); it != parent.end(); it = parent.find(it->second))
        above.insert(it->second);
      if (*albums.get_descendants(asked) != below || *albums.get_ancestors(asked) != above)
        ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) threads.emplace_back(reader, i);
  start.arrive_and_wait();
  Albums writer(db_);
  for (int round = 0; round < rounds; ++round) {
    // Insert and move share one edit. After round 1, album 3 hangs directly under 1 with that
    // round's new album below it, while 6 and the album of round 0 are under 4.
    edit([&] {
      writer.album_parentid.set(AlbumId(round % 3 == 0 ? 4 : 3));
      writer.album_type.set("event");
      writer.album_name.set("w" + std::to_string(round));
      writer.insert(&writer.albumid);
      const AlbumId moved(round % 2 == 0 ? 6 : 3);
      writer.album_parentid.set(AlbumId(round % 2 == 0 ? 4 : 1));
      writer.update(writer.albumid == moved);
    });
  }
  // Joined before the counter is read, and before the locals that the readers capture by reference
  // go away.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace Data::Lib
