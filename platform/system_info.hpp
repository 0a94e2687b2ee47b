// What the engine reports about the machine it runs on.  Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// "Linux".
const std::string& platform_name();

// "Linux " followed by the kernel release (uname), e.g. "Linux 6.1.0-18-amd64"; "Linux" alone
// when the release cannot be read.
std::string os_version_name();

// The name the engine's identity texts use for the operating-system version; on Linux this is
// os_version_name() (the name is kept so the callers read the same on every platform).
inline std::string windows_version_name() { return os_version_name(); }

// Total physical memory in MiB (truncated); 0 when it cannot be read.
std::uint32_t installed_ram_mib();

// The processors this process may run on (its affinity mask, as taskset or a container sets it),
// at least 1.
int usable_processors();

}  // namespace platform
