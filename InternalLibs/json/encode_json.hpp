// The JSON text form that the engine writes for a json::value: compact (no white space), keys in
// the object's order, reals with 6 significant digits ("%g"), binaries as quoted base64, strings
// escaped byte by byte (UTF-8 passes through; 0x00-0x1F and 0x7F are escaped).  Reals that are not
// finite are written as null, so that every text this writes can be read back.
//
// These exact bytes are stored in databases and digested by peers: do not change the form.
// Text that leaves the engine for a reader who needs valid UTF-8 (an HTTP reply) is written by
// encode_json_valid_utf8: the same bytes, but for each byte of a string or key that belongs to no
// valid UTF-8 sequence, which becomes U+FFFD (json/utf8_text.hpp).
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace json {

// Appends the text of `v` to `out` (what `out` holds stays in front).  Ignores stream settings.
void encode_json(std::string& out, const value& v);
// The text of `v`.
std::string encode_json(const value& v);
// The same with every string and key made valid UTF-8.
void encode_json_valid_utf8(std::string& out, const value& v);
std::string encode_json_valid_utf8(const value& v);

namespace detail {

// Appends the escaped bytes of `text` (no quotes).
void append_escaped(std::string_view text, std::string& out);
// The same, each byte that belongs to no valid UTF-8 sequence written as U+FFFD.
void append_escaped_valid_utf8(std::string_view text, std::string& out);

// Appends the text of an integer / real (non-finite reals as null).
void append_integer(std::string& out, std::int64_t i);
void append_real(std::string& out, double r);

}  // namespace detail
}  // namespace json
