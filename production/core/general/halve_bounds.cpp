/*
 * Moves both ends of an axis inward to the nearest sample of the wanted parity, then halves them
 * with a flooring shift.
 */
#include "production/core/general/halve_bounds.hpp"

namespace {

// Halves one axis (start, size) in place.
void halve_axis(int& start, int& size, int phase) {
  int first = start;
  if ((first & 1) != phase) first += 1;
  int last = start + size - 1;
  if ((last & 1) != phase) last -= 1;
  int new_start = first >> 1;  // arithmetic shift: -3 -> -2, -1 -> -1
  // With no matching sample the size becomes 0: start 4, size 1, phase 1 gives first 5, last 3,
  // and 1 - 2 + 1 = 0.
  size = (last >> 1) - new_start + 1;
  start = new_start;
}

}  // namespace

Rect_Generic<int> halve_bounds(const Rect_Generic<int>& r, int x_phase, int y_phase) {
  Rect_Generic<int> out = r;
  halve_axis(out.x, out.width, x_phase);
  halve_axis(out.y, out.height, y_phase);
  return out;
}

Rect_Generic<int> halve_bounds_vertical(const Rect_Generic<int>& r, int y_phase) {
  Rect_Generic<int> out = r;
  halve_axis(out.y, out.height, y_phase);
  return out;
}

Rect_Generic<int> halve_bounds_horizontal(const Rect_Generic<int>& r, int x_phase) {
  Rect_Generic<int> out = r;
  halve_axis(out.x, out.width, x_phase);
  return out;
}
