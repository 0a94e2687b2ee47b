// The hash's inner loop: whole 64-byte blocks compressed one after the other.
//
// It lives in a file of its own, compiled alone and with options of its own (CMakeLists.txt),
// so that no change to the files around it can change how its rounds are compiled.
#pragma once

#include <cstddef>
#include <cstdint>

namespace icache::detail {

// Compresses `blocks` consecutive 64-byte blocks starting at `in` (any alignment) into state.
void tiger_compress_blocks(const unsigned char* in, std::size_t blocks, std::uint64_t state[3]);

}  // namespace icache::detail
