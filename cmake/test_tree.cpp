#include "cmake/test_tree.hpp"

const std::string& td_tree::source_dir() {
  static const std::string dir = TD_SOURCE_DIR;
  return dir;
}

const std::string& td_tree::binary_dir() {
  static const std::string dir = TD_BINARY_DIR;
  return dir;
}
