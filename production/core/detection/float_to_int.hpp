// Float-to-int conversion without undefined behaviour.
//
// Values reach the detection core from stored files and user settings, so a NaN or an
// out-of-range float must convert to something defined. These give INT_MIN for NaN and for any
// value outside the int range: the value the processor's own conversion produces, so that a
// search fitted to such a value simply has no level to search.
#pragma once

#include <climits>
#include <cmath>

namespace detection_numeric {

// The truncation of v toward zero, or INT_MIN.
inline int truncate_to_int(double v) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT_MIN;
  return static_cast<int>(v);
}

// v rounded to the nearest integer, halves away from zero, or INT_MIN.
inline int round_to_int(double v) { return truncate_to_int(std::round(v)); }

// floor(v), or INT_MIN.
inline int floor_to_int(double v) { return truncate_to_int(std::floor(v)); }

}  // namespace detection_numeric
