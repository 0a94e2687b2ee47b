// The JSON text encoder driven by the producer: writes a json::value_pusher as JSON text into a
// json::string_pusher while the value is still arriving.
//
// Handlers are installed on the value's pushers; each piece, element or member is written when
// it is pushed, in the text form of json/json_stream_text.hpp (the same bytes as
// json/pull_encode_json.hpp for the same value and chunking).  Text is collected in a buffer of
// `buffer_size` bytes and pushed as one chunk when full; an escaped string piece, a base64 piece
// or an object key of 1024 bytes or more is pushed as a chunk of its own after the buffered
// text (a string that needs no escaping shares its storage).  No empty chunk is ever pushed.
// The target is ended once the value is complete.
//
// Errors raised by the pushers pass through; the text written so far stays written and the
// target is left unfinished.
//
// Thread-safety: all pushers of the value and the target are used by one thread at a time.
#pragma once

#include <cstdint>

#include "json/value_pusher.hpp"

namespace json {

// Requires: buffer_size >= 1024 (the copy threshold).  Returns with everything written and the
// target ended for a scalar or a complete value.
void push_encode_json(const string_pusher& target, const value_pusher& source,
                      std::uint32_t buffer_size);

namespace detail {
// The same with another copy threshold (tests of small buffers).  Requires buffer_size >= 32 and
// copy_threshold <= buffer_size.
void push_encode_json(const string_pusher& target, const value_pusher& source,
                      std::uint32_t buffer_size, std::uint32_t copy_threshold);
}  // namespace detail

}  // namespace json
