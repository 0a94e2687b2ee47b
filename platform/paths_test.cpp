/*
 * Checks the folder look-ups in a temporary environment, where home is a folder below the
 * temporary one. The fixture gives the two XDG variables no value, so each test starts from the
 * fallbacks and then sets what it needs. Files named user-dirs.dirs are written on the way, and
 * later expectations in a test build on the earlier ones.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/test_environment.hpp"

namespace {

namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  PathsTest() : env_("platform_paths") {
    env_.set("HOME", home().string());
    env_.set("XDG_DATA_HOME", std::nullopt);
    env_.set("XDG_CONFIG_HOME", std::nullopt);
  }
  fs::path home() const { return env_.dir() / "home"; }
  void write_user_dirs(const fs::path& config, const std::string& text) {
    fs::create_directories(config);
    std::ofstream(config / "user-dirs.dirs") << text;
  }

  platform::testing::temp_environment env_;
};

TEST_F(PathsTest, ExecutableIsThisTestProgram) {
  // This ties the test to the program's file name: renaming the test executable breaks it.
  EXPECT_EQ(platform::executable_path().filename(), "platform_test");
  EXPECT_TRUE(platform::executable_path().is_absolute());
  EXPECT_EQ(platform::executable_path_text(), platform::executable_path().string());
}

TEST_F(PathsTest, AppDataFromXdgDataHomeElseLocalShare) {
  EXPECT_EQ(platform::app_data_path(), home() / ".local/share");
  env_.set("XDG_DATA_HOME", "/data/elsewhere");
  EXPECT_EQ(platform::app_data_path(), "/data/elsewhere");
  // A relative value counts as if the variable were not set.
  env_.set("XDG_DATA_HOME", "relative/ignored");
  EXPECT_EQ(platform::app_data_path(), home() / ".local/share");
}

TEST_F(PathsTest, PicturesFromUserDirsElseHomePictures) {
  EXPECT_EQ(platform::my_pictures_path(), home() / "Pictures");
  // The comment and the desktop entry must be passed over, and the slash after Bilder must not
  // appear in the result.
  write_user_dirs(home() / ".config",
                  "# written by xdg-user-dirs-update\n"
                  "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                  "XDG_PICTURES_DIR=\"$HOME/Bilder/\"\n");
  EXPECT_EQ(platform::my_pictures_path(), home() / "Bilder");

  const fs::path config = env_.dir() / "config";
  env_.set("XDG_CONFIG_HOME", config.string());
  write_user_dirs(config, "XDG_PICTURES_DIR=\"/srv/photos\"\n");
  EXPECT_EQ(platform::my_pictures_path(), "/srv/photos");

  // The stream truncates the file, so /srv/photos is gone. The answer is Pictures and not Bilder,
  // because the file in ~/.config is not consulted while XDG_CONFIG_HOME names another folder.
  write_user_dirs(config, "XDG_PICTURES_DIR=\"relative/not/allowed\"\n");
  EXPECT_EQ(platform::my_pictures_path(), home() / "Pictures");
}

TEST_F(PathsTest, UnhideFileLeavesAFileAlone) {
  const fs::path hidden = env_.dir() / ".hidden";
  std::ofstream(hidden) << "x";
  platform::unhide_file(hidden);
  platform::unhide_file(env_.dir() / "missing");
  EXPECT_TRUE(fs::exists(hidden));
}

}  // namespace
