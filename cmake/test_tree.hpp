// Tests only: where this checkout's source tree and the test program's build tree lie, for
// tests that read data files or run fakes and tools.  Both are found when the program runs (the
// build tree is the nearest folder above the program that holds a CMakeCache.txt, which names
// the source tree), so no compile depends on where the clone lies: every compile is the same in
// any clone, and the compiler cache finds it.  A path of the build that a test needs is compiled
// in relative to one of the two.
#pragma once

#include <string>

namespace td_tree {

// Absolute paths without a trailing slash.
const std::string& source_dir();
const std::string& binary_dir();

}  // namespace td_tree
