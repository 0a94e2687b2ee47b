#include "dba/identifier.hpp"

#include "dba/logic_error.hpp"

namespace dba {

bool is_identifier(std::string_view name) {
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || !alpha(name.front())) return false;
  for (char c : name)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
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
