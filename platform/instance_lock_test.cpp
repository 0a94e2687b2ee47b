/*
 * Runs the lock and the folder checks against real files in a fresh temporary folder for each
 * test. The cases cover a held and a released lock, files and folders that must be refused, and
 * the choice of runtime folder. The exception type matters throughout: std::system_error for
 * failed calls and refused lock files, std::runtime_error for a folder that exists but is not
 * private.
 */
#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array. It makes the
    // folder with mode 0700, which the runtime folder test relies on.
    char templ[] = "/tmp/instance_lock_test.XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(InstanceLockTest, SecondHolderSeesFirstAndLockIsFreedOnRelease) {
  {
    platform::instance_lock first(dir_, "TDEngine.lock");
    EXPECT_FALSE(first.already_running());
    // flock belongs to the open file description, so a second open in this process stands
    // for a second engine.
    platform::instance_lock second(dir_, "TDEngine.lock");
    EXPECT_TRUE(second.already_running());
  }
  // Both descriptors were closed at the end of the block, but the file is still there: this opens
  // the same one and finds it unlocked.
  platform::instance_lock again(dir_, "TDEngine.lock");
  EXPECT_FALSE(again.already_running());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "TDEngine.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstanceLockTest, RefusesSymbolicLinkAndNonRegularFile) {
  std::ofstream(dir_ / "target") << "x";
  fs::create_symlink(dir_ / "target", dir_ / "link.lock");
  EXPECT_THROW(platform::instance_lock(dir_, "link.lock"), std::system_error);
  fs::create_directory(dir_ / "dir.lock");
  // Opening a folder for writing already fails, so the error comes from open.
  EXPECT_THROW(platform::instance_lock(dir_, "dir.lock"), std::system_error);
}

TEST_F(InstanceLockTest, MissingFolderIsAnErrorNotAnotherInstance) {
  // O_CREAT makes the file but not its parent folder, so open fails and the constructor throws
  // before it tries any lock.
  EXPECT_THROW(platform::instance_lock(dir_ / "missing", "TDEngine.lock"), std::system_error);
}

TEST_F(InstanceLockTest, PrivateDirectoryIsCreatedAndCheckedAsOurs) {
  const fs::path made = dir_ / "run";
  platform::ensure_private_directory(made);
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  platform::ensure_private_directory(made);  // an existing private folder is fine

  fs::permissions(made, fs::perms::group_read, fs::perm_options::add);
  // The mode is now 0740, and 0740 & 077 leaves 040. An existing folder is refused, not tightened.
  EXPECT_THROW(platform::ensure_private_directory(made), std::runtime_error);

  fs::create_directory(dir_ / "real");
  fs::permissions(dir_ / "real", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(dir_ / "real", dir_ / "alias");
  // mkdir reports EEXIST for the link, then lstat sees a link, although its target would pass.
  EXPECT_THROW(platform::ensure_private_directory(dir_ / "alias"), std::runtime_error);
}

TEST_F(InstanceLockTest, RefusesALockFileThatOthersMayUse) {
  for (const auto mode : {0640, 0606, 0666}) {
    const fs::path file = dir_ / "TDEngine.lock";
    fs::remove(file);
    std::ofstream(file) << "";
    // chmod sets the exact mode, which the umask could have narrowed at creation. The three modes
    // leave 040, 006 and 066 under the mask 077, so group access alone and access for others alone
    // are each enough to refuse.
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    EXPECT_THROW(platform::instance_lock(dir_, "TDEngine.lock"), std::system_error) << mode;
  }
}

TEST_F(InstanceLockTest, RuntimeDirectoryFollowsXdgRuntimeDir) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  EXPECT_EQ(platform::runtime_directory(), dir_);
  // A shared or missing folder is refused, not replaced by the fallback.
  fs::permissions(dir_, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  // The folder now has mode 01777, as /tmp usually does: it can be inspected but is not private,
  // hence std::runtime_error. The missing folder below fails in lstat, hence std::system_error.
  EXPECT_THROW(platform::runtime_directory(), std::runtime_error);
  ::setenv("XDG_RUNTIME_DIR", (dir_ / "missing").c_str(), 1);
  EXPECT_THROW(platform::runtime_directory(), std::system_error);
  ::unsetenv("XDG_RUNTIME_DIR");
  const fs::path fallback = platform::runtime_directory();
  EXPECT_EQ(fallback, fs::path("/tmp/tdengine-" + std::to_string(::getuid())));
  // If the variable was not set before, the unsetenv above has already restored that state.
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
