#include "platform/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

namespace {

[[noreturn]] void raise(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(error, std::system_category()));
}

}  // namespace

bool file_exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  raise("file_exists", path, errno);
}

void sync_file_data(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise("sync_file_data: open", path, errno);
  int rc;
  do rc = ::fdatasync(fd);
  while (rc != 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  if (rc != 0) raise("sync_file_data: fdatasync", path, error);
}

void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && errno == EINVAL) {
    // A file system without the flag: check, then rename (a race only with other processes).
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) {
      errno = EEXIST;
    } else {
      rc = ::rename(from.c_str(), to.c_str());
    }
  }
  if (rc != 0)
    throw std::filesystem::filesystem_error("rename_no_replace", from, to,
                                            std::error_code(errno, std::system_category()));
}

}  // namespace platform

namespace platform {

std::optional<file_status> stat_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_status{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

}  // namespace platform
