#include "dba/sqlite_statement.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/numeric/conversion/cast.hpp>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dba/db_sqlite.hpp"
#include "dba/handles.hpp"
#include "dba/logic_error.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/transaction.hpp"

namespace {

class SqliteStatementTest : public ::testing::Test {
 protected:
  void SetUp() override { sqlite::exec("CREATE TABLE t(a, b);", db_); }

  std::int64_t count(const std::string& where = "1") {
    sqlite::statement s(db_, "SELECT COUNT(*) FROM t WHERE " + where);
    EXPECT_TRUE(s.step());
    std::int64_t n = -1;
    s.column_int64(0, n);
    return n;
  }

  sqlite::db::db_ptr db_ = sqlite::db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
};

TEST_F(SqliteStatementTest, PreparesOnlyTheFirstStatementButExecRunsAll) {
  const std::string two = "INSERT INTO t VALUES(1, 1); INSERT INTO t VALUES(2, 2);";
  sqlite::statement s(db_, two);
  EXPECT_FALSE(s.step());
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(sqlite::exec(two, db_), 1);
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(sqlite::last_insert_rowid(db_), 3);
}

TEST_F(SqliteStatementTest, ReportsErrorsWithCodeNameAndMessage) {
  try {
    sqlite::statement s(db_, "  -- nothing here");
    FAIL() << "no statement accepted";
  } catch (const sqlite::exception& e) {
    EXPECT_STREQ(e.what(), "SQLITE_OK not an error");
  }
  try {
    sqlite::statement s(db_, "SELECT * FROM missing");
    FAIL();
  } catch (const sqlite::exception& e) {
    EXPECT_STREQ(e.what(), "SQLITE_ERROR no such table: missing");
  }
  sqlite::statement s(db_, "INSERT INTO t VALUES(?, ?)");
  try {
    s.bind_int64(3, 1);
    FAIL();
  } catch (const sqlite::exception& e) {
    EXPECT_STREQ(e.what(), "SQLITE_RANGE column index out of range");
  }
  sqlite3_limit(db_->get(), SQLITE_LIMIT_LENGTH, 10);
  EXPECT_THROW(s.bind_text(1, std::string(20, 'x')), sqlite::exception);
  EXPECT_THROW(sqlite::exec("SELECT", sqlite::db::db_ptr()), sqlite::exception);
}

TEST_F(SqliteStatementTest, BindsAndReadsEveryType) {
  {
    sqlite::statement ins(db_, "INSERT INTO t VALUES(?, ?)");
    ins.bind_text(1, static_cast<const char*>(nullptr));
    ins.bind_text(2, std::string("it's\0x", 6));
    EXPECT_FALSE(ins.step());
  }
  {
    sqlite::statement ins(db_, "INSERT INTO t VALUES(?, ?)");
    const unsigned char bytes[] = {0, 1, 2, 255};
    ins.bind_blob(1, stdx::binary(bytes, sizeof bytes));
    ins.bind_blob(2, stdx::binary());
    EXPECT_FALSE(ins.step());
  }
  EXPECT_EQ(count("a IS NULL AND b = 'it''s' || char(0) || 'x'"), 1);
  EXPECT_EQ(count("typeof(b) = 'blob' AND length(b) = 0 AND a = x'000102ff'"), 1);

  sqlite::statement sel(db_, "SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(sel.step());
  EXPECT_EQ(sel.column_name(1), "b");
  std::string text;
  EXPECT_THROW(sel.column_text(0, text), sqlite::exception);  // NULL has no text
  sel.column_text(1, text);
  EXPECT_EQ(text, std::string("it's\0x", 6));
  stdx::binary blob;
  sel.column_blob(0, blob);
  EXPECT_EQ(blob.size(), 0u);
  ASSERT_TRUE(sel.step());
  sel.column_blob(0, blob);
  ASSERT_EQ(blob.size(), 4u);
  EXPECT_EQ(blob[3], 255);
  EXPECT_FALSE(sel.step());
}

TEST_F(SqliteStatementTest, NarrowsWithTheUnsignedRangeCheck) {
  sqlite::statement s(db_, "SELECT -1, 4294967296, 4294967295, 3.9");
  ASSERT_TRUE(s.step());
  std::uint32_t u = 0;
  std::int32_t i = 0;
  EXPECT_THROW(s.column_int(0, u), boost::numeric::negative_overflow);
  EXPECT_THROW(s.column_int(1, u), boost::numeric::positive_overflow);
  s.column_int(2, u);
  EXPECT_EQ(u, 4294967295u);
  s.column_int(2, i);
  EXPECT_EQ(i, -1);  // the low 32 bits
  s.column_int(3, u);
  EXPECT_EQ(u, 3u);
}

TEST_F(SqliteStatementTest, QuotesLiterals) {
  EXPECT_EQ(sqlite::quote("it's"), "'it''s'");
  EXPECT_EQ(sqlite::quote(""), "''");
}

TEST_F(SqliteStatementTest, CachedStatementsAreReusedResetAndUnbound) {
  const std::string text = "SELECT ?1";
  sqlite3_stmt* first = nullptr;
  {
    auto s = sqlite::statement::cached(db_, text);
    first = s.get();
    s.bind_int64(1, 7);
    ASSERT_TRUE(s.step());  // left in the middle of its result
    // A second user at the same time gets a statement of its own.
    auto other = sqlite::statement::cached(db_, text);
    EXPECT_NE(other.get(), first);
  }
  auto again = sqlite::statement::cached(db_, text);
  EXPECT_EQ(again.get(), first);
  ASSERT_TRUE(again.step());
  EXPECT_EQ(sqlite3_column_type(again.get(), 0), SQLITE_NULL);  // bindings were cleared
}

// Texts used once (literals written in) must not fill the pool for good: a statement that comes
// into use after them is pooled too.
TEST_F(SqliteStatementTest, OneOffTextsDoNotCrowdOutAStatementInUse) {
  const std::string hot = "SELECT ?1";
  for (int i = 0; i < 1000; ++i) sqlite::statement::cached(db_, "SELECT " + std::to_string(i));
  for (int i = 0; i < 10; ++i) {
    sqlite::statement::cached(db_, "SELECT -" + std::to_string(i));
    auto s = sqlite::statement::cached(db_, hot);
    // A statement prepared anew would have run 0 times.
    ASSERT_EQ(sqlite3_stmt_status(s.get(), SQLITE_STMTSTATUS_RUN, 0), i);
    ASSERT_TRUE(s.step());
  }
}

// A statement out while the idle ones of its text are pushed out of the pool still goes back
// into it, and is the one handed out next.
TEST_F(SqliteStatementTest, AStatementOutWhileItsTextIsEvictedIsPooledOnReturn) {
  const std::string hot = "SELECT ?1";
  std::optional<sqlite::statement> out = sqlite::statement::cached(db_, hot);
  sqlite3_stmt* const kept = out->get();
  ASSERT_TRUE(out->step());
  sqlite::statement::cached(db_, hot);  // a second one of the text, idle at once
  for (int i = 0; i < 1000; ++i) sqlite::statement::cached(db_, "SELECT " + std::to_string(i));
  out.reset();
  auto again = sqlite::statement::cached(db_, hot);
  EXPECT_EQ(again.get(), kept);
  EXPECT_EQ(sqlite3_stmt_status(again.get(), SQLITE_STMTSTATUS_RUN, 0), 1);
}

// A step that fails leaves the statement mid-run with its values bound; the pool must hand it
// out again reset and unbound, as a fresh one would be.
TEST_F(SqliteStatementTest, APooledStatementWhoseStepFailedComesBackResetAndUnbound) {
  sqlite::exec("CREATE TABLE small(a CHECK (a < 10));", db_);
  const std::string text = "INSERT INTO small VALUES(?1)";
  sqlite3_stmt* failed = nullptr;
  {
    auto s = sqlite::statement::cached(db_, text);
    failed = s.get();
    s.bind_int64(1, 99);
    EXPECT_THROW(s.step(), sqlite::exception);
  }
  auto again = sqlite::statement::cached(db_, text);
  EXPECT_EQ(again.get(), failed);
  EXPECT_FALSE(again.step());  // NULL passes the check; 99 would fail it again
  sqlite::statement stored(db_, "SELECT COUNT(*) FROM small WHERE a IS NULL");
  ASSERT_TRUE(stored.step());
  std::int64_t n = 0;
  stored.column_int64(0, n);
  EXPECT_EQ(n, 1);
}

// Copies share one statement: it goes back to the pool with the last of them, not before; a
// moved-from statement and an assigned-over one give back nothing twice.
TEST_F(SqliteStatementTest, APooledStatementReturnsWithItsLastCopy) {
  const std::string text = "SELECT ?1";
  std::optional<sqlite::statement> first = sqlite::statement::cached(db_, text);
  sqlite3_stmt* const shared = first->get();
  std::optional<sqlite::statement> copy = *first;
  EXPECT_EQ(copy->get(), shared);
  first.reset();
  EXPECT_NE(sqlite::statement::cached(db_, text).get(), shared);  // the copy still holds it
  sqlite::statement moved = std::move(*copy);
  copy.reset();
  EXPECT_NE(sqlite::statement::cached(db_, text).get(), shared);
  moved = sqlite::statement::cached(db_, "SELECT 2");  // the last holder lets go
  auto a = sqlite::statement::cached(db_, text);
  auto b = sqlite::statement::cached(db_, text);
  EXPECT_TRUE(a.get() == shared || b.get() == shared);
  EXPECT_NE(a.get(), b.get());
}

// Clearing the pool finalizes the idle statements only: one out at the time is pooled on its
// return and handed out next.
TEST_F(SqliteStatementTest, AStatementOutWhenThePoolIsClearedIsPooledOnReturn) {
  const std::string text = "SELECT ?1";
  std::optional<sqlite::statement> out = sqlite::statement::cached(db_, text);
  sqlite3_stmt* const kept = out->get();
  sqlite::statement::cached(db_, text);  // idle at once, finalized below
  sqlite::statement::cached(db_, "SELECT 3");
  db_->clear_cache();
  out.reset();
  EXPECT_EQ(sqlite::statement::cached(db_, text).get(), kept);
}

// Threads sharing a connection take and return statements of a few texts at once: each use
// has a statement to itself and reads what it bound.
TEST_F(SqliteStatementTest, ThreadsSharingTheConnectionEachHaveTheirOwnStatement) {
  constexpr int threads = 4;
  constexpr int rounds = 500;
  std::latch start(threads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < rounds; ++i) {
        auto s = sqlite::statement::cached(db_, "SELECT ?1 + " + std::to_string(i % 3));
        s.bind_int64(1, t);
        std::int64_t value = -1;
        if (s.step()) s.column_int64(0, value);
        if (value != t + i % 3) ++wrong;
      }
    });
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SqliteStatementTest, ConnectionsDefendAgainstUntrustedFiles) {
  sqlite::statement s(db_, "PRAGMA trusted_schema");
  ASSERT_TRUE(s.step());
  std::int64_t trusted = 1;
  s.column_int64(0, trusted);
  EXPECT_EQ(trusted, 0);
  sqlite::exec("PRAGMA writable_schema = ON;", db_);
  EXPECT_THROW(sqlite::exec("UPDATE sqlite_master SET sql = 'x';", db_), sqlite::exception);
}

TEST(SqliteStatementOnHandleTest, ExecDmlReturnsTheChangeCountAndRefusesRows) {
  const dba::db_sqlite db = dba::db_sqlite::open_memory();
  dba::unique_transaction tr(db);
  const auto& h = tr.read_handle();
  h->exec("CREATE TABLE t(a);");
  EXPECT_EQ(h->prepare("INSERT INTO t VALUES(1)").execDML(*h), 1);
  EXPECT_EQ(h->prepare("UPDATE t SET a = 2 WHERE a = 5").execDML(*h), 0);
  try {
    h->prepare("SELECT a FROM t").execDML(*h);
    FAIL();
  } catch (const dba::logic_error& e) {
    EXPECT_STREQ(e.what(), "execDML returned rows");
  }
  tr.commit();
}

}  // namespace
