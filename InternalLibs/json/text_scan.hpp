// The search of the JSON writers for the next byte of a string that cannot be copied as it is:
// most text is plain ASCII, so it is read 8 bytes at a time, and the writers copy everything
// before the byte found in one piece.  Internal to the json library.
//
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace json::detail {

inline constexpr std::uint64_t kByteOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kByteHighs = kByteOnes * 0x80;

// Each byte of `w` that is zero / below `n` (at most 0x80) / equal to `c`, as its high bit.  Only
// the lowest marked byte is sure (a borrow can mark the bytes above a marked one): what a search
// for the first one needs.
constexpr std::uint64_t zero_bytes(std::uint64_t w) { return (w - kByteOnes) & ~w & kByteHighs; }
constexpr std::uint64_t bytes_below(std::uint64_t w, unsigned char n) {
  return (w - kByteOnes * n) & ~w & kByteHighs;
}
constexpr std::uint64_t bytes_equal(std::uint64_t w, unsigned char c) {
  return zero_bytes(w ^ (kByteOnes * c));
}

// The bytes a JSON string stops at: those below 0x20, the quotation mark, the backslash, with
// `Del` 0x7F, with `High` every byte from 0x80 up (the start of a sequence to check).
template <bool Del, bool High>
struct json_stops {
  static std::uint64_t in(std::uint64_t w) {
    std::uint64_t m = bytes_below(w, 0x20) | bytes_equal(w, '"') | bytes_equal(w, '\\');
    if constexpr (Del) m |= bytes_equal(w, 0x7F);
    if constexpr (High) m |= w & kByteHighs;
    return m;
  }
  static constexpr std::array<bool, 256> table = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
      t[c] = c < 0x20 || c == '"' || c == '\\' || (Del && c == 0x7F) || (High && c >= 0x80);
    return t;
  }();
};

// The first byte from `p` on that `Stops` stops at, or `end`.  Forced inline: it is the inner
// loop of its callers, and GCC leaves it out of line in a large unity batch.
template <class Stops>
[[gnu::always_inline]] inline const char* next_stop(const char* p, const char* end) {
  static_assert(std::endian::native == std::endian::little, "the lowest byte of a word is first");
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (const std::uint64_t m = Stops::in(w); m != 0) return p + std::countr_zero(m) / 8;
  }
  // 4 to 7 bytes left: as one word of the first 4 and the last 4 (those in both are read twice,
  // and a stop among them is found in the first half).
  if (end - p >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, end - 4, 4);
    const std::uint64_t m = Stops::in(first | static_cast<std::uint64_t>(last) << 32);
    if (m == 0) return end;
    const int at = std::countr_zero(m) / 8;
    return at < 4 ? p + at : end - 8 + at;
  }
  while (p != end && !Stops::table[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace json::detail
