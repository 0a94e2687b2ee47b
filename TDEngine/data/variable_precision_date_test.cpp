/*
 * Covers the photo date type from its text forms up to a live database column. The first tests
 * call the parse and text functions directly and compare the results with times built by the
 * helper T. The last test writes three rows through one column object into an in-memory SQLite
 * table and loads them back, which shows that a stored text is converted only when its value is
 * asked for.
 */
#include "variable_precision_date.hpp"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <stdexcept>

#include "dba/logic_error.hpp"
#include "dba/testing_tables.hpp"

namespace variable_precision_date_test {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// Takes the dashed form "2010-03-01 00:00:00", which differs from both forms under test, so
// expected times do not depend on the code being checked.
ptime T(const char* text) { return time_from_string(text); }

TEST(variable_precision_date, ParsesAndPadsTheUiForm) {
  const struct {
    const char* text;
    // Empty braces mean that no precision is given, so it must follow from the length: "201003"
    // has 6 characters and gives 2. With a given 2, "20100315T101530" is cut to "201003" and
    // padded with "01T000000".
    std::optional<std::int64_t> precision;
    const char* time;
    int expected_precision;
  } cases[] = {
      {"2010", {}, "2010-01-01 00:00:00", 1},
      {"201003", {}, "2010-03-01 00:00:00", 2},
      {"20100315", {}, "2010-03-15 00:00:00", 3},
      {"20100315T10", {}, "2010-03-15 10:00:00", 4},
      {"20100315T1015", {}, "2010-03-15 10:15:00", 5},
      {"20100315T101530", {}, "2010-03-15 10:15:30", 6},
      {"20100315T101530", 2, "2010-03-01 00:00:00", 2},  // cut before padding
      {"20100315T101530", 9, "2010-03-15 10:15:30", 6},  // clamped, not padded
      {"20100315T101530", -4, "2010-03-15 10:15:30", 0},
      {"20100315T101530.25", 0, "2010-03-15 10:15:30.25", 0},
      {"2010xyz", 1, "2010-01-01 00:00:00", 1},  // characters past the precision are dropped
  };
  for (const auto& c : cases) {
    const variable_precision_date d = variable_precision_date::parse(c.text, c.precision);
    EXPECT_EQ(d.time, T(c.time)) << c.text;
    EXPECT_EQ(d.precision, c.expected_precision) << c.text;
    // The UI form carries a single time.
    EXPECT_FALSE(d.second_time) << c.text;
  }
}

// Each text misses a required length: "2010031" has 7 characters, which matches no precision;
// "20100315T1" has 10 where precision 4 needs 11; "20100315T101" has 12 where 5 needs 13.
TEST(variable_precision_date, ParseErrors) {
  const struct {
    const char* text;
    std::optional<std::int64_t> precision;
  } format_errors[] = {
      {"2010031", {}}, {"", {}}, {"201", 1}, {"20100315T1", 4}, {"20100315T101", 5},
  };
  for (const auto& c : format_errors) {
    try {
      variable_precision_date::parse(c.text, c.precision);
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid date format") << c.text;
    }
  }
  // The time reader's own errors pass unchanged.
  EXPECT_THROW(variable_precision_date::parse("20101315"), std::out_of_range);
  // Four characters pass as a year, so the failure comes from reading "abcd0101T000000" as a time.
  // Its exact type is left open.
  EXPECT_THROW(variable_precision_date::parse("abcd"), std::exception);
}

TEST(variable_precision_date, StoredTextRoundTrips) {
  using ops = dba::type_ops<variable_precision_date>;
  const variable_precision_date plain(T("2010-03-01 00:00:00"), 2);
  // The fractions .75 and .5 are there to show that the stored text drops them from both times.
  const variable_precision_date second(T("2010-03-01 00:00:00.75"), 6, T("2011-12-31 23:59:59.5"));
  EXPECT_EQ(ops::to_text(plain).text, "20100301T000000 2");
  EXPECT_TRUE(ops::to_text(plain).quoted);
  EXPECT_EQ(ops::to_sql(plain), "'20100301T000000 2'");
  EXPECT_EQ(ops::to_text(second).text, "20100301T000000 6 20111231T235959");
  EXPECT_EQ(ops::from_text("20100301T000000 2"), plain);
  EXPECT_EQ(ops::from_text("20100301T000000 \t 2"), plain) << "a run of blanks";
  const variable_precision_date back = ops::from_text(ops::to_text(second).text);
  EXPECT_EQ(back.time, T("2010-03-01 00:00:00"));  // the fraction is not stored
  EXPECT_EQ(back.second_time, T("2011-12-31 23:59:59"));
  // Both hold the same time by now; they differ in precision (6 against 2) and in the second time,
  // which equality also compares.
  EXPECT_NE(back, plain);
  EXPECT_EQ(std::string(ops::sql_type), "TEXT");
}

TEST(variable_precision_date, StoredTextErrors) {
  using ops = dba::type_ops<variable_precision_date>;
  // One piece, none and four pieces are refused. The last text is valid but for its outer blanks,
  // which are not trimmed away.
  for (const char* text : {"20100301T000000", "", "a b c d", " 20100301T000000 2 "}) {
    try {
      ops::from_text(text);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid variable precision date") << text;
    }
  }
  EXPECT_THROW(ops::from_text("20100301T000000 x"), boost::bad_lexical_cast);
  // Three pieces pass the count, so here the third one fails as a time.
  EXPECT_THROW(ops::from_text("20100301T000000 2 garbage"), std::exception);
}

TEST(variable_precision_date, TimeToJsonDropsTheFraction) {
  EXPECT_EQ(time_to_json(T("2010-03-07 14:05:09.75")), json::value("20100307T140509"));
}

}  // namespace
}  // namespace variable_precision_date_test

namespace dba {
namespace variable_precision_date_test {
namespace {

using ::variable_precision_date_test::T;

struct albums : table {
  explicit albums(const db_sqlite& db) : table("main.albums", db) {}
  void primary_key(key_columns& key) override { key.push_back(&albumid); }
  column<std::int64_t, NOT_NULL | CONST> albumid{*this, "albumid"};
  // Not declared NOT_NULL, because the second row stores NULL here.
  column<variable_precision_date> first_date{*this, "first_date"};
};

TEST(date_columns, StoredAsTextReadLazily) {
  const db_sqlite db = db_sqlite::open_memory();
  // The columns have no declared type, so SQLite converts nothing on insert and typeof below
  // reports what was really bound.
  sqlite::exec("CREATE TABLE albums(albumid, first_date);", db.write_db());
  albums t(db);
  EXPECT_STREQ(t.first_date.sql_type(), "TEXT");

  const variable_precision_date d(T("2010-03-01 00:00:00"), 2, T("2011-01-02 03:04:05"));
  // Row 0 holds a full date, row 1 NULL, and row 2 a text that is no date, bound directly because
  // the column writes only well-formed text.
  for (int row = 0; row < 3; ++row) {
    sqlite::statement insert(db.write_db(), "INSERT INTO albums VALUES (?1, ?2)");
    insert.bind_int64(1, row);
    if (row == 0) {
      t.first_date.set(d);
      t.first_date.value().bind(insert, 2);
      EXPECT_EQ(t.first_date.value().sql_literal(), "'20100301T000000 2 20110102T030405'");
    } else if (row == 1) {
      t.first_date.set_null();
      t.first_date.value().bind(insert, 2);
    } else {
      insert.bind_text(2, "garbage");
    }
    insert.step();
    // The same column object serves each row, so its assignment is cleared between inserts.
    t.first_date.value().clear_assignment();
    t.set_values_pending(false);
  }
  sqlite::statement stored(db.write_db(),
                           "SELECT typeof(first_date) FROM albums WHERE albumid = 0");
  ASSERT_TRUE(stored.step());
  std::string type;
  stored.column_text(0, type);
  EXPECT_EQ(type, "text");

  // Sorting by albumid brings the rows back in the order of the loop above: date, NULL, garbage.
  testing::load_rows(t, "SELECT albumid, first_date FROM albums ORDER BY albumid",
                     {&t.albumid, &t.first_date});
  EXPECT_EQ(t.first_date.get(), d);
  t.next();
  EXPECT_TRUE(t.first_date.is_null());
  EXPECT_THROW(t.first_date.get(), dba::logic_error);
  t.next();
  EXPECT_FALSE(t.first_date.is_null()) << "NULL tests do not convert";
  // The bad text loaded without complaint and passed the NULL test; only get() converts it and
  // throws.
  EXPECT_THROW(t.first_date.get(), std::runtime_error);
  // A comparison in SQL uses the same text as storage does, so it matches on the whole text,
  // precision and second time included.
  EXPECT_EQ(detail::text_for(t.first_date == d),
            t.alias() + ".first_date = '20100301T000000 2 20110102T030405'");
}

}  // namespace
}  // namespace variable_precision_date_test
}  // namespace dba
