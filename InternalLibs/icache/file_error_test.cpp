// The errors of a file the hash cannot read: the library names the file and the system's reason
// from them, so each must keep the hash's own text and the errno that says why.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "icache/test_support.hpp"
#include "icache/tiger.hpp"
#include "platform/file_modes_bind.hpp"

namespace icache {
namespace {

// "<what()>: <the system's text of error()>", or how the read did not fail with a file_error.
std::string failure_of(const std::string& path) {
  try {
    read_file(path);
    return "read";
  } catch (const file_error& e) {
    return std::string(e.what()) + ": " + (e.error() ? std::strerror(e.error()) : "no reason");
  } catch (const std::exception& e) {
    return std::string("not a file_error: ") + e.what();
  }
}

// As root too: the reads run without the capabilities that pass over file modes.
TEST(FileError, KeepsTheHashsTextAndTheSystemsReason) {
  testing::scratch_dir dir;
  testing::write_file(dir.file("locked.jpg"), "photo");
  ASSERT_EQ(::chmod(dir.file("locked.jpg").c_str(), 0), 0);
  testing::write_file(dir.file("plain.jpg"), "photo");
  const struct {
    std::string path;
    const char* what;
    int error;
  } cases[] = {
      {dir.file("missing.jpg"), "file not found", ENOENT},
      {dir.file("locked.jpg"), "file not found", EACCES},
      {dir.file("plain.jpg/a.jpg"), "file not found", ENOTDIR},
      {dir.path(), "error reading file", EISDIR},  // a folder opens, then fails to read
  };
  for (const auto& c : cases) {
    std::string failure;
    platform::testing::where_file_modes_bind([&] { failure = failure_of(c.path); });
    EXPECT_EQ(failure, std::string(c.what) + ": " + std::strerror(c.error)) << c.path;
  }
}

}  // namespace
}  // namespace icache
