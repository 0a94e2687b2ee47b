// Per-stream settings of the text form of values in logs, held in slots of the standard stream
// (iword/pword).  A setting never set on a stream reads as unset (0 or null).  Set one by
// streaming it, e.g.
//
//     os << json::max_string_length(128) << json::binary_placeholder("BINARY")
//        << json::max_items(3) << json::indent_unit("  ") << value;
//
// The texts of binary_placeholder and indent_unit are not copied: they must outlive the stream's
// use of them (string literals do).  The slot indices are allocated once per process, safely
// from any thread; a stream's settings belong to the thread that owns the stream.
#pragma once

#include <ios>
#include <ostream>

namespace json {

// When > 0, a string longer than this many bytes is cut to that many and marked "++".
struct max_string_length {
  long limit;
  static long get(const std::ios_base& s);
  static void set(std::ios_base& s, long limit);
};

// When set, every binary is written as this text instead of its base64 form.
struct binary_placeholder {
  const char* text;
  static const char* get(const std::ios_base& s);
  static void set(std::ios_base& s, const char* text);
};

// When > 0, at most this many elements of an array and this many non-simple members of an
// object are written, then "...".
struct max_items {
  long limit;
  static long get(const std::ios_base& s);
  static void set(std::ios_base& s, long limit);
};

// When set to a non-empty text, non-simple arrays and objects are written over several lines,
// each nesting level indented by one more copy of this text.
struct indent_unit {
  const char* text;
  static const char* get(const std::ios_base& s);
  static void set(std::ios_base& s, const char* text);
};

inline std::ostream& operator<<(std::ostream& os, max_string_length m) {
  max_string_length::set(os, m.limit);
  return os;
}
inline std::ostream& operator<<(std::ostream& os, binary_placeholder m) {
  binary_placeholder::set(os, m.text);
  return os;
}
inline std::ostream& operator<<(std::ostream& os, max_items m) {
  max_items::set(os, m.limit);
  return os;
}
inline std::ostream& operator<<(std::ostream& os, indent_unit m) {
  indent_unit::set(os, m.text);
  return os;
}

}  // namespace json
