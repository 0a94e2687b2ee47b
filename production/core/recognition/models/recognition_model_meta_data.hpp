// Recognition_Model_Meta_Data: the compiled-in catalogue of the nine recognition models.
//
// WHAT THIS REPRESENTS
//   For every known model: its name (also its directory name), the yaw category and mirroring
//   of each of its two sides, the calibration of its final score and, per cascade stage, the
//   pruning threshold, the stage weight and the extraction parameters of each side. Trained
//   per-feature data is not here; it lives in the model's files.
//
// LIFETIME AND THREADS
//   The entries are built from constant tables at library load, in table order, and never
//   change afterwards; any thread may read them. Lists share their buffers with whoever copies
//   them, read-only.
#pragma once

#include <string>

#include "production/core/general/array_list.hpp"
#include "production/core/general/point.hpp"
#include "production/core/general/rect.hpp"

struct Recognition_Model_Meta_Data {
  struct side_meta_data_t {
    int alignment_kind = 0;
    int wavelet_parameter = 0;
    int wavelet_levels = 0;
    Array_List<Point_Generic<float>> reference_points;
    Array_List<float> centre_weights;
    Array_List<float> scale_weights;
    Array_List<float> rotation_weights;
    float alignment_scale = 0.0f;
    float centre_offset_x = 0.0f;
    float centre_offset_y = 0.0f;
    int smoothing_filter = 0;
    int lighting_correction_kind = 0;
    Rect_Generic<int> lighting_correction_rect;
    Rect_Generic<int> warp_rect;
    Rect_Generic<int> template_rect;
    float level_scales[3] = {0.0f, 0.0f, 0.0f};
  };

  struct stage_meta_data_t {
    float prune_threshold = 0.0f;
    float stage_weight = 0.0f;
    side_meta_data_t sides[2];
  };

  std::string name;
  float score_scale = 0.0f;
  float score_offset = 0.0f;
  float pruned_score = 0.0f;
  int side_yaw_categories[2] = {0, 0};
  bool side_reflected[2] = {false, false};
  bool symmetric = false;
  int stage_count = 0;
  Array_List<stage_meta_data_t> stages;

  // The entry whose name equals name byte for byte; raises ERR_UNIMPLEMENTED otherwise.
  static const Recognition_Model_Meta_Data* from_name(const std::string& name);

  // Every entry, in registration order.
  static Array_List<const Recognition_Model_Meta_Data*>& registry();
  static void register_meta_data(const Recognition_Model_Meta_Data* entry);
};
