// Which folders and files under a library root are never watched, walked, compared or imported.
//
// Skipped names (`skip_name`): a path component that begins with "." or equals one of the
// ignored names (the library's own data folder) is skipped at every depth, by the notifier,
// the walk and the comparison alike.
//
// Restricted folders and files: inside a photo library of the older layout ("iPhoto.ipspot",
// "AlbumData.xml", folders "Data", "Originals", "Modified") only "Originals" and "Modified" may
// be entered; inside one of the newer layout ("Database", "Masters") only "Masters" and
// "Previews".  An unedited picture whose library keeps an edited version at the matching place
// is restricted.  `rel` is relative to `root` with "/" separators; names compare byte-wise.
// The existence tests throw std::filesystem::filesystem_error for failures other than a
// missing entry.
//
// All functions are free of state and may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fsmon {

using name_list = std::vector<std::string>;

// Whether a single path component is skipped.
bool skip_name(std::string_view name, const name_list& ignored);
// Whether any component of the relative path `rel` is skipped.
bool skip_path(std::string_view rel, const name_list& ignored);

bool is_iphoto_library(const std::string& folder);
bool is_iphoto_library_new(const std::string& folder);
bool is_restricted(const std::string& rel, const std::string& root);
bool is_restricted_file(const std::string& rel, const std::string& root);
// Where the library holding the picture `rel` keeps its edited version; empty when `rel` lies in
// no library's picture folder.
std::string modified_counterpart(const std::string& rel, const std::string& root);

// rel + "/" + name (name alone for the root's empty rel).
std::string child_path(const std::string& rel, std::string_view name);
// root + "/" + rel (root alone for an empty rel).
std::string join(const std::string& root, std::string_view rel);

}  // namespace fsmon
