// Helpers shared by the tests of this folder (and of the engine's tests that load photos): a
// scratch folder, file access, running a command-line tool, expecting a cvException, and the
// process set-up that image code needs.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "icache/cv_exception.hpp"
#include "icache/xmp.hpp"
#include "icache/xmp_image.hpp"

namespace icache::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class scratch_dir {
 public:
  scratch_dir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("icache_test_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command (arguments are the test's own, never outside input) and returns its
// standard output; exit_code receives the command's status.
inline std::string run_command(const std::string& command, int* exit_code = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (exit_code) *exit_code = status;
  return out;
}

inline bool have_tool(const std::string& name) {
  int code = 0;
  run_command("command -v " + name + " >/dev/null 2>&1", &code);
  return code == 0;
}

// The XMP property at `path` of namespace `ns`, or "<absent>".
inline std::string xmp_property(const XMPImage& img, const char* ns, const std::string& path) {
  XmpStringPtr value = xmp_string_new();
  std::string out = "<absent>";
  if (xmp_get_property(img.meta.get(), ns, path.c_str(), value, nullptr))
    out = xmp_string_cstr(value);
  xmp_string_free(value);
  return out;
}

// The packet as text, without its wrapper.
inline std::string xmp_serialized(const XMPImage& img) {
  XmpStringPtr text = xmp_string_new();
  xmp_serialize(img.meta.get(), text, XMP_SERIAL_OMITPACKETWRAPPER, 0);
  std::string out = xmp_string_cstr(text);
  xmp_string_free(text);
  return out;
}

// Expects `f` to raise cvException with exactly `message`.
template <class F>
void expect_cv_error(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const cvException& e) {
    EXPECT_EQ(e.what(), message);
  }
}

// Process set-up of a test program, as the application does it at start-up: the XMP toolkit
// first, then OpenCV's error redirect; the toolkit is shut down at exit.  Register one per
// program with ::testing::AddGlobalTestEnvironment.
class xmp_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    xmp_initialize();
    install_cv_error_redirect();
  }
  void TearDown() override { xmp_shutdown(); }
};

}  // namespace icache::testing
