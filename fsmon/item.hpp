// One change under a library folder, as the notifier, the walk and the comparison report it.
//
// Paths are relative to the watched root, "/" between components, no leading separator; the
// root itself is the empty path.  `old_path` is set for the two rename kinds only.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "stdext/synced_queue.hpp"

namespace fsmon {

enum kind_type : std::int32_t {
  NO_CHANGE = 0,
  CREATE_FILE = 1,
  MODIFY_FILE = 2,
  REMOVE_FILE = 3,
  RENAME_FILE = 4,
  CREATE_DIR = 5,
  RENAME_DIR = 6,
  REMOVE_DIR = 7,
  REMOVE_ROOT = 8,
  RENAME_ROOT = 9,
  // The notifier lost events (its kernel queue overflowed): the consumer must compare the whole
  // tree again.  Never stored.
  RESCAN = 10,
};

struct item {
  item() = default;
  item(kind_type k, std::string p) : kind(k), path(std::move(p)) {}
  item(kind_type k, std::string p, std::string old)
      : kind(k), path(std::move(p)), old_path(std::move(old)) {}

  kind_type kind = NO_CHANGE;
  std::string path;
  std::string old_path;

  friend bool operator==(const item&, const item&) = default;
};

// "CREATE_FILE 'a/b.jpg'", "RENAME_DIR 'new' -> 'old'", "REMOVE_ROOT" ...
std::ostream& operator<<(std::ostream& out, const item& change);
std::string to_string(const item& change);

using queue = stdx::synced_queue<item>;

}  // namespace fsmon
