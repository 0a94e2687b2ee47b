#include "platform/shell.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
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
bool spawn_detached(const fs::path& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The engine blocks its stop signals in every thread; what it starts must not inherit that.
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, executable.c_str(), nullptr, &attributes, argv.data(), environ);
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
