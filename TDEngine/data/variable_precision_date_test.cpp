#include "variable_precision_date.hpp"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <stdexcept>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

ptime T(const char* text) { return time_from_string(text); }

TEST(variable_precision_date, ParsesAndPadsTheUiForm) {
  const struct {
    const char* text;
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
    EXPECT_FALSE(d.second_time) << c.text;
  }
}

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
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid date format") << c.text;
    }
  }
  // The time reader's own errors pass unchanged.
  EXPECT_THROW(variable_precision_date::parse("20101315"), std::out_of_range);
  EXPECT_THROW(variable_precision_date::parse("abcd"), std::exception);
}

TEST(variable_precision_date, StoredTextRoundTrips) {
  using ops = dba::type_ops<variable_precision_date>;
  const variable_precision_date plain(T("2010-03-01 00:00:00"), 2);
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
  EXPECT_NE(back, plain);
  EXPECT_EQ(std::string(ops::sql_type), "TEXT");
}

TEST(variable_precision_date, StoredTextErrors) {
  using ops = dba::type_ops<variable_precision_date>;
  for (const char* text : {"20100301T000000", "", "a b c d", " 20100301T000000 2 "}) {
    try {
      ops::from_text(text);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid variable precision date") << text;
    }
  }
  EXPECT_THROW(ops::from_text("20100301T000000 x"), boost::bad_lexical_cast);
  EXPECT_THROW(ops::from_text("20100301T000000 2 garbage"), std::exception);
}

TEST(variable_precision_date, TimeToJsonDropsTheFraction) {
  EXPECT_EQ(time_to_json(T("2010-03-07 14:05:09.75")), json::value("20100307T140509"));
}

}  // namespace
