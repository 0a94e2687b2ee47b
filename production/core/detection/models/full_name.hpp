// Full model names: a model's name, ".", its version ("face-y0-yi60-p0-pi45-r0-ri30.3",
// "pose-y-r.4"). The one key of a model in the descriptor registries, the model lists and the
// models directory.
#pragma once

#include <string>
#include <string_view>

#include "production/core/general/array_list.hpp"

// name + "." + version.
inline std::string make_full_name(std::string_view name, std::string_view version) {
  std::string full;
  full.reserve(name.size() + 1 + version.size());
  full.append(name).append(1, '.').append(version);
  return full;
}

// Whether full_name is exactly name + "." + version (whole bytes, case-sensitive).
inline bool is_full_name(std::string_view name, std::string_view version,
                         std::string_view full_name) {
  return full_name.size() == name.size() + 1 + version.size() && full_name.starts_with(name) &&
         full_name[name.size()] == '.' && full_name.ends_with(version);
}

// The first descriptor of the list, in list order, whose name and version form full_name;
// null when none does. Descriptor has `name` and `version` strings.
template <typename Descriptor>
const Descriptor* find_by_full_name(const Array_List<const Descriptor*>& list,
                                    std::string_view full_name) {
  for (const Descriptor* d : list) {
    if (is_full_name(d->name, d->version, full_name)) return d;
  }
  return nullptr;
}
