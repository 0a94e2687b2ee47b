// Tests only: a folder on PATH holding fake programs that write their arguments (a linked
// program: what it chooses), one a line, into a pipe named after the program.  A test reads the
// pipe, so it waits for the started child without a clock; a program that never runs ends the
// read after a guard of 10 s.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/test_environment.hpp"

namespace platform::testing {

class fake_programs {
 public:
  // PATH holds only the fake programs' folder while the object lives.
  explicit fake_programs(const std::string& name) : env_(name) {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(out());
    env_.set("PATH", bin().string());
    env_.set("FAKE_OUT", out().string());
  }
  ~fake_programs() {
    for (const auto& [name, fd] : pipe_of_) ::close(fd);
  }
  fake_programs(const fake_programs&) = delete;
  fake_programs& operator=(const fake_programs&) = delete;

  std::filesystem::path bin() const { return env_.dir() / "bin"; }
  std::filesystem::path out() const { return env_.dir() / "out"; }
  temp_environment& environment() { return env_; }

  // Puts a fake `name` on PATH, with its pipe.
  void install(const std::string& name) {
    const std::filesystem::path script = bin() / name;
    std::ofstream(script) << "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_OUT/" +
                                 name + "\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    make_pipe(name);
  }
  // Puts `program` on PATH as `name` (a link), with the pipe of `name`, for a program that
  // writes into $FAKE_OUT/<the name it was started as> itself.
  void install_link(const std::string& name, const std::filesystem::path& program) {
    std::filesystem::create_symlink(program, bin() / name);
    make_pipe(name);
  }
  void remove(const std::string& name) { std::filesystem::remove(bin() / name); }

  // The arguments the fake program received (read until it closes the pipe): the lines it
  // wrote.
  std::vector<std::string> arguments_of(const std::string& name) {
    const int fd = pipe_of_.at(name);
    std::string text;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;  // the program never ran: fail, do not hang
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 && (p.revents & POLLHUP) != 0) {
        break;
      } else if (n < 0 && errno != EAGAIN) {
        break;
      }
    }
    std::vector<std::string> args;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    return args;
  }

 private:
  void make_pipe(const std::string& name) {
    const std::filesystem::path pipe = out() / name;
    if (::mkfifo(pipe.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the pipe");
    pipe_of_[name] = fd;
  }

  temp_environment env_;
  std::map<std::string, int> pipe_of_;
};

}  // namespace platform::testing
