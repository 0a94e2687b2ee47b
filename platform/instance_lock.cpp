/*
 * Finds a folder that only this user can enter and holds an flock on a file in it to tell a first
 * engine from a second. A caller passes the result of runtime_directory to instance_lock, then
 * asks already_running. Ownership and mode are checked on the folder by path and on the lock file
 * through its open descriptor, before the lock is tried.
 */
#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace platform {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

void check_private_directory(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw_errno("cannot inspect runtime folder " + dir.string());
  // The mask 077 picks the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is
  // refused. lstat reports a link as itself, so a link to a good folder fails S_ISDIR.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    throw std::runtime_error("runtime folder " + dir.string() +
                             " is not a private folder of this user");
}

void ensure_private_directory(const std::filesystem::path& dir) {
  // EEXIST only says that something has the name; the check below decides whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw_errno("cannot create runtime folder " + dir.string());
  check_private_directory(dir);
}

std::filesystem::path runtime_directory() {
  // The variable is as trustworthy as the folder it names: a shared folder would let another
  // user plant or hold our lock file and steer the UI to a port of theirs.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    std::filesystem::path dir(xdg);
    check_private_directory(dir);
    return dir;
  }
  // Also reached when the variable is empty or relative. User 1000 gets "/tmp/tdengine-1000".
  std::filesystem::path dir = "/tmp/tdengine-" + std::to_string(::getuid());
  ensure_private_directory(dir);
  return dir;
}

instance_lock::instance_lock(const std::filesystem::path& directory, const std::string& name) {
  const std::filesystem::path file = directory / name;
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) throw_errno("cannot open lock file " + file.string());
  // Closes by hand because a throwing constructor gets no destructor call. The error is already
  // held in its own object, so close cannot change it.
  const auto refuse = [&](std::error_code error, const std::string& what) {
    ::close(fd_);
    fd_ = -1;
    throw std::system_error(error, what);
  };
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
    refuse(std::make_error_code(std::errc::invalid_argument),
           "lock file " + file.string() + " is not a regular file");
  // A file that another user owns or may write carries their port, not ours.
  if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    refuse(std::make_error_code(std::errc::permission_denied),
           "lock file " + file.string() + " is not a private file of this user");
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      // The descriptor stays open, so native_handle works for the second engine too.
      already_running_ = true;
      return;
    }
    refuse(std::error_code(errno, std::generic_category()), "cannot lock " + file.string());
  }
}

instance_lock::~instance_lock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
