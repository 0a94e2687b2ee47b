/*
 * Carries a region between pyramid levels by scaling its first and last pixel coordinates, then
 * rounding them outward or inward.
 */
#include "production/core/types/pyramid_search_region.hpp"

#include <cmath>

Pyramid_Search_Region Pyramid_Search_Region::rescale_to_level(int target_level, bool inward) const {
  if (target_level == level) return *this;
  // A higher level is a smaller image, so the scale is below 1 when moving up.
  const float exponent =
      static_cast<float>(level - target_level) / static_cast<float>(levels_per_octave);
  // With 4 levels per octave, going from level 0 to level 4 gives 2^-1 = 0.5.
  const float g = std::pow(2.0f, exponent);
  const float x0 = static_cast<float>(x) * g;
  const float y0 = static_cast<float>(y) * g;
  // The last pixel is scaled, not the edge after it, so the sizes below add 1 back.
  const float x1 = static_cast<float>(x + width - 1) * g;
  const float y1 = static_cast<float>(y + height - 1) * g;

  Pyramid_Search_Region out = *this;
  out.level = target_level;
  if (inward) {
    out.x = static_cast<int>(std::ceil(x0));
    out.y = static_cast<int>(std::ceil(y0));
    // A region can vanish here: x = 1, width = 1 at scale 0.5 gives ceil(0.5) = 1 and floor(0.5) =
    // 0, so width 0.
    out.width = static_cast<int>(std::floor(x1)) - out.x + 1;
    out.height = static_cast<int>(std::floor(y1)) - out.y + 1;
  } else {
    out.x = static_cast<int>(std::floor(x0));
    out.y = static_cast<int>(std::floor(y0));
    out.width = static_cast<int>(std::ceil(x1)) - out.x + 1;
    out.height = static_cast<int>(std::ceil(y1)) - out.y + 1;
  }
  return out;
}
