// Stage_Meta_Data: the record of one cascade stage of a compiled-in detection model descriptor.
//
// A plain value record without constructors of its own, copied by value. The descriptor class
// keeps its stages as a list of these and names the type `Detection_Model_Meta_Data::
// stage_meta_data_t`; the detection model builds one stage model per record, and the batch
// lighting correction reads `window`, `lighting_correction` and `correction_region`.
//
// Rectangles are in window coordinates (x, y, width, height).
#pragma once

#include "production/core/general/rect.hpp"

struct Stage_Meta_Data {
  int stage;                            // 1 for the first stage, then consecutive
  Rect_Generic<int> window;             // the window the stage's features are placed in
  Rect_Generic<int> correction_region;  // pixels whose lighting sets the stage's gains
  int reserved_a;                       // 0 in every descriptor; copied from the first stage
  int lighting_correction;              // correction method 0..4; 0 is none
  int wavelet_variant;                  // variant of the plain wavelet transform
  int wavelet_mode;                     // mode of the plain wavelet transform (first stage)
  int wavelet_level;                    // wavelet level the stage's features read, 1..3
  bool normalized;                      // features read the normalized transform
  int normalization;                    // normalization kind (1 or 2); 0 on plain stages
  float score_scale;                    // factor applied to surviving running scores
  float threshold;                      // pruning threshold of the stage
  int reserved_b;                       // 1 in every descriptor; unread
  int reserved_c;                       // kept with the descriptor; unread
};
