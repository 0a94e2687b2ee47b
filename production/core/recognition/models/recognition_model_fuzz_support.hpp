// What both recognition model file fuzz targets do with bytes: read them through a memory file
// and, when the reader accepts them, score every feature on a spread of codes. A tree walk
// outside its nodes or its code buffers is a hole in the load-time check; the sanitizers
// report it.
#pragma once

#include <cstdint>
#include <string>

#include "production/core/general/exception.hpp"
#include "production/core/general/io/memory_file.hpp"
#include "production/core/recognition/models/recognition_model_reader.hpp"

namespace recognition_model_fuzzing {

using io_fuzzing::Memory_File;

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
