// One object's JSON text written member by member, in the form the stream encoders write
// (json_stream_text.hpp): for a producer that keeps its records in its own form and writes their
// text without making a json::value first (json::record_rows).
//
//   json::object_text o(out);
//   o.key(k1).integer(5);
//   o.key(k2).value(list);
//   o.end();
//
// The members must come in the byte order of their keys, each key once: that is the order in
// which an object holds them, so the text is the one the encoders write for the object.
//
// Thread-safety: a plain writer over the caller's string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_stream_text.hpp"
#include "json/value.hpp"

namespace json {

class object_text {
 public:
  explicit object_text(std::string& out) : out_(out) { out_ += '{'; }
  object_text(const object_text&) = delete;
  object_text& operator=(const object_text&) = delete;

  object_text& key(const stdx::const_string& k) {
    if (!first_) out_ += ',';
    first_ = false;
    detail::append_stream_string(out_, k);
    out_ += ':';
    return *this;
  }
  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void integer(std::int64_t i) { detail::append_stream_integer(out_, i); }
  void string(const stdx::const_string& s) { detail::append_stream_string(out_, s); }
  // Requires: `s` holds nothing a JSON string must escape (a byte below 0x20, a quotation mark,
  // a backslash); it is written as it is.
  void plain_string(std::string_view s) {
    out_ += '"';
    out_ += s;
    out_ += '"';
  }
  void value(const json::value& v) { detail::append_stream_text(out_, v); }
  void end() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace json
