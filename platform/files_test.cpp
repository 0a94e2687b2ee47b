#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/test_environment.hpp"

namespace {

namespace fs = std::filesystem;

// file_exists answers as std::filesystem::exists does, also for its errors.
TEST(Files, FileExistsAgreesWithTheStandardLibrary) {
  platform::testing::temp_environment env("platform_files");
  const fs::path dir = env.dir();
  std::ofstream(dir / "file") << "x";
  fs::create_directory(dir / "folder");
  fs::create_symlink("loop", dir / "loop");
  fs::create_symlink("nowhere", dir / "dangling");

  const struct {
    const char* name;
    bool exists;
  } cases[] = {{"file", true},      {"folder", true},        {"missing", false},
               {"dangling", false}, {"missing/file", false}, {"file/below", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::file_exists((dir / c.name).string()), c.exists);
    EXPECT_EQ(fs::exists(dir / c.name), c.exists);
  }
  EXPECT_THROW((void)fs::exists(dir / "loop"), fs::filesystem_error);
  try {
    (void)platform::file_exists((dir / "loop").string());
    ADD_FAILURE() << "a symbolic-link loop was taken for an answer";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(e.path1(), dir / "loop");
  }
}

TEST(Files, SyncFileDataNamesAMissingFile) {
  platform::testing::temp_environment env("platform_files");
  std::ofstream(env.dir() / "file") << "x";
  platform::sync_file_data(env.dir() / "file");
  try {
    platform::sync_file_data(env.dir() / "missing");
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(e.path1(), env.dir() / "missing");
  }
}

// Every byte of a file larger than one read; nothing for a missing file; a folder opens, but
// reading it fails: no bytes.
TEST(Files, ReadFileReadsAllOrNothing) {
  platform::testing::temp_environment env("platform_files");
  std::string bytes(10000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::ofstream(env.dir() / "file", std::ios::binary) << bytes;
  EXPECT_EQ(platform::read_file(env.dir() / "file"), bytes);
  EXPECT_EQ(platform::read_file(env.dir() / "missing"), std::nullopt);
  EXPECT_EQ(platform::read_file(env.dir()), std::string());
}

// Only a missing target is renamed onto; an empty folder or a file there stays.
TEST(Files, RenameNoReplaceKeepsWhatIsThere) {
  platform::testing::temp_environment env("platform_files");
  const fs::path dir = env.dir();
  fs::create_directory(dir / "from");
  std::ofstream(dir / "from" / "kept") << "x";
  fs::create_directory(dir / "empty");
  std::ofstream(dir / "file") << "y";
  for (const char* target : {"empty", "file"}) {
    SCOPED_TRACE(target);
    try {
      platform::rename_no_replace(dir / "from", dir / target);
      ADD_FAILURE() << "renamed onto an existing entry";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_exists);
      EXPECT_EQ(e.path1(), dir / "from");
      EXPECT_EQ(e.path2(), dir / target);
    }
  }
  platform::rename_no_replace(dir / "from", dir / "to");
  EXPECT_TRUE(fs::exists(dir / "to" / "kept"));
  EXPECT_FALSE(fs::exists(dir / "from"));
  EXPECT_THROW(platform::rename_no_replace(dir / "from", dir / "again"), fs::filesystem_error);
}

}  // namespace

namespace files_copy_test {

// A copy lands whole in a new file; an existing target is left as it was, and a failed copy
// leaves nothing.  A pipe is copied through the buffer path.
TEST(Files, CopyToNewFile) {
  platform::testing::temp_environment env("platform_files");
  const fs::path dir = env.dir();
  const std::string bytes(3 << 20, 'q');
  std::ofstream(dir / "from", std::ios::binary) << bytes;
  std::ofstream(dir / "kept") << "x";
  platform::copy_to_new_file(dir / "from", dir / "to");
  EXPECT_EQ(fs::file_size(dir / "to"), bytes.size());
  try {
    platform::copy_to_new_file(dir / "from", dir / "kept");
    ADD_FAILURE() << "an existing file was replaced";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
    EXPECT_EQ(e.path2(), dir / "kept");
  }
  EXPECT_EQ(fs::file_size(dir / "kept"), 1u);
  EXPECT_THROW(platform::copy_to_new_file(dir / "missing", dir / "new"), fs::filesystem_error);
  EXPECT_THROW(platform::copy_to_new_file(dir, dir / "new"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir / "new"));

  std::FILE* pipe = ::popen("printf 'piped bytes'", "r");
  ASSERT_NE(pipe, nullptr);
  platform::copy_to_new_file("/dev/fd/" + std::to_string(::fileno(pipe)), dir / "piped");
  ::pclose(pipe);
  std::ifstream in(dir / "piped");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "piped bytes");
}

// The copy is as private as its source, and the umask still narrows it: a 0600 photo is never
// copied readable by others, a read-only one stays read-only.
TEST(Files, CopyToNewFileKeepsTheSourcesPermissions) {
  platform::testing::temp_environment env("platform_files");
  const fs::path dir = env.dir();
  const mode_t umask_before = ::umask(022);
  struct case_t {
    mode_t source, copy;
  };
  for (const case_t c : {case_t{0600, 0600}, case_t{0640, 0640}, case_t{0666, 0644},
                         case_t{0444, 0444}, case_t{0700, 0700}, case_t{04755, 0755}}) {
    const fs::path from = dir / ("from" + std::to_string(c.source));
    const fs::path to = dir / ("to" + std::to_string(c.source));
    std::ofstream(from) << "photo";
    ASSERT_EQ(::chmod(from.c_str(), c.source), 0);
    platform::copy_to_new_file(from, to);
    struct stat st {};
    ASSERT_EQ(::stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.copy) << std::oct << c.source;
    std::ifstream in(to);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "photo");
  }
  ::umask(umask_before);
}

}  // namespace files_copy_test
