#include "platform/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace platform {

namespace {

[[noreturn]] void raise(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(error, std::system_category()));
}

// Closes a descriptor when its owner goes.
struct descriptor {
  int fd = -1;
  ~descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies what is left of `in` to `out`: in the kernel when it can (a reflink or a server-side
// copy on file systems that offer one), else through a buffer.  Returns 0 or the error number.
int copy_bytes(int in, int out) {
  bool in_kernel = true;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      in_kernel = false;  // bytes moved: an error from here on is a real one
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                             errno == EOPNOTSUPP || errno == EBADF;
    if (!(in_kernel && unsupported)) return errno;
    break;
  }
  constexpr std::size_t chunk = std::size_t{1} << 20;
  const std::unique_ptr<char[]> buffer(new char[chunk]);
  for (;;) {
    const ssize_t n = ::read(in, buffer.get(), chunk);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.get() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  descriptor in;
  do in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (in.fd < 0 && errno == EINTR);
  if (in.fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return bytes;
    }
  }
}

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

void copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  const auto fail = [&](int error) {
    throw std::filesystem::filesystem_error("copy_file", from, to,
                                            std::error_code(error, std::system_category()));
  };
  descriptor in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) fail(errno);
  // The copy is no more open than its source (a private photo stays private), as cp makes it:
  // the source's permission bits, less the umask.
  struct stat source {};
  if (::fstat(in.fd, &source) != 0) fail(errno);
  const mode_t mode = source.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
  descriptor out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
  if (out.fd < 0) fail(errno);
  int error = copy_bytes(in.fd, out.fd);
  while (error == 0 && ::fdatasync(out.fd) != 0)
    if (errno != EINTR) error = errno;
  if (::close(out.fd) != 0 && error == 0 && errno != EINTR) error = errno;
  out.fd = -1;
  if (error != 0) {
    ::unlink(to.c_str());
    fail(error);
  }
}

}  // namespace platform

namespace platform {

std::optional<file_status> stat_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_status{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

const std::string& refuse_nul(const std::string& text, const char* what) {
  if (text.find('\0') != std::string::npos)
    throw std::invalid_argument(std::string(what) + " holds a NUL character");
  return text;
}

void free_name_exhausted(const std::filesystem::path& path) {
  throw std::runtime_error("no free name for '" + path.string() + "'");
}

}  // namespace platform
