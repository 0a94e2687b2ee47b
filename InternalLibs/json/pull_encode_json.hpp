// The JSON text encoder driven by its consumer: turns a json::value_puller into a
// json::string_puller whose every pull yields the next chunk of text.
//
// The text is that of json/json_stream_text.hpp (encode_json's form, reals with 12 digits,
// strings copied only when they need escaping).  A chunk built in the buffer holds at most
// `buffer_size` bytes and never splits a number or a literal; an escaped string piece, a base64
// piece or an object key of 1024 bytes or more goes out as a chunk of its own (a string that
// needs no escaping shares the puller's storage).
//
// Errors of the source pullers pass through unchanged; a content short of what a puller
// announced is the pull framework's assertion failure.
//
// Thread-safety: the returned puller and everything it reads belong to one thread at a time.
#pragma once

#include <cstdint>

#include "json/pull_types.hpp"

namespace json {

// Pieces at least this long bypass the buffer.
inline constexpr std::uint32_t json_copy_threshold = 1024;

// Requires: buffer_size >= json_copy_threshold (asserted: at least 32, and not below the
// threshold).  Nothing is read before the first pull.
string_puller pull_encode_json(const value_puller& value, std::uint32_t buffer_size);

namespace detail {
// The same with another copy threshold (tests of small buffers).  Requires: buffer_size >= 32,
// copy_threshold <= buffer_size.
string_puller pull_encode_json(const value_puller& value, std::uint32_t buffer_size,
                               std::uint32_t copy_threshold);
}  // namespace detail

}  // namespace json
