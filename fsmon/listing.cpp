/*
 * Lists one folder through an open directory stream and sorts its entries into folders, files and
 * the rest. A failed open is kept as an errno instead of thrown, so callers check it first and may
 * then raise it with the throwing helper. Later lookups use the stream's descriptor, so they stay
 * with the opened folder even if its path is renamed meanwhile.
 */
#include "fsmon/listing.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace fsmon {

folder_reader::folder_reader(const std::string& path) {
  dir_ = ::opendir(path.c_str());
  if (dir_ == nullptr) error_ = errno;
}

folder_reader::~folder_reader() {
  if (dir_ != nullptr) ::closedir(dir_);
}

bool folder_reader::stat(std::string_view name, struct stat& st) const {
  const std::string text(name);
  return ::fstatat(::dirfd(dir_), text.c_str(), &st, 0) == 0;
}

bool folder_reader::surely_without_folders() const {
  if (dir_ == nullptr) return false;
  struct stat st;
  struct statfs fs;
  // A folder's links are its name in the parent, its own "." and the ".." of each subfolder: 2
  // means none, 3 means one. Symlinks to folders add nothing.
  if (::fstat(::dirfd(dir_), &st) != 0 || st.st_nlink != 2 || ::fstatfs(::dirfd(dir_), &fs) != 0)
    return false;
  // Others (btrfs, network and FUSE file systems) may give a folder any link count.
  switch (fs.f_type) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

bool folder_reader::next(std::string_view& name, entry_kind& kind) {
  if (dir_ == nullptr) return false;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // it must be cleared to tell them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0) error_ = errno;
      return false;
    }
    const char* n = entry->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    // The view points into the directory entry, so it holds only until the next call on this
    // reader.
    name = n;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir_), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISREG(st.st_mode) ? DT_REG
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;
    }
    if (type == DT_LNK) {
      struct stat st;
      if (::fstatat(::dirfd(dir_), n, &st, 0) != 0) {
        kind = entry_kind::other;  // dangling
        return true;
      }
      // A link to a folder becomes `other`, which keeps recursive callers out of link cycles.
      kind = S_ISREG(st.st_mode) ? entry_kind::file : entry_kind::other;
      return true;
    }
    kind = type == DT_DIR   ? entry_kind::folder
           : type == DT_REG ? entry_kind::file
                            : entry_kind::other;
    return true;
  }
}

void throw_listing_error(const std::string& path, int error) {
  throw std::filesystem::filesystem_error("cannot list folder", std::filesystem::path(path),
                                          std::error_code(error, std::generic_category()));
}

}  // namespace fsmon
