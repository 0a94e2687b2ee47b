// The text form of values in log lines: the JSON text form of encode_json.hpp, laid out on one
// line or over indented lines, shortened by the stream's settings (stream_settings.hpp), with
// secrets hidden: an object member whose value is a string and whose name is "Password" or
// contains "password" or "secret" in any case is written as <STRING>, in every layout.
//
// `operator<<` for json::value, json::array_type and json::object_type (declared in value.hpp)
// write this form.  Writing only reads the value and the stream's settings.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "json/stream_settings.hpp"
#include "json/value.hpp"

namespace json {

// Scalars, strings and binaries are simple; an array when all its elements are; an object when
// it is empty or has one member whose value is simple.
bool is_simple(const value& v);

// True for member names whose string values are never written to logs.
bool is_secret_member_name(std::string_view key);

namespace detail {
// The value's text at the top level, honouring the stream's settings.
std::ostream& write_value(std::ostream& os, const value& v);
// The value's text as written nested at the indentation `indent` (the text of pullers uses it).
std::ostream& write_value(std::ostream& os, const value& v, const std::string& indent);
// A quoted, escaped string, cut by the stream's max_string_length and then marked "++".
std::ostream& write_string(const stdx::const_string& s, std::ostream& os);
}  // namespace detail

}  // namespace json
