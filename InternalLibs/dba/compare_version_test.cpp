/*
 * Checks compare_version through SQL on an in-memory database and by one direct C++ call. Each
 * test gets a fresh database from the fixture and relies on the opened connection already having
 * the function, as nothing here registers it.
 */
#include "dba/compare_version.hpp"

#include <gtest/gtest.h>

#include "dba/sqlite_db.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/sqlite_statement.hpp"

namespace {

class CompareVersionTest : public ::testing::Test {
 protected:
  sqlite::db::db_ptr db_ = sqlite::db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);

  // The SQL result as text: "-1", "0", "1" or "NULL".
  std::string eval(const std::string& expression) {
    // The expression is pasted in as SQL, so text operands bring their own quotes and NULL can be
    // passed bare.
    sqlite::statement stmt(db_, "SELECT " + expression);
    EXPECT_TRUE(stmt.step());
    if (sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL) return "NULL";
    std::int64_t v = 0;
    stmt.column_int64(0, v);
    return std::to_string(v);
  }
};

// '3_1' equals '3.1' because the underscore separates too; '1.2' is below '1.2.0' because the
// shared parts tie and the shorter text loses.
TEST_F(CompareVersionTest, ComparesFromSql) {
  const struct {
    const char* a;
    const char* b;
    const char* result;
  } cases[] = {
      {"'1.2'", "'1.10'", "-1"},    {"'2.0'", "'2.0'", "0"},   {"'1.2'", "'1.2.0'", "-1"},
      {"'3_1'", "'3.1'", "0"},      {"'10'", "'9'", "1"},      {"''", "''", "0"},
      {"''", "'1'", "-1"},          {"'1'", "''", "1"},        {"'1..2'", "'1.2'", "0"},
      {"'4294967295'", "'0'", "1"}, {"'1.2.3'", "'1.2'", "1"}, {"NULL", "'1'", "NULL"},
      {"'1'", "NULL", "NULL"},      {"12", "'12'", "0"},  // numbers are read as text
  };
  for (const auto& c : cases)
    EXPECT_EQ(eval(std::string("compare_version(") + c.a + ", " + c.b + ")"), c.result)
        << c.a << " vs " << c.b;
}

TEST_F(CompareVersionTest, PartsThatAreNotNumbersAreAnSqlError) {
  // 4294967296 is one above the largest 32-bit part. A blank is no separator, so '1 2' leaves
  // characters unread after the 1.
  for (const char* bad : {"'1.'", "'.1'", "'1.a'", "'4294967296'", "' 1'", "'1 2'"}) {
    sqlite::statement stmt(db_, std::string("SELECT compare_version(") + bad + ", '1')");
    EXPECT_THROW(stmt.step(), sqlite::exception) << bad;
  }
  EXPECT_EQ(dba::compare_versions("1.x", "1"), std::nullopt);
}

TEST_F(CompareVersionTest, IsUsableFromIndexesAndViewsOfUntrustedSchemas) {
  // Deterministic: allowed in an expression index.  Innocuous: allowed in a view although the
  // connection does not trust its schema.
  sqlite::exec(
      "CREATE TABLE v(x TEXT); INSERT INTO v VALUES('1.10'),('1.2');"
      "CREATE INDEX v_cmp ON v(compare_version(x, '1.5'));"
      "CREATE VIEW newer AS SELECT x FROM v WHERE compare_version(x, '1.5') > 0;",
      db_);
  // Only '1.10' passes the view's filter, since 10 > 5 while 2 < 5.
  sqlite::statement stmt(db_, "SELECT x FROM newer");
  ASSERT_TRUE(stmt.step());
  std::string x;
  stmt.column_text(0, x);
  EXPECT_EQ(x, "1.10");
  EXPECT_FALSE(stmt.step());
}

}  // namespace
