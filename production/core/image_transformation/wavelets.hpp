// Constants of the wavelet coefficient normalisation.
//
// The thresholds are floors (method 2) or cut-offs (method 1) of the local coefficient energy
// per level, defined for wavelet type 0 only. normalization_scale weighs the summed energy of
// the two oriented bands (18 absolute values around a position) in both methods; it is 1/9,
// the weight the single-band normalisations give their nine values, so the oriented measure is
// the sum of the two bands' mean absolute values. It is never written.
#pragma once

#include "production/core/general/exception.hpp"

namespace wavelets {

inline constexpr float normalization_scale = 1.0f / 9.0f;

struct normalization_thresholds {
  float threshold_LL;        // band 3
  float threshold_HH;        // band 0
  float threshold_oriented;  // bands 1 and 2
  bool skip_low_band;        // band 3 is not normalised
};

// Thresholds of level 0 or 1; a wavelet type other than 0 raises ERR_UNIMPLEMENTED.
inline normalization_thresholds get_normalization_thresholds(int wavelet_type, int level) {
  if (wavelet_type != 0) {
    ZVR_RAISE(ERR_UNIMPLEMENTED, "wavelets::get_normalization_thresholds", 112);
  }
  if (level == 0) return {6e11f, 30.0f, 60.0f, true};
  return {600.0f, 600.0f, 1800.0f, false};
}

// The subsampling exponent of the bands of `level` (from 1) in a transform of kind 1, 2 or 3:
// kind 1 halves at every level, kind 2 only at the first, kind 3 never. Any other kind raises
// ERR_UNIMPLEMENTED.
inline int get_resolution(int transform_kind, int level) {
  switch (transform_kind) {
    case 1:
      return level;
    case 2:
      return 1;
    case 3:
      return 0;
    default:
      ZVR_RAISE(ERR_UNIMPLEMENTED, "wavelets::get_resolution", 72);
  }
}

}  // namespace wavelets
