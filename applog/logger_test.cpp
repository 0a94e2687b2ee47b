#include "applog/logger.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LevelName, NamesEveryLevel) {
  struct Case {
    applog::log_level level;
    const char* name;
  } cases[] = {{-7, "NONE"}, {-1, "NONE"},  {0, "FATAL"}, {1, "ERROR"}, {2, "WARNING"},
               {3, "INFO"},  {4, "DEBUG"}, {5, "TRACE"}, {6, ""}};
  for (const auto& c : cases) EXPECT_STREQ(applog::level_name(c.level), c.name) << c.level;
}

}  // namespace
