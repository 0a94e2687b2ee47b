#include "platform/shell.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/test_environment.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A folder on PATH holding fake programs that write their arguments, one a line, into a pipe
// named after the program; the test reads the pipe, so it waits for the child without a clock.
class ShellTest : public ::testing::Test {
 protected:
  ShellTest() : env_("platform_shell") {
    fs::create_directories(bin());
    fs::create_directories(out());
    env_.set("PATH", bin().string());
    env_.set("FAKE_OUT", out().string());
  }
  ~ShellTest() override {
    for (int fd : pipes_) close(fd);
  }
  fs::path bin() const { return env_.dir() / "bin"; }
  fs::path out() const { return env_.dir() / "out"; }

  void install_fake(const std::string& name) {
    const fs::path script = bin() / name;
    std::ofstream(script) << "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_OUT/" +
                                 name + "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    const fs::path pipe = out() / name;
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int fd = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    pipes_.push_back(fd);
    pipe_of_[name] = fd;
  }

  // The arguments the fake program received (read until it closes the pipe).
  std::vector<std::string> arguments_of(const std::string& name) {
    const int fd = pipe_of_.at(name);
    std::string text;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;  // the program never ran: fail, do not hang
      char buffer[4096];
      const ssize_t n = read(fd, buffer, sizeof buffer);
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

  std::vector<int> pipes_;
  std::map<std::string, int> pipe_of_;
  platform::testing::temp_environment env_;
};

TEST_F(ShellTest, OpenPathHandsThePathToXdgOpenAsOneArgument) {
  install_fake("xdg-open");
  const fs::path photo = env_.dir() / "my photo; rm -rf ~.jpg";
  std::ofstream(photo) << "x";
  platform::shell_open_path(photo);
  EXPECT_THAT(arguments_of("xdg-open"), ElementsAre(photo.string()));
}

TEST_F(ShellTest, OpenPathRefusesRelativeMissingOrUnopenablePaths) {
  install_fake("xdg-open");
  const auto expect_refused = [](const fs::path& p) {
    try {
      platform::shell_open_path(p);
      ADD_FAILURE() << p;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unable to open path");
    }
  };
  expect_refused("relative/photo.jpg");
  expect_refused("-n");
  expect_refused(env_.dir() / "missing.jpg");
  fs::remove(bin() / "xdg-open");
  expect_refused(env_.dir());  // exists, but nothing can open it
}

TEST_F(ShellTest, LaunchStartsOnlyProgramsFoundOnPathByName) {
  install_fake("viewer");
  EXPECT_TRUE(platform::launch_registered_program("viewer", "--open \"two words\" $HOME;x"));
  EXPECT_THAT(arguments_of("viewer"), ElementsAre("--open", "two words", "$HOME;x"));
  EXPECT_FALSE(platform::launch_registered_program("unknown-program", ""));
  EXPECT_FALSE(platform::launch_registered_program((bin() / "viewer").string(), ""));
  EXPECT_FALSE(platform::launch_registered_program("../bin/viewer", ""));
  EXPECT_FALSE(platform::launch_registered_program("", ""));
}

TEST(SplitParameters, BlanksSeparateQuotesGroup) {
  EXPECT_THAT(platform::split_parameters(""), ElementsAre());
  EXPECT_THAT(platform::split_parameters("  a  b "), ElementsAre("a", "b"));
  EXPECT_THAT(platform::split_parameters("\"\" x"), ElementsAre("", "x"));
  EXPECT_THAT(platform::split_parameters("pre\"fix mid\"post"), ElementsAre("prefix midpost"));
}

}  // namespace
