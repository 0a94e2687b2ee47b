/*
 * Runs ensure_standard_descriptors in forked children whose descriptors were closed on purpose, so
 * the test process keeps its own standard streams. Each body returns a small code that becomes the
 * child's exit status, and the parent expects 0; another value tells which check failed.
 */
#include "platform/standard_descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool is_dev_null(int fd) {
  struct stat a {
  }, b{};
  // st_rdev identifies the device behind a device node, so equal values mean the same device; the
  // S_ISCHR test keeps out files that are not character devices.
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev &&
         S_ISCHR(a.st_mode);
}

// Runs `body` in a child process whose descriptors in `closed` are closed first; the child's
// exit code is the result (0 is success).
template <class Body>
int in_child_with_closed(std::initializer_list<int> closed, Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : closed) ::close(fd);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 100 plus its number, e.g. 111 for signal 11, clear of the
  // codes 1, 2 and 4.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(StandardDescriptors, ClosedOnesGetDevNullAndTheNextFileGetsAFreshNumber) {
  EXPECT_EQ(in_child_with_closed({0, 2},
                                 [] {
                                   if (!platform::ensure_standard_descriptors()) return 1;
                                   if (!is_dev_null(0) || !is_dev_null(2)) return 2;
                                   // With 0, 1 and 2 all taken, the lowest free number is at least
                                   // 3.
                                   return ::open("/dev/null", O_RDONLY) > 2 ? 0 : 4;
                                 }),
            0);
  EXPECT_EQ(in_child_with_closed({0, 1, 2},
                                 [] {
                                   if (!platform::ensure_standard_descriptors()) return 1;
                                   return is_dev_null(0) && is_dev_null(1) && is_dev_null(2) ? 0
                                                                                             : 2;
                                 }),
            0);
}

}  // namespace
