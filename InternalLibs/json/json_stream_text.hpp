// The text pieces shared by the two JSON stream encoders: strings escaped only when they need it
// (so that most strings and keys pass through without a copy), base64 written chunk by chunk
// with a carry, and numbers in the streams' form.
//
// The streams write the text form of encode_json.hpp with three differences: reals carry 12
// significant digits, a string with nothing below 0x20, no quotation mark and no backslash
// passes unchanged (a lone 0x7F is then written raw), and each byte of a string or key that
// belongs to no valid UTF-8 sequence is written as U+FFFD (json/utf8_text.hpp: what the engine
// sends is valid UTF-8).  Non-finite reals are written as null.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "json/value.hpp"
#include "stdext/binary.hpp"
#include "stdext/const_string.hpp"

namespace json::detail {

// True when `s` holds a byte below 0x20, a quotation mark, a backslash or a byte that belongs to
// no valid UTF-8 sequence (a sequence cut at the end of `s` too).
bool needs_escape(const stdx::const_string& s);

// `s` itself (the same storage) when it needs no escaping, else a new string with all of it
// escaped by the full table of encode_json (0x7F included) and made valid UTF-8.
stdx::const_string escape_if_needed(stdx::const_string s);

// The base64 text of `carry` followed by `chunk`, up to the last full group of 3 bytes; the 0,
// 1 or 2 bytes left over become the new carry.  Requires carry.size() < 3.
std::string encode_base64_chunk(std::string& carry, const stdx::binary& chunk);

// The padded group of a non-empty carry (empties it), or "" for an empty carry.
std::string encode_base64_tail(std::string& carry);

// Appends an integer, or a real with 12 significant digits ("%.12g"; non-finite as null).  At
// most 24 characters each.
void append_stream_integer(std::string& out, std::int64_t i);
void append_stream_real(std::string& out, double r);

// Appends a string in quotation marks, escaped only when it needs it.
void append_stream_string(std::string& out, const stdx::const_string& s);

// Appends the whole text the streams write for `v`.
void append_stream_text(std::string& out, const value& v);

// The most characters a number or a literal takes in the streams' text.
inline constexpr std::size_t max_scalar_text = 24;

}  // namespace json::detail
