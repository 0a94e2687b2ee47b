/*
 * Reads loosely typed JSON arguments into standard C++ values: null becomes an empty optional,
 * array elements are copied out, and strings reach the set one by one.
 */
#include "TDEngine/ui_core/ui_ids.hpp"

namespace Logic {

std::optional<std::int64_t> json_to_optional_int(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  return v.get_integer();
}

std::vector<json::value> json_array_to_vector(const json::value& v) {
  const json::array_type& a = v.get_array();
  return std::vector<json::value>(a.begin(), a.end());
}

void insert_strings_into_set(const json::value& v, std::set<std::string>& out) {
  for (const json::string_type& s : array_strings(v)) out.insert(s.str());
}

}  // namespace Logic
