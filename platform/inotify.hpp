// Watching folders for changes: the kernel's inotify queue with a stop signal beside it.
//
// WHAT THIS OBJECT REPRESENTS: one inotify instance (non-blocking, close-on-exec) and one
// eventfd.  `read` waits until the kernel has events or `signal` was called (from any thread);
// after a signal every later `read` returns `stopped` at once.
//
// Thread-safety: `signal` may run on any thread at any time; everything else belongs to the one
// thread that reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class inotify {
 public:
  enum class wait_result { events, stopped, timed_out };

  // Throws std::system_error when the kernel refuses either descriptor.
  inotify();
  ~inotify();
  inotify(const inotify&) = delete;
  inotify& operator=(const inotify&) = delete;

  // inotify_add_watch: the watch descriptor, or -errno.
  int add_watch(const std::string& path, std::uint32_t mask) noexcept;
  void remove_watch(int wd) noexcept;

  // Waits up to `timeout_ms` (negative: without limit) for events or the stop signal, then reads
  // what the kernel has into `buffer`; `size` receives the byte count (events only).  Throws
  // std::system_error when the wait or the read fails.
  wait_result read(char* buffer, std::size_t capacity, std::size_t& size, int timeout_ms);

  // Wakes a waiting `read`; every later `read` returns `stopped`.
  void signal() noexcept;

 private:
  int fd_ = -1;
  int stop_fd_ = -1;
};

}  // namespace platform
