/*
 * Compares each reported value with one read independently from the system: uname, sysconf and the
 * scheduler's affinity mask.
 */
#include "platform/system_info.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

TEST(SystemInfo, PlatformAndKernelRelease) {
  EXPECT_EQ(platform::platform_name(), "Linux");
  utsname names;
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(platform::os_version_name(), std::string("Linux ") + names.release);
  EXPECT_EQ(platform::windows_version_name(), platform::os_version_name());
}

TEST(SystemInfo, InstalledRamMatchesPhysicalPages) {
  // Page count times page size is the same total by another route, truncated to MiB in the same
  // way.
  const unsigned long long bytes = static_cast<unsigned long long>(sysconf(_SC_PHYS_PAGES)) *
                                   static_cast<unsigned long long>(sysconf(_SC_PAGE_SIZE));
  EXPECT_EQ(platform::installed_ram_mib(), static_cast<std::uint32_t>(bytes >> 20));
  EXPECT_GT(platform::installed_ram_mib(), 0u);
}

// The count follows the affinity mask a launcher (taskset, a container) sets, not the machine's.
TEST(SystemInfo, UsableProcessorsFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(platform::usable_processors(), CPU_COUNT(&all));
  // The search ends because a running thread has at least one processor in its mask.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int pinned = platform::usable_processors();
  // The full mask is restored before the result is judged, so later tests on this thread are not
  // left pinned.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1);
}

}  // namespace
