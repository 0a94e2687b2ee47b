// Helpers of tests that expect an Exception: catching the one a call raises, and checking
// that a call raises ERR_UNIMPLEMENTED naming its function and line.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "production/core/general/exception.hpp"

namespace exception_testing {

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

// Expects f to raise ERR_UNIMPLEMENTED whose text names "<function>() at " and ":<line>".
inline void expect_unimplemented_at(const std::function<void()>& f, const char* function,
                                    int line) {
  try {
    f();
    FAIL() << function;
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED);
    const std::string text = e.what();
    EXPECT_NE(text.find(std::string(function) + "() at "), std::string::npos) << text;
    EXPECT_NE(text.find(":" + std::to_string(line)), std::string::npos) << text;
  }
}

}  // namespace exception_testing
