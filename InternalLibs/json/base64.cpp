/*
 * Converts bytes to base64 text and back through two constant tables, one from value to character
 * and one from character to class. Encoding turns whole 3-byte groups in a loop and leaves a tail
 * of 1 or 2 bytes to the group encoder, which adds the padding. Decoding takes four alphabet
 * characters at once where it can, and otherwise gathers characters into four slots for the group
 * decoder. No state outlives a call.
 */
#include "json/base64.hpp"

#include <array>

#include "applog/assert.hpp"

namespace json {
namespace detail {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kInvalidCharacter[] = "invalid base64 character";
const char kInvalidString[] = "invalid base64 string";

// Decoding classes of each byte: 0-63 the 6-bit value, then these.
constexpr std::uint8_t kSkip = 0x40;     // white space and control characters
constexpr std::uint8_t kPad = 0x41;      // "="
constexpr std::uint8_t kInvalid = 0x42;  // everything else, 0x80 and above included

// Every byte starts as invalid and the later assignments carve out the exceptions, so the fill has
// to come first.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& c : t) c = kInvalid;
  for (int c = 0; c <= 0x20; ++c) t[c] = kSkip;
  t[0x7F] = kSkip;
  t['='] = kPad;
  for (int i = 0; i < 64; ++i)
    t[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

[[noreturn]] void fail_character() { throw invalid_base64(kInvalidCharacter); }

// Padding is refused here too, since kPad is not below 64; a caller that allows "=" must test for
// it first.
std::uint8_t sextet(char c) {
  const std::uint8_t v = kDecode[static_cast<std::uint8_t>(c)];
  if (v >= 64) fail_character();
  return v;
}

// Decodes one group of 4 slots (slots 3 and 4 may be "="); returns the byte count.
std::size_t decode_group(const char* c, std::uint8_t* out) {
  // One byte needs 6 + 2 bits, so the first two slots must both hold alphabet characters.
  const std::uint8_t s1 = sextet(c[0]), s2 = sextet(c[1]);
  out[0] = static_cast<std::uint8_t>((s1 << 2) | (s2 >> 4));
  if (c[2] == '=') return 1;
  const std::uint8_t s3 = sextet(c[2]);
  // The cast drops the bits of s2 already used in out[0]: for "QUI" s2 is 20 and s3 is 8, so 320 |
  // 2 = 322 is cut to 66, "B".
  out[1] = static_cast<std::uint8_t>((s2 << 4) | (s3 >> 2));
  if (c[3] == '=') return 2;
  const std::uint8_t s4 = sextet(c[3]);
  out[2] = static_cast<std::uint8_t>((s3 << 6) | s4);
  return 3;
}

}  // namespace

void base64_encode3(char* out, const std::uint8_t* in, std::size_t len) {
  switch (len) {
    case 3:
      out[0] = kAlphabet[in[0] >> 2];
      out[1] = kAlphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
      out[2] = kAlphabet[((in[1] & 15) << 2) | (in[2] >> 6)];
      out[3] = kAlphabet[in[2] & 63];
      return;
    case 2:
      out[0] = kAlphabet[in[0] >> 2];
      out[1] = kAlphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
      out[2] = kAlphabet[(in[1] & 15) << 2];
      out[3] = '=';
      return;
    case 1:
      out[0] = kAlphabet[in[0] >> 2];
      out[1] = kAlphabet[(in[0] & 3) << 4];
      out[2] = '=';
      out[3] = '=';
      return;
    default:
      TD_ASSERT(!"base64_encode3: invalid len");
  }
}

void base64_encode_to(char* out, const std::uint8_t* in, std::size_t n) {
  const std::uint8_t* end = in + n - n % 3;
  for (; in != end; in += 3, out += 4) {
    const std::uint32_t g = (std::uint32_t(in[0]) << 16) | (std::uint32_t(in[1]) << 8) | in[2];
    out[0] = kAlphabet[g >> 18];
    out[1] = kAlphabet[(g >> 12) & 63];
    out[2] = kAlphabet[(g >> 6) & 63];
    out[3] = kAlphabet[g & 63];
  }
  // The test is needed because the group encoder asserts on a length of 0.
  if (n % 3) base64_encode3(out, in, n % 3);
}

void base64_append(std::string& out, const std::uint8_t* in, std::size_t n) {
  const std::size_t at = out.size();
  // data() is taken only after the resize, which may move the buffer; for the same reason `in`
  // must not point into `out`.
  out.resize(at + base64_encoded_size(n));
  base64_encode_to(out.data() + at, in, n);
}

stdx::const_string base64_encode(const stdx::binary& bytes) {
  std::string text;
  base64_append(text, bytes.data(), bytes.size());
  return stdx::const_string(text);  // takes the buffer over
}

stdx::binary base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  // Three bytes for each started group of four characters is an upper bound, as skipped characters
  // and padding only lower the count; the lambda returns the number really written.
  return stdx::binary::build((n + 3) / 4 * 3, [&](std::uint8_t* const begin) {
    std::uint8_t* out = begin;
    const char* p = text.data();
    const char* const end = p + n;
    char slots[4];
    std::size_t j = 0;
    while (p != end) {
      // Fast path: a whole group of four alphabet characters.
      if (j == 0 && end - p >= 4) {
        const std::uint8_t a = kDecode[static_cast<std::uint8_t>(p[0])];
        const std::uint8_t b = kDecode[static_cast<std::uint8_t>(p[1])];
        const std::uint8_t c = kDecode[static_cast<std::uint8_t>(p[2])];
        const std::uint8_t d = kDecode[static_cast<std::uint8_t>(p[3])];
        // The three classes that are not values all have bit 0x40 set, so one comparison of the OR
        // covers four characters. If it fails, nothing has been consumed and the slow path below
        // takes a single character.
        if ((a | b | c | d) < 64) {
          const std::uint32_t g =
              (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
          out[0] = static_cast<std::uint8_t>(g >> 16);
          out[1] = static_cast<std::uint8_t>(g >> 8);
          out[2] = static_cast<std::uint8_t>(g);
          out += 3;
          p += 4;
          continue;
        }
      }
      const char ch = *p++;
      // j is left alone, so a group carries on across the gap.
      if (kDecode[static_cast<std::uint8_t>(ch)] == kSkip) continue;
      if (j == 0) slots[2] = slots[3] = '=';
      slots[j++] = ch;
      if (j == 4) {
        out += decode_group(slots, out);
        j = 0;
      }
    }
    // A lone character holds 6 bits, too few for a byte.
    if (j == 1) throw invalid_base64(kInvalidString);
    if (j > 1) {
      if (j == 2) slots[2] = '=';
      slots[3] = '=';
      out += decode_group(slots, out);
    }
    return static_cast<std::size_t>(out - begin);
  });
}

}  // namespace detail
}  // namespace json
