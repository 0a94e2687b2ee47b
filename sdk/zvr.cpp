/*
 * Turns a result code into a string literal, which callers must not free.
 */
#include "sdk/zvr.hpp"

ZVR_API const char* zvr_error_message(int code) {
  return code == 0 ? "Success" : "Invalid error code";
}
