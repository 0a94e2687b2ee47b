// Pose_Model: turns the responses of a set's fifteen yaw x roll detectors into a head's roll
// and yaw, and carries a detection of one detector into the frame of another.
//
// WHAT THIS REPRESENTS: a Pose_Model_Meta_Data made ready for use: detector full names in input
// order, three regressions with 0-based input indices, and deep copies of the three 15 x 15
// pair tables (indexed (column, row) = (x, y) as Matrix elements; the row is the detector a
// detection comes from). No file belongs to it.
//
// OWNERSHIP: copying shares every buffer (names, tables, regression arrays) with the source;
// the model never shares storage with its descriptor.
//
// THREADS: immutable once built; any number of threads may read one model without locks.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "production/core/detection/models/pose_model_meta_data.hpp"
#include "production/core/general/array.hpp"
#include "production/core/general/point.hpp"
#include "production/core/types/matrix.hpp"

// One regression over a vector of responses (one float per input): the members of a
// descriptor's regression record, with 0-based indices.
class Pose_Regression_Model : public Pose_Model_Meta_Data::regression_t {
 public:
  // Four empty arrays, scalars 0.
  Pose_Regression_Model() = default;
  // Copies the record into arrays of its own, making every index 0-based (index - 1).
  explicit Pose_Regression_Model(const Pose_Model_Meta_Data::regression_t& record);

  // numerator = sum over i of weights[i] * r[value_indices[i]];
  // total = sum over i of r[value_indices[i]]
  //       + sum over j of r[weighted_reference_indices[j]] * weights[n + j]  (n value indices)
  //       + sum over k of r[reference_indices[k]];
  // default_value when |total| is not larger than damping (also NaN), else
  // numerator / (total + damping) limited to at most max_value, then to at least min_value.
  // All in single precision, in this order.
  // Requires: every index is below inputs.size(); weights holds n + (weighted references).
  float predict(std::span<const float> inputs) const;
};

class Pose_Model {
 public:
  // Where a detection is expected from another detector.
  struct mapped_t {
    float x;
    float y;
    float scale;
  };

  explicit Pose_Model(const Pose_Model_Meta_Data& descriptor);

  // The position of the full name `name` among detector_names; -1 when absent.
  int detector_index(std::string_view name) const;

  // A face found by detector `from` at (x, y) with scale s, as detector `to` is expected to
  // report it: (x + s * OX, y + s * OY) with scale s * Q, the pair's offset and scale ratio.
  // Requires: both indices in 0..14.
  mapped_t map_to_detector(int from, int to, float x, float y, float s) const;

  Array<std::string> detector_names;            // per detector: name "." version, in input order
  Float_Matrix pair_table;                      // read by nothing
  Pose_Regression_Model roll_regression;        // degrees, inputs: one per detector
  Pose_Regression_Model yaw_regression;         // degrees, inputs: one per detector
  Pose_Regression_Model sector_yaw_regression;  // degrees, inputs: yaw sectors 0 (yn90)..4
  Matrix<Point_Generic<float>> pair_offsets;    // (0, 0) on the diagonal
  Float_Matrix pair_scales;                     // 1 on the diagonal
  std::string full_name;                        // e.g. "pose-y-r.4"
};
