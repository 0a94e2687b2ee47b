// What both recognition model file fuzz targets do with bytes: read them through a memory file
// and, when the reader accepts them, score every feature on a spread of codes. A tree walk
// outside its nodes or its code buffers is a hole in the load-time check; the sanitizers
// report it.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "production/core/general/exception.hpp"
#include "production/core/recognition/models/recognition_model_reader.hpp"

namespace recognition_model_fuzzing {

// An anonymous in-memory file holding bytes; its path is /proc/self/fd/<fd>.
class Memory_File {
 public:
  Memory_File(const std::uint8_t* data, std::size_t size) : fd_(::memfd_create("model", 0)) {
    if (fd_ >= 0 && size > 0 && ::write(fd_, data, size) != static_cast<ssize_t>(size)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Memory_File() {
    if (fd_ >= 0) ::close(fd_);
  }
  Memory_File(const Memory_File&) = delete;
  Memory_File& operator=(const Memory_File&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

inline void score_everything(const Recognition_Stages& stages) {
  std::uint8_t codes[4][Recognition_Feature::kMaxCodeLength];
  for (const Array<Recognition_Feature>& stage : stages) {
    for (const Recognition_Feature& f : stage) {
      for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < Recognition_Feature::kMaxCodeLength; ++i) {
          for (int t = 0; t < 4; ++t)
            codes[t][i] = static_cast<std::uint8_t>((i * 37 + t * 91) * round);
        }
        volatile float v = f.score_pair(codes[0], codes[1], codes[2], codes[3]);
        (void)v;
      }
    }
  }
}

template <typename Read>
int fuzz_one(const std::uint8_t* data, std::size_t size, Read read) {
  Memory_File file(data, size);
  if (!file.ok()) return 0;
  Recognition_Model_Reader reader;
  try {
    score_everything(read(reader, file.path()));
  } catch (const Exception&) {
  }
  return 0;
}

}  // namespace recognition_model_fuzzing
