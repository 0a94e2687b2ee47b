/*
 * Builds the S-box table by shuffling an identity table with the hash's own compression, which
 * reads the table while it is still changing. The order of swaps and compressions therefore
 * decides the result.
 */
#include "icache/tiger_round.hpp"
#include "icache/tiger_sboxes.hpp"

namespace icache::detail {
namespace {

std::uint64_t byte_of(std::uint64_t word, int index) { return (word >> (8 * index)) & 0xFF; }

// The value must fit in one byte, or it would spill into the neighbouring ones.
std::uint64_t with_byte(std::uint64_t word, int index, std::uint64_t value) {
  const std::uint64_t mask = std::uint64_t{0xFF} << (8 * index);
  return (word & ~mask) | (value << (8 * index));
}

}  // namespace

tiger_table generate_tiger_sboxes() {
  constexpr char text[] = "Tiger - A Fast New Hash Function, by Ross Anderson and Eli Biham";
  static_assert(sizeof(text) == 65);
  std::uint64_t message[8] = {};
  for (int i = 0; i < 64; ++i)
    message[i / 8] |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * (i % 8));

  tiger_table table{};
  // Every byte of an entry starts as its index within its box: entry 258 holds 2 in all eight.
  for (int i = 0; i < 1024; ++i)
    for (int col = 0; col < 8; ++col) table[i] = with_byte(table[i], col, i & 0xFF);

  std::uint64_t state[3] = {0x0123456789ABCDEFULL, 0xFEDCBA9876543210ULL, 0xF096A5B4C3B2E187ULL};
  // Starting at 2 forces a compression before the first swap; each one then serves three entries,
  // one per state word.
  int abc = 2;
  for (int pass = 0; pass < 5; ++pass) {
    for (int i = 0; i < 256; ++i) {
      for (int sb = 0; sb < 1024; sb += 256) {
        if (++abc == 3) {
          abc = 0;
          // Compression overwrites its message words, so it gets a copy.
          std::uint64_t scratch[8] = {};
          for (int w = 0; w < 8; ++w) scratch[w] = message[w];
          tiger_compress_words(scratch, state, table);
        }
        for (int col = 0; col < 8; ++col) {
          // Stays within the box at sb, so each column remains a permutation of 0 to 255.
          const int other = sb + static_cast<int>(byte_of(state[abc], col));
          const std::uint64_t mine = byte_of(table[sb + i], col);
          table[sb + i] = with_byte(table[sb + i], col, byte_of(table[other], col));
          table[other] = with_byte(table[other], col, mine);
        }
      }
    }
  }
  return table;
}

}  // namespace icache::detail
