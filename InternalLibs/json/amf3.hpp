// The AMF3 subset the engine reads and writes: markers, U29 numbers, the integer and double
// rules, the inline/reference headers and the names of the engine's stream objects.  Shared by
// the AMF3 decoder and the AMF3 encoders, so that the bytes are defined in one place.
//
// One value is one marker byte followed by its body; there is no envelope around it.
//
// Reference tables (each starts empty for every top-level value and never reaches into another):
//   - strings: every non-empty string read inline (values, class names, sealed and dynamic
//     member names), in the order they complete; strings inside stream objects do not count;
//   - traits: every inline traits, externalizable ones included, in the order of their headers;
//   - objects: every inline array, object (stream objects included) and byte array, in the
//     order of their markers; a container takes its index before its elements are read.
//     References of any kind take no index.
//
// Everything here is stateless or a plain record, and safe to use from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace json::amf3 {

// The value markers.  0x0D and above (vectors, dictionaries and anything else) are invalid.
enum marker : std::uint8_t {
  undefined_marker = 0x00,  // read as null; as a byte it also ends a stream-object body
  null_marker = 0x01,
  false_marker = 0x02,
  true_marker = 0x03,
  integer_marker = 0x04,
  double_marker = 0x05,
  string_marker = 0x06,
  xml_doc_marker = 0x07,  // rejected
  date_marker = 0x08,     // rejected
  array_marker = 0x09,
  object_marker = 0x0A,
  xml_marker = 0x0B,  // rejected
  byte_array_marker = 0x0C,
  first_invalid_marker = 0x0D,
};

// U29: an unsigned 29-bit number in one to four bytes.
constexpr std::uint32_t u29_max = 0x1FFFFFFF;
constexpr std::size_t u29_max_bytes = 4;

// Lengths, counts and table indexes carried beside an inline/reference bit stay below 2^28.
constexpr std::uint32_t max_header_payload = (1u << 28) - 1;

// Integers written with the integer marker.
constexpr std::int64_t integer_min = -(std::int64_t(1) << 28);
constexpr std::int64_t integer_max = (std::int64_t(1) << 28) - 1;

// The single byte of the empty string: also the end of dynamic members and of an array's
// (always empty) associative part.
constexpr std::uint8_t empty_string = 0x01;
// The byte that ends a stream-object body.
constexpr std::uint8_t stream_end = 0x00;

// Object headers the engine writes: inline anonymous dynamic traits with no sealed names, a
// reference to traits index 0, and the inline externalizable traits of a stream object.
constexpr std::uint32_t dynamic_traits_header = 0x0B;
constexpr std::uint32_t first_traits_reference_header = 0x01;
constexpr std::uint32_t externalizable_traits_header = 0x07;

// Class names of the engine's stream objects (externalizable objects of unknown total size).
inline constexpr std::string_view stream_string_class = "amf3.stream.string";
inline constexpr std::string_view stream_binary_class = "amf3.stream.binary";
inline constexpr std::string_view stream_array_class = "amf3.stream.array";

// Number of bytes of the shortest U29 form of `v`.  Requires v <= u29_max.
constexpr std::size_t u29_size(std::uint32_t v) noexcept {
  return v < 0x80 ? 1 : v < 0x4000 ? 2 : v < 0x200000 ? 3 : 4;
}

// Writes the shortest U29 form of `v` at `out` and returns the number of bytes written (1 to 4).
// Requires v <= u29_max.
std::size_t write_u29(std::uint8_t* out, std::uint32_t v) noexcept;

// Appends the shortest U29 form of `v`.  Requires v <= u29_max.
void append_u29(std::string& out, std::uint32_t v);

// Headers with the inline bit: (n << 1) | 1 for an inline body of length or count n, and
// index << 1 for a reference.  Require n, index <= max_header_payload.
constexpr std::uint32_t inline_header(std::uint32_t n) noexcept { return (n << 1) | 1; }
constexpr std::uint32_t reference_header(std::uint32_t index) noexcept { return index << 1; }

// True when `i` travels with the integer marker.
constexpr bool fits_integer(std::int64_t i) noexcept {
  return i >= integer_min && i <= integer_max;
}

// The 29-bit two's-complement form of an integer marker's U29, both ways.
constexpr std::uint32_t integer_to_u29(std::int64_t i) noexcept {
  return static_cast<std::uint32_t>(i) & u29_max;
}
constexpr std::int64_t u29_to_integer(std::uint32_t u) noexcept {
  return u >= 0x10000000 ? std::int64_t(u) - 0x20000000 : std::int64_t(u);
}

// The 8 big-endian bytes of an IEEE 754 double, both ways.
void write_double(std::uint8_t* out, double d) noexcept;
double read_double(const std::uint8_t* in) noexcept;

// The reading rule for doubles: a whole double with 2^28 <= d < 2^63 or -2^63 <= d < -2^28
// reads as that 64-bit integer (sets `out`, returns true); every other double stays a double.
bool double_as_integer(double d, std::int64_t& out) noexcept;

// Appends a whole number: the integer marker and the U29 form when it fits, else the double
// marker and the nearest double.
void append_integer(std::string& out, std::int64_t i);
// Appends the double marker and the 8 bytes of `d`.
void append_double(std::string& out, double d);

// Reads one U29 that may arrive split across chunks.  A plain record: `value` and `count` carry
// over between calls until `complete`.
struct uint_decoder {
  bool complete = false;
  std::uint32_t value = 0;
  // Bytes consumed so far that carried the continuation bit.
  std::uint32_t count = 0;

  // Consumes bytes from [p, end) until the U29 is complete or the bytes run out; returns the
  // position after the last byte consumed.  Requires !complete.
  const char* feed(const char* p, const char* end) noexcept {
    while (p != end) {
      const std::uint8_t b = static_cast<std::uint8_t>(*p++);
      if (count >= 3) {
        value = (value << 8) | b;
        complete = true;
        return p;
      }
      if (b & 0x80) {
        value = (value << 7) | (b & 0x7F);
        ++count;
      } else {
        value = (value << 7) | b;
        complete = true;
        return p;
      }
    }
    return p;
  }

  void reset() noexcept { *this = uint_decoder(); }
};

}  // namespace json::amf3
