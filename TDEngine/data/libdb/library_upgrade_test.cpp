/*
 * Runs whole library upgrades on real files and checks what they leave behind: progress reports,
 * the copy of the old file, log text and the stored data as the sqlite3 tool prints it. A test
 * builds a file at a chosen version, dumps it first where nothing may change, then upgrades and
 * compares. Reports collect in recorder_ and table operation calls in ops_, so tests that loop
 * over cases rebuild the fixture each time. Failures come from substituted table operations, a
 * failing VFS, altered rows or an interrupt sent from the report callback.
 */
#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>
#include <fstream>
#include <latch>
#include <sstream>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/libdb/upgrade_fixture.hpp"
#include "dba/failing_vfs.hpp"
#include "dba/transaction.hpp"

namespace Data::testing {
namespace {

namespace fs = std::filesystem;

// Binary mode compares the bytes as stored. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Turns the outcome of an upgrade into comparable text. boost::thread_interrupted does not derive
// from std::exception and needs its own handler.
std::string error_text(const std::exception_ptr& e) {
  if (!e) return "no error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (const boost::thread_interrupted&) {
    return "interrupted";
  }
}

class UpgradeTest : public upgrade_test {
 protected:
  // A new library at the current version, made by upgrading an empty file.
  void make_current() {
    // The first run takes the empty file from version 0 to the current one. Its reports and calls
    // are cleared so that a test sees only those of its own run.
    upgrade_ok();
    recorder_->reports.clear();
    ops_->calls.clear();
  }
  // Covers the schema and rows of the main file, not those of the attached files.
  std::string dump() const { return dba::testing::run_sqlite3(main_file(), ".dump"); }
};

// The gate in front of every step, seen through the reports of whole runs: which steps run, in
// which order, with which "complete", and when the old file is copied.
TEST_F(UpgradeTest, StepsReportsAndCopyFollowTheStoredVersion) {
  struct gate_case {
    const char* name;
    std::int32_t version;  // -1: a current library; -2: current but missing a marker table
    bool active;           // the file holds the old tables
    bool crop_table;       // "main.face_extracted" exists
    // Equals 37 minus the stored version, for example 35 for version 2.
    std::int64_t total;    // -1: no report at all
    // The reports in order, each as its "complete" value and label. A step reports threshold -
    // version + 1, so the image dates step (threshold 6) gives 5 from version 2 and 4 from version
    // 3.
    const char* steps;
  };
  // The copy is made for versions 3 to 30 only, so v2 has no backup entry. Closing reports count
  // down from the total: from version 12 the check is 33 - 12 = 21 and the commit 35 - 12 = 23. A
  // file at version 31 that lacks a marker table repeats the schema work and the check, but its
  // later reports are left out because its version is not older.
  const gate_case cases[] = {
      {"new file", 0, false, false, 37,
       "1 upgrade schema,33 correcting invariants,34 cleanup deleted records,35 commit changes,"
       "37 upgrade complete"},
      {"v2", 2, true, false, 35,
       "1 upgrade schema,3 correcting invariants,4 moving faces,5 setting image dates,"
       "7 selecting thumbnails for albums,10 adjust external person ids,"
       "15 setting dates for albums,18 setting guid on people,"
       "20 selecting thumbnails for groups,22 adjusting face bounding boxes,"
       "28 delete v4.x zentrova templates,31 correcting invariants,"
       "32 cleanup deleted records,33 commit changes,35 upgrade complete"},
      {"v3", 3, true, false, 34,
       "0 backup old database,1 upgrade schema,2 correcting invariants,4 setting image dates,"
       "6 selecting thumbnails for albums,9 adjust external person ids,"
       "14 setting dates for albums,17 setting guid on people,"
       "19 selecting thumbnails for groups,21 adjusting face bounding boxes,"
       "27 delete v4.x zentrova templates,30 correcting invariants,"
       "31 cleanup deleted records,32 commit changes,34 upgrade complete"},
      {"v12 with the old crop table", 12, true, true, 25,
       "0 backup old database,1 upgrade schema,2 move faces,5 setting dates for albums,"
       "8 setting guid on people,10 selecting thumbnails for groups,"
       "12 adjusting face bounding boxes,18 delete v4.x zentrova templates,"
       "21 correcting invariants,22 cleanup deleted records,23 commit changes,"
       "24 compacting database,25 upgrade complete"},
      {"v12 without a library in it", 12, false, false, 25,
       "1 upgrade schema,21 correcting invariants,22 cleanup deleted records,23 commit changes,"
       "25 upgrade complete"},
      {"v22", 22, true, false, 15,
       "0 backup old database,1 upgrade schema,2 adjusting face bounding boxes,"
       "8 delete v4.x zentrova templates,11 correcting invariants,12 cleanup deleted records,"
       "13 commit changes,15 upgrade complete"},
      {"v28", 28, true, false, 9,
       "0 backup old database,1 upgrade schema,2 delete v4.x zentrova templates,"
       "5 correcting invariants,6 cleanup deleted records,7 commit changes,9 upgrade complete"},
      {"v30", 30, true, false, 7,
       "0 backup old database,1 upgrade schema,3 correcting invariants,"
       "4 cleanup deleted records,5 commit changes,7 upgrade complete"},
      {"current", -1, true, false, -1, ""},
      {"current without parcelyn_emails", -2, true, false, 6,
       "1 upgrade schema,2 correcting invariants"},
  };
  for (const gate_case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.version < 0) {
      make_current();
      if (c.version == -2) run_sql("DROP TABLE parcelyn.parcelyn_emails;");
    } else if (c.active) {
      make_legacy(c.version, "", c.crop_table);
    } else {
      // Only the version number is set, so there is no main.faces table and the driver treats
      // every migration step as inactive.
      run_sql("PRAGMA user_version = " + std::to_string(c.version) + ";");
    }
    const std::string before = dump();
    dba::testing::log_capture log(applog::INFO);
    upgrade_ok();

    EXPECT_EQ(report_steps(), c.steps);
    // For the current library the list is empty, so its total of -1 is never compared.
    for (const json::value& r : recorder_->reports) {
      EXPECT_EQ(r["action"], json::value("LibraryDatabaseUpgrade"));
      EXPECT_EQ(r["total"], json::value(c.total));
    }
    const bool copied = c.active && c.version >= 3;
    const fs::path copy = data_ / ("library-" + std::to_string(c.version) + ".db");
    EXPECT_EQ(fs::exists(copy), copied);
    if (copied) {
      // The copy still carries the old version number, which shows it was taken from the file as
      // it stood before the upgrade.
      EXPECT_EQ(dba::testing::run_sqlite3(copy.string(), "PRAGMA user_version;"),
                std::to_string(c.version) + "\n");
      EXPECT_FALSE(fs::exists(copy.string() + ".part"));
    }
    EXPECT_EQ(sql("PRAGMA user_version;"), "31\n");
    EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE name = 'face_extracted';"), "0\n");
    EXPECT_EQ(sql("PRAGMA integrity_check;"), "ok\n");
    // Reopening a current library must not change its schema or rows.
    if (c.version == -1) {
      EXPECT_TRUE(log.contains("LibDB: version 31"));
      EXPECT_EQ(dump(), before);
    }
    // Compaction follows only when the old crop table was moved out, since dropping it leaves free
    // pages in the file.
    EXPECT_EQ(log.contains("DB EXEC VACUUM"), c.crop_table);
  }
}

// Below version 4 the faces without eyes or person are marked deleted, then the cleanup purges
// every marked row: the set's own purge, finding none left, logs its shortfall as a WARNING.
TEST_F(UpgradeTest, FacesDroppedBelowVersion4LeaveTheirSetsPurgeAWarning) {
  // Neither face has a person or eye positions, so the step marks both; they are the 2 rows in the
  // warning.
  make_legacy(3,
              "INSERT INTO images(imageid,file_size,image_date) VALUES (1,10,'20200101T000000');"
              "INSERT INTO faces(faceid,imageid,bbox_x,bbox_y,bbox_w,bbox_h) VALUES "
              "(1,1,0,0,5,5),(2,1,9,9,5,5);");
  dba::testing::log_capture warnings(applog::WARNING);
  upgrade_ok();
  EXPECT_EQ(sql("SELECT count(*) FROM faces;"), "0\n");
  EXPECT_TRUE(warnings.contains("DB: delete of 2 rows only affected 0 rows")) << warnings.text();
}

TEST_F(UpgradeTest, NoCopyWithoutBasePath) {
  make_legacy(12);
  // The argument false upgrades without a base path, which the driver needs to place the copy.
  upgrade_ok(false);
  // The first 16 characters hold exactly the schema report, so no backup report came before it.
  EXPECT_EQ(report_steps().substr(0, 16), "1 upgrade schema");
  EXPECT_FALSE(fs::exists(data_ / "library-12.db"));
  EXPECT_EQ(sql("PRAGMA user_version;"), "31\n");
}

TEST_F(UpgradeTest, AnExistingCopyIsKept) {
  make_legacy(12);
  { std::ofstream(data_ / "library-12.db") << "an earlier copy"; }
  // The backup message is logged at INFO, so capturing at a higher level would make the check
  // below pass without proving anything.
  dba::testing::log_capture log(applog::INFO);
  upgrade_ok();
  EXPECT_EQ(read_file(data_ / "library-12.db"), "an earlier copy");
  EXPECT_FALSE(log.contains("backing up old library"));
  EXPECT_EQ(sql("PRAGMA user_version;"), "31\n");
}

// Version 32 is one above the current 31. The driver throws right after reading it, before the
// first report.
TEST_F(UpgradeTest, ATooNewVersionChangesNothing) {
  make_legacy(32);
  const std::string before = dump();
  EXPECT_EQ(error_text(upgrade()), "library version is too new (we cannot handle it)");
  EXPECT_TRUE(recorder_->reports.empty());
  EXPECT_EQ(dump(), before);
}

// A guarded step that fails leaves none of its changes; the rest of the upgrade commits.
TEST_F(UpgradeTest, AFailedGuardedStepIsRolledBackAndTheRestCommits) {
  // Inserts an album before throwing, so there is a real change for the savepoint to undo.
  class failing_thumbnails : public upgrade_operations {
   public:
    void update_all_album_thumbnails(const dba::db_sqlite& db) override {
      Lib::Albums albums(db);
      albums.album_name.set("made by the failed step");
      albums.insert(&albums.albumid);
      throw std::runtime_error("no thumbnail");
    }
  };
  Lib::set_table_operations(std::make_shared<failing_thumbnails>());
  // Version 5 is below both the image dates step (6) and the album thumbnails step (8), so a
  // successful step runs just before the failing one.
  make_legacy(
      5, "INSERT INTO images(imageid, file_hash, add_date) VALUES (1, 'h', '20200101T000000');");
  dba::testing::log_capture log(applog::WARNING);
  upgrade_ok();
  EXPECT_TRUE(log.contains("LibDB: exception while selecting album thumbnails: no thumbnail"));
  // An album left here would mean the failed step's savepoint was not rolled back.
  EXPECT_EQ(sql("SELECT count(*) FROM albums;"), "0\n");
  // The steps before and after it committed.
  EXPECT_EQ(sql("SELECT image_date FROM images;"), "20200101T000000\n");
  EXPECT_EQ(sql("PRAGMA user_version;"), "31\n");
  Lib::set_table_operations(ops_);
}

// When SQLite itself ended the transaction (here an I/O error in a guarded step), nothing can
// go on: the upgrade fails and the file keeps its old state.
TEST_F(UpgradeTest, AnIoErrorInAGuardedStepFailsTheUpgrade) {
  // The row gives the UPDATE in the failing step something to change.
  make_legacy(7, "INSERT INTO not_persons VALUES (1, 2);");
  const std::string before = dump();
  dba::testing::failing_vfs vfs;
  class io_failure : public upgrade_operations {
   public:
    explicit io_failure(dba::testing::failing_vfs& vfs) : vfs_(vfs) {}
    void update_all_album_thumbnails(const dba::db_sqlite& db) override {
      // Write failures are switched on around this one statement and off again on both ways out,
      // so that only the guarded step meets them.
      vfs_.fail_writes = 1000;
      try {
        sqlite::exec("UPDATE not_persons SET personid = personid + 1;", db.write_db());
      } catch (...) {
        vfs_.fail_writes = 0;
        throw;
      }
      vfs_.fail_writes = 0;
    }
    dba::testing::failing_vfs& vfs_;
  };
  Lib::set_table_operations(std::make_shared<io_failure>(vfs));
  dba::testing::log_capture log(applog::WARNING);
  const std::string error = error_text(upgrade());
  // The substitute refers to the local vfs, so it must be replaced before this test returns.
  Lib::set_table_operations(ops_);
  EXPECT_NE(error.find("IOERR"), std::string::npos) << error;
  // The guard logs its warning first and rethrows only when SQLite is back in autocommit mode, so
  // both the log and the error appear.
  EXPECT_TRUE(log.contains("LibDB: exception while selecting album thumbnails: "));
  EXPECT_EQ(dump(), before);
}

// The first case fails in a step without a guard. In the second, version 20 is past the guid step
// (threshold 19), so nobody gives the person a local id and the closing check throws.
TEST_F(UpgradeTest, FailuresOutsideGuardedStepsLeaveTheFileAndKeepTheCopy) {
  struct failure_case {
    const char* name;
    std::int32_t version;
    const char* rows;
    const char* error;
  };
  const failure_case cases[] = {
      // The persons table of this file never had the column the step reads.
      {"unguarded step", 10, "ALTER TABLE persons DROP COLUMN facebook_id;", "no such column"},
      {"invariant violation", 20,
       "INSERT INTO persons(personid, first_name) VALUES (1, 'without a local id');",
       "library database invariant violation"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    make_legacy(c.version, c.rows);
    const std::string before = dump();
    dba::testing::log_capture log(applog::ERROR);
    const std::string error = error_text(upgrade());
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(dump(), before);
    // The copy is a separate file, so rolling back the transaction does not remove it.
    EXPECT_TRUE(fs::exists(data_ / ("library-" + std::to_string(c.version) + ".db")));
  }
}

// Every report is an interruption point: a stop requested at any report ends the upgrade there
// and rolls everything back; the copy stays.
TEST_F(UpgradeTest, AnInterruptionAtAnyReportLeavesTheFileUnchanged) {
  // This file's upgrade reports the backup first, the crop move third, the closing check ninth and
  // the cleanup tenth. At k = 1 a finished copy is expected but no second report, so the stop
  // takes effect after the copying.
  for (std::size_t k : {1u, 3u, 9u, 10u}) {
    SCOPED_TRACE(k);
    TearDown();
    SetUp();
    make_legacy(12, "", true);
    const std::string before = dump();
    std::exception_ptr error;
    boost::thread* self = nullptr;
    // Holds the thread back until self is set; otherwise the callback could use a null pointer.
    std::latch started(1);
    // Runs on the upgrading thread, which thereby requests its own interruption.
    recorder_->on_report = [&](const json::value&) {
      if (recorder_->reports.size() == k) self->interrupt();
    };
    // A boost::thread is needed because interrupt() and thread_interrupted belong to that library.
    boost::thread t([&] {
      started.wait();
      error = upgrade();
    });
    self = &t;
    started.count_down();
    // error is written by the other thread and may be read only after the join.
    t.join();
    EXPECT_EQ(error_text(error), "interrupted");
    EXPECT_EQ(recorder_->reports.size(), k);
    EXPECT_EQ(dump(), before);
    EXPECT_TRUE(fs::exists(data_ / "library-12.db"));
  }
}

}  // namespace
}  // namespace Data::testing
