/*
 * Waits on two descriptors in one poll: the kernel's event queue and an eventfd that serves as the
 * stop flag. The reading thread adds watches and loops on read, which hands back raw event bytes
 * for the caller to parse, while signal ends that loop by making the eventfd readable.
 */
#include "platform/inotify.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

inotify::inotify() {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) throw_errno("inotify_init1");
  stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    // Saved first, since close may change errno. The destructor does not run when a constructor
    // throws, so fd_ is closed here.
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
}

inotify::~inotify() {
  ::close(stop_fd_);
  ::close(fd_);
}

int inotify::add_watch(const std::string& path, std::uint32_t mask) noexcept {
  const int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
  return wd < 0 ? -errno : wd;
}

void inotify::remove_watch(int wd) noexcept { ::inotify_rm_watch(fd_, wd); }

inotify::wait_result inotify::read(char* buffer, std::size_t capacity, std::size_t& size,
                                   int timeout_ms) {
  size = 0;
  pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw_errno("poll");
    }
    // Stop wins over events that are ready too. Nothing reads the eventfd's counter back, so it
    // stays readable and later calls end here as well.
    if (fds[0].revents != 0) return wait_result::stopped;
    if (ready == 0) return wait_result::timed_out;
    const ssize_t n = ::read(fd_, buffer, capacity);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw_errno("read inotify");
    }
    size = static_cast<std::size_t>(n);
    return wait_result::events;
  }
}

void inotify::signal() noexcept {
  const std::uint64_t one = 1;
  // The counter only grows; a failed write means it is already at its limit, still readable.
  [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
}

}  // namespace platform
