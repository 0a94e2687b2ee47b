// Tests only: the photo library of ui_photo_fixture.hpp beside fakes of the service servers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "TDEngine/testing/reg_test_support.hpp"
#include "TDEngine/testing/ui_photo_fixture.hpp"
#include "TDEngine/testing/waiting_log.hpp"
#include "applog/testing.hpp"
#include "comm/protocol_rpc.hpp"

namespace Logic::testing {

// Skipped without what the Python fakes need; otherwise the RPC protocols are registered, the
// folder "received" waits for what the fakes store, and the log is kept for the test to wait on.
class fake_service_photo_test : public ui_photo_test {
 protected:
  void SetUp() override {
    if (const std::string missing = missing_fake_tools(); !missing.empty())
      GTEST_SKIP() << missing;
    ui_photo_test::SetUp();
    comm::register_rpc_protocols();
    std::filesystem::create_directories(path("received"));
    log_ = std::make_shared<waiting_log>();
    sink_ = std::make_unique<applog::testing::scoped_sink>(log_);
  }
  // Derived fixtures end their own parts first, and return at once when set_up() is false.
  void TearDown() override {
    if (!set_up()) return;
    sink_.reset();
    ui_photo_test::TearDown();
  }
  // False when SetUp skipped the test.
  bool set_up() const { return log_ != nullptr; }

  std::shared_ptr<waiting_log> log_;
  std::unique_ptr<applog::testing::scoped_sink> sink_;
};

}  // namespace Logic::testing
