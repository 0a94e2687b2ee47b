#include "platform/system_info.hpp"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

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
  const unsigned long long bytes = static_cast<unsigned long long>(info.totalram) *
                                   static_cast<unsigned long long>(info.mem_unit);
  return static_cast<std::uint32_t>(bytes >> 20);
}

}  // namespace platform
