// The shared port cell: the UI port of the running engine, readable by a second start.
//
// Two bytes (little-endian) at the start of the single-instance lock file.  The engine that
// holds the lock clears the cell when it starts and writes its port once its UI server
// listens; a second start reads it and prints it.  A cell that was never written (an empty
// file) reads as 0, which is what a second start sees while the first is still starting.
//
// Not thread-safe; one object per process, used from the main thread.  Writes of two bytes at
// offset 0 are not torn for readers of a regular file on Linux.
#pragma once

#include <cstdint>

#include "platform/instance_lock.hpp"

namespace platform {

class port_cell {
 public:
  // Uses the lock's file.  Precondition: `lock` outlives this object.
  explicit port_cell(const instance_lock& lock) : fd_(lock.native_handle()) {}

  port_cell(const port_cell&) = delete;
  port_cell& operator=(const port_cell&) = delete;

  // The stored port, 0 when none was written.  Throws std::system_error on a read error.
  std::uint16_t read() const;

  // Stores `port`.  Throws std::system_error on a write error.
  void write(std::uint16_t port);

  // Empties the cell, so that it reads 0 again (a previous run's port is gone).
  void clear();

 private:
  int fd_;
};

}  // namespace platform
