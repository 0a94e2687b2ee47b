#include "platform/shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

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
  platform::testing::temp_environment& env_ = fakes_.environment();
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


TEST_F(ShellTest, LaunchPassesGivenArgumentsUnchanged) {
  install_fake("viewer");
  EXPECT_TRUE(platform::launch_registered_program(
      "viewer", std::vector<std::string>{"/a folder/x \"y\".jnlp", "$(id)", ""}));
  EXPECT_THAT(arguments_of("viewer"), ElementsAre("/a folder/x \"y\".jnlp", "$(id)", ""));
}

}  // namespace shell_test
