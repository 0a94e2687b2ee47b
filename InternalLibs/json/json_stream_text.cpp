/*
 * Turns JSON values into the text the streams send, in pieces small enough for an encoder that
 * receives its input bit by bit. The string functions first look for something to escape, so a
 * string with nothing to escape is passed on or copied as it is. Base64 state lives in the
 * caller's `carry`: each chunk goes through the chunk function in order, and the tail function
 * runs once after the last. The whole-value writer at the end recurses through arrays and objects
 * and uses the same pieces.
 */
#include "json/json_stream_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "applog/assert.hpp"
#include "json/base64.hpp"
#include "json/encode_json.hpp"
#include "json/text_scan.hpp"
#include "json/utf8_text.hpp"

namespace json::detail {

bool needs_escape(const stdx::const_string& s) {
  // Most strings need nothing: the search reads 8 bytes at a time, and goes on after each valid
  // sequence beyond ASCII.
  const char* p = s.data();
  const char* const end = p + s.size();
  // Everything before `p` is already known to need no escaping, so the string is walked only once.
  while ((p = next_stop<json_stops<false, true>>(p, end)) != end) {
    if (static_cast<unsigned char>(*p) < 0x80) return true;
    // A run of sequences (a word in another script) without going back to the search each time.
    do {
      const std::size_t n = utf8_sequence_size(p, end);
      if (n == 0) return true;
      p += n;
    } while (p != end && static_cast<unsigned char>(*p) >= 0x80);
  }
  return false;
}

stdx::const_string escape_if_needed(stdx::const_string s) {
  if (!needs_escape(s)) return s;  // moved out, no count touched
  std::string out;
  // Room for about a tenth more text: 100 bytes reserve 111. Text with more escapes still fits, as
  // the string grows.
  out.reserve(s.size() * 11 / 10 + 1);
  append_escaped_valid_utf8(s.view(), out);
  return stdx::const_string(std::move(out));
}

std::string encode_base64_chunk(std::string& carry, const stdx::binary& chunk) {
  TD_ASSERT(carry.size() < 3);
  std::string out;
  out.reserve((carry.size() + chunk.size()) * 4 / 3 + 4);
  const std::uint8_t* p = chunk.data();
  std::size_t n = chunk.size();
  if (!carry.empty()) {
    // Fill the carried group first. With 2 bytes carried and a chunk of 5, one byte completes the
    // group, 3 more are encoded below and 1 is carried on.
    const std::size_t take = std::min<std::size_t>(3 - carry.size(), n);
    carry.append(reinterpret_cast<const char*>(p), take);
    p += take;
    n -= take;
    // The chunk was too short to complete the group, so the result is empty although its bytes
    // were taken; `pull_binary` then asks for the next chunk.
    if (carry.size() < 3) return out;
    base64_append(out, reinterpret_cast<const std::uint8_t*>(carry.data()), 3);
    carry.clear();
  }
  const std::size_t whole = n / 3 * 3;
  base64_append(out, p, whole);
  carry.assign(reinterpret_cast<const char*>(p + whole), n - whole);
  return out;
}

std::string encode_base64_tail(std::string& carry) {
  std::string out;
  if (carry.empty()) return out;
  // One or two bytes still take four characters: the single byte "M" becomes "TQ==".
  out.resize(4);
  base64_encode3(out.data(), reinterpret_cast<const std::uint8_t*>(carry.data()), carry.size());
  carry.clear();
  return out;
}

void append_stream_integer(std::string& out, std::int64_t i) { append_integer(out, i); }

void append_stream_real(std::string& out, double r) {
  // `to_chars` would write "inf" or "nan" here, which JSON does not have.
  if (!std::isfinite(r)) {
    out += "null";
    return;
  }
  char buf[max_scalar_text + 8];
  const auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::general, 12);
  // `to_chars` writes no terminating zero, so the length comes from `res.ptr`.
  out.append(buf, res.ptr);
}

void append_stream_string(std::string& out, const stdx::const_string& s) {
  out += '"';
  if (needs_escape(s)) {
    append_escaped_valid_utf8(s.view(), out);
  } else {
    out += s.view();
  }
  out += '"';
}

void append_stream_text(std::string& out, const value& v) {
  switch (v.kind()) {
    case kind::null:
      out += "null";
      break;
    case kind::boolean:
      out += v.get_boolean() ? "true" : "false";
      break;
    case kind::integer:
      append_stream_integer(out, v.get_integer());
      break;
    case kind::real:
      append_stream_real(out, v.get_real());
      break;
    case kind::string:
      append_stream_string(out, v.get_string());
      break;
    case kind::binary: {
      std::string carry;
      out += '"';
      out += encode_base64_chunk(carry, v.get_binary());
      out += encode_base64_tail(carry);
      out += '"';
      break;
    }
    case kind::array: {
      out += '[';
      bool first = true;
      for (const value& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        append_stream_text(out, e);
      }
      out += ']';
      break;
    }
    case kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.get_object()) {
        if (!first) out += ',';
        first = false;
        append_stream_string(out, key);
        out += ':';
        append_stream_text(out, member);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace json::detail
