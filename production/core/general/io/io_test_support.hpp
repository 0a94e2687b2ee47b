// Helpers shared by the tests of this folder: catching the Exception a call raises and naming
// scratch files that do not clash between concurrently running test programs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "production/core/general/exception_test_support.hpp"

namespace io_testing {

using exception_testing::raised;

// A path under the test temporary folder: `stem`, then this process's id.
inline std::string temp_path(const std::string& stem) {
  return ::testing::TempDir() + stem + "_" + std::to_string(::getpid());
}

}  // namespace io_testing
