// Tiger's four S-boxes (t1 … t4, 256 words each, stored one after the other).
//
// They are public constants of the Tiger definition, held here as data (tiger_sboxes.cpp).
// The definition also publishes the procedure that produced them: start from the identity
// table, then for five passes swap bytes column by column driven by the running state of
// Tiger compressions of a fixed 64-byte text, each compression using the table as made so
// far.  generate_tiger_sboxes runs that procedure; the data file was printed by it and a
// test checks that the two agree, so the data cannot hold a copying mistake.
#pragma once

#include <array>
#include <cstdint>

namespace icache::detail {

using tiger_table = std::array<std::uint64_t, 1024>;

// The table as data; constant-initialised, so it costs nothing at start-up.
extern const tiger_table tiger_sboxes;

// Runs the generation procedure (about 1,700 compressions); for the check only.
tiger_table generate_tiger_sboxes();

}  // namespace icache::detail
