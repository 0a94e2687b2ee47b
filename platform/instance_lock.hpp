// The single-instance guard: one engine per user at a time.
//
// The guard is a lock file in the user's runtime folder held with an exclusive flock() for as
// long as the object lives.  The kernel drops the lock when the process ends, however it ends,
// so a crashed engine never blocks the next start.  Only "another process holds the lock" counts
// as "already running"; any other failure (a folder or file we cannot trust or open) is an
// error, because treating it as "running" would make the engine refuse to start for good.
//
// The same file carries the shared port cell (port_cell.hpp).
//
// Not thread-safe; made and used on the main thread.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The folder for this user's runtime files: $XDG_RUNTIME_DIR when it is set to an absolute
// path, else "/tmp/tdengine-<uid>", created with mode 0700 when missing.  Either folder must be
// a real directory owned by this user with no access for group or others; any other is refused
// with std::runtime_error (another user could otherwise plant or hold our lock file, or watch
// it).  A missing $XDG_RUNTIME_DIR folder is refused with std::system_error.
std::filesystem::path runtime_directory();

// Checks that `dir` is a directory, not a symbolic link, owned by the calling user and closed to
// group and others.  Throws std::system_error when it cannot be inspected, else
// std::runtime_error when it is not such a folder.
void check_private_directory(const std::filesystem::path& dir);

// Makes `dir` (mode 0700) unless it exists, then check_private_directory(dir).
void ensure_private_directory(const std::filesystem::path& dir);

class instance_lock {
 public:
  // Opens or creates (mode 0600) the file `name` in `directory`, refusing a symbolic link,
  // anything but a regular file, and a file that another user owns or that group or others may
  // use, and tries to take the lock without waiting.
  // Throws std::system_error when the file cannot be opened or locked for any reason other
  // than another holder.
  instance_lock(const std::filesystem::path& directory, const std::string& name);
  ~instance_lock();

  instance_lock(const instance_lock&) = delete;
  instance_lock& operator=(const instance_lock&) = delete;

  // True when another open of the file (another engine) holds the lock.
  bool already_running() const { return already_running_; }

  // The open lock file; valid for the life of the object.
  int native_handle() const { return fd_; }

 private:
  int fd_ = -1;
  bool already_running_ = false;
};

}  // namespace platform
