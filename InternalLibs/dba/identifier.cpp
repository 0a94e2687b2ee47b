#include "dba/identifier.hpp"

#include <array>
#include <cstdint>

#include "dba/logic_error.hpp"

namespace dba {

namespace {

// Bit 1: may start an identifier; bit 2: may continue one.  Every table object checks its names
// as it is made, so this stays a table look-up.
constexpr std::array<std::uint8_t, 256> identifier_classes = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    classes[c] = static_cast<std::uint8_t>((alpha ? 1 : 0) | (alpha || digit ? 2 : 0));
  }
  return classes;
}();

}  // namespace

bool is_identifier(std::string_view name) {
  if (name.empty() || (identifier_classes[static_cast<unsigned char>(name.front())] & 1) == 0)
    return false;
  for (const char c : name)
    if ((identifier_classes[static_cast<unsigned char>(c)] & 2) == 0) return false;
  return true;
}

void check_identifier(std::string_view name) {
  if (!is_identifier(name)) throw logic_error(invalid_identifier_message);
}

void check_qualified_name(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return check_identifier(name);
  check_identifier(name.substr(0, dot));
  check_identifier(name.substr(dot + 1));
}

}  // namespace dba
