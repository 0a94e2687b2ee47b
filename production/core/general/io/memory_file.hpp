// An anonymous in-memory file for the fuzz targets of file readers: the readers take paths and
// map or read whole files, so bytes from the fuzzer are handed to them as a real file without
// touching the disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace io_fuzzing {

// Holds a copy of the bytes; its path is /proc/self/fd/<fd>, valid while the object lives.
class Memory_File {
 public:
  Memory_File(const std::uint8_t* data, std::size_t size) : fd_(::memfd_create("fuzz", 0)) {
    if (fd_ >= 0 && size > 0 && ::write(fd_, data, size) != static_cast<ssize_t>(size)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Memory_File() {
    if (fd_ >= 0) ::close(fd_);
  }
  Memory_File(const Memory_File&) = delete;
  Memory_File& operator=(const Memory_File&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace io_fuzzing
