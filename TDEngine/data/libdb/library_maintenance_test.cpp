/*
 * Runs the closing phases of the upgrade on SQLite libraries and checks what they leave behind.
 * The fixture starts either from a current library, where the maintenance is called directly in
 * its own transaction, or from a version 30 file, where the whole upgrade runs. Results are read
 * back with plain SQL, while the order of statements, the face purge calls and the log lines are
 * watched through a trace, a list of recorded calls and a log capture.
 */
#include "TDEngine/data/libdb/library_maintenance.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <mutex>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/libdb/upgrade_fixture.hpp"
#include "dba/transaction.hpp"

namespace Data::testing {
namespace {

// Every statement SQLite runs on the database's connections while it lives.
class statement_trace {
 public:
  explicit statement_trace(const dba::db_sqlite& db) : db_(db) {
    // SQLite keeps the address of this object as the callback's context, so the object must stay
    // in place while it is registered; that is why copying is deleted below.
    for (sqlite3* h : handles()) sqlite3_trace_v2(h, SQLITE_TRACE_STMT, &record, this);
  }
  ~statement_trace() {
    // A zero mask with a null callback switches tracing off. Without it, a later statement on
    // these connections would call into a destroyed object.
    for (sqlite3* h : handles()) sqlite3_trace_v2(h, 0, nullptr, nullptr);
  }
  statement_trace(const statement_trace&) = delete;
  statement_trace& operator=(const statement_trace&) = delete;

  std::vector<std::string> statements() const {
    // Returns a copy made under the lock, so a caller can walk the list while connections go on
    // adding to it.
    std::lock_guard<std::mutex> lock(mutex_);
    return statements_;
  }
  // Position of the first statement that begins with `start`; -1 when none does.
  int find(const std::string& start) const {
    const std::vector<std::string> all = statements();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].starts_with(start)) return static_cast<int>(i);
    return -1;
  }

 private:
  std::vector<sqlite3*> handles() const {
    std::vector<sqlite3*> h{db_.write_db()->get()};
    // The read connection may be missing or be the write connection itself, and then only one
    // handle is listed.
    if (db_.read_db() && db_.read_db()->get() != h[0]) h.push_back(db_.read_db()->get());
    return h;
  }
  static int record(unsigned, void* self, void*, void* text) {
    auto* t = static_cast<statement_trace*>(self);
    std::lock_guard<std::mutex> lock(t->mutex_);
    // For this event the last argument is the SQL text, which belongs to SQLite, so it is copied
    // into a string.
    t->statements_.emplace_back(static_cast<const char*>(text));
    return 0;
  }

  dba::db_sqlite db_;
  mutable std::mutex mutex_;
  std::vector<std::string> statements_;
};

class MaintenanceTest : public upgrade_test {
 protected:
  // A current library (made from an empty file) with `rows` added.
  void make_current(const std::string& rows) {
    upgrade_ok();
    run_sql(rows);
    // Forgets the calls recorded while the library was set up, so tests see only those of the
    // maintenance.
    ops_->calls.clear();
  }
  // Runs the maintenance of a current library in a committed transaction.
  void maintain(const dba::db_sqlite& db) {
    json::value progress = json::value::make_object();
    dba::unique_transaction tr(db);
    // Passing the current version leaves the purge decision to the counter alone.
    LibMaintenance::maintain(db, library_version, progress);
    tr.commit();
  }
  std::string counter() const {
    return sql("SELECT val FROM config_vars WHERE name = 'db/soft_delete_count';");
  }
};

// One marked album, person and group, and three faces of which 7 and 8 are marked and 9 is live.
// The image comes first because the faces refer to it.
constexpr const char* marked_rows = R"(
  INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,
                     add_date) VALUES (1, 1, 'h', 1, 1, '20200101T000000', '20200101T000000');
  INSERT INTO albums(_df, albumid, album_name) VALUES (1, 1, 'gone');
  INSERT INTO persons(_df, personid) VALUES (1, 1);
  INSERT INTO groups(_df, groupid) VALUES (1, 1);
  INSERT INTO faces(_df, faceid, imageid) VALUES (1, 7, 1), (1, 8, 1), (NULL, 9, 1);
)";

TEST_F(MaintenanceTest, TheCounterDecidesThePurgeOfACurrentLibrary) {
  struct purge_case {
    const char* name;
    const char* counter_row;
    bool purged;
  };
  const purge_case cases[] = {
      {"nothing waits", "INSERT OR REPLACE INTO config_vars VALUES ('db/soft_delete_count', '0');",
       false},
      {"three wait", "INSERT OR REPLACE INTO config_vars VALUES ('db/soft_delete_count', '3');",
       true},
      {"no counter", "DELETE FROM config_vars WHERE name = 'db/soft_delete_count';", true},
      {"not a number",
       "INSERT OR REPLACE INTO config_vars VALUES ('db/soft_delete_count', '\"x\"');", true},
  };
  for (const purge_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a fresh library. The framework's own SetUp and TearDown enclose the test, so
    // the calls stay paired.
    TearDown();
    SetUp();
    make_current(std::string(marked_rows) + c.counter_row);
    const dba::db_sqlite db = open_library();
    {
      statement_trace trace(db);
      maintain(db);
      if (c.purged) {
        const int albums = trace.find("DELETE FROM main.albums WHERE _df IS NOT NULL");
        const int faces = trace.find("DELETE FROM main.faces WHERE _df IS NOT NULL");
        const int persons = trace.find("DELETE FROM main.persons WHERE _df IS NOT NULL");
        const int groups = trace.find("DELETE FROM main.groups WHERE _df IS NOT NULL");
        // A statement that was not found has position -1 and would break this rising chain, so the
        // line proves both that all four deletes ran and that they ran in this order.
        EXPECT_TRUE(albums >= 0 && albums < faces && faces < persons && persons < groups);
        EXPECT_EQ(ops_->calls, std::vector<std::string>{"purge faces 7,8"});
      } else {
        EXPECT_EQ(trace.find("DELETE FROM main.albums"), -1);
        EXPECT_TRUE(ops_->calls.empty());
      }
    }
    // The digits are the row counts of albums, faces, persons and groups. After a purge only the
    // live face 9 is left, giving 0100; otherwise all rows remain, giving 1311.
    EXPECT_EQ(sql("SELECT (SELECT count(*) FROM albums) || (SELECT count(*) FROM faces) || "
                  "(SELECT count(*) FROM persons) || (SELECT count(*) FROM groups);"),
              c.purged ? "0100\n" : "1311\n");
    // The counter is 0 in the unpurged case from the start and in the others through the reset.
    // The case with 3 has five marked rows, which shows that only zero or non-zero matters.
    EXPECT_EQ(counter(), "0\n");
  }
}

// The counter kept by the undo tables and the purge of the maintenance agree.
TEST_F(MaintenanceTest, MarkedFacesAreCountedAndPurged) {
  make_current(
      "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
      "add_date) VALUES (1, 1, 'h', 1, 1, '20200101T000000', '20200101T000000');"
      "INSERT INTO faces(faceid, imageid) VALUES (9, 1), (10, 1), (11, 1), (12, 1);"
      "INSERT OR REPLACE INTO config_vars VALUES ('db/soft_delete_count', '0');");
  const dba::db_sqlite db = open_library();
  dba::undo_table::row_ids_ptr held;
  {
    dba::unique_transaction tr(db);
    Lib::Faces faces(db);
    // Marks faces 9, 10 and 11. Holding the returned record past the commit keeps them marked but
    // present, so that the maintenance, not the release of the record, purges them.
    held = faces.delete_rows(dba::less(faces.faceid, Lib::FaceId(12)));
    tr.commit();
  }
  EXPECT_EQ(counter(), "3\n");
  maintain(db);
  EXPECT_EQ(ops_->calls, std::vector<std::string>{"purge faces 9,10,11"});
  EXPECT_EQ(sql("SELECT faceid FROM faces;"), "12\n");
  EXPECT_EQ(counter(), "0\n");
  // The undo record let go later: nothing is left to purge or to count.
  held.reset();
  EXPECT_EQ(counter(), "0\n");
}

constexpr const char* one_image =
    "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
    "add_date) VALUES (1, 1, 'h', 1, 1, '20200101T000000', '20200101T000000');";

TEST_F(MaintenanceTest, NamedFacesLoseTheirNotPersonMarks) {
  make_current(std::string(one_image) +
               "INSERT INTO persons(personid) VALUES (1), (2);"
               "INSERT INTO faces(faceid, imageid, personid) VALUES (1, 1, 1), (2, 1, NULL);"
               "INSERT INTO not_persons VALUES (1, 2), (2, 1);");
  // Face 1 belongs to person 1 and loses its mark even though the mark names person 2. Face 2 has
  // no person and keeps its mark.
  maintain(open_library());
  EXPECT_EQ(sql("SELECT faceid, personid FROM not_persons;"), "2|1\n");
}

TEST_F(MaintenanceTest, SettingsAreReadOnlyForAnInfoLog) {
  make_current("");
  const dba::db_sqlite db = open_library();
  {
    statement_trace trace(db);
    maintain(db);
    // No INFO capture is active yet, so the maintenance must not even query the settings.
    for (const std::string& s : trace.statements()) EXPECT_FALSE(s.starts_with("PRAGMA")) << s;
  }
  dba::testing::log_capture log(applog::INFO);
  maintain(db);
  const std::string text = log.text();
  const std::size_t start = text.find("LibDB: sqlite pragmas\n  auto_vacuum: ");
  ASSERT_NE(start, std::string::npos);
  std::size_t at = start;
  for (const char* label :
       {"cache_size", "default_cache_size", "encoding", "fullfsync", "journal_mode",
        "legacy_file_format", "locking_mode", "page_size", "max_page_count", "read_uncommitted",
        "recursive_triggers", "synchronous", "temp_store", "freelist_count", "page_count"}) {
    // Each search starts at the previous hit, which checks the order too. The line break and
    // indent before the label keep cache_size from matching inside default_cache_size.
    const std::size_t next = text.find("\n  " + std::string(label) + ": ", at);
    ASSERT_NE(next, std::string::npos) << label;
    at = next;
  }
  EXPECT_NE(text.find("\n  page_size: 4096", start), std::string::npos);
}

// Album types travel down one level per pass; albums under a marked parent take no part.
TEST_F(MaintenanceTest, AlbumTypesTravelDownTheTree) {
  make_current(
      "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES "
      "(1, NULL, 'event', 'top'), (2, 1, 'place', 'middle'), (3, 2, 'keyword', 'bottom');"
      "INSERT INTO albums(_df, albumid, album_parentid, album_type, album_name) VALUES "
      "(1, 5, NULL, 'place', 'marked');"
      "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES "
      "(4, 5, 'keyword', 'under the marked one');");
  const dba::db_sqlite db = open_library();
  {
    dba::unique_transaction tr(db);
    // Pass one makes album 2 an event and gives album 3 the old type of album 2, place. Pass two
    // makes album 3 an event, and the next look finds no differing pair, hence 2.
    EXPECT_EQ(LibMaintenance::align_album_types(db), 2u);
    tr.commit();
  }
  EXPECT_EQ(sql("SELECT albumid, album_type FROM albums ORDER BY albumid;"),
            "1|event\n2|event\n3|event\n4|keyword\n5|place\n");
}

// The checks on an upgraded file: a parent cycle ends the passes but not the upgrade, present
// flags follow the file rows, and a marked person needs no local id.
TEST_F(MaintenanceTest, ChecksOfAnUpgradedFile) {
  make_legacy(30, R"(
    ALTER TABLE persons ADD COLUMN _df INTEGER;
    ALTER TABLE images ADD COLUMN present INTEGER;
    INSERT INTO persons(personid, _df) VALUES (1, NULL), (2, 1);
    INSERT INTO external_persons VALUES ('td:one', 1, 1), ('facebook:2', 2, NULL);
    INSERT INTO albums VALUES (6, 77, 'fixed', 'parent missing'), (8, 9, 'event', 'a'),
                              (9, 8, 'place', 'b');
    INSERT INTO images(imageid, file_hash) VALUES (1, 'a'), (2, 'b');
    INSERT INTO images(imageid, file_hash, present) VALUES (3, 'c', 1);
    INSERT INTO image_files VALUES ('/p/1.jpg', NULL, 1), ('/p/1b.jpg', NULL, 1);
  )");
  dba::testing::log_capture log(applog::INFO);
  upgrade_ok();
  EXPECT_TRUE(log.contains("LibDB: ensure parent and child albums have same type"));
  // Albums 8 and 9 are each other's parent, so every pass swaps event and place and they never
  // agree. With album 6 there are 3 albums, and the passes stop at 3 + 1 = 4.
  EXPECT_TRUE(log.contains("ERROR: LibDB: album types still differ after 4 passes"));
  EXPECT_EQ(sql("SELECT album_type FROM albums WHERE albumid = 6;"), "fixed\n");
  // Two file rows still give image 1 a flag of 1. Image 2 goes from NULL to 0, and image 3 loses
  // its outdated 1.
  EXPECT_EQ(sql("SELECT imageid, present FROM images ORDER BY imageid;"), "1|1\n2|0\n3|0\n");
  EXPECT_EQ(sql("PRAGMA user_version;"), "31\n");
}

TEST_F(MaintenanceTest, APersonWithTwoLocalIdsIsAViolation) {
  make_legacy(30, R"(
    INSERT INTO persons(personid) VALUES (1);
    INSERT INTO external_persons VALUES ('td:one', 1, 1), ('td:two', 1, 1);
  )");
  dba::testing::log_capture log(applog::ERROR);
  const std::exception_ptr e = upgrade();
  // Stops here if the upgrade succeeded, because rethrowing a null exception_ptr is undefined.
  ASSERT_TRUE(e);
  EXPECT_THROW(std::rethrow_exception(e), std::runtime_error);
  EXPECT_TRUE(log.contains("LibDB: invariant violation"));
  // The file keeps its old version number, so the failed upgrade was rolled back.
  EXPECT_EQ(sql("PRAGMA user_version;"), "30\n");
}

}  // namespace
}  // namespace Data::testing
