// Whole-buffer conversions: a complete AMF3 buffer to a json::value, a buffer of either format
// (picked by its first byte) to a json::value, and a json::value to one AMF3 buffer.  Thin
// drivers over the incremental decoders and the AMF3 pull encoder, for callers that already hold
// everything (stored values, arguments, data received whole).
//
// Thread-safe: each call builds its own decoder or encoder.
#pragma once

#include "json/decode_json.hpp"
#include "json/value.hpp"
#include "stdext/binary.hpp"

namespace json {

// The value of a complete AMF3 buffer (references to arrays, objects and byte arrays resolve).
// Bytes after the first complete value are ignored.  Throws what the decoder throws
// (json::parse_error, ...); a truncated buffer fails at the end of the stream.
value decode_amf3(const stdx::binary& bytes);

// AMF3 when `bytes` is empty or starts with a byte below 0x20 (so a tab, line feed or carriage
// return means AMF3), else JSON text (a blank, "{", "[", a quotation mark, a digit, a letter).
value decode(const stdx::binary& bytes);

// The AMF3 bytes of `v`, as the pull encoder writes them unframed.  Raises only the encoder's
// assertion failures (an empty object key, a length of 2^28 or more).
stdx::binary encode_amf3(const value& v);

}  // namespace json
