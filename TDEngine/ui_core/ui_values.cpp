#include "TDEngine/ui_core/ui_values.hpp"

namespace Logic {

std::string_view UI_Values::trim_name(std::string_view text) noexcept {
  // Fixed bytes, not std::isspace: a name must not be stored differently under another locale.
  constexpr std::string_view space = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::ostream& write_album_path(std::ostream& out, const std::vector<std::string>& path) {
  const char* separator = "";
  for (const std::string& name : path) {
    out << separator << name;
    separator = "/";
  }
  return out;
}

}  // namespace Logic
