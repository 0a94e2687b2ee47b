// The AMF3 encoder driven by the producer: writes a json::value_pusher as AMF3 bytes into a
// json::binary_pusher while the value is still arriving.
//
// Handlers are installed on the value's pushers and every piece, element or member is written
// the moment it is pushed, with the bytes of json/amf3_pull_encoder.hpp for the same value (the
// same markers, integer range, key references and optional 64K framing).  Strings, binaries and
// arrays whose size was announced are written with their length at once.  For an unknown size
// the amf3_stream_type decides: amf3_no_streams holds string and binary pieces back until the
// end (and refuses arrays); amf3_stream_objects writes the engine's stream objects once a second
// piece (or the first elements) arrive.
//
// Pieces of 1024 bytes or more go to the output as chunks of their own, sharing their storage;
// smaller ones are copied into the buffer, which is pushed whenever it is full.
//
// Errors:
//   - std::runtime_error "attempt to stream string" / "attempt to stream binary" /
//     "attempt to stream array" when the size is unknown and the stream type does not allow it;
//   - applog::assertion_failure for broken contracts: sizes below; content short of an announced
//     size (also when nothing at all arrived for a non-zero announcement), more elements than
//     announced, an empty object key, a length of 2^28 or more.
// They come out of the push that fed the offending piece, run or end; the output stays
// unfinished.
//
// Thread-safety: all pushers of the value and the output are used by one thread at a time.
#pragma once

#include <cstdint>

#include "json/value_pusher.hpp"

namespace json {

// What the encoder does with a string, binary or array of unknown size.
enum amf3_stream_type : int {
  amf3_no_streams = 0,
  amf3_stream_objects = 1,
};

// Requires: buffer_size >= 1024; with `chunk` also buffer_size <= 65535 and at least 1026.
// Returns with everything written and `output` ended for a scalar; otherwise the bytes follow
// as the pushers deliver, and `output` is ended once the value is complete.
void push_encode_amf3(const value_pusher& value, const binary_pusher& output,
                      std::uint32_t buffer_size, amf3_stream_type stream_type, bool chunk);

namespace detail {
// The same with another copy threshold (tests of small buffers).  Requires buffer_size >= 16,
// copy_threshold <= buffer_size, with `chunk` buffer_size < 65536 and copy_threshold + 2 <=
// buffer_size.
void push_encode_amf3(const value_pusher& value, const binary_pusher& output,
                      std::uint32_t buffer_size, amf3_stream_type stream_type, bool chunk,
                      std::uint32_t copy_threshold);
}  // namespace detail

}  // namespace json
