#include "platform/shell.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* open_failure = "unable to open path";
constexpr const char* opener = "xdg-open";

// Starts `executable` (a path) with `args` (args[0] included); false when it cannot be started.
// The program (a viewer, the companion) may outlive the engine, so it gets nothing of the
// engine's process: no descriptor but standard input, output and error, which are /dev/null
// (a UI reading the engine's output to its end must not wait for the program), every signal at
// its default disposition (the engine ignores SIGPIPE) and none blocked (the engine blocks its
// stop signals in every thread).  Descriptors above 2 are closed in the child whatever their
// close-on-exec flag: one opened by a library, or by another thread between its open and the
// flag, would otherwise keep the engine's port or files.
bool spawn_detached(const fs::path& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attributes);
    return false;
  }
  sigset_t none, all;
  sigemptyset(&none);
  // Every signal, the C library's own two (32 and 33) included: sigfillset leaves those out,
  // and then the spawn sets them to be ignored in the child, which keeps that across exec.
  std::memset(&all, 0xff, sizeof all);
  const bool prepared =
      posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
      posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
  pid_t child = 0;
  const int spawned = prepared ? posix_spawn(&child, executable.c_str(), &actions, &attributes,
                                             argv.data(), environ)
                               : -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return false;
  // The engine does not wait for what it opened, but must not leave a zombie behind.
  std::thread([child] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

bool is_executable_file(const fs::path& p) {
  std::error_code error;
  return fs::is_regular_file(p, error) && access(p.c_str(), X_OK) == 0;
}

}  // namespace

fs::path find_on_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return {};
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  const std::string folders = path;
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    // Only absolute folders count: a relative entry would depend on the working folder.
    if (!folder.empty() && folder.front() == '/') {
      fs::path candidate = fs::path(folder) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

void shell_open_path(const fs::path& p) {
  std::error_code error;
  if (!p.is_absolute() || !fs::exists(p, error)) throw std::runtime_error(open_failure);
  const fs::path program = find_on_path(opener);
  if (program.empty() || !spawn_detached(program, {opener, p.string()})) {
    throw std::runtime_error(open_failure);
  }
}

void close_on_exec(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

std::vector<std::string> split_parameters(const std::string& parameters) {
  std::vector<std::string> args;
  std::string current;
  bool in_argument = false, quoted = false;
  for (char c : parameters) {
    if (c == '"') {
      quoted = !quoted;
      in_argument = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (in_argument) args.push_back(std::move(current));
      current.clear();
      in_argument = false;
    } else {
      current.push_back(c);
      in_argument = true;
    }
  }
  if (in_argument) args.push_back(std::move(current));
  return args;
}

bool launch_registered_program(const std::string& program, const std::string& parameters) {
  return launch_registered_program(program, split_parameters(parameters));
}

bool launch_registered_program(const std::string& program,
                               const std::vector<std::string>& arguments) {
  const fs::path executable = find_on_path(program);
  if (executable.empty()) return false;
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  return spawn_detached(executable, args);
}

}  // namespace platform
