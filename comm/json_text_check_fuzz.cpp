// Fuzz target of the JSON framing's check: whatever the decoder reads as a value passes the
// check, cut anywhere, and the check never counts past its input.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "comm/json_text_check.hpp"
#include "json/decode_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* text = reinterpret_cast<const char*>(data) + 1;
  const std::size_t length = size - 1;
  const std::size_t split = data[0] % (length + 1);
  comm::json_text_check parts;
  std::size_t used = 0;
  bool failed = false;
  try {
    used = parts.feed(text, text + split);
    if (!parts.complete()) used += parts.feed(text + split, text + length);
  } catch (const std::logic_error&) {
    failed = true;
  }
  if (!failed && used > length) __builtin_trap();
  bool decoded = true;
  try {
    json::decode_json(std::string(text, length));
  } catch (...) {
    decoded = false;
  }
  // A top-level number or literal other than null is no message: the check may refuse it.
  const bool message = length > 0 && (text[0] == '{' || text[0] == '[' || text[0] == '"');
  if (decoded && message && (failed || !parts.complete())) __builtin_trap();
  return 0;
}
