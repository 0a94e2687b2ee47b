#include "json/amf3_encoding.hpp"

#include "applog/assert.hpp"
#include "json/amf3.hpp"

namespace json::amf3 {

void encode_unsigned(std::string& out, std::uint32_t i) {
  if (i >= 0x200000) TD_ASSERT(i < 0x40000000);
  // Bits 0 to 28 make the 4-byte form; the mask only states that bit 29 is dropped.
  append_u29(out, i & u29_max);
}

void encode_double(std::string& out, double d) { append_double(out, d); }

void encode_integer(std::string& out, std::int64_t v) {
  if (fits_integer(v)) {
    out.push_back(static_cast<char>(integer_marker));
    encode_unsigned(out, static_cast<std::uint32_t>(v & 0x3FFFFFFF));
  } else {
    encode_double(out, static_cast<double>(v));
  }
}

}  // namespace json::amf3
