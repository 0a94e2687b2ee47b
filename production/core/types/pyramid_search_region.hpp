// Pyramid_Search_Region: a rectangle tagged with the pyramid level it is known at.
//
// A detection pyramid shrinks by 2^(1 / levels_per_octave) per level, so a region known at one
// level is carried to another by rescale_to_level, growing or shrinking it to whole pixels.
// A plain value type.
#pragma once

#include "production/core/general/rect.hpp"

struct Pyramid_Search_Region {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int level = 0;
  int levels_per_octave = 1;

  // The region at target_level with the same levels per octave: grown to cover every pixel the
  // region touches (inward = false) or shrunk to the pixels wholly inside it (inward = true).
  // The same level gives an exact copy. Arithmetic is single precision.
  Pyramid_Search_Region rescale_to_level(int target_level, bool inward) const;

  bool operator==(const Pyramid_Search_Region&) const = default;
};

// The rectangle that stands for an unlimited region: every coordinate from -99999999 to
// 99999999 on both axes. A search region equal to it means the whole image.
inline const Rect_Generic<int> kUnboundedRect(-99999999, -99999999, 199999999, 199999999);
