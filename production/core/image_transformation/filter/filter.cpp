/*
 * Applies a separable filter with any tap range in plain scalar loops and gives a value to the
 * positions whose footprint leaves the input. apply() is the entry point: it cuts the output
 * window down to the supported region, runs one or both passes there through the virtual methods,
 * then fills the rest according to the mode. Coordinates are absolute throughout, so input,
 * temporary and output planes are addressed with the same x and y.
 */
#include "production/core/image_transformation/filter/filter.hpp"

#include <algorithm>

#include "production/core/general/exception.hpp"

Filter::Filter(int first, int last, int unsupported_mode, int direction)
    : unsupported_mode_(unsupported_mode), direction_(direction) {
  taps_.allocate(first, last);
}

Filter::~Filter() = default;

namespace {

// Narrows one axis [start, start + length) by the taps reaching before (first < 0) and after
// (last > 0) each output.
void shrink_axis(int& start, int& length, int first, int last) {
  // The end is saved before start moves. For start 0, length 10 and taps -2 ... 2, start becomes 2
  // and the length 10 - 2 - 2 = 6, positions 2 ... 7. A window shorter than the taps' reach gives
  // a length of zero or less, which apply() meets as an empty region.
  const int old_end = start + length;
  if (first < 0) {
    start -= first;
    length += first;
  }
  if (last > 0) length = old_end - start - last;
}

}  // namespace

Rect_Generic<int> supported_bounds(const Rect_Generic<int>& window, int direction, int first,
                                   int last) {
  Rect_Generic<int> r = window;
  if (direction == Filter::HORIZONTAL || direction == Filter::BOTH)
    shrink_axis(r.x, r.width, first, last);
  if (direction == Filter::VERTICAL || direction == Filter::BOTH)
    shrink_axis(r.y, r.height, first, last);
  return r;
}

void Filter::filter_horizontal(const Float_Matrix& in, Float_Matrix out) const {
  for (int y = out.y_start(); y <= out.y_end(); ++y) {
    const float* from = in.row(y);
    float* to = out.row(y);
    for (int x = out.x_start(); x <= out.x_end(); ++x) {
      float s = 0.0f;
      // Filter_5 has to reproduce these sums bit for bit, so the start from 0 and the increasing j
      // are part of the result.
      for (int j = first(); j <= last(); ++j) s += from[x + j] * taps_[j];
      to[x] = s;
    }
  }
}

void Filter::filter_vertical(const Float_Matrix& in, Float_Matrix out) const {
  for (int y = out.y_start(); y <= out.y_end(); ++y) {
    float* to = out.row(y);
    for (int x = out.x_start(); x <= out.x_end(); ++x) {
      float s = 0.0f;
      for (int j = first(); j <= last(); ++j) s += in(x, y + j) * taps_[j];
      to[x] = s;
    }
  }
}

void Filter::filter_both(const Float_Matrix& in, const Rect_Generic<int>& t_window,
                         Float_Matrix out) const {
  // The temporary plane keeps absolute coordinates, which lets the vertical pass read it as if it
  // were the input. t_window must therefore hold the rows that out's footprints reach.
  Float_Matrix t;
  t.allocate(t_window);
  filter_horizontal(in, t);
  filter_vertical(t, out);
}

Rect_Generic<int> Filter::output_bounds(const Rect_Generic<int>& input_window) const {
  switch (unsupported_mode_) {
    case UNSUPPORTED_SHRINK:
      return supported_bounds(input_window, direction_, first(), last());
    case UNSUPPORTED_COPY_INPUT:
    case UNSUPPORTED_ZERO:
    case UNSUPPORTED_REPLICATE:
      return input_window;
    default:
      ZVR_RAISE(ERR_UNIMPLEMENTED, "Filter::output_bounds", 147);
  }
}

void Filter::apply(const Float_Matrix& in, Float_Matrix out) const {
  const Rect_Generic<int> window = in.bounds();
  const Rect_Generic<int> supported = supported_bounds(window, direction_, first(), last());
  // out may be smaller than the supported region or stick out of it; only the overlap is computed.
  const Rect_Generic<int> v = out.bounds().intersection(supported);
  if (!v.is_empty()) {
    if (direction_ == HORIZONTAL) {
      filter_horizontal(in, out.window(v));
    } else if (direction_ == VERTICAL) {
      filter_vertical(in, out.window(v));
    } else {
      // The horizontal results the vertical pass reads: V's columns, and V's rows widened by
      // the taps' reach, inside the input window.
      const Rect_Generic<int> columns =
          out.bounds().intersection(supported_bounds(window, HORIZONTAL, first(), last()));
      // For an 8-row input, taps -2 ... 2 and a full-size output, v covers rows 2 ... 5 and the
      // horizontal pass has to supply rows 0 ... 7.
      const int row_first = std::max(v.y + first(), window.y);
      const int row_last = std::min(v.y + v.height - 1 + last(), window.y + window.height - 1);
      filter_both(in,
                  Rect_Generic<int>::from_ranges(columns.x, columns.x + columns.width - 1,
                                                 row_first, row_last),
                  out.window(v));
    }
  }
  // Runs after the filtering because replication reads finished samples from out. It stands
  // outside the test above since an output window lying wholly in the border still needs its
  // values.
  if (unsupported_mode_ != UNSUPPORTED_SHRINK) assign_unsupported_values(in, out, direction_);
}

void Filter::assign_unsupported_values(const Float_Matrix& in, Float_Matrix out,
                                       int direction) const {
  const int mode = unsupported_mode_;
  if (mode != UNSUPPORTED_COPY_INPUT && mode != UNSUPPORTED_ZERO && mode != UNSUPPORTED_REPLICATE) {
    ZVR_RAISE(ERR_UNIMPLEMENTED, "Filter::assign_unsupported_values", 206);
  }
  const Rect_Generic<int> s = supported_bounds(in.bounds(), direction, first(), last());
  const Rect_Generic<int> out_window = out.bounds();
  if (s.is_empty()) {
    // Nothing is supported: the whole output window is border.
    if (mode == UNSUPPORTED_ZERO) {
      out.fill(0.0f);
    } else {
      in.copy_region_to(out);
    }
    return;
  }
  Rect_Generic<int> borders[4];
  // The rectangles surround the supported region, so filling them leaves the filtered samples
  // untouched.
  out_window.border_rectangles(s, borders);
  for (const Rect_Generic<int>& b : borders) {
    const Rect_Generic<int> part = b.intersection(out_window);
    if (part.is_empty()) continue;
    if (mode == UNSUPPORTED_COPY_INPUT) {
      in.copy_region_to(out.window(part));
    } else if (mode == UNSUPPORTED_ZERO) {
      out.window(part).fill(0.0f);
    } else {
      const int x_last = s.x + s.width - 1;
      const int y_last = s.y + s.height - 1;
      for (int y = part.y; y < part.y + part.height; ++y) {
        // Clamping picks the nearest supported position: with supported columns 2 ... 7, x = 0
        // takes column 2 and x = 9 takes column 7. The source always lies inside the supported
        // region, so the order of the four borders does not matter.
        const float* nearest_row = out.row(std::clamp(y, s.y, y_last));
        float* to = out.row(y);
        for (int x = part.x; x < part.x + part.width; ++x)
          to[x] = nearest_row[std::clamp(x, s.x, x_last)];
      }
    }
  }
}
