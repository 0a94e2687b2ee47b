/*
 * Tests copying one database into another through backup_from, called on the destination with the
 * source as argument. File copies are checked with the sqlite3 tool, which reads them
 * independently of this library. Covered are a source under constant writes, an in-memory source,
 * a source that stays busy, and the refused calls.
 */
#include <gtest/gtest.h>

#include <thread>

#include "dba/db_sqlite.hpp"
#include "dba/handles.hpp"
#include "dba/logic_error.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace {

using dba::testing::run_sqlite3;

class BackupTest : public dba::testing::temp_dir_test {
 protected:
  // Commits once per call, which lets the writer thread below equate calls, commits and rows.
  static void exec_unique(const dba::db_sqlite& db, const std::string& sql) {
    dba::unique_transaction tr(db);
    tr.read_handle()->exec(sql);
    tr.commit();
  }
};

TEST_F(BackupTest, CopiesAnExclusiveDatabaseWhileItIsBeingWritten) {
  const auto source = dba::db_sqlite::open(path("lib.db"));
  source.set_exclusive();
  exec_unique(source, "CREATE TABLE t(id INTEGER PRIMARY KEY, data BLOB);");
  std::atomic<int> commits{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The limit of 400 ends the writer even if stop is never set.
    for (int i = 0; i < 400 && !stop; ++i) {
      exec_unique(source, "INSERT INTO t(data) VALUES(randomblob(3000));");
      // Counted after the commit returns, so 20 counted commits mean at least 20 rows are visible
      // to the backup.
      ++commits;
    }
  });
  while (commits < 20) std::this_thread::yield();
  {
    // The inner scope closes the destination before sqlite3 opens the file.
    const auto destination = dba::db_sqlite::open(path("copy.db"));
    destination.backup_from(source);
  }
  stop = true;
  // Joining first makes commits final, so it is a true upper bound for the copied rows.
  writer.join();
  EXPECT_EQ(run_sqlite3(path("copy.db"), "PRAGMA integrity_check;"), "ok\n");
  const int copied = std::stoi(run_sqlite3(path("copy.db"), "SELECT COUNT(*) FROM t;"));
  EXPECT_GE(copied, 20);
  EXPECT_LE(copied, commits.load());
}

TEST_F(BackupTest, CopiesTheInMemoryDatabase) {
  const auto source = dba::db_sqlite::open_memory();
  exec_unique(source, "CREATE TABLE t(a); INSERT INTO t VALUES('x');");
  {
    const auto destination = dba::db_sqlite::open(path("copy.db"));
    destination.backup_from(source);
  }
  EXPECT_EQ(run_sqlite3(path("copy.db"), "SELECT a FROM t;"), "x\n");
}

TEST_F(BackupTest, GivesUpAfterTheTimeLimitWhenTheSourceStaysBusy) {
  const auto source = dba::db_sqlite::open(path("lib.db"));
  source.set_exclusive();
  exec_unique(source, "CREATE TABLE t(a);");
  const auto destination = dba::db_sqlite::open(path("copy.db"));

  // A simulated clock that only the sleep callback advances, so the five-second limit passes
  // without real waiting.
  auto now = dba::backup_pacing::clock::now();
  int sleeps = 0;
  dba::backup_pacing pacing;
  pacing.retry_delay = std::chrono::milliseconds(1000);
  pacing.time_limit = std::chrono::milliseconds(5000);
  pacing.now = [&] { return now; };
  pacing.sleep = [&](std::chrono::milliseconds ms) {
    ++sleeps;
    now += ms;
  };
  // This thread's own write transaction on the source keeps every step busy.
  dba::upgrade_transaction writer(source);
  try {
    destination.backup_from(source, pacing);
    FAIL() << "backup finished although the source was busy";
  } catch (const sqlite::busy_error& e) {
    EXPECT_NE(std::string(e.what()).find("db backup gave up after 5000 ms"), std::string::npos)
        << e.what();
  }
  // Five sleeps of 1000 ms bring the clock to the 5000 ms limit, and no sixth follows.
  EXPECT_EQ(sleeps, 5);
}

TEST_F(BackupTest, RefusesItselfAndADestinationInATransaction) {
  const auto db = dba::db_sqlite::open_memory();
  const auto other = dba::db_sqlite::open_memory();
  EXPECT_THROW(db.backup_from(db), dba::logic_error);
  // Now db, the destination, has a transaction open on this thread.
  dba::shared_transaction tr(db);
  EXPECT_THROW(db.backup_from(other), dba::logic_error);
}

}  // namespace
