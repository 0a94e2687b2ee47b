// json::decode_json: the value of a complete JSON text, read with the incremental decoder of
// json/json_decoder.hpp (and so with its leniency and its errors).
//
// Bytes after the first complete value are ignored.  Thread-safe: each call has its own decoder.
#pragma once

#include <string>

#include "json/value.hpp"

namespace json {

// Throws what the decoder throws (json::parse_error, std::runtime_error,
// boost::bad_lexical_cast); a truncated text fails at the end of the stream.
value decode_json(const std::string& text);

}  // namespace json
