#include "comm/refusal_log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using comm::refusal_log;
using std::chrono::seconds;

// Each owner's first refusal is written, later ones within the interval only counted, and the
// first refusal after the interval writes the count of all since that owner's last line.
TEST(RefusalLog, FirstRefusalOfEachOwnerThenOneCountingLineAnInterval) {
  refusal_log log(seconds(60));
  const refusal_log::clock::time_point t0{};
  EXPECT_EQ(log.refused(65534, 4000, t0),
            "refused a connection of another user (uid 65534, port 4000)");
  EXPECT_EQ(log.refused(std::nullopt, 4001, t0),
            "refused a connection of another user (owner unknown, port 4001)");
  EXPECT_EQ(log.refused(1001, 4002, t0 + seconds(1)),
            "refused a connection of another user (uid 1001, port 4002)");
  for (int i = 0; i < 2999; ++i)
    EXPECT_EQ(log.refused(65534, 5000, t0 + seconds(59)), std::nullopt);
  EXPECT_EQ(log.refused(std::nullopt, 4003, t0 + seconds(59)), std::nullopt);

  EXPECT_EQ(log.refused(65534, 5001, t0 + seconds(60)),
            "refused 3000 connections of another user (uid 65534) since the last line about it, "
            "the latest from port 5001");
  EXPECT_EQ(log.refused(65534, 5002, t0 + seconds(61)), std::nullopt);
  EXPECT_EQ(log.refused(std::nullopt, 4004, t0 + seconds(600)),
            "refused 2 connections of another user (owner unknown) since the last line about "
            "it, the latest from port 4004");
  // After a quiet interval a refusal is written alone; one after a counted stretch, with it.
  EXPECT_EQ(log.refused(1001, 4005, t0 + seconds(600)),
            "refused a connection of another user (uid 1001, port 4005)");
  EXPECT_EQ(log.refused(65534, 5003, t0 + seconds(600)),
            "refused 2 connections of another user (uid 65534) since the last line about it, "
            "the latest from port 5003");
}

}  // namespace
