// The AMF3 encoder driven by its consumer: turns a json::value_puller into a json::binary_puller
// whose every pull yields the next chunk of AMF3 bytes.
//
// The value is read while it is written, in bounded pieces: a chunk built in the buffer holds at
// most `buffer_size` bytes, and a string or binary piece of `copy_threshold` bytes or more goes
// out as a chunk of its own, sharing the puller's storage (never copied).  Strings, binaries and
// arrays are written with their length up front; a puller that announced no size is read ahead
// to learn it.  Object keys seen before in the same value are written as string references;
// nothing else is ever a reference, so the output can be read by a receiver that keeps no
// values.  Stream objects are never written here.
//
// With `chunk` the output is cut into frames: a 2-byte big-endian length and that many bytes,
// at most 65535 per frame, ended by the empty frame 00 00.  Output chunks need not start or end
// at frame borders.
//
// Broken contracts (sizes below, content short of what a puller announced, an empty object key,
// a length of 2^28 or more) raise applog::assertion_failure from the pull; errors of the source
// pullers pass through unchanged.
//
// Thread-safety: the returned puller and everything it reads belong to one thread at a time.
#pragma once

#include <cstdint>

#include "json/pull_types.hpp"

namespace json {

// The largest frame payload plus one: a framed buffer may hold up to this many bytes.
inline constexpr std::uint32_t C_64K = 65536;

// Requires: buffer_size >= 16; copy_threshold <= buffer_size; with `chunk` also
// buffer_size <= C_64K and copy_threshold + 2 <= buffer_size (a held-back piece must fit a new
// buffer after its frame header).  Nothing is read before the first pull.
binary_puller pull_encode_amf3(const value_puller& value, std::uint32_t buffer_size,
                               std::uint32_t copy_threshold, bool chunk);

}  // namespace json
