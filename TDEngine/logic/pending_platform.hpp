// Stand-ins for platform helpers that are not in platform/ yet; removed once they are.
#pragma once

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace platform {

// A relative or empty XDG_DATA_HOME is passed over; HOME=/home/u then gives /home/u/.local/share.
// The result is empty when neither variable holds an absolute path.
inline std::filesystem::path app_data_path() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return x;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/')
    return std::filesystem::path(h) / ".local/share";
  return {};
}
inline std::string platform_name() { return "Linux"; }
inline std::string os_version_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return std::string(u.sysname) + " " + u.release;
}
inline std::uint32_t installed_ram_mib() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  // 2097152 pages of 4096 bytes give 8192. The 64-bit product keeps large memory from overflowing
  // where long has 32 bits.
  return static_cast<std::uint32_t>((static_cast<unsigned long long>(pages) * size) >> 20);
}

}  // namespace platform
