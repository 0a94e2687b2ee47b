// Windows of planes subsampled by two.
//
// When a plane is subsampled by two, the samples kept are those whose coordinate has the given
// parity (phase 0 or 1; compared with the coordinate's lowest two's-complement bit), and a
// kept sample at coordinate c lands at floor(c / 2). These functions give the window of the
// half-resolution plane. Pure functions: safe on any thread.
#pragma once

#include "production/core/general/rect.hpp"

// Both directions halved.
Rect_Generic<int> halve_bounds(const Rect_Generic<int>& r, int x_phase, int y_phase);
// y and height halved; x and width copied.
Rect_Generic<int> halve_bounds_vertical(const Rect_Generic<int>& r, int y_phase);
// x and width halved; y and height copied.
Rect_Generic<int> halve_bounds_horizontal(const Rect_Generic<int>& r, int x_phase);
