#include "icache/tiger_blocks.hpp"

#include <bit>
#include <cstring>

#include "icache/tiger.hpp"
#include "icache/tiger_round.hpp"
#include "icache/tiger_sboxes.hpp"

namespace icache::detail {

void tiger_compress_blocks(const unsigned char* in, std::size_t blocks, std::uint64_t state[3]) {
  // The state and the message words are locals that nothing else can reach, and the table is
  // read through a pointer of its own: the compiler keeps a, b and c in registers from the
  // first block to the last instead of reloading them through the caller's context.
  const std::uint64_t* __restrict table = tiger_sboxes.data();
  std::uint64_t abc[3] = {state[0], state[1], state[2]};
  for (; blocks != 0; --blocks, in += TIGER_BLOCK_SIZE) {
    std::uint64_t x[8];
    std::memcpy(x, in, sizeof x);  // the words are little-endian; memcpy tolerates any alignment
    if constexpr (std::endian::native == std::endian::big)
      for (std::uint64_t& w : x) w = __builtin_bswap64(w);
    tiger_compress_words(x, abc, table);
  }
  state[0] = abc[0];
  state[1] = abc[1];
  state[2] = abc[2];
}

}  // namespace icache::detail
