// A COMMIT that cannot reach the disk must be reported to the caller, never as success.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "dba/failing_vfs.hpp"
#include "dba/handles.hpp"
#include "dba/logic_error.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/test_support.hpp"
#include "dba/transaction.hpp"

namespace {

class CommitFailureTest : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    file_ = path("lib.db");
    db_ = dba::db_sqlite::open(file_);
    db_.set_exclusive();
    dba::unique_transaction tr(db_);
    tr.read_handle()->exec("CREATE TABLE t(a); INSERT INTO t VALUES(0);");
    tr.commit();
    db_.add_commit_listener([this](const dba::db_sqlite&, const std::set<std::string>&) {
      calls_.push_back("commit listener");
      return true;
    });
    db_.add_rollback_listener([this](const dba::db_sqlite&, const std::set<std::string>&) {
      calls_.push_back("rollback listener");
      return true;
    });
  }

  void write_row(const dba::detail::transaction& tr) {
    tr.read_handle()->exec("INSERT INTO t VALUES(1);");
    db_.mark_modified("main.t");
    db_.add_post_commit([this] { calls_.push_back("post-commit"); });
  }

  std::int64_t rows() { return dba::testing::rows_seen(db_, "t"); }

  std::int64_t committed_rows() const { return dba::testing::rows_in_a_copy(file_, "t"); }

  dba::testing::failing_vfs vfs_;  // before the database, so that the file is opened through it
  std::string file_;
  dba::db_sqlite db_;
  std::vector<std::string> calls_;
};

TEST_F(CommitFailureTest, AFailedSyncFailsTheCommitOfTheOutermostLevel) {
  {
    dba::unique_transaction tr(db_);
    write_row(tr);
    vfs_.fail_syncs = 1;
    EXPECT_THROW(tr.commit(), sqlite::ioerr_error);
    EXPECT_THROW(tr.commit(), dba::logic_error);  // complete
  }
  EXPECT_EQ(calls_, (std::vector<std::string>{"rollback listener"}));
  EXPECT_EQ(rows(), 1);
  // The database goes on working, and what it holds is sound.
  {
    dba::unique_transaction tr(db_);
    write_row(tr);
    tr.commit();
  }
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(db_.pragma("integrity_check"), "ok");
}

TEST_F(CommitFailureTest, AFailedWriteFailsTheCommitToo) {
  dba::unique_transaction tr(db_);
  write_row(tr);
  vfs_.fail_writes = 1;
  try {
    tr.commit();
    FAIL() << "commit reported success";
  } catch (const sqlite::ioerr_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("SQLITE_IOERR", 0), 0u) << e.what();
  }
  EXPECT_EQ(rows(), 1);
}

// The COMMIT of a level inside an UPGRADE level runs at its commit: its failure is thrown there,
// what it wrote is gone for the enclosing level too, and that level goes on working.
TEST_F(CommitFailureTest, AFailedCommitInsideAnUpgradeLevelIsThrownByItsCommit) {
  {
    dba::upgrade_transaction up(db_);
    {
      dba::unique_transaction tr(up);
      write_row(tr);
      vfs_.fail_syncs = 1;
      EXPECT_THROW(tr.commit(), sqlite::ioerr_error);
    }
    EXPECT_EQ(calls_, (std::vector<std::string>{"rollback listener"}));
    EXPECT_EQ(rows(), 1);
    {
      dba::unique_transaction tr(up);
      write_row(tr);
      tr.commit();
    }
    EXPECT_EQ(rows(), 2);
  }
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(db_.pragma("integrity_check"), "ok");
}

// When the transaction the remaining holders should go on in could not begin, the connection
// holds none; a later level's savepoint then begins one, and its RELEASE commits it.  That level
// succeeded: its rows are in the file, and its commit must say so.
TEST_F(CommitFailureTest, ALevelWhoseReleaseCommittedIsNoFailure) {
  {
    dba::upgrade_transaction up(db_);
    sqlite::exec("COMMIT;", db_.write_db());  // the state a failed BEGIN leaves
    {
      dba::unique_transaction tr(up);
      write_row(tr);
      EXPECT_NO_THROW(tr.commit());
    }
    EXPECT_EQ(calls_, (std::vector<std::string>{"post-commit", "commit listener"}));
    EXPECT_EQ(committed_rows(), 2);
    {
      dba::unique_transaction tr(up);
      write_row(tr);
      tr.commit();
    }
  }
  EXPECT_EQ(committed_rows(), 3);
  EXPECT_EQ(db_.pragma("integrity_check"), "ok");
}

// An ANALYZE run while a reader holds the transaction leaves its COMMIT to the reader's level.
TEST_F(CommitFailureTest, ACommitLeftToAReaderFailsFromItsLevel) {
  auto run = [&] {
    dba::shared_transaction reader(db_);
    std::thread([&] { db_.analyze("t"); }).join();
    vfs_.fail_syncs = 1;
  };
  EXPECT_THROW(run(), sqlite::ioerr_error);
  EXPECT_FALSE(db_.current_transaction());
}

TEST_F(CommitFailureTest, ADeferredCommitFailureDuringUnwindingIsOnlyLogged) {
  auto run = [&] {
    dba::shared_transaction reader(db_);
    std::thread([&] { db_.analyze("t"); }).join();
    vfs_.fail_syncs = 1;
    throw std::runtime_error("caller failed");
  };
  EXPECT_THROW(run(), std::runtime_error);
  EXPECT_EQ(rows(), 1);
}

}  // namespace
