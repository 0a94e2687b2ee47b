// Tests only: where this checkout's source tree and the test program's build tree lie, for
// tests that read data files or run fakes and tools.  The answers are compiled into one small
// file of each test program (test_tree.cpp), so no other test compile depends on the paths: it
// is the same in every clone (the compiler cache finds it) and joins its unity batch.
#pragma once

#include <string>

namespace td_tree {

// Absolute paths without a trailing slash.
const std::string& source_dir();
const std::string& binary_dir();

}  // namespace td_tree
