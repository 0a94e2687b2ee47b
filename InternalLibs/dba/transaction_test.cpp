/*
 * Exercises the nesting of transaction levels against a real database file: which nestings are
 * refused, what commits and rollbacks keep, when callbacks run, and how threads wait for each
 * other. Two views of the data are compared throughout: rows() reads through the thread's own
 * levels and so finds uncommitted work, while committed_rows() opens a separate SQLite connection
 * and finds only what was committed. The threaded tests use promises, flags and short sleeps to
 * bring a second thread up to a lock that the first one holds.
 */
#include "dba/transaction.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <future>
#include <thread>

#include "applog/assert.hpp"
#include "applog/testing.hpp"
#include "dba/handles.hpp"
#include "dba/logic_error.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/test_support.hpp"

namespace {

using dba::shared_transaction;
using dba::unique_transaction;
using dba::upgrade_transaction;

// Returns the message so that a mismatch shows the text in the test output. Exceptions of other
// types pass through and fail the test.
std::string logic_error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const dba::logic_error& e) {
    return e.what();
  }
  return "no dba::logic_error";
}

// Gives each test a fresh database file with an empty, committed table t(a).
class TransactionTest : public dba::testing::temp_dir_test {
 protected:
  void SetUp() override {
    temp_dir_test::SetUp();
    file_ = path("lib.db");
    db_ = dba::db_sqlite::open(file_);
    unique_transaction tr(db_);
    tr.read_handle()->exec("CREATE TABLE t(a);");
    tr.commit();
  }

  // Takes the base class, so it works with a level of any type; the row belongs to whatever SQLite
  // transaction that level's handle stands for.
  static void insert(const dba::detail::transaction& tr, int value) {
    auto stmt = tr.read_handle()->prepare("INSERT INTO t VALUES(?)");
    stmt.bind_int64(1, value);
    stmt.execDML(*tr.read_handle());
  }
  std::vector<std::int64_t> rows() const {
    // Inside an open level this one borrows the outer handle and so sees its uncommitted rows.
    // Quiet, to leave out the begin and lock-unchanged log lines.
    shared_transaction tr(db_, true);
    auto stmt = tr.read_handle()->prepare("SELECT a FROM t ORDER BY a");
    std::vector<std::int64_t> values;
    while (stmt.step()) {
      std::int64_t v;
      stmt.column_int64(0, v);
      values.push_back(v);
    }
    return values;
  }
  // What another connection finds in the file: only committed rows.
  std::int64_t committed_rows() const {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(file_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM t", -1, &stmt, nullptr);
    // -1 stands for a query that gave no row, so a failed open or prepare cannot pass for an empty
    // table.
    std::int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return n;
  }

  std::string file_;
  dba::db_sqlite db_;
};

TEST_F(TransactionTest, RefusesWritersInsideReaders) {
  shared_transaction reader(db_);
  EXPECT_EQ(logic_error_text([&] { upgrade_transaction u(db_); }),
            "non-shared transaction nested within shared transaction");
  // Goes through the constructor that takes another level, which opens the new one on that level's
  // database and meets the same check.
  EXPECT_EQ(logic_error_text([&] { unique_transaction u(reader); }),
            "non-shared transaction nested within shared transaction");
  EXPECT_EQ(db_.current_transaction().get(), db_.current_transaction().get());
  shared_transaction inner(reader);  // readers nest
  // Equal handles show that the inner reader joined the outer one's SQLite transaction instead of
  // beginning another.
  EXPECT_EQ(inner.read_handle(), reader.read_handle());
}

TEST_F(TransactionTest, SavepointsAreNumberedPerDatabaseAndNeverReused) {
  const auto db = dba::db_sqlite::open_memory();
  unique_transaction a(db);
  EXPECT_EQ(db.current_transaction()->transaction_name, "tr_1");
  {
    // This level ends without a commit, yet its number stays used: the next one is tr_3, not tr_2
    // again.
    unique_transaction b(a);
    EXPECT_EQ(db.current_transaction()->transaction_name, "tr_2");
  }
  unique_transaction c(db);
  EXPECT_EQ(db.current_transaction()->transaction_name, "tr_3");
}

TEST_F(TransactionTest, NestedSavepointsCommitAndRollBackIndependently) {
  {
    unique_transaction outer(db_);
    insert(outer, 1);
    {
      unique_transaction inner(outer);
      insert(inner, 2);
      inner.rollback();
    }
    {
      unique_transaction inner(outer);
      insert(inner, 3);
      inner.commit();
    }
    {
      unique_transaction forgotten(outer);  // ends without commit: rolled back
      insert(forgotten, 4);
    }
    // Of the rows 1 to 4, 2 went with the explicit rollback and 4 with the forgotten level; 1 and
    // 3 are left although the outer level is still open.
    EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 3}));
    outer.commit();
  }
  EXPECT_EQ(committed_rows(), 2);
  {
    unique_transaction outer(db_);
    {
      unique_transaction inner(outer);
      insert(inner, 5);
      // A nested commit only releases the savepoint into the enclosing one, so row 5 still depends
      // on the outer level, which is never committed.
      inner.commit();
    }
  }  // the outer level rolls back what the committed inner level did
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 3}));
}

TEST_F(TransactionTest, CommitAndRollbackOnlyOnceAndOnlyAtTheTop) {
  unique_transaction outer(db_);
  {
    unique_transaction inner(outer);
    // The refusal leaves the outer level untouched: it is committed normally further down.
    EXPECT_EQ(logic_error_text([&] { outer.commit(); }),
              "commit called on transaction not at top of stack");
    EXPECT_EQ(logic_error_text([&] { outer.rollback(); }),
              "rollback called on transaction not at top of stack");
    inner.commit();
    // A completed level is recognised before the check for the top of the stack, hence the
    // different message.
    EXPECT_EQ(logic_error_text([&] { inner.commit(); }), "commit called on completed transaction");
    EXPECT_EQ(logic_error_text([&] { inner.rollback(); }),
              "rollback called on completed transaction");
  }
  outer.commit();
  // The commit dropped the level record, so there is no handle left to hand out.
  EXPECT_THROW(outer.read_handle(), applog::assertion_failure);
}

TEST_F(TransactionTest, CallbacksRunInOrderAfterTheCommitAndNeverAfterARollback) {
  std::vector<std::string> calls;
  // Three listeners cover the three outcomes: this one returns true and stays, the second returns
  // false, and the third throws. The last two are gone after their first call.
  db_.add_commit_listener([&](const dba::db_sqlite&, const std::set<std::string>& tables) {
    calls.push_back("commit listener " + std::to_string(committed_rows()) + " " +
                    (tables.empty() ? "" : *tables.begin()));
    return true;
  });
  db_.add_commit_listener([&](const dba::db_sqlite&, const std::set<std::string>&) {
    calls.push_back("once");
    return false;
  });
  // The return type is spelled out because a body that only throws would be deduced as returning
  // void.
  db_.add_commit_listener([&](const dba::db_sqlite&, const std::set<std::string>&) -> bool {
    calls.push_back("throws");
    throw std::runtime_error("listener failed");
  });
  db_.add_rollback_listener([&](const dba::db_sqlite& d, const std::set<std::string>& tables) {
    calls.push_back(std::string("rollback listener ") + (d.rolling_back() ? "flagged " : "") +
                    std::to_string(tables.size()));
    return true;
  });
  {
    unique_transaction tr(db_);
    insert(tr, 1);
    db_.mark_modified("main.t");
    db_.add_pre_commit_hook([&](const dba::db_sqlite&) {
      calls.push_back("pre-commit " + std::to_string(committed_rows()));
    });
    db_.add_post_commit(
        [&] { calls.push_back("post-commit " + std::to_string(committed_rows())); });
    // Its failure is swallowed and logged; "post-commit 2" below must still run.
    db_.add_post_commit([&] { throw std::runtime_error("post-commit failed"); });
    db_.add_post_commit([&] { calls.push_back("post-commit 2"); });
    {
      unique_transaction nested(tr);
      // The function is stored on the enclosing level too, so it survives the nested rollback and
      // runs at the outer commit.
      db_.add_post_commit([&] { calls.push_back("from rolled-back nested level"); });
      nested.rollback();
    }
    tr.commit();
  }
  // The counts show the moment of the COMMIT: another connection finds 0 rows during the
  // pre-commit hook and 1 in the post-commit function. The nested rollback adds no rollback
  // listener call, since that is kept for the outermost level.
  EXPECT_EQ(calls, (std::vector<std::string>{"pre-commit 0", "post-commit 1", "post-commit 2",
                                             "from rolled-back nested level",
                                             "commit listener 1 main.t", "once", "throws"}));
  calls.clear();
  {
    unique_transaction tr(db_);
    db_.mark_modified("main.t");
    db_.add_post_commit([&] { calls.push_back("post-commit"); });
    db_.add_pre_commit_hook([&](const dba::db_sqlite&) { calls.push_back("pre-commit"); });
  }
  // No pre-commit or post-commit entry appears, because the level ended without a commit. The
  // listener saw the rolling-back flag set and one modified table.
  EXPECT_EQ(calls, (std::vector<std::string>{"rollback listener flagged 1"}));
  EXPECT_FALSE(db_.rolling_back());
  calls.clear();
  {
    unique_transaction tr(db_);
    tr.commit();
  }
  // Only the first listener is left. Nothing was marked as modified, so the table name after the
  // blank is empty; the 1 is the row from the first block.
  EXPECT_EQ(calls, (std::vector<std::string>{"commit listener 1 "}));
}

TEST_F(TransactionTest, HooksNeedAUniqueLevel) {
  for (int pass = 0; pass < 2; ++pass) {
    std::unique_ptr<shared_transaction> reader;
    // The second pass runs inside a SHARED level, which must be refused just like having no level
    // at all.
    if (pass) reader = std::make_unique<shared_transaction>(db_);
    EXPECT_EQ(logic_error_text([&] { db_.add_post_commit([] {}); }),
              "must be in unique transaction");
    EXPECT_EQ(logic_error_text([&] { db_.add_pre_commit_hook([](const dba::db_sqlite&) {}); }),
              "must be in unique transaction");
  }
}

TEST_F(TransactionTest, AFailingPreCommitHookLeavesTheLevelToRollBack) {
  {
    unique_transaction tr(db_);
    insert(tr, 1);
    db_.add_pre_commit_hook([](const dba::db_sqlite&) { throw std::runtime_error("hook"); });
    // The hook throws before the savepoint is released, so the level is still open here and rolls
    // back at the end of the block.
    EXPECT_THROW(tr.commit(), std::runtime_error);
  }
  EXPECT_TRUE(rows().empty());
}

// Whoever else still holds the SQLite transaction when the outermost UNIQUE level commits (the
// thread's enclosing UPGRADE level, or a reader's handle that outlived its level, as table
// objects of a worker may), what the level wrote is in the file when its commit returns: a copy
// of the file taken then, as a crash would leave it, holds the row.  The holder goes on in a
// transaction of its own, and its own writes reach the file as well.
TEST_F(TransactionTest, WhatALevelCommitsIsInTheFileWhenItsCommitReturns) {
  db_.set_exclusive();
  const auto rows_in_a_copy = [&] { return dba::testing::rows_in_a_copy(file_, "t"); };
  const auto commit_row = [&](int value) {
    unique_transaction tr(db_);
    insert(tr, value);
    // Declared outside the callback to prove that it ran before commit() returned, not at some
    // later release of the handle.
    bool post_commit_ran = false;
    db_.add_post_commit([&] { post_commit_ran = true; });
    tr.commit();
    EXPECT_TRUE(post_commit_ran);
  };

  {
    upgrade_transaction up(db_);
    // The upgrade level still holds the SQLite transaction, so the row reaches the file only if
    // the inner commit does not wait for the last holder.
    commit_row(1);
    EXPECT_EQ(rows_in_a_copy(), 1) << "inside an upgrade level";
    commit_row(2);
    EXPECT_EQ(rows_in_a_copy(), 2) << "inside an upgrade level, again";
  }
  {
    std::shared_ptr<dba::detail::read_handle> kept;
    // The level ends with the thread, which gives its lock back, but `kept` keeps the handle
    // alive. That leaves a holder without any lock.
    std::thread([&] {
      shared_transaction reader(db_);
      rows();
      kept = reader.read_handle();
    }).join();
    commit_row(3);
    EXPECT_EQ(rows_in_a_copy(), 3) << "beside a reader's handle kept past its level";
    EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 2, 3}));
  }
  EXPECT_EQ(rows_in_a_copy(), 3);
  EXPECT_EQ(db_.pragma("integrity_check"), "ok");
}

TEST_F(TransactionTest, LogsTheLockTransitions) {
  auto sink = std::make_shared<applog::testing::recording_sink>(applog::TRACE);
  applog::testing::scoped_sink sink_holder(sink);
  {
    upgrade_transaction up(db_);
    unique_transaction tr(up);
    { shared_transaction inner(tr); }
    tr.commit();
  }
  // An ordered subset of the log: other lines may come between. "BEGIN IMMEDIATE (write)" after
  // "COMMIT" is the upgrade level going on in a new transaction. Savepoint names stop at "tr_" so
  // the test does not depend on the number.
  std::vector<std::string> expected = {"lock upgrade",
                                       "begin upgrade transaction",
                                       "lock unique (from upgrade)",
                                       "begin unique transaction",
                                       "SAVEPOINT tr_",
                                       "lock state unchanged (during lock)",
                                       "begin shared transaction",
                                       "lock state unchanged (during unlock)",
                                       "commit unique transaction",
                                       "RELEASE tr_",
                                       "ready for COMMIT",
                                       "COMMIT",
                                       "BEGIN IMMEDIATE (write)",
                                       "transaction marked complete",
                                       "unlock unique (to upgrade)",
                                       "commit done",
                                       "END TRANSACTION",
                                       "unlock upgrade"};
  std::size_t next = 0;
  // Each log line is compared with the next expected text alone, so a text that comes too early is
  // not counted and the order is checked too.
  for (const std::string& line : sink->lines())
    if (next < expected.size() && line.find("DB[lib.db]: " + expected[next]) != std::string::npos)
      ++next;
  EXPECT_EQ(next, expected.size()) << "missing: " << expected[std::min(next, expected.size() - 1)];
}

TEST_F(TransactionTest, SnoopHandlersSeeReadsAndCanForbidWrites) {
  auto handler = dba::detail::snoop_handler::create();
  EXPECT_EQ(logic_error_text([&] { unique_transaction tr(db_); }),
            "unique transaction forbidden by snoop");
  // The refusal comes before the lock and the level record, so no current level may be left
  // behind.
  EXPECT_FALSE(db_.current_transaction());
  db_.note_tables_queried({"main.t"});
  {
    shared_transaction tr(db_);
    db_.note_tables_queried({"main.u"});
    // The first table was noted with no level open, so it reached the handler but not this level.
    EXPECT_EQ(db_.current_transaction()->tables_queried, (std::set<std::string>{"main.u"}));
  }
  EXPECT_EQ(handler->tables[db_], (std::set<std::string>{"main.t", "main.u"}));

  // A later handler that allows writes and stops the walk does not help: the older one forbids.
  auto permissive = dba::detail::snoop_handler::create();
  permissive->allow_unique = true;
  permissive->stop = true;
  EXPECT_THROW(unique_transaction{db_}, dba::logic_error);
  // Dropping the only strong reference expires the handler; the next walk removes it from the list
  // and the permissive one decides.
  handler.reset();
  { unique_transaction tr(db_); }
  db_.note_tables_queried({"main.v"});
  EXPECT_EQ(permissive->tables[db_], (std::set<std::string>{"main.v"}));
}

// Only an outermost commit after the handler's first read of the database counts: not one
// before it, nor a nested level's, nor a rollback, nor a commit of a database it never read.
TEST_F(TransactionTest, SnoopHandlersTellOfCommitsAfterTheirFirstRead) {
  const dba::db_sqlite other = dba::db_sqlite::open(path("other.db"));
  {
    unique_transaction tr(other);
    tr.read_handle()->exec("CREATE TABLE t(a);");
    tr.commit();
  }
  auto handler = dba::detail::snoop_handler::create();
  // Without this the handler would refuse the UNIQUE levels the test needs.
  handler->allow_unique = true;
  const auto commit = [&](const dba::db_sqlite& db) {
    unique_transaction tr(db);
    insert(tr, 1);
    tr.commit();
  };
  // The handler has no read of this database on record yet, so the commit cannot count for it.
  commit(db_);
  EXPECT_FALSE(handler->committed_since_seen(db_));
  // From here on the handler has a commit count to compare with; reading alone must not change the
  // answer.
  db_.note_tables_queried({"main.t"});
  EXPECT_FALSE(handler->committed_since_seen(db_));
  {
    unique_transaction outer(db_);
    {
      unique_transaction nested(outer);
      insert(nested, 2);
      // Nested commits leave the count of told commits as it is, and the outer level then rolls
      // back, so the answer stays false both inside and after the block.
      nested.commit();
    }
    EXPECT_FALSE(handler->committed_since_seen(db_));
  }  // rolled back
  EXPECT_FALSE(handler->committed_since_seen(db_));
  commit(other);
  // A real outermost commit, but the handler never saw a read of that database and has no entry
  // for it.
  EXPECT_FALSE(handler->committed_since_seen(other));
  EXPECT_FALSE(handler->committed_since_seen(db_));
  commit(db_);
  EXPECT_TRUE(handler->committed_since_seen(db_));
}

TEST_F(TransactionTest, TablesQueriedReachEveryEnclosingLevel) {
  upgrade_transaction up(db_);
  unique_transaction tr(up);
  {
    shared_transaction inner(tr);
    db_.note_tables_queried({"main.t"});
    db_.mark_modified("main.t");
  }
  // With the inner level gone, the current level is the UNIQUE one and its outer is the UPGRADE
  // one. Reads reached both of them; the modification stopped at the UNIQUE level, as the UPGRADE
  // one has no commit to report it.
  EXPECT_EQ(db_.current_transaction()->tables_queried, (std::set<std::string>{"main.t"}));
  EXPECT_EQ(db_.current_transaction()->outer->tables_queried, (std::set<std::string>{"main.t"}));
  EXPECT_EQ(db_.current_transaction()->tables_modified, (std::set<std::string>{"main.t"}));
  EXPECT_TRUE(db_.current_transaction()->outer->tables_modified.empty());
}

TEST_F(TransactionTest, LevelsEndInnermostFirstWhateverTheDestructionOrder) {
  auto outer = std::make_unique<unique_transaction>(db_);
  insert(*outer, 1);
  auto inner = std::make_unique<unique_transaction>(*outer);
  insert(*inner, 2);
  // This completes the inner level and drops its record, so the reader opened next nests directly
  // in the outer level.
  inner->commit();
  auto reader = std::make_unique<shared_transaction>(db_);
  outer.reset();  // its level lives on while the reader holds it
  // The reader's record refers to the outer level's, so nothing has been rolled back yet and both
  // rows are visible.
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 2}));
  // Ending the reader drops the last reference to the outer level, whose destructor now rolls
  // back. Row 2 goes as well, although its own level was committed.
  reader.reset();
  inner.reset();
  EXPECT_FALSE(db_.current_transaction());
  // The lock is free again: another thread can write.
  std::thread([&] { unique_transaction tr(db_); }).join();
  EXPECT_TRUE(rows().empty());
}

TEST_F(TransactionTest, AFailedBeginGivesTheLockBack) {
  sqlite3* other = nullptr;
  sqlite3_open(file_.c_str(), &other);
  // Another connection takes SQLite's write lock on the file. The mutex knows nothing of it, so
  // the level gets its upgrade lock first and fails at the begin.
  sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
  EXPECT_THROW(upgrade_transaction{db_}, sqlite::busy_error);
  EXPECT_FALSE(db_.current_transaction());
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  upgrade_transaction up(db_);  // would deadlock if the upgrade lock were still held
  unique_transaction tr(up);
  tr.commit();
}

TEST_F(TransactionTest, CallbacksMayOpenTheirOwnLevels) {
  db_.add_commit_listener([&](const dba::db_sqlite& d, const std::set<std::string>&) {
    // The committing level is complete and has no handle, so this reader begins a read transaction
    // of its own while it keeps the inherited lock.
    shared_transaction reader(d, true);
    reader.read_handle()->prepare("SELECT COUNT(*) FROM t").step();
    // Appends to the list while it is being walked. The new listener is first called at the next
    // commit, since the walk uses a copy.
    d.add_commit_listener(
        [](const dba::db_sqlite&, const std::set<std::string>&) { return false; });
    return false;
  });
  {
    unique_transaction tr(db_);
    insert(tr, 1);
    db_.add_post_commit([&] {
      // Outermost in spite of the level around it, which is already complete: it gets its own
      // COMMIT, and the commit listeners run for it before they run for the outer commit.
      unique_transaction again(db_);
      insert(again, 2);
      again.commit();
    });
    tr.commit();
  }
  EXPECT_EQ(committed_rows(), 2);
}

// --- several threads -------------------------------------------------------------------------

constexpr auto thread_timeout = std::chrono::seconds(20);

TEST_F(TransactionTest, UniqueWaitsForOtherReaders) {
  db_.set_exclusive();
  std::atomic<bool> reader_done{false};
  std::promise<void> writer_started;
  // An optional, so that the reader's lock can be given back at a chosen point in the test.
  std::optional<shared_transaction> reader(std::in_place, db_);
  auto writer = std::async(std::launch::async, [&] {
    writer_started.set_value();
    unique_transaction tr(db_);
    // Read right after the lock was obtained. A writer let in beside the reader would find the
    // flag still false.
    const bool saw = reader_done;
    insert(tr, 1);
    tr.commit();
    return saw;
  });
  writer_started.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the writer reach the lock
  // Set before the reader ends, so a writer that waited for the lock is sure to see it. The sleep
  // above only makes an early entry more likely to be caught.
  reader_done = true;
  reader.reset();
  ASSERT_EQ(writer.wait_for(thread_timeout), std::future_status::ready);
  EXPECT_TRUE(writer.get());
}

TEST_F(TransactionTest, UpgradeRunsBesideReadersButExcludesUpgrade) {
  db_.set_exclusive();
  std::optional<upgrade_transaction> first(std::in_place, db_);
  // A reader on another thread is not blocked by the upgrade level.
  auto reader = std::async(std::launch::async, [&] { return rows().size(); });
  // The first upgrade level is still open here. If it shut readers out, this wait would run into
  // the timeout.
  ASSERT_EQ(reader.wait_for(thread_timeout), std::future_status::ready);
  std::atomic<bool> first_done{false};
  auto second = std::async(std::launch::async, [&] {
    upgrade_transaction up(db_);
    return first_done.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Same order as in the test above: the flag is raised before the lock is freed, so the second
  // level reads true only if it had to wait.
  first_done = true;
  first.reset();
  ASSERT_EQ(second.wait_for(thread_timeout), std::future_status::ready);
  EXPECT_TRUE(second.get());
}

TEST_F(TransactionTest, ManyThreadsNestLevelsWithoutLosingWrites) {
  db_.set_exclusive();
  {
    unique_transaction tr(db_);
    insert(tr, 0);
    tr.commit();
  }
  constexpr int threads = 4;
  constexpr int rounds = 40;
  auto work = [&](int id) {
    for (int i = 0; i < rounds; ++i) {
      // About a third of the rounds only read, shifted by the thread's id so that readers and
      // writers overlap.
      if ((i + id) % 3 == 0) {
        shared_transaction reader(db_);
        shared_transaction nested(db_, true);
        rows();
        continue;
      }
      // The maximum is read under the upgrade lock and written back as value + 1 after the
      // promotion. With a mere shared lock two threads could read the same value and one increment
      // would be lost.
      upgrade_transaction up(db_);
      std::int64_t value = 0;
      {
        auto stmt = up.read_handle()->prepare("SELECT MAX(a) FROM t");
        stmt.step();
        stmt.column_int64(0, value);
      }
      unique_transaction tr(up);
      {
        unique_transaction nested(tr);
        // Updates the one row in place, so the table ends with a single row that counts the
        // writing rounds of all threads.
        auto stmt = nested.read_handle()->prepare("UPDATE t SET a = ?");
        stmt.bind_int64(1, value + 1);
        stmt.execDML(*nested.read_handle());
        nested.commit();
      }
      tr.commit();
    }
  };
  std::vector<std::thread> pool;
  for (int id = 0; id < threads; ++id) pool.emplace_back(work, id);
  for (auto& t : pool) t.join();
  // Threads 0 and 3 write in 26 of their 40 rounds, threads 1 and 2 in 27, which makes 106 in all.
  int expected = 0;
  for (int id = 0; id < threads; ++id)
    for (int i = 0; i < rounds; ++i) expected += (i + id) % 3 != 0;
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{expected}));
}

}  // namespace

namespace {

// Which rollback of which level runs a level-rollback function, and how often.
TEST_F(TransactionTest, LevelRollbackFunctionsRunOnceForTheirLevelOrAnEnclosingOne) {
  // One combination of endings for an inner and an outer level, with the number of runs expected
  // of the function each of them registered.
  struct scenario {
    const char* name;
    // 0: commit, 1: roll back; the inner level then the outer one.
    bool inner_rolls_back, outer_rolls_back;
    int inner_runs, outer_runs;
  };
  for (const scenario& s : {scenario{"both commit", false, false, 0, 0},
                            scenario{"inner rolls back", true, false, 1, 0},
                            scenario{"outer rolls back", false, true, 1, 1},
                            scenario{"both roll back", true, true, 1, 1}}) {
    int inner_runs = 0, outer_runs = 0;
    {
      unique_transaction outer(db_);
      db_.add_level_rollback_function([&] { ++outer_runs; });
      {
        unique_transaction inner(db_);
        // Stored on both levels as one shared entry. When the inner level commits and the outer
        // rolls back, the outer runs it; when both roll back, the entry is already done and the
        // count stays at 1.
        db_.add_level_rollback_function([&] { ++inner_runs; });
        s.inner_rolls_back ? inner.rollback() : inner.commit();
      }
      // Rolling back the outer level runs its own function, which the inner level never had on its
      // list.
      s.outer_rolls_back ? outer.rollback() : outer.commit();
    }
    EXPECT_EQ(inner_runs, s.inner_runs) << s.name;
    EXPECT_EQ(outer_runs, s.outer_runs) << s.name;
  }
  // A level ended without a commit rolls back too; outside a UNIQUE level there is none.
  int runs = 0;
  {
    unique_transaction tr(db_);
    db_.add_level_rollback_function([&] { ++runs; });
  }
  // The block left its level without commit or rollback, and the implicit rollback at its end ran
  // the function once.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(logic_error_text([&] { db_.add_level_rollback_function([] {}); }),
            "must be in unique transaction");
}

}  // namespace
