// Fuzz target of PeerMonitor::notification: any notification name and data must be handled
// without a crash, and a message the limits refuse must change nothing
// (peer_monitor_fuzz_check.hpp).  Seeds: peer_monitor_fuzz_seeds/, a valid message of every
// type and broken variants.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "TDEngine/peers/peer_monitor_fuzz_check.hpp"
#include "applog/ostream_sink.hpp"

namespace {

std::filesystem::path& folder() {
  static std::filesystem::path path;
  return path;
}

void remove_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder(), ignored);
}

Logic::testing::notification_check& check() {
  static const std::unique_ptr<Logic::testing::notification_check> made = [] {
    applog::remove_sink(applog::console_sink());  // handled errors are expected by the thousand
    char name[] = "/tmp/peer_monitor_fuzz_XXXXXX";
    folder() = ::mkdtemp(name);
    std::atexit(remove_folder);
    return std::make_unique<Logic::testing::notification_check>(folder());
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto outcome = check().run(data, size);
  if (outcome.refused && outcome.changed) __builtin_trap();
  return 0;
}
