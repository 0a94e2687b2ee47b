/*
 * Cuts a byte stream into 64-byte blocks, compresses them into three state words and writes the
 * padded end as 24 bytes. The context's length serves twice: modulo 64 it says how many bytes wait
 * in the buffer, and times eight it is the bit count in the last block. A context must be
 * initialised before its first update.
 */
#include "icache/tiger.hpp"

#include <algorithm>
#include <cstring>

#include "icache/tiger_blocks.hpp"

namespace icache {

void tiger_init(tiger_context& ctx) {
  ctx.state[0] = 0x0123456789ABCDEFULL;
  ctx.state[1] = 0xFEDCBA9876543210ULL;
  ctx.state[2] = 0xF096A5B4C3B2E187ULL;
  // The buffer needs no clearing, because only its first length % 64 bytes are read.
  ctx.length = 0;
}

void tiger_compress(const unsigned char* block, std::uint64_t state[3]) {
  detail::tiger_compress_blocks(block, 1, state);
}

void tiger_update(tiger_context& ctx, const void* data, std::uint32_t count) {
  const auto* in = static_cast<const unsigned char*>(data);
  // Has to be taken before length grows. With 60 bytes waiting and 10 arriving, 4 complete the
  // block, and the other 6 end up at the buffer's start.
  std::size_t used = ctx.length % TIGER_BLOCK_SIZE;
  ctx.length += count;
  if (used != 0) {
    const std::size_t take = std::min<std::size_t>(TIGER_BLOCK_SIZE - used, count);
    std::memcpy(ctx.buffer + used, in, take);
    in += take;
    count -= static_cast<std::uint32_t>(take);
    used += take;
    if (used < TIGER_BLOCK_SIZE) return;
    tiger_compress(ctx.buffer, ctx.state);
  }
  // Whole blocks are read straight from the caller's bytes (the loads tolerate any alignment),
  // all in one call, so that the state stays in registers from one block to the next.
  const std::size_t blocks = count / TIGER_BLOCK_SIZE;
  detail::tiger_compress_blocks(in, blocks, ctx.state);
  in += blocks * TIGER_BLOCK_SIZE;
  count -= static_cast<std::uint32_t>(blocks * TIGER_BLOCK_SIZE);
  if (count != 0) std::memcpy(ctx.buffer, in, count);
}

void tiger_final(tiger_context& ctx, unsigned char* out) {
  unsigned char block[TIGER_BLOCK_SIZE];
  std::size_t used = ctx.length % TIGER_BLOCK_SIZE;
  std::memcpy(block, ctx.buffer, used);
  block[used++] = 0x01;  // the original Tiger padding byte (Tiger2 would use 0x80)
  // The last eight bytes belong to the length. After 55 message bytes used is 56 and it still
  // fits; after 56 it is 57, and a second block is needed.
  if (used > TIGER_BLOCK_SIZE - 8) {
    std::memset(block + used, 0, TIGER_BLOCK_SIZE - used);
    tiger_compress(block, ctx.state);
    used = 0;
  }
  std::memset(block + used, 0, TIGER_BLOCK_SIZE - 8 - used);
  const std::uint64_t bits = ctx.length << 3;
  // The bit count goes in least significant byte first, whereas the digest below is written most
  // significant byte first.
  for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<unsigned char>(bits >> (8 * i));
  std::uint64_t state[3] = {ctx.state[0], ctx.state[1], ctx.state[2]};
  tiger_compress(block, state);
  for (int w = 0; w < 3; ++w)
    for (int i = 0; i < 8; ++i)
      out[8 * w + i] = static_cast<unsigned char>(state[w] >> (56 - 8 * i));
}

digest_string tiger_digest_string(const tiger_context& ctx) {
  tiger_context copy = ctx;
  unsigned char out[TIGER_DIGEST_SIZE];
  tiger_final(copy, out);
  return digest_string(out, TIGER_DIGEST_SIZE);
}

}  // namespace icache
