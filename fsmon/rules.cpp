/*
 * Decides from a relative path, and where needed from the disk, which folders and files are left
 * out. The skip rules look at the text alone. The restriction rules probe the disk on every call
 * to learn whether a folder is a photo library and of which layout, and keep no result between
 * calls. For a file, the path of the edited version is worked out first, and the file is
 * restricted if that version exists.
 */
#include "fsmon/rules.hpp"

#include <filesystem>

#include "applog/logger.hpp"

namespace fsmon {

namespace fs = std::filesystem;

namespace {

constexpr const char* marker_spot = "iPhoto.ipspot";
constexpr const char* marker_album_data = "AlbumData.xml";
constexpr const char* old_data = "Data";
constexpr const char* old_originals = "Originals";
constexpr const char* old_modified = "Modified";
constexpr const char* new_database = "Database";
constexpr const char* new_masters = "Masters";
constexpr const char* new_previews = "Previews";

bool exists(const std::string& path) { return fs::exists(fs::path(path)); }
bool is_directory(const std::string& path) { return fs::is_directory(fs::path(path)); }

bool has_markers(const std::string& folder) {
  return exists(join(folder, marker_spot)) && exists(join(folder, marker_album_data));
}

// Gives the text after the last slash: "a/b.jpg" becomes "b.jpg". The result is a view into the
// argument and must not outlive it.
std::string_view last_component(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// Gives the text before the last slash. A path without a slash has an empty parent, which join
// turns into the root itself, so the root can be a library too.
std::string_view parent_part(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

}  // namespace

std::string child_path(const std::string& rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out;
  out.reserve(rel.size() + 1 + name.size());
  out += rel;
  out += '/';
  out += name;
  return out;
}

std::string join(const std::string& root, std::string_view rel) {
  if (rel.empty()) return root;
  std::string out;
  out.reserve(root.size() + 1 + rel.size());
  out += root;
  // Adds a slash only if there is none yet: "/" and "a" give "/a", not "//a".
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

bool skip_name(std::string_view name, const name_list& ignored) {
  if (!name.empty() && name.front() == '.') return true;
  for (const std::string& f : ignored)
    if (name == f) return true;
  return false;
}

bool skip_path(std::string_view rel, const name_list& ignored) {
  // Takes one component at a time off the front. For "x/.b/y.jpg" it tests "x", drops "x/" and
  // stops at ".b". Without a slash, find returns npos and substr takes the whole rest.
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    if (skip_name(rel.substr(0, slash), ignored)) return true;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return false;
}

bool is_iphoto_library(const std::string& folder) {
  const bool yes = has_markers(folder) && is_directory(join(folder, old_data)) &&
                   is_directory(join(folder, old_originals)) &&
                   is_directory(join(folder, old_modified));
  if (yes) TD_LOG(applog::DEBUG) << "is_iphoto_library: " << folder;
  return yes;
}

bool is_iphoto_library_new(const std::string& folder) {
  const bool yes = has_markers(folder) && is_directory(join(folder, new_database)) &&
                   is_directory(join(folder, new_masters));
  if (yes) TD_LOG(applog::DEBUG) << "is_iphoto_library_new: " << folder;
  return yes;
}

// Looks at the last component and its direct parent only. "lib/Data" is restricted, but
// "lib/Data/sub" is not by this test, so a caller going down a tree must ask at every level.
bool is_restricted(const std::string& rel, const std::string& root) {
  if (rel.empty()) return false;
  const std::string_view name = last_component(rel);
  if (!name.empty() && name.front() == '.') {
    TD_LOG(applog::DEBUG) << "is_restricted: (hidden) " << rel;
    return true;
  }
  const std::string parent = join(root, parent_part(rel));
  // The name comparisons come first, so the disk isn't probed for a folder the layout allows
  // anyway.
  if (name != old_originals && name != old_modified && is_iphoto_library(parent)) {
    TD_LOG(applog::DEBUG) << "is_restricted: (iphoto) " << rel;
    return true;
  }
  if (name != new_masters && name != new_previews && is_iphoto_library_new(parent)) {
    TD_LOG(applog::DEBUG) << "is_restricted: (iphoto_new) " << rel;
    return true;
  }
  return false;
}

// Searches from the left for a picture folder directly inside a library and swaps that one
// component. In "lib/Originals/2010/a.jpg" the component spans 4 to 13, the prefix is "lib", and
// the result is "lib/Modified/2010/a.jpg".
std::string modified_counterpart(const std::string& rel, const std::string& root) {
  std::string_view rest = rel;
  std::size_t start = 0;
  while (start < rel.size()) {
    const auto slash = rel.find('/', start);
    const std::size_t end = slash == std::string::npos ? rel.size() : slash;
    const std::string_view component = rest.substr(start, end - start);
    if (component == old_originals || component == new_masters) {
      // Leaves out the slash before the component; at position 0 there is none, and the prefix is
      // empty.
      const std::string prefix = rel.substr(0, start == 0 ? 0 : start - 1);
      const char* replacement = nullptr;
      if (is_iphoto_library(join(root, prefix)))
        replacement = old_modified;
      else if (is_iphoto_library_new(join(root, prefix)))
        replacement = new_previews;
      if (replacement != nullptr) {
        std::string out = prefix.empty() ? std::string() : prefix + "/";
        out += replacement;
        if (end < rel.size()) out += rel.substr(end);
        return out;
      }
    }
    // Also reached when the name matched but its parent is no library, so a library deeper in the
    // path is still found. After the last component this passes the end of the path and ends the
    // loop.
    start = end + 1;
  }
  return {};
}

bool is_restricted_file(const std::string& rel, const std::string& root) {
  if (rel.empty()) return false;
  const std::string_view name = last_component(rel);
  if (!name.empty() && name.front() == '.') {
    TD_LOG(applog::DEBUG) << "is_restricted_file: (hidden) " << rel;
    return true;
  }
  const std::string counterpart = modified_counterpart(rel, root);
  // The test for an empty counterpart is essential: join would return the root itself, which
  // exists, and every picture outside a library would be restricted.
  if (!counterpart.empty() && exists(join(root, counterpart))) {
    TD_LOG(applog::DEBUG) << "is_restricted_file: (original) " << rel;
    return true;
  }
  return false;
}

}  // namespace fsmon
