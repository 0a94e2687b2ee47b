// Reading one folder's entries in the order the file system lists them, with the kind of each
// entry taken from the listing where it can be (no stat per entry).
//
// Folder symlinks are not followed (they list as `other`); a symlink to a file lists as a file.
// Not thread-safe: one reader per thread.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

namespace fsmon {

class folder_reader {
 public:
  enum class entry_kind { folder, file, other };

  // Opens `path`; `error()` is the errno of a failed open (0 when open).
  explicit folder_reader(const std::string& path);
  ~folder_reader();
  folder_reader(const folder_reader&) = delete;
  folder_reader& operator=(const folder_reader&) = delete;

  int error() const { return error_; }
  // The next entry other than "." and ".."; false at the end.  `kind` is resolved with one
  // lstat or stat only when the listing does not say, or for a symlink.  An entry that vanished
  // before that is passed over.
  bool next(std::string_view& name, entry_kind& kind);
  // stat of an entry of this folder, following a symlink; false (errno set) when it failed.
  bool stat(std::string_view name, struct stat& st) const;
  // True when the folder surely holds no folder: on a file system that counts a folder's
  // subfolders in its link count (ext2/3/4, XFS, tmpfs), a count of 2.  A caller looking
  // only for subfolders then need not list it; false whenever that cannot be known.
  bool surely_without_folders() const;

 private:
  DIR* dir_ = nullptr;
  int error_ = 0;
};

// Throws std::filesystem::filesystem_error for `path` and the errno `error`.
[[noreturn]] void throw_listing_error(const std::string& path, int error);

}  // namespace fsmon
