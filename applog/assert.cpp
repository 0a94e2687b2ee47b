/*
 * Builds a single text for a failed check, logs it at ERROR, then throws it, so log and exception
 * agree.
 */
#include "applog/assert.hpp"

#include "applog/logger.hpp"

namespace applog {

void assertion_failed(const char* expression, const char* file, const char* function, long line) {
  const std::string text = std::string("ASSERT FAILED [") + file + ":" + std::to_string(line) +
                           " " + function + "] " + expression;
  TD_LOG(ERROR) << text;
  throw assertion_failure(text);
}

}  // namespace applog
