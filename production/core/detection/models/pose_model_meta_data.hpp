// Pose_Model_Meta_Data: the compiled-in descriptor of one pose model.
//
// WHAT THIS REPRESENTS: how the fifteen yaw x roll detectors of a detector set combine into a
// head pose: the detectors in input order, three regressions (roll and yaw from one response
// per detector, yaw from five per-yaw-sector scores) and three 15 x 15 tables over ordered
// pairs of detectors (row = the detector a detection comes from, column = the detector it is
// carried to; the matrix window is x 0..14, y 0..14). Pose_Model (pose_model.hpp) is built
// from it. Regression index lists count inputs from 1 here; the pose model makes them 0-based.
//
// The library carries two: "pose-y-r.4" for the face set "yaw_roll_face_detectors.2" and
// "pose-y-r.5" for the head set "yaw_roll_face_detectors.3", registered in that order. The
// registry owns them; pointers stay valid until the process ends.
//
// THREADS: as Detection_Model_Meta_Data: built once, thread-safely, on first use; read-only.
#pragma once

#include <string>

#include "production/core/general/array.hpp"
#include "production/core/general/array_list.hpp"
#include "production/core/general/point.hpp"
#include "production/core/types/matrix.hpp"

class Pose_Model_Meta_Data {
 public:
  struct detector_name_t {
    std::string name;     // detection model name, e.g. "face-yp90-yi45-p0-pi45-rp30-ri30"
    std::string version;  // its version; name "." version is a detection descriptor's key
    int tag = 0;          // 5 in every entry; nothing reads it
  };

  // result = sum(weights[i] * r[value_indices[i]]) / (total + damping), clamped to
  // [min_value, max_value], where total sums r over value_indices, r times weights[n + j] over
  // weighted_reference_indices and r over reference_indices; default_value when |total| is
  // not larger than damping. Indices count from 1.
  struct regression_t {
    Array<int> reference_indices;
    float default_value = 0;
    float damping = 0;
    Array<int> weighted_reference_indices;
    float max_value = 0;
    float min_value = 0;
    Array<int> value_indices;
    Array<float> weights;  // one per value index, then one per weighted reference index
  };

  Pose_Model_Meta_Data() = default;
  Pose_Model_Meta_Data(const Pose_Model_Meta_Data&) = delete;
  Pose_Model_Meta_Data& operator=(const Pose_Model_Meta_Data&) = delete;

  std::string name;                  // "pose-y-r"
  std::string version;               // "4", "5"
  std::string detector_set_name;     // nothing reads it
  Array<detector_name_t> detectors;  // entry p is input p and row/column p of the tables
  Float_Matrix pair_table;           // carried into the pose model; nothing reads it
  regression_t roll_regression;
  regression_t yaw_regression;
  regression_t sector_yaw_regression;  // inputs: yaw sectors 0 (yn90) .. 4 (yp90)
  // A face found by detector a at (x, y) with scale s is expected from detector b at
  // (x, y) + s * pair_offsets(b, a) with scale s * pair_scales(b, a) (matrix (x = b, y = a)).
  Matrix<Point_Generic<float>> pair_offsets;
  Float_Matrix pair_scales;

  // name + "." + version.
  std::string full_name() const;

  // The two compiled-in pose descriptors, face set's first.
  static const Array_List<const Pose_Model_Meta_Data*>& registry();

  // The first registered pose descriptor whose full name equals object_name exactly. Raises
  // Exception ERR_UNIMPLEMENTED from "Pose_Model_Meta_Data::from_object_name" (line 46) when
  // there is none.
  static const Pose_Model_Meta_Data* from_object_name(std::string object_name);
};
