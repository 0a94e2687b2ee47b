// The Tiger compression function over eight message words, written once for both uses:
// the generation of the S-boxes and the hash itself (tiger_blocks.cpp).
//
// The functions are forced inline so that the hash's loop holds the state and the message
// words in registers whatever the compiler's inlining budget says.
#pragma once

#include <cstdint>

namespace icache::detail {

// Each four-way xor is written as two pairs: the next round's key waits for a's, and a
// balanced tree of xors ends one step sooner after the table loads than a chain.
template <class Table>
[[gnu::always_inline]] constexpr void tiger_round(std::uint64_t& a, std::uint64_t& b,
                                                  std::uint64_t& c, std::uint64_t x,
                                                  std::uint64_t mul, const Table& t) {
  c ^= x;
  a -= (t[(c >> 0) & 0xFF] ^ t[256 + ((c >> 16) & 0xFF)]) ^
       (t[512 + ((c >> 32) & 0xFF)] ^ t[768 + ((c >> 48) & 0xFF)]);
  b += (t[768 + ((c >> 8) & 0xFF)] ^ t[512 + ((c >> 24) & 0xFF)]) ^
       (t[256 + ((c >> 40) & 0xFF)] ^ t[(c >> 56) & 0xFF]);
  b *= mul;
}

template <class Table>
[[gnu::always_inline]] constexpr void tiger_pass(std::uint64_t& a, std::uint64_t& b,
                                                 std::uint64_t& c, const std::uint64_t* x,
                                                 std::uint64_t mul, const Table& t) {
  tiger_round(a, b, c, x[0], mul, t);
  tiger_round(b, c, a, x[1], mul, t);
  tiger_round(c, a, b, x[2], mul, t);
  tiger_round(a, b, c, x[3], mul, t);
  tiger_round(b, c, a, x[4], mul, t);
  tiger_round(c, a, b, x[5], mul, t);
  tiger_round(a, b, c, x[6], mul, t);
  tiger_round(b, c, a, x[7], mul, t);
}

[[gnu::always_inline]] constexpr void tiger_key_schedule(std::uint64_t* x) {
  x[0] -= x[7] ^ 0xA5A5A5A5A5A5A5A5ULL;
  x[1] ^= x[0];
  x[2] += x[1];
  x[3] -= x[2] ^ ((~x[1]) << 19);
  x[4] ^= x[3];
  x[5] += x[4];
  x[6] -= x[5] ^ ((~x[4]) >> 23);
  x[7] ^= x[6];
  x[0] += x[7];
  x[1] -= x[0] ^ ((~x[7]) << 19);
  x[2] ^= x[1];
  x[3] += x[2];
  x[4] -= x[3] ^ ((~x[2]) >> 23);
  x[5] ^= x[4];
  x[6] += x[5];
  x[7] -= x[6] ^ 0x0123456789ABCDEFULL;
}

// Precondition: x holds the block's eight words; it is used as scratch.
template <class Table>
[[gnu::always_inline]] constexpr void tiger_compress_words(std::uint64_t* x, std::uint64_t* state,
                                                           const Table& t) {
  std::uint64_t a = state[0], b = state[1], c = state[2];
  const std::uint64_t aa = a, bb = b, cc = c;
  tiger_pass(a, b, c, x, 5, t);
  tiger_key_schedule(x);
  tiger_pass(c, a, b, x, 7, t);
  tiger_key_schedule(x);
  tiger_pass(b, c, a, x, 9, t);
  state[0] = a ^ aa;
  state[1] = b - bb;
  state[2] = c + cc;
}

}  // namespace icache::detail
