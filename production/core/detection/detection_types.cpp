/*
 * Holds the search range of one image and fits it to that image's size. Callers set sizes, step
 * and region first; region_at_scale then clips the region and tightens the size limits in place,
 * so a fitted range belongs to that one image. Sizes are level numbers whose meaning depends on
 * the levels per octave, which is why the step is copied into the region and both limits. Pruning
 * presets change the step and the early-stop and refinement settings together.
 */
#include "production/core/detection/detection_types.hpp"

#include <algorithm>
#include <cmath>

#include "production/core/detection/float_to_int.hpp"
#include "production/core/general/exception.hpp"

using detection_numeric::floor_to_int;

search_range_t::search_range_t(int minimum_size, int levels_per_octave)
    : search_region{kUnboundedRect.x,
                    kUnboundedRect.y,
                    kUnboundedRect.width,
                    kUnboundedRect.height,
                    0,
                    levels_per_octave},
      min_size(minimum_size),
      min_size_levels_per_octave(levels_per_octave),
      max_size(kNoMaximumSize),
      max_size_levels_per_octave(levels_per_octave) {}

void search_range_t::set_max_size(int value) {
  max_size = value;
  max_size_levels_per_octave = min_size_levels_per_octave;
}

// Stored sizes are not converted, so their scale changes with the step: level 4 means a factor of
// 2 at four levels per octave, but 4 at two.
void search_range_t::set_step(int levels_per_octave) {
  min_size_levels_per_octave = levels_per_octave;
  max_size_levels_per_octave = levels_per_octave;
  search_region.levels_per_octave = levels_per_octave;
}

void search_range_t::set_search_region(int x, int y, int width, int height) {
  search_region = Pyramid_Search_Region{x, y, width, height, 0, min_size_levels_per_octave};
}

void search_range_t::region_at_scale(const Rect_Generic<int>& bounds, int window_width,
                                     int window_height, float adaptive_min, float adaptive_max) {
  Pyramid_Search_Region& r = search_region;
  if (r.width > 0 && r.height > 0) {
    const int left = std::max(r.x, bounds.x);
    const int top = std::max(r.y, bounds.y);
    // Right and bottom are inclusive, hence the -1 here and the +1 below. A region outside the
    // image ends with a width or height of 0 or less, which callers treat as empty.
    const int right = std::min(r.x + r.width - 1, bounds.x + bounds.width - 1);
    const int bottom = std::min(r.y + r.height - 1, bounds.y + bounds.height - 1);
    r.x = left;
    r.y = top;
    r.width = right - left + 1;
    r.height = bottom - top + 1;
  } else {
    r.x = r.y = 0;
    r.width = r.height = -1;
  }
  const int l = min_size_levels_per_octave;
  r.level = 0;
  r.levels_per_octave = l;
  max_size_levels_per_octave = l;

  // L * log2(ratio) is log base 2^(1/L) of the ratio, exact at powers of two.
  const float levels = static_cast<float>(l);
  auto levels_of = [levels](float ratio) { return levels * std::log2(ratio); };
  // For 640 x 480 and a 24 x 32 window: 4 * log2(26.67) = 18.95 gives 18, 4 * log2(15) = 15.63
  // gives 15. The smaller plus two makes the cap 17.
  const int fits_x = floor_to_int(levels_of(static_cast<float>(bounds.width) / window_width));
  const int fits_y = floor_to_int(levels_of(static_cast<float>(bounds.height) / window_height));
  // Summed in 64 bits so that adding 2 cannot overflow, whatever int the floor returned.
  const long long cap = static_cast<long long>(std::min(fits_x, fits_y)) + 2;
  if (cap < max_size) max_size = static_cast<int>(cap);

  if (adaptive_min > 0.0f) {
    const float ratio = adaptive_min * static_cast<float>(bounds.width) / window_width;
    // Adding 0.5 before the floor rounds to the nearest level: 0.1 * 26.67 gives 5.66, so level 6.
    // The limit can only raise the minimum, just as the one below can only lower the maximum.
    min_size = std::max(min_size, floor_to_int(levels_of(ratio) + 0.5f));
  }
  if (adaptive_max < 1.0f) {
    const float ratio = adaptive_max * static_cast<float>(bounds.width) / window_width;
    max_size = std::min(max_size, floor_to_int(levels_of(ratio) + 0.5f));
  }
}

bool search_range_t::has_search_region() const {
  if (max_size == kNoMaximumSize || min_size == kNoMaximumSize) return false;
  const Pyramid_Search_Region& r = search_region;
  return !(r.x == kUnboundedRect.x && r.y == kUnboundedRect.y && r.width == kUnboundedRect.width &&
           r.height == kUnboundedRect.height);
}

void search_range_t::include(search_range_t other) {
  min_size = std::min(min_size, other.min_size);
  if (other.max_size > max_size) {
    max_size = other.max_size;
    max_size_levels_per_octave = min_size_levels_per_octave;
  }
  // These refer to the live regions, so the union is finished in a separate rectangle before
  // search_region is overwritten.
  const Pyramid_Search_Region& a = search_region;
  const Pyramid_Search_Region& b = other.search_region;
  const Rect_Generic<int> both =
      Rect_Generic<int>(a.x, a.y, a.width, a.height)
          .bounding_union(Rect_Generic<int>(b.x, b.y, b.width, b.height));
  search_region =
      Pyramid_Search_Region{both.x, both.y, both.width, both.height, 0, min_size_levels_per_octave};
}

void detection_parameters_t::set_search_pruning_aggressiveness(int level) {
  struct preset_t {
    int levels_per_octave;
    bool early_stop, two_pass;
    float early_stop_confidence;
    int early_stop_levels, refine_level_radius, refine_half_size;
  };
  // The row index is the aggressiveness level; the step falls from 4 to 2 along the table.
  static constexpr preset_t kPresets[] = {
      {4, false, false, 3.0f, 5, 1, 8}, {4, false, true, 3.0f, 5, 1, 8},
      {4, true, true, 3.0f, 5, 1, 8},   {4, true, true, 3.0f, 4, 1, 8},
      {4, true, true, 2.0f, 4, 1, 8},   {3, true, true, 2.0f, 3, 3, 12},
      {3, true, true, 2.0f, 3, 1, 8},   {2, true, true, 2.0f, 2, 1, 8},
  };
  // Must precede the table access, which has no bounds check of its own.
  if (level < 0 || level > 7) {
    ZVR_RAISE(ERR_UNIMPLEMENTED, "detection_parameters_t::set_search_pruning_aggressiveness", 242);
  }
  const preset_t& p = kPresets[level];
  // Going through set_step keeps the region and both size limits on the same step.
  set_step(p.levels_per_octave);
  early_stop = p.early_stop;
  two_pass = p.two_pass;
  early_stop_confidence = p.early_stop_confidence;
  early_stop_levels = p.early_stop_levels;
  refine_level_radius = p.refine_level_radius;
  refine_half_size = p.refine_half_size;
}
