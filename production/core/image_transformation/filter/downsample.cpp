// Filter::downsample: the smoothed halving of float and byte planes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "production/core/image_transformation/filter/filter.hpp"
#include "production/core/image_transformation/filter/filter_rows.hpp"
#include "production/core/general/threading/parallel_rows.hpp"

namespace {

// Smallest even integer ≥ v, and ⌊v / 2⌋, for negative values too.
inline int even_at_or_after(int v) { return v + (v & 1); }
inline int half_floor(int v) { return v >> 1; }

// Output rows per strip: a strip's horizontal results (2·rows + 3 input rows) stay in L2.
constexpr int kStripRows = 32;

// O(b/2 + k, R/2) = the filtered input at (b + 2k, R), for the even rows R of S (the region
// supported both ways, whose even columns start at b). Strip by strip: the horizontal results
// of a strip's rows R - 2 … R + 2 go to the working thread's scratch memory, then the vertical
// pass reads them there. Rows shared by two strips are filtered twice, with the same values.
template <typename E>
void downsample_supported(const float* t, const Matrix<E>& in, const Matrix<E>& out,
                          const Rect_Generic<int>& s) {
  const int b = even_at_or_after(s.x);
  const int n = half_floor(s.x + s.width - 1) - half_floor(b) + 1;
  const int first_row = even_at_or_after(s.y);
  const int last_row = s.y + s.height - 1;
  if (n <= 0 || first_row > last_row) return;
  const int rows = (last_row - first_row) / 2 + 1;
  const int strips = (rows + kStripRows - 1) / kStripRows;
  const int stride = (n + 63) & ~63;  // whole cache lines per buffered row
  parallel_rows(0, strips, 4LL * n * kStripRows, [&](int strip_first, int strip_last) {
    E* buffer = thread_scratch<E>(Scratch_Slot::strip,
                                  static_cast<std::size_t>(stride) * (2 * kStripRows + 3));
    for (int strip = strip_first; strip < strip_last; ++strip) {
      const int i0 = strip * kStripRows;
      const int i1 = std::min(rows, i0 + kStripRows);
      const int top = first_row + 2 * i0 - 2;  // the input row buffered first
      const int bottom = first_row + 2 * (i1 - 1) + 2;
      for (int r = top; r <= bottom; ++r)
        filter_rows::horizontal_even(in.row(r) + b, buffer + (r - top) * stride, n, t);
      for (int i = i0; i < i1; ++i) {
        const int r = first_row + 2 * i;
        const E* base = buffer + (r - 2 - top) * stride;
        const E* const from[5] = {base, base + stride, base + 2 * stride, base + 3 * stride,
                                  base + 4 * stride};
        filter_rows::vertical(from, out.row(half_floor(r)) + half_floor(b), n, t);
      }
    }
  });
}

// O(x/2, y/2) = I(x, y) for the even positions of r.
template <typename E>
void copy_even_samples(const Matrix<E>& in, const Matrix<E>& out, const Rect_Generic<int>& r) {
  const int x_last = r.x + r.width - 1;
  for (int y = even_at_or_after(r.y); y < r.y + r.height; y += 2) {
    const E* from = in.row(y);
    E* to = out.row(half_floor(y));
    for (int x = even_at_or_after(r.x); x <= x_last; x += 2) to[half_floor(x)] = from[x];
  }
}

}  // namespace

template <typename Plane>
void Filter::downsample_plane(const Plane& in, Plane out) const {
  float t[5];
  for (int j = -2; j <= 2; ++j) t[j + 2] = taps_[j];
  const Rect_Generic<int> w = in.bounds();
  if (w.is_empty()) return;
  const Rect_Generic<int> s = supported_bounds(w, direction_, first(), last()).intersection(w);
  const Rect_Generic<int> h = supported_bounds(w, HORIZONTAL, first(), last()).intersection(w);

  if (!s.is_empty() && !h.is_empty()) downsample_supported(t, in, out, s);

  if (unsupported_mode_ != UNSUPPORTED_SHRINK) {
    if (s.is_empty()) {
      copy_even_samples(in, out, w);
      return;
    }
    Rect_Generic<int> borders[4];
    w.border_rectangles(s, borders);
    for (const Rect_Generic<int>& b : borders) {
      if (!b.is_empty()) copy_even_samples(in, out, b);
    }
  }
}

void Filter::downsample(const Float_Matrix& in, Float_Matrix out) const {
  downsample_plane(in, out);
}

void Filter::downsample(const Byte_Matrix& in, Byte_Matrix out) const { downsample_plane(in, out); }
