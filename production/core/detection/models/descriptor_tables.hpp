// descriptor_tables: the constant data of the compiled-in detection and pose descriptors.
//
// Plain rows of literals, constant-initialised (no code runs to build them, so they are valid
// before any static constructor of the library). descriptor_tables.cpp is generated from the
// Markdown tables in tables/ by tables/generate_descriptor_tables.py; the registries of
// Detection_Model_Meta_Data and Pose_Model_Meta_Data turn the rows into descriptor objects.
// Nothing else should read these rows.
#pragma once

#include <span>

namespace descriptor_tables {

struct rect_t {
  int x, y, width, height;
};

// The fields of Stage_Meta_Data, in its order.
struct stage_row_t {
  int stage;
  rect_t window;
  rect_t correction_region;
  int reserved_a;
  int lighting_correction;
  int wavelet_variant;
  int wavelet_mode;
  int wavelet_level;
  bool normalized;
  int normalization;
  float score_scale;
  float threshold;
  int reserved_b;
  int reserved_c;
};

// One detection model descriptor; its stages are stage_rows()[first_stage, +stage_count).
struct detection_row_t {
  const char* name;
  const char* version;
  const char* set_name;
  float threshold_offset;
  float threshold_scale;
  float center_offset_x;
  float center_offset_y;
  float spare_value;
  rect_t window;
  int smoothing_filter;
  int scaler_filter;
  int first_stage;
  int stage_count;
};

struct detector_row_t {
  const char* name;
  const char* version;
  int tag;
};

// Index lists count inputs from 1, as the descriptors do.
struct regression_row_t {
  std::span<const int> reference_indices;
  float default_value;
  float damping;
  std::span<const int> weighted_reference_indices;
  float max_value;
  float min_value;
  std::span<const int> value_indices;
  std::span<const float> weights;
};

inline constexpr int kPoseTableSide = 15;

// One pose descriptor; each table is kPoseTableSide x kPoseTableSide floats, row-major
// (row = the detector a detection comes from, column = the detector it is carried to).
struct pose_row_t {
  const char* name;
  const char* version;
  const char* detector_set_name;
  std::span<const detector_row_t> detectors;
  regression_row_t roll_regression;
  regression_row_t yaw_regression;
  regression_row_t sector_yaw_regression;
  const float* pair_table;
  const float* offsets_x;
  const float* offsets_y;
  const float* scales;
};

// In registration order.
std::span<const detection_row_t> detection_rows();
std::span<const stage_row_t> stage_rows();
std::span<const pose_row_t> pose_rows();

}  // namespace descriptor_tables
