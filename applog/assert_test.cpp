/*
 * Drives failing checks through a helper with a recording sink registered, and compares the
 * exception's text with the lines the sink received.
 */
#include "applog/assert.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "applog/testing.hpp"

namespace {

using applog::testing::recording_sink;
using applog::testing::scoped_sink;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

int checked_half(int n) {
  TD_ASSERT(n % 2 == 0);
  return n / 2;
}

TEST(Assert, FailureIsLoggedAtErrorAndRaisedWithTheSameText) {
  auto sink = std::make_shared<recording_sink>(applog::ERROR);
  scoped_sink registered(sink);
  EXPECT_EQ(checked_half(4), 2);
  // The distance to the check is counted by hand: lines added or removed between the two change
  // the 8.
  const int line = __LINE__ - 8;  // the TD_ASSERT above
  std::string text;
  try {
    checked_half(3);
  } catch (const applog::assertion_failure& e) {
    text = e.what();
  }
  EXPECT_EQ(text, std::string("ASSERT FAILED [") + __FILE__ + ":" + std::to_string(line) +
                      " int {anonymous}::checked_half(int)] n % 2 == 0");
  EXPECT_THAT(sink->lines(), ElementsAre(EndsWith(" ERROR: " + text + "\n")));
}

TEST(Assert, FailureInsideALogStatementLogsOnlyTheAssertion) {
  auto sink = std::make_shared<recording_sink>(applog::INFO);
  scoped_sink registered(sink);
  // 7 is odd, so the operand throws in the middle of the INFO statement; a second recorded line
  // would fail the match below.
  EXPECT_THROW(TD_LOG(applog::INFO) << "half is " << checked_half(7), applog::assertion_failure);
  EXPECT_THAT(sink->lines(), ElementsAre(HasSubstr("ERROR: ASSERT FAILED [")));
}

TEST(Assert, IsAStandardException) {
  const applog::assertion_failure failure("text");
  const std::exception& as_std = failure;
  EXPECT_STREQ(as_std.what(), "text");
}

}  // namespace
