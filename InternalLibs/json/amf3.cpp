/*
 * Encodes and decodes the number forms of AMF3: U29 in one to four bytes, doubles as eight
 * big-endian bytes, and the choice between integer and double for whole numbers. The functions
 * hold no state; the append forms build their bytes in a local buffer through the write forms.
 */
#include "json/amf3.hpp"

#include <bit>
#include <cmath>

namespace json::amf3 {

std::size_t write_u29(std::uint8_t* out, std::uint32_t v) noexcept {
  if (v < 0x80) {
    out[0] = static_cast<std::uint8_t>(v);
    return 1;
  }
  if (v < 0x4000) {
    out[0] = static_cast<std::uint8_t>((v >> 7) | 0x80);
    out[1] = static_cast<std::uint8_t>(v & 0x7F);
    return 2;
  }
  if (v < 0x200000) {
    out[0] = static_cast<std::uint8_t>((v >> 14) | 0x80);
    out[1] = static_cast<std::uint8_t>(((v >> 7) & 0x7F) | 0x80);
    out[2] = static_cast<std::uint8_t>(v & 0x7F);
    return 3;
  }
  // The fourth byte carries eight data bits and no continuation bit, so the shifts are 22, 15 and
  // 8 instead of multiples of seven: 0x200000 becomes 80 C0 80 00.
  out[0] = static_cast<std::uint8_t>(((v >> 22) & 0x7F) | 0x80);
  out[1] = static_cast<std::uint8_t>(((v >> 15) & 0x7F) | 0x80);
  out[2] = static_cast<std::uint8_t>(((v >> 8) & 0x7F) | 0x80);
  out[3] = static_cast<std::uint8_t>(v & 0xFF);
  return 4;
}

void append_u29(std::string& out, std::uint32_t v) {
  std::uint8_t bytes[u29_max_bytes];
  out.append(reinterpret_cast<const char*>(bytes), write_u29(bytes, v));
}

void write_double(std::uint8_t* out, double d) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
}

double read_double(const std::uint8_t* in) noexcept {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | in[i];
  return std::bit_cast<double>(bits);
}

bool double_as_integer(double d, std::int64_t& out) noexcept {
  constexpr double two28 = 268435456.0;
  constexpr double two63 = 9223372036854775808.0;
  // NaN fails every comparison and so stays a double.
  if (!((d >= two28 && d < two63) || (d < -two28 && d >= -two63))) return false;
  const double rounded = std::floor(d + 0.5);
  // floor(d + 0.5) can reach 2^63 only for d just below it, where it is whole already and
  // the comparison below would not hold anyway; keep the conversion defined.
  if (rounded >= two63) return false;
  const auto i = static_cast<std::int64_t>(rounded);
  // The round trip rejects fractions: 268435456.5 rounds to 268435457, which differs from d, so it
  // stays a double.
  if (static_cast<double>(i) != d) return false;
  out = i;
  return true;
}

void append_integer(std::string& out, std::int64_t i) {
  if (fits_integer(i)) {
    out.push_back(static_cast<char>(integer_marker));
    // Masking to 29 bits keeps the sign: -1 becomes 0x1FFFFFFF and goes out as FF FF FF FF after
    // the marker.
    append_u29(out, integer_to_u29(i));
  } else {
    append_double(out, static_cast<double>(i));
  }
}

void append_double(std::string& out, double d) {
  std::uint8_t bytes[9];
  bytes[0] = double_marker;
  write_double(bytes + 1, d);
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace json::amf3
