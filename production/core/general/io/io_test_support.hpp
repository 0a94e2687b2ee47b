// Helpers shared by the tests of this folder: catching the Exception a call raises and naming
// scratch files that do not clash between concurrently running test programs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "production/core/general/exception.hpp"

namespace io_testing {

// Runs f and returns the Exception it raised (failing the test when it raised none).
template <typename F>
Exception raised(F f) {
  try {
    f();
  } catch (const Exception& e) {
    return e;
  }
  ADD_FAILURE() << "no Exception raised";
  return Exception(ERR_UNIMPLEMENTED, "none", "none", "none", 0, nullptr);
}

// A path under the test temporary folder: `stem`, then this process's id.
inline std::string temp_path(const std::string& stem) {
  return ::testing::TempDir() + stem + "_" + std::to_string(::getpid());
}

}  // namespace io_testing
