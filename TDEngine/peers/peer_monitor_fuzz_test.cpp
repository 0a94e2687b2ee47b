// The fuzz target's check over its seeds (TDEngine/peers/peer_monitor_fuzz_seeds):
// a seed named refused-* is refused by the limits and changes nothing, valid-* is taken,
// broken-* (errors inside the handlers) leaves the tables as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "TDEngine/peers/peer_monitor_fuzz_check.hpp"
#include "cmake/test_tree.hpp"
#include "dba/test_support.hpp"

namespace Logic {
namespace peer_monitor_fuzz_test {

class PeerMonitorFuzzSeeds : public dba::testing::temp_dir_test {};

TEST_F(PeerMonitorFuzzSeeds, RefusedSeedsChangeNothingAndValidOnesAreTaken) {
  testing::notification_check check(path(""));
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(
           td_tree::source_dir() + "/TDEngine/peers/peer_monitor_fuzz_seeds")) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto outcome =
        check.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++seeds;
    EXPECT_TRUE(outcome.decoded);
    EXPECT_EQ(outcome.refused, name.starts_with("refused-"));
    if (!name.starts_with("valid-")) {
      EXPECT_FALSE(outcome.changed);
    }
    // The comparison sees changes: these two seeds make some.
    if (name == "valid-message-account-update" || name == "valid-disconnect") {
      EXPECT_TRUE(outcome.changed);
    }
  }
  EXPECT_GE(seeds, 20u);
}

}  // namespace peer_monitor_fuzz_test
}  // namespace Logic
