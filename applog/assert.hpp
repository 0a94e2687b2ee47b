// Assertions that stay active in the shipped engine: a failed check is logged at ERROR as
// "ASSERT FAILED [file:line function] expression" and raised as applog::assertion_failure,
// so the operation is abandoned and the engine goes on wherever a caller catches it.
#pragma once

#include <stdexcept>
#include <string>

namespace applog {

class assertion_failure : public std::exception {
 public:
  explicit assertion_failure(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

[[noreturn]] void assertion_failed(const char* expression, const char* file, const char* function,
                                   long line);

}  // namespace applog

#define TD_ASSERT(condition)                                                           \
  do {                                                                                 \
    if (!(condition))                                                                  \
      ::applog::assertion_failed(#condition, __FILE__, __PRETTY_FUNCTION__, __LINE__); \
  } while (false)
