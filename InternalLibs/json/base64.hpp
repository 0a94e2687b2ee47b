// Base64 (RFC 4648 section 4: standard alphabet, "=" padding): the engine's only way of carrying
// bytes inside text.
//
// The encoder never breaks lines and always pads.  The decoder is lenient: it skips white space
// and control characters (0x00-0x20, 0x7F) anywhere, accepts a final group without padding and
// padding in the middle (concatenated texts decode to the concatenated bytes), and ignores the
// unused low bits of a final character.  All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "stdext/binary.hpp"
#include "stdext/const_string.hpp"

namespace json {

// The decoder's error; what() is "invalid base64 character" or "invalid base64 string".
class invalid_base64 : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace detail {

// Writes exactly 4 characters for `len` (1, 2 or 3) bytes at `in`, padded with "=".  Any other
// len is an assertion failure.  The building block of every incremental base64 writer.
void base64_encode3(char* out, const std::uint8_t* in, std::size_t len);

// Number of characters of the encoding of n bytes: 4 * ceil(n / 3).
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes the encoding of n bytes at `out` (base64_encoded_size(n) characters).
void base64_encode_to(char* out, const std::uint8_t* in, std::size_t n);

// Appends the encoding of n bytes to `out`.
void base64_append(std::string& out, const std::uint8_t* in, std::size_t n);

stdx::const_string base64_encode(const stdx::binary& bytes);

// Throws json::invalid_base64; nothing is returned on error.
stdx::binary base64_decode(std::string_view text);

}  // namespace detail
}  // namespace json
