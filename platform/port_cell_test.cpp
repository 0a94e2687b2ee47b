/*
 * Runs two locks and cells on one file to show that a port written through one descriptor is read
 * through the other, and that it stays until cleared.
 */
#include "platform/port_cell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

TEST(PortCellTest, ReadsZeroUntilWrittenAndIsSharedBetweenOpens) {
  char templ[] = "/tmp/port_cell_test.XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const fs::path dir = templ;
  {
    platform::instance_lock running(dir, "TDEngine.lock");
    platform::port_cell cell(running);
    EXPECT_EQ(cell.read(), 0);

    platform::instance_lock second(dir, "TDEngine.lock");
    ASSERT_TRUE(second.already_running());
    platform::port_cell seen(second);
    EXPECT_EQ(seen.read(), 0);

    // 1 fills only the low byte, while 6001 has two different bytes and so would expose a swapped
    // order.
    for (std::uint16_t port : {std::uint16_t{1}, std::uint16_t{6001}, std::uint16_t{65535}}) {
      cell.write(port);
      EXPECT_EQ(seen.read(), port);
    }
  }
  {
    // A new first instance must not report the previous run's port.
    platform::instance_lock next(dir, "TDEngine.lock");
    platform::port_cell cell(next);
    // The last port of the loop outlives both lock objects.
    EXPECT_EQ(cell.read(), 65535);
    cell.clear();
    EXPECT_EQ(cell.read(), 0);
  }
  fs::remove_all(dir);
}

}  // namespace
