// Valid UTF-8 for what the engine sends.
//
// Strings inside the engine are UTF-8 by convention, but some come from outside unchecked: a
// file name is whatever bytes its folder holds (a Latin-1 "caf\xE9.jpg" from an old camera or
// a zip archive).  The encoders write every string through these functions, so that one such
// name makes its own text show U+FFFD where its bad bytes are, instead of making the whole
// message unreadable to a strict reader.  Valid text passes unchanged and is not copied.
//
// Valid means RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.  Each byte
// that does not belong to a valid sequence becomes one U+FFFD.
//
// All functions are pure and thread-safe; a utf8_chunks object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "stdext/const_string.hpp"

namespace json {

// U+FFFD REPLACEMENT CHARACTER.
inline constexpr std::string_view utf8_replacement = "\xEF\xBF\xBD";

// The length (2 to 4) of the valid sequence that begins at `p` with a byte from 0x80 up, or 0:
// a stray or cut sequence, an overlong form, a surrogate, more than U+10FFFF.  (The rule of
// platform::utf8_sequence_length, inline: the encoders ask it for every such character.)
inline std::size_t utf8_sequence_size(const char* p, const char* end) {
  const auto at = [p](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  const unsigned char lead = at(0);
  const std::size_t left = static_cast<std::size_t>(end - p);
  const auto tail = [&](std::size_t i) { return (at(i) & 0xC0) == 0x80; };
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && tail(1) ? 2 : 0;
  // The second byte's range rules out overlong forms, surrogates and code points over U+10FFFF.
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned min = lead == 0xE0 ? 0xA0 : 0x80, max = lead == 0xED ? 0x9F : 0xBF;
    return left >= 3 && at(1) >= min && at(1) <= max && tail(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned min = lead == 0xF0 ? 0x90 : 0x80, max = lead == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && at(1) >= min && at(1) <= max && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

// The length of the longest prefix of `text` made of whole, valid sequences.
std::size_t valid_utf8_prefix(std::string_view text);

// Inline for the commonest case, short ASCII text (a key, an album name).  The ASCII bytes in
// front are not read again: the check goes on from the first byte beyond ASCII.
inline bool is_valid_utf8(std::string_view text) {
  const auto from = [text](std::size_t at) {
    return valid_utf8_prefix(text.substr(at)) == text.size() - at;
  };
  std::size_t at = 0;
  for (; text.size() - at >= 8; at += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + at, 8);
    if ((w & 0x8080808080808080ull) != 0) return from(at);
  }
  for (; at < text.size(); ++at)
    if (static_cast<unsigned char>(text[at]) >= 0x80) return from(at);
  return true;
}

// How many bytes at the end of `text` (0 to 3) begin a sequence that more bytes could still
// make valid.
std::size_t unfinished_utf8_tail(std::string_view text);

// Appends `text` with each byte that belongs to no valid sequence replaced by U+FFFD.
void append_valid_utf8(std::string_view text, std::string& out);

// `text` itself (the same storage) when it is valid, else its repaired copy.
stdx::const_string valid_utf8(const stdx::const_string& text);

// The same with "?" in place of U+FFFD, for text whose length was sent before its bytes (an
// AMF3 string that streams): its length stays.
stdx::const_string valid_utf8_same_length(const stdx::const_string& text);

// Text that arrives in chunks: re-cuts them at sequence boundaries, so that a character split
// between two chunks is judged whole.  The pieces it gives are not repaired; the writer repairs
// them as any other text.
class utf8_chunks {
 public:
  // The bytes of the carry and `chunk` up to the last whole sequence: `chunk` itself when no
  // carry is left and it ends on a boundary, else a text valid until the next call.
  const stdx::const_string& next(const stdx::const_string& chunk) {
    if (carry_.empty() && (chunk.empty() || static_cast<unsigned char>(chunk.view().back()) < 0x80))
      return chunk;
    return recut(chunk);
  }
  // The bytes of an unfinished sequence at the end of the text ("" when none).
  stdx::const_string finish();
  bool has_carry() const { return !carry_.empty(); }

 private:
  const stdx::const_string& recut(const stdx::const_string& chunk);

  std::string carry_;
  // (Empty until needed: a default string costs two atomic operations.)
  std::optional<stdx::const_string> recut_;
};

}  // namespace json
