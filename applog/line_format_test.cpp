/*
 * Checks the text pieces of a log line as plain functions of their arguments, so no clock, sink or
 * thread is set up and each expected string is compared whole.
 */
#include "applog/line_format.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(LinePrefix, FormatsTimeLabelLevelAndIndent) {
  struct Case {
    // Microseconds are cut to milliseconds: 318512us after 09:41:07 prints as .318.
    microseconds time_of_day;
    // The label is written as given, without padding; the nine characters of FACEDET10 push the
    // level one column to the right.
    const char* label;
    applog::log_level level;
    const char* expected;
  } cases[] = {
      {9h + 41min + 7s + 318512us, "FSMON   ", applog::INFO, "- 09:41:07.318 FSMON    INFO: "},
      {9h + 41min + 7s + 402000us, "LIBRARY ", applog::DEBUG,
       "- 09:41:07.402 LIBRARY  DEBUG: \t\t"},
      {23h + 59min + 59s + 999999us, "MAIN    ", applog::TRACE,
       "- 23:59:59.999 MAIN     TRACE: \t\t\t"},  // truncated, never rounded up to a new day
      {0us, "FACEDET10", applog::FATAL, "- 00:00:00.000 FACEDET10 FATAL: "},
      {12h + 5s + 7000us, "BG      ", applog::WARNING, "- 12:00:05.007 BG       WARNING: "},
      {1h, "00A1B2C3", applog::ERROR, "- 01:00:00.000 00A1B2C3 ERROR: "},
  };
  for (const Case& c : cases) {
    // append_line_prefix adds to the string it is given, so each case needs a fresh one.
    std::string out;
    applog::append_line_prefix(out, c.time_of_day, c.label, c.level);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(DateLine, EnglishWeekdayDayMonthYear) {
  EXPECT_EQ(applog::date_line_text(sys_days{2013y / March / 5}), "- Tue, 05 Mar 2013\n");
  // A leap day, which exists only because 2024 divides by 4.
  EXPECT_EQ(applog::date_line_text(sys_days{2024y / February / 29}), "- Thu, 29 Feb 2024\n");
  EXPECT_EQ(applog::date_line_text(sys_days{1999y / December / 31}), "- Fri, 31 Dec 1999\n");
}

TEST(Label, PaddedToEightNeverCut) {
  // Two letters get six blanks; ten letters stay ten.
  EXPECT_EQ(applog::padded_label("BG"), "BG      ");
  EXPECT_EQ(applog::padded_label("LIBRARY"), "LIBRARY ");
  EXPECT_EQ(applog::padded_label("FACEDET0"), "FACEDET0");
  EXPECT_EQ(applog::padded_label("TENLETTERS"), "TENLETTERS");
  EXPECT_EQ(applog::padded_label(""), "        ");
}

TEST(LevelName, NamesEveryLevel) {
  struct Case {
    applog::log_level level;
    const char* name;
  } cases[] = {{-7, "NONE"}, {-1, "NONE"}, {0, "FATAL"}, {1, "ERROR"}, {2, "WARNING"},
               {3, "INFO"},  {4, "DEBUG"}, {5, "TRACE"}, {6, ""}};
  for (const auto& c : cases) EXPECT_STREQ(applog::level_name(c.level), c.name) << c.level;
}

}  // namespace
