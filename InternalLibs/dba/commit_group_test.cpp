// A group of changes: one COMMIT for all, nothing seen or announced before it, a failed change
// rolled back alone, a lost transaction or a failed COMMIT taking the group with it.
#include "dba/commit_group.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "applog/testing.hpp"
#include "dba/failing_vfs.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/test_support.hpp"

namespace {

using clock_type = dba::commit_group::clock;

class CommitGroupTest : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    applog::add_sink(log_);
    file_ = path("lib.db");
    db_ = dba::db_sqlite::open(file_);
    db_.set_exclusive();
    dba::unique_transaction tr(db_);
    tr.read_handle()->exec("CREATE TABLE t(a);");
    tr.commit();
    sqlite3_commit_hook(
        db_.write_db()->get(),
        [](void* commits) {
          ++*static_cast<std::atomic<int>*>(commits);
          return 0;
        },
        &commits_);
  }
  void TearDown() override {
    applog::remove_sink(log_);
    temp_dir_test::TearDown();
  }

  dba::commit_group::limits limits(std::size_t changes) {
    dba::commit_group::limits l;
    l.changes = changes;
    l.longest = std::chrono::seconds(10);
    l.yield_after = std::chrono::seconds(1);
    l.now = [this] { return clock_type::time_point(std::chrono::milliseconds(now_ms_.load())); };
    return l;
  }
  // A change: a row, and what it announces once committed, unless it rolls back on the way (as
  // the library's change events do).
  void change(int value) {
    dba::unique_transaction tr(db_);
    tr.read_handle()->exec("INSERT INTO t VALUES(" + std::to_string(value) + ");");
    auto cancelled = std::make_shared<bool>(false);
    db_.add_post_commit([this, value, cancelled] {
      if (!*cancelled) announced_.push_back(value);
    });
    db_.add_level_rollback_function([cancelled] { *cancelled = true; });
    tr.commit();
  }
  std::int64_t rows_in_a_copy() { return dba::testing::rows_in_a_copy(file_, "t"); }
  std::int64_t rows() { return dba::testing::rows_seen(db_, "t"); }
  // Waits until `n` threads wait for a level of the database (a guard ends a wait that never
  // comes).
  void wait_for_waiters(int n) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (db_.lock_waiters() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), guard) << "no thread came to wait";
      std::this_thread::yield();
    }
  }

  dba::testing::failing_vfs vfs_;  // before the database, so that the file is opened through it
  std::shared_ptr<applog::testing::recording_sink> log_ =
      std::make_shared<applog::testing::recording_sink>(applog::TRACE);
  std::string file_;
  dba::db_sqlite db_;
  std::atomic<int> commits_{0};
  std::atomic<long long> now_ms_{0};
  std::vector<int> announced_;
};

TEST_F(CommitGroupTest, ChangesCommitTogetherAndAReaderSeesNoneBeforeTheCommit) {
  dba::commit_group group(db_, limits(3));
  group.run([&] { change(1); });
  group.run([&] { change(2); });
  EXPECT_FALSE(group.due());
  // A reader on another thread waits for the group instead of seeing its rows.
  std::promise<void> reading;
  auto read = std::async(std::launch::async, [&] {
    reading.set_value();
    return rows();
  });
  reading.get_future().wait();
  wait_for_waiters(1);
  EXPECT_EQ(rows_in_a_copy(), 0);
  EXPECT_TRUE(announced_.empty());
  group.run([&] { change(3); });
  EXPECT_TRUE(group.due());
  EXPECT_EQ(commits_, 0);
  group.commit();
  EXPECT_EQ(read.get(), 3);
  EXPECT_EQ(commits_, 1);
  EXPECT_EQ(rows_in_a_copy(), 3);
  EXPECT_EQ(announced_, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(group.open());
}

// The group yields to a waiting thread once it has run a while, and commits after its longest
// time whoever waits.
TEST_F(CommitGroupTest, DueAfterItsLongestTimeOrWhenSomebodyWaitsAfterItsYieldTime) {
  dba::commit_group group(db_, limits(100));
  group.run([&] { change(1); });
  now_ms_ = 999;
  EXPECT_FALSE(group.due()) << "nobody waits";
  auto read = std::async(std::launch::async, [&] { return rows(); });
  wait_for_waiters(1);
  now_ms_ = 10;
  EXPECT_FALSE(group.due()) << "a waiter, but the group has run too short a while";
  now_ms_ = 1000;
  EXPECT_TRUE(group.due());
  group.commit();
  EXPECT_EQ(read.get(), 1);

  group.run([&] { change(2); });
  now_ms_ = 1000 + 9999;
  EXPECT_FALSE(group.due());
  now_ms_ = 1000 + 10000;
  EXPECT_TRUE(group.due()) << "nobody waits, but the group is at its longest";
}

TEST_F(CommitGroupTest, AFailedChangeRollsBackAloneAndAnnouncesNothing) {
  dba::commit_group group(db_, limits(100));
  group.run([&] { change(1); });
  EXPECT_THROW(group.run([&] {
    change(2);
    throw std::runtime_error("file not found");
  }),
               std::runtime_error);
  EXPECT_TRUE(group.open());
  group.run([&] { change(3); });
  EXPECT_EQ(group.size(), 2u);
  group.commit();
  EXPECT_EQ(rows_in_a_copy(), 2);
  EXPECT_EQ(announced_, (std::vector<int>{1, 3}));
}

// A full disk makes SQLite roll back the whole transaction: the group goes with the change,
// its savepoints with it, which is no second failure to log.
TEST_F(CommitGroupTest, ATransactionSQLiteRolledBackEndsTheGroupWithoutFurtherErrors) {
  dba::commit_group group(db_, limits(100));
  group.run([&] { change(1); });
  EXPECT_THROW(group.run([&] {
    change(2);
    dba::unique_transaction tr(db_);
    tr.read_handle()->exec("ROLLBACK;");  // what SQLite does on its own after SQLITE_FULL
    throw sqlite::full_error("SQLITE_FULL database or disk is full");
  }),
               sqlite::full_error);
  EXPECT_FALSE(group.open());
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(announced_.empty());
  for (const auto& call : log_->calls()) {
    EXPECT_EQ(call.text.find("no such savepoint"), std::string::npos) << call.text;
    EXPECT_EQ(call.text.find("no transaction is active"), std::string::npos) << call.text;
  }
  // The next change begins a group of its own.
  group.run([&] { change(3); });
  group.commit();
  EXPECT_EQ(rows_in_a_copy(), 1);
  EXPECT_EQ(announced_, (std::vector<int>{3}));
}

TEST_F(CommitGroupTest, AFailedCommitIsThrownAndRollsTheGroupBack) {
  dba::commit_group group(db_, limits(100));
  group.run([&] { change(1); });
  group.run([&] { change(2); });
  vfs_.fail_syncs = 1;
  EXPECT_THROW(group.commit(), sqlite::exception);
  EXPECT_FALSE(group.open());
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(rows_in_a_copy(), 0);
  EXPECT_TRUE(announced_.empty());
}

// Changes that returned are kept when the group's owner ends without committing (a thread
// interrupted by a stop).
TEST_F(CommitGroupTest, AGroupLeftOpenIsCommittedAtItsEnd) {
  {
    dba::commit_group group(db_, limits(100));
    group.run([&] { change(1); });
  }
  EXPECT_EQ(rows_in_a_copy(), 1);
  EXPECT_EQ(announced_, (std::vector<int>{1}));
}

}  // namespace
