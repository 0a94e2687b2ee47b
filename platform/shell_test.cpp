/*
 * Checks how programs are found on PATH and started, using fake programs that report the arguments
 * they received. A test installs a fake by name, calls the launcher and then compares the report
 * with what it passed, so quoting, splitting or expansion on the way would show. The last test
 * installs links to a probe instead, which also reports descriptors and signal state. Splitting of
 * a parameter text is tested on its own, without starting anything.
 */
#include "platform/shell.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "cmake/test_tree.hpp"
#include "platform/fake_programs.hpp"

namespace shell_test {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Fake programs on PATH that report their arguments through pipes.
class ShellTest : public ::testing::Test {
 protected:
  ShellTest() : fakes_("platform_shell") {}
  fs::path bin() const { return fakes_.bin(); }
  void install_fake(const std::string& name) { fakes_.install(name); }
  std::vector<std::string> arguments_of(const std::string& name) {
    return fakes_.arguments_of(name);
  }

  platform::testing::fake_programs fakes_;
  // Refers to an object that fakes_ hands out, so fakes_ must stay declared before it.
  platform::testing::temp_environment& env_ = fakes_.environment();
};

TEST_F(ShellTest, OpenPathHandsThePathToXdgOpenAsOneArgument) {
  install_fake("xdg-open");
  // The name holds blanks, a semicolon and a tilde: a shell or a split at blanks would turn it
  // into something other than one argument.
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
  // This could pass for an option of the opener, and is refused because it is not an absolute
  // path.
  expect_refused("-n");
  expect_refused(env_.dir() / "missing.jpg");
  fs::remove(bin() / "xdg-open");
  expect_refused(env_.dir());  // exists, but nothing can open it
}

TEST_F(ShellTest, LaunchStartsOnlyProgramsFoundOnPathByName) {
  install_fake("viewer");
  // The quotes join two words and vanish, while $HOME;x arrives literally because no shell expands
  // it.
  EXPECT_TRUE(platform::launch_registered_program("viewer", "--open \"two words\" $HOME;x"));
  EXPECT_THAT(arguments_of("viewer"), ElementsAre("--open", "two words", "$HOME;x"));
  EXPECT_FALSE(platform::launch_registered_program("unknown-program", ""));
  // The file exists and can be executed, but a name with a slash is refused before PATH is
  // searched.
  EXPECT_FALSE(platform::launch_registered_program((bin() / "viewer").string(), ""));
  EXPECT_FALSE(platform::launch_registered_program("../bin/viewer", ""));
  EXPECT_FALSE(platform::launch_registered_program("", ""));
}

TEST(SplitParameters, BlanksSeparateQuotesGroup) {
  EXPECT_THAT(platform::split_parameters(""), ElementsAre());
  EXPECT_THAT(platform::split_parameters("  a  b "), ElementsAre("a", "b"));
  // An empty pair of quotes still makes an argument, though it adds no character.
  EXPECT_THAT(platform::split_parameters("\"\" x"), ElementsAre("", "x"));
  // Quotes may open and close inside a word, so everything up to the next unquoted blank stays one
  // argument.
  EXPECT_THAT(platform::split_parameters("pre\"fix mid\"post"), ElementsAre("prefix midpost"));
}

TEST_F(ShellTest, LaunchPassesGivenArgumentsUnchanged) {
  install_fake("viewer");
  // The vector picks the overload that does no splitting, so the inner quotes and the empty last
  // argument survive.
  EXPECT_TRUE(platform::launch_registered_program(
      "viewer", std::vector<std::string>{"/a folder/x \"y\".jnlp", "$(id)", ""}));
  EXPECT_THAT(arguments_of("viewer"), ElementsAre("/a folder/x \"y\".jnlp", "$(id)", ""));
}

// A started program may outlive the engine: it must hold none of the engine's descriptors (its
// port, a UI connection, its output pipe) and not run with the engine's signal state (SIGPIPE
// ignored, stop signals blocked).  The probe reports what it got; its pid line is left out.
TEST_F(ShellTest, AStartedProgramGetsNoDescriptorAndNoSignalStateOfTheEngine) {
  // One probe is linked under both names, so both public ways of starting a program are checked
  // for the same clean state.
  const std::string probe = td_tree::binary_dir() + "/" + TD_SPAWN_PROBE;
  fakes_.install_link("xdg-open", probe);
  fakes_.install_link("viewer", probe);
  const fs::path photo = env_.dir() / "photo.jpg";
  std::ofstream(photo) << "x";
  int held[2];
  ASSERT_EQ(::pipe(held), 0);  // without close-on-exec, as a library may open one
  // An ignored signal and a blocked signal both survive exec, so a child would inherit them unless
  // the launcher resets them. The old state is put back once both programs have been started.
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  sigset_t stop, mask;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &mask), 0);
  platform::shell_open_path(photo);
  const bool launched = platform::launch_registered_program("viewer", "launch.jnlp");
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGPIPE, &before, nullptr);
  ::close(held[0]);
  ::close(held[1]);
  EXPECT_TRUE(launched);
  const auto report_of = [&](const std::string& name) {
    std::vector<std::string> lines = arguments_of(name);
    if (!lines.empty() && lines.front().rfind("pid ", 0) == 0) lines.erase(lines.begin());
    return lines;
  };
  const auto got = [](const std::string& argument) {
    // ElementsAre fixes the number of lines as well, so one more descriptor line, such as for an
    // end of the held pipe, fails the match.
    return ElementsAre("ignored 0000000000000000", "blocked 0000000000000000", "fd 0 /dev/null",
                       "fd 1 /dev/null", "fd 2 /dev/null", "arg " + argument);
  };
  EXPECT_THAT(report_of("xdg-open"), got(photo.string()));
  EXPECT_THAT(report_of("viewer"), got("launch.jnlp"));
}

}  // namespace shell_test
