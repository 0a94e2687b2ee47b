/*
 * Appends AMF3 numbers and object headers to the caller's string and advances the enc_history
 * counters in the same step, because a later reference is correct only if each inline traits or
 * class name was counted when it was written.
 */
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
    // -1 is masked to 0x3FFFFFFF, which passes the range check in encode_unsigned and loses bit 29
    // there, leaving 0x1FFFFFFF: -1 in 29 bits.
    encode_unsigned(out, static_cast<std::uint32_t>(v & 0x3FFFFFFF));
  } else {
    encode_double(out, static_cast<double>(v));
  }
}

void encode_object_header(std::string& out, enc_history& h) {
  out.push_back(static_cast<char>(object_marker));
  if (h.traits_sent) {
    // A traits reference: bit 0 set (inline object), bit 1 clear, the index above.
    encode_unsigned(out, (h.dynamic_traits_index << 2) | first_traits_reference_header);
    return;
  }
  out.push_back(static_cast<char>(dynamic_traits_header));
  out.push_back(static_cast<char>(empty_string));  // anonymous
  h.traits_sent = true;
  // If one stream object came first, the index is 1 and later headers carry (1 << 2) | 1 = 5.
  h.dynamic_traits_index = h.traits_count++;
}

void encode_stream_header(std::string& out, enc_history& h, std::optional<std::uint32_t>& class_ref,
                          std::string_view class_name) {
  out.push_back(static_cast<char>(object_marker));
  out.push_back(static_cast<char>(externalizable_traits_header));
  // These traits go out inline each time, so each stream object takes a traits index.
  ++h.traits_count;
  if (class_ref) {
    encode_unsigned(out, reference_header(*class_ref));
    return;
  }
  class_ref = h.string_count++;
  encode_unsigned(out, inline_header(static_cast<std::uint32_t>(class_name.size())));
  out.append(class_name);
}

}  // namespace json::amf3
