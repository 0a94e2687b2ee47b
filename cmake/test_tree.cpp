/*
 * Finds the build and source trees by climbing from the running program's folder to the first
 * CMakeCache.txt. The search runs on the first call of either accessor, and both then return
 * references into the one stored result.
 */
#include "cmake/test_tree.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace td_tree {
namespace {

struct test_tree {
  std::string source;
  std::string binary;
};

test_tree find_test_tree() {
  namespace fs = std::filesystem;
  const fs::path program = fs::read_symlink("/proc/self/exe");
  for (fs::path dir = program.parent_path();; dir = dir.parent_path()) {
    if (std::ifstream cache(dir / "CMakeCache.txt"); cache) {
      const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
      for (std::string line; std::getline(cache, line);)
        if (line.compare(0, key.size(), key) == 0) return {line.substr(key.size()), dir.string()};
      throw std::runtime_error((dir / "CMakeCache.txt").string() + " names no source tree");
    }
    // The parent of the root is the root itself, so without this check the climb would not end.
    if (dir == dir.root_path())
      throw std::runtime_error("no build tree (CMakeCache.txt) above " + program.string());
  }
}

const test_tree& this_tree() {
  static const test_tree tree = find_test_tree();
  return tree;
}

}  // namespace

const std::string& source_dir() { return this_tree().source; }

const std::string& binary_dir() { return this_tree().binary; }

}  // namespace td_tree
