// Recognition_Model_Reader: reads a recognition model's stage list from its files.
//
// WHAT THIS REPRESENTS
//   mmap_read maps "full_model.bin" and builds the features over the mapping: aligned arrays,
//   trees and projections are views of the mapped bytes, unaligned ones owned copies. The
//   reader keeps the mapping (replacing any earlier one) for as long as it lives. read parses
//   the older "feature_log_likelihood.bin" stream into owned buffers and leaves the mapping
//   alone.
//
// VALIDATION
//   Model files are outside input. Both readers check every count, reference and index before
//   using it, and every feature against the limits its users rely on (check_feature); a file
//   that breaks one raises ERR_IO_ERROR naming the reader. Nothing partial is returned.
//
// THREADS
//   One thread at a time (loading runs under the SDK lock).
#pragma once

#include <memory>

#include "production/core/general/io/mapped_memory_io.hpp"
#include "production/core/recognition/models/recognition_feature.hpp"

class Recognition_Model_Reader {
 public:
  Recognition_Model_Reader() = default;
  virtual ~Recognition_Model_Reader() = default;

  Recognition_Stages mmap_read(const char* path);
  Recognition_Stages read(const char* path);

  const std::shared_ptr<Mapped_Memory_Reader>& mapping() const { return mapping_; }

 private:
  std::shared_ptr<Mapped_Memory_Reader> mapping_;
};

namespace recognition_model_files {

// Sizes of the inputs the index arrays point into.
constexpr int kCoefficientCount = 1920;
constexpr int kGainCount = 24;
// Largest projection window (0-based): columns are input values, rows projected values.
constexpr int kMaxProjectionColumns = 45;
constexpr int kMaxProjectionRows = 12;

// Raises ERR_IO_ERROR from function at line when feature breaks a rule its users rely on:
// index arrays of equal length inside the coefficients and gains; means and scales one per input
// value; a 0-based projection inside the limits; 1 <= magnitude_length <= ordering_length <=
// projected values, both at most 16 and equal on both sides; quantiser arrays covering the
// magnitudes; tree children inside the nodes and after their parent; every tree path reading at
// most 2U symbols and testing magnitudes only at positions 1..2M.
void check_feature(const Recognition_Feature& feature, const char* function, int line);

}  // namespace recognition_model_files
