// Tests only: runs command-line tools (openssl, python3) on files in a temporary folder.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace comm::testing {

// Gives a test its own temporary directory, created by the constructor and removed with its
// contents by the destructor, and passes shell lines to std::system. The directory's name joins
// the tag, the process id and a count kept per process, so folders of parallel processes or of one
// test do not collide. A test writes its input files, runs a tool on their path() and reads the
// tool's output back as raw bytes.
class tool_folder {
 public:
  explicit tool_folder(const std::string& tag)
      : dir_(std::filesystem::temp_directory_path() /
             (tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++))) {
    std::filesystem::create_directories(dir_);
  }
  ~tool_folder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  tool_folder(const tool_folder&) = delete;
  tool_folder& operator=(const tool_folder&) = delete;

  static bool has(const std::string& probe) {
    return std::system((probe + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const void* bytes, std::size_t n) const {
    std::ofstream(path(name), std::ios::binary).write(static_cast<const char*>(bytes), n);
  }
  void write(const std::string& name, const std::string& bytes) const {
    write(name, bytes.data(), bytes.size());
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Runs `command` (a shell line; use path() for file names); returns its exit status.
  static int run(const std::string& command) { return std::system(command.c_str()); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
};

}  // namespace comm::testing
