// Tests that kill the engine: test code run in a forked child, which the parent kills with
// SIGKILL once the child reports that it stands where the test wants it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace Logic::testing {

// Runs `body` in a child with the writing end of a pipe.  With `stands_there`, the parent calls
// it with the reading end (it returns once the child stands where the test wants it, whether it
// tells through the pipe or through what it does outside) and then kills the child; otherwise
// the child must end normally.  A child that throws or fails an expectation ends with a non-zero
// status.
inline void run_forked_until(const std::function<void(int pipe)>& body,
                             const std::function<bool(int pipe)>& stands_there) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    try {
      body(fds[1]);
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(::testing::Test::HasFailure() ? 5 : 0);
  }
  ::close(fds[1]);
  int status = 0;
  if (stands_there) {
    EXPECT_TRUE(stands_there(fds[0])) << "the child never stood where it should be killed";
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
  } else {
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ::close(fds[0]);
}

// Runs `body` in a child with the writing end of a pipe. With `kill_at_report` the parent waits
// for the child's first byte on the pipe and kills it; otherwise the child must end normally. A
// child that throws or fails an expectation ends with a non-zero status.
inline void run_forked(const std::function<void(int pipe)>& body, bool kill_at_report) {
  run_forked_until(body, kill_at_report ? std::function<bool(int)>([](int pipe) {
                     pollfd p{pipe, POLLIN, 0};
                     // A guard only: the child reports as soon as it stands there.
                     EXPECT_EQ(::poll(&p, 1, 120'000), 1);
                     char byte = 0;
                     const bool reported = ::read(pipe, &byte, 1) == 1;
                     EXPECT_TRUE(reported) << "the child ended before its report";
                     return reported;
                   })
                                        : nullptr);
}
}  // namespace Logic::testing
