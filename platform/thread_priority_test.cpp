/*
 * Lowers priorities in short-lived threads and checks the resulting nice values, the untouched
 * process value and the exact log output. The recording sink must be registered before the threads
 * start, since their log lines are compared at the end.
 */
#include "platform/thread_priority.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "applog/testing.hpp"

namespace {

using applog::testing::recording_sink;
using applog::testing::scoped_sink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

int process_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())); }

TEST(ThreadPriority, LowersOnlyTheCallingThreadAndLogsBothValues) {
  auto sink = std::make_shared<recording_sink>(applog::INFO);
  scoped_sink registered(sink);
  const int base = process_nice();
  int below = 0, lowest = 0;
  // A new thread inherits its creator's nice value, so both threads start from base. Joining each
  // one before the checks makes its results visible here.
  std::thread([&] {
    platform::set_thread_priority_below_normal();
    below = platform::current_thread_priority();
  }).join();
  std::thread([&] {
    platform::set_thread_priority_lowest();
    lowest = platform::current_thread_priority();
    platform::set_thread_priority_below_normal();  // never raises a priority again
    EXPECT_EQ(platform::current_thread_priority(), lowest);
  }).join();
  // The cap matters when the tests themselves run niced: a base of 16 gives 19, not 21.
  EXPECT_EQ(below, std::min(19, base + 5));
  EXPECT_EQ(lowest, std::min(19, base + 10));
  EXPECT_EQ(process_nice(), base);
  // Three calls give two lines each and no warning; the last pair repeats the lowest value because
  // that call changes nothing.
  EXPECT_THAT(sink->lines(),
              ElementsAre(HasSubstr("INFO: Previous Thread Priority: " + std::to_string(base)),
                          HasSubstr("INFO: New Thread Priority: " + std::to_string(below)),
                          HasSubstr("INFO: Previous Thread Priority: " + std::to_string(base)),
                          HasSubstr("INFO: New Thread Priority: " + std::to_string(lowest)),
                          HasSubstr("INFO: Previous Thread Priority: " + std::to_string(lowest)),
                          HasSubstr("INFO: New Thread Priority: " + std::to_string(lowest))));
}

}  // namespace
