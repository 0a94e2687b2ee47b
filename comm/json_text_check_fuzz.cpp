// Fuzz target of the JSON framing's shape check: any split of the bytes gives the answer the
// whole bytes give, and the check never counts past its input.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "comm/json_text_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* text = reinterpret_cast<const char*>(data) + 1;
  const std::size_t length = size - 1;
  const std::size_t split = data[0] % (length + 1);
  comm::json_text_check whole, parts;
  std::size_t used_whole = 0, used_parts = 0;
  bool failed_whole = false, failed_parts = false;
  try {
    used_whole = whole.feed(text, text + length);
  } catch (const std::logic_error&) {
    failed_whole = true;
  }
  try {
    used_parts = parts.feed(text, text + split);
    if (!parts.complete()) used_parts += parts.feed(text + split, text + length);
  } catch (const std::logic_error&) {
    failed_parts = true;
  }
  // A split never changes the answer.
  if (failed_whole != failed_parts || whole.complete() != parts.complete()) __builtin_trap();
  if (!failed_whole && (used_whole != used_parts || used_whole > length)) __builtin_trap();
  return 0;
}
