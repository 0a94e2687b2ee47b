// The load-time check of a model file's contents against what the stage builders and the
// quantizer evaluation read without bounds checks. Both file forms pass through it.
#pragma once

#include "production/core/detection/models/model_io.hpp"

namespace model_io {

// The range of indices a feature's quantizer can produce; empty (first > last) when the
// feature is of a kind that is never evaluated.
struct index_range_t {
  int first;
  int last;
};

// Raises ERR_IO_ERROR from "model_io::check_detection_model_data" unless:
// - features and likelihood_tables have the same stage count, at least stage_count (when
//   stage_count >= 0), and the same number of entries per stage;
// - every feature has a weight per coefficient, offsets and positions within kMaxCoordinate, and a
// quantizer that quantize() can evaluate
//   inside its arrays (quantizer.hpp's requirements; types 0, 1 and 6 only);
// - every cell of a feature's table covers every index its quantizer can produce.
void check_detection_model_data(const detection_model_data_t& data, int stage_count);

// The indices record's quantizer can produce, after checking its invariants (raising as above).
index_range_t checked_index_range(const detection_feature_t& record);

}  // namespace model_io
