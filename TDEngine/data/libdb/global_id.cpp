/*
 * Makes random prefixed identifiers and turns JSON binary values into text, both through one
 * base32 encoder.
 */
#include "TDEngine/data/libdb/global_id.hpp"

#include "comm/crypto.hpp"

namespace Data::Lib {
namespace {

constexpr const char* guid_prefix = "td:";
// 160 bits, exactly 32 base32 characters.
constexpr std::size_t guid_bytes = 20;

}  // namespace

std::string make_guid() {
  const stdx::binary bytes = comm::random_bytes(guid_bytes);
  return guid_prefix + comm::base32_encode(bytes.data(), bytes.size());
}

std::string base32_text(const json::value& binary) {
  const json::binary_type& bytes = binary.get_binary();
  // Lengths need not be multiples of five: six bytes, 48 bits, give ten characters, the last
  // carrying three data bits.
  return comm::base32_encode(bytes.data(), bytes.size());
}

}  // namespace Data::Lib
