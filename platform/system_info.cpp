/*
 * Asks the kernel for its release, memory size and affinity mask, and falls back to a usable value
 * when a call fails.
 */
#include "platform/system_info.hpp"

#include <sched.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <algorithm>

namespace platform {

const std::string& platform_name() {
  static const std::string name = "Linux";
  return name;
}

std::string os_version_name() {
  utsname names;
  if (uname(&names) != 0 || names.release[0] == '\0') return platform_name();
  return platform_name() + " " + names.release;
}

std::uint32_t installed_ram_mib() {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes; both factors are widened before the product.
  const unsigned long long bytes = static_cast<unsigned long long>(info.totalram) *
                                   static_cast<unsigned long long>(info.mem_unit);
  return static_cast<std::uint32_t>(bytes >> 20);
}

int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 selects the calling thread's mask.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace platform
