/*
 * Checks the names, texts and classes that result codes turn into, without opening a database.
 * Codes are passed straight to result_code_name and throw_error, and the caught exceptions are
 * compared by text and, where the exact class matters, by typeid.
 */
#include "dba/sqlite_error.hpp"

#include <gtest/gtest.h>

#include <typeinfo>

namespace {

// Covers the edges of the lookup: 26 is the last primary name, 27 and 99 lie in the gap before
// 100, and 2067 is 8 * 256 + 19, so it falls back to SQLITE_CONSTRAINT.
TEST(SqliteErrorTest, NamesExtendedCodesExactlyAndOthersByPrimaryCode) {
  const struct {
    int code;
    const char* name;
  } cases[] = {
      {0, "SQLITE_OK"},
      {1, "SQLITE_ERROR"},
      {5, "SQLITE_BUSY"},
      {26, "SQLITE_NOTADB"},
      {100, "SQLITE_ROW"},
      {101, "SQLITE_DONE"},
      {27, "SQLITE_UNKNOWN"},
      {99, "SQLITE_UNKNOWN"},
      {261, "SQLITE_BUSY_RECOVERY"},
      {262, "SQLITE_LOCKED_SHAREDCACHE"},
      {266, "SQLITE_IOERR_READ"},
      {1034, "SQLITE_IOERR_FSYNC"},
      {5130, "SQLITE_IOERR_SHMLOCK"},
      {5386, "SQLITE_IOERR"},  // an I/O code missing from the extended table
      {517, "SQLITE_BUSY"},    // SQLITE_BUSY_SNAPSHOT: extended, but not in the table
      {2067, "SQLITE_CONSTRAINT"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlite::result_code_name(c.code), c.name) << c.code;
}

// Returns the text if the exception is an E or derived from E. One of another class leaves the
// function and fails the calling test.
template <class E>
std::string thrown_text(const std::optional<std::string>& message, int code) {
  try {
    sqlite::throw_error(message, code);
  } catch (const E& e) {
    return e.what();
  }
  return "not thrown as expected";
}

// The file is named before the text, and the class is kept.
TEST(SqliteErrorTest, RethrownNamingAFileKeepsTheClass) {
  const auto rethrown = [](int code) {
    try {
      // The inner handler supplies the current exception that rethrow_naming throws again; the
      // outer one sees the result.
      try {
        sqlite::throw_error(std::string("message"), code);
      } catch (const sqlite::exception&) {
        sqlite::rethrow_naming("/data/x.db");
      }
    } catch (const sqlite::exception& e) {
      // typeid on a reference to a polymorphic class gives the dynamic type, so a full_error
      // caught as its base still shows as full_error.
      return std::string(typeid(e).name()) + " " + e.what();
    }
    return std::string("not thrown");
  };
  EXPECT_EQ(rethrown(26),
            std::string(typeid(sqlite::exception).name()) + " /data/x.db: SQLITE_NOTADB message");
  EXPECT_EQ(rethrown(13),
            std::string(typeid(sqlite::full_error).name()) + " /data/x.db: SQLITE_FULL message");
  EXPECT_EQ(rethrown(5),
            std::string(typeid(sqlite::busy_error).name()) + " /data/x.db: SQLITE_BUSY message");
}

TEST(SqliteErrorTest, ChoosesTheClassByPrimaryCode) {
  EXPECT_EQ(thrown_text<sqlite::busy_error>(std::string("database is locked"), 5),
            "SQLITE_BUSY database is locked");
  EXPECT_EQ(thrown_text<sqlite::locked_error>(std::nullopt, 262), "SQLITE_LOCKED_SHAREDCACHE");
  EXPECT_EQ(thrown_text<sqlite::ioerr_error>(std::string("disk I/O error"), 266),
            "SQLITE_IOERR_READ disk I/O error");
  EXPECT_EQ(thrown_text<sqlite::ioerr_error>(std::nullopt, 5386), "SQLITE_IOERR");
  EXPECT_EQ(thrown_text<sqlite::full_error>(std::string("database or disk is full"), 13),
            "SQLITE_FULL database or disk is full");
  EXPECT_EQ(thrown_text<sqlite::exception>(std::nullopt, 0), "SQLITE_OK");
  try {
    sqlite::throw_error(std::string("constraint failed"), 19);
  } catch (const sqlite::exception& e) {
    // Catching by base class would accept a busy_error too, so the exact type is compared here.
    EXPECT_EQ(typeid(e), typeid(sqlite::exception));
    EXPECT_STREQ(e.what(), "SQLITE_CONSTRAINT constraint failed");
  }
}

}  // namespace
