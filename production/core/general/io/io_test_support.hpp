// Helpers shared by the tests of this folder (and of code that writes JPEG through it): catching
// the Exception a call raises, naming scratch files that do not clash between concurrently
// running test programs, and asking djpeg what it makes of JPEG bytes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "production/core/general/array.hpp"
#include "production/core/general/exception_test_support.hpp"

namespace io_testing {

using exception_testing::raised;

// A path under the test temporary folder: `stem`, then this process's id.
inline std::string temp_path(const std::string& stem) {
  return ::testing::TempDir() + stem + "_" + std::to_string(::getpid());
}

// The header line(s) djpeg writes for the JPEG bytes, e.g. "P5 60 60 255".
inline std::string djpeg_header(const Array<unsigned char>& jpeg) {
  const std::string base = temp_path("compressed");
  {
    std::ofstream out(base + ".jpg", std::ios::binary);
    out.write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  }
  const std::string command = "djpeg -pnm '" + base + ".jpg' > '" + base + ".pnm' 2>/dev/null";
  const int status = std::system(command.c_str());
  std::ifstream in(base + ".pnm", std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  std::remove((base + ".jpg").c_str());
  std::remove((base + ".pnm").c_str());
  if (status != 0) return "djpeg failed";
  std::ostringstream header;
  header << magic << " " << w << " " << h << " " << max;
  return header.str();
}

inline bool have_djpeg() { return std::system("command -v djpeg > /dev/null 2>&1") == 0; }

}  // namespace io_testing
