// search_range_t and detection_parameters_t: how one image is to be searched.
//
// WHAT THIS REPRESENTS
//   Sizes are pyramid levels: level k is the image scaled by 2^(-k / L), L levels per octave,
//   so a w x h model window at level k covers w * 2^(k/L) x h * 2^(k/L) image pixels; negative
//   levels enlarge the image. 99999999 as max_size means no maximum. The search region
//   kUnboundedRect stands for the whole image. `region_at_scale` fits a range to one image.
//
// A plain record passed by value; no thread concerns.
#pragma once

#include "production/core/general/rect.hpp"
#include "production/core/types/pyramid_search_region.hpp"

constexpr int kNoMaximumSize = 99999999;

struct search_range_t {
  Pyramid_Search_Region search_region;
  int min_size = 0;
  int min_size_levels_per_octave = 4;
  int max_size = kNoMaximumSize;
  int max_size_levels_per_octave = 4;

  // The unbounded region at level 0 with the given levels per octave; no maximum.
  search_range_t(int minimum_size, int levels_per_octave);

  void set_min_size(int value) { min_size = value; }
  // Also takes the search's levels per octave for the maximum.
  void set_max_size(int value);
  // All three levels-per-octave fields.
  void set_step(int levels_per_octave);
  int get_step() const { return min_size_levels_per_octave; }
  // The region (x, y, width, height) at level 0 with the search's levels per octave.
  void set_search_region(int x, int y, int width, int height);

  // Fits the range to one image: the region clipped to the image bounds (at level 0), the
  // maximum capped where the smallest window still fits (plus two levels), and the adaptive
  // limits (fractions of the image width; adaptive_min <= 0 and adaptive_max >= 1 disable them)
  // applied to the minimum and maximum.
  void region_at_scale(const Rect_Generic<int>& bounds, int window_width, int window_height,
                       float adaptive_min, float adaptive_max);

  // False while either size is 99999999 or the region is the unbounded one.
  bool has_search_region() const;

  // Widens this range to cover other: the smaller minimum, the larger maximum, the bounding
  // union of both regions (at level 0).
  void include(search_range_t other);
};

struct detection_parameters_t : search_range_t {
  float adaptive_min_size = 0.0f;
  float adaptive_max_size = 1.0f;
  float cascade_threshold = 0.0f;
  float detection_threshold = 0.0f;
  int num_threads = 0;
  float early_stop_confidence = 3.0f;
  int early_stop_levels = 5;
  int refine_level_radius = 1;
  int refine_half_size = 8;
  bool early_stop = false;
  bool two_pass = false;
  bool arbitrate_per_model = true;
  bool extract_thumbnails = false;

  // The search range of search_range_t and the context defaults for the rest.
  detection_parameters_t(int minimum_size, int levels_per_octave)
      : search_range_t(minimum_size, levels_per_octave) {}

  // Presets the step and the six pruning fields for a level 0..7; other levels raise
  // ERR_UNIMPLEMENTED.
  void set_search_pruning_aggressiveness(int level);
};
