// What the two AMF3 encoders share: the reference bookkeeping of one encoded value, the
// writers of U29 numbers and doubles, and the 64K framing.  Both encoders keep exactly the
// receiver's string table in step, so that an object key seen before can be written as a reference.
//
// Thread-safety: an enc_history belongs to one encoding, which runs on one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "stdext/binary.hpp"
#include "stdext/const_string.hpp"

namespace json::amf3 {

// The reference tables of one top-level value as the receiver will build them.  Only object
// keys are ever written as references; strings values, class names and stream contents are
// written inline (string values and class names still take their table index).
struct enc_history {
  // Object keys written so far and their string-table index (bytewise order).
  std::map<stdx::const_string, std::uint32_t> string_refs;
  // The index the next inline non-empty string takes in the receiver's string table.
  std::uint32_t string_count = 0;
  // The anonymous dynamic traits have been written once (later objects reference them).
  bool traits_sent = false;
  // Inline traits written so far, stream objects' included: the next traits index.
  std::uint32_t traits_count = 0;
  // The traits index of the anonymous dynamic traits once written: 0 unless a stream object
  // came first in the value.
  std::uint32_t dynamic_traits_index = 0;
  // Where the stream class names went in the string table, once written (push encoder only).
  std::optional<std::uint32_t> string_class_ref;
  std::optional<std::uint32_t> binary_class_ref;
  std::optional<std::uint32_t> array_class_ref;
};

// Appends the shortest U29 form of `i`.  Requires i < 0x40000000; bit 29 does not reach the
// output, which the integer writer relies on for negative numbers.
void encode_unsigned(std::string& out, std::uint32_t i);

// Appends the double marker and the 8 big-endian bytes of `d`.
void encode_double(std::string& out, double d);

// Appends a whole number: the integer marker and the U29 of its low 29 bits when it lies in
// -2^28 .. 2^28-1, else the double nearest to it (ties to even).
void encode_integer(std::string& out, std::int64_t v);

// Appends the marker and traits of an anonymous dynamic object: inline (0B 01) the first time in
// the value, else a reference to them (01 when they were the value's first traits).  At most
// 5 bytes.
void encode_object_header(std::string& out, enc_history& h);

// Appends the marker, the inline externalizable traits and the class name of a stream object:
// the name inline the first time (its string index recorded in `class_ref`), else as a
// reference.  At most 24 bytes.
void encode_stream_header(std::string& out, enc_history& h, std::optional<std::uint32_t>& class_ref,
                          std::string_view class_name);

// The optional 64K framing of the output: frames of at most max_frame bytes, each led by its
// length as 2 big-endian bytes; an empty frame ends the stream.
inline constexpr std::uint32_t max_frame = 65535;

// Writes the frame length `v` at `pos` (2 bytes already there), or appends it.
inline void put_be16(std::string& s, std::size_t pos, std::uint32_t v) {
  s[pos] = static_cast<char>((v >> 8) & 0xFF);
  s[pos + 1] = static_cast<char>(v & 0xFF);
}
inline void append_be16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
  s.push_back(static_cast<char>(v & 0xFF));
}

// `piece` cut into frames of max_frame bytes and a last one with the rest, each led by its
// length.
inline stdx::binary framed_copy(const stdx::binary& piece) {
  std::string out;
  out.reserve(piece.size() + 2 * ((piece.size() + max_frame - 1) / max_frame));
  for (std::size_t pos = 0; pos < piece.size(); pos += max_frame) {
    const std::size_t n = std::min<std::size_t>(max_frame, piece.size() - pos);
    append_be16(out, static_cast<std::uint32_t>(n));
    out.append(piece.chars().substr(pos, n));
  }
  return stdx::binary(std::move(out));
}

// Appends the marker of null or of a boolean.
inline void encode_null(std::string& out) { out.push_back(0x01); }
inline void encode_boolean(std::string& out, bool b) { out.push_back(b ? 0x03 : 0x02); }

}  // namespace json::amf3
