// What the detection and pose descriptor registries share: full model names and the
// registry built once from constant rows.
//
// A full model name is a model's name, ".", its version ("face-y0-yi60-p0-pi45-r0-ri30.3",
// "pose-y-r.4"): the one key of a model in the descriptor registries, the model lists and the
// models directory.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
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

// The descriptors of one kind, built from their constant rows in row order and owned here, and
// the list of their addresses that lookups walk. Meant to be a function-local static, which
// makes building it thread-safe; read-only afterwards.
template <typename Descriptor>
struct Descriptor_Registry {
  std::unique_ptr<Descriptor[]> descriptors;
  Array_List<const Descriptor*> entries;

  // fill(descriptor, row) sets a default-constructed descriptor from its row.
  template <typename Row, typename Fill>
  Descriptor_Registry(std::span<const Row> rows, Fill fill)
      : descriptors(std::make_unique<Descriptor[]>(rows.size())) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      fill(descriptors[i], rows[i]);
      entries.append(&descriptors[i]);
    }
  }
};
