// Tests only: a program (a fake server, a tool) started in a process of its own, with a pipe
// from its standard output and, when asked for, one to its standard input.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace td_tree {

struct piped_child {
  pid_t pid = -1;
  int to_stdin = -1;  // -1 unless asked for
  FILE* from_stdout = nullptr;
};

// Starts `args` (args[0] looked up on PATH).  The pipes' ends are close-on-exec, so no other
// child holds them open and the program sees its end of input when the test closes `to_stdin`.
// Throws when a pipe or the fork fails; a program that cannot be run ends with status 127.
inline piped_child start_piped(std::vector<std::string> args, bool with_stdin = false) {
  // argv is built before the fork: the child of a threaded process must not allocate.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2] = {-1, -1}, out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("start_piped: pipe");
  if (with_stdin && ::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("start_piped: pipe");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (with_stdin) ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (with_stdin) ::close(in[0]);
  if (pid < 0) {
    ::close(out[0]);
    if (with_stdin) ::close(in[1]);
    throw std::runtime_error("start_piped: fork");
  }
  return {pid, with_stdin ? in[1] : -1, ::fdopen(out[0], "r")};
}

}  // namespace td_tree
