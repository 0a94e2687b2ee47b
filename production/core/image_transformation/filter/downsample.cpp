// Filter::downsample: the smoothed halving of float and byte planes.
#include <cstdint>

#include "production/core/image_transformation/filter/filter.hpp"
#include "production/core/image_transformation/filter/filter_rows.hpp"
#include "production/core/image_transformation/filter/parallel_rows.hpp"

namespace {

// Smallest even integer ≥ v, and ⌊v / 2⌋, for negative values too.
inline int even_at_or_after(int v) { return v + (v & 1); }
inline int half_floor(int v) { return v >> 1; }

// Byte passes store the sum truncated toward zero, low eight bits kept.
inline unsigned char store(float s, unsigned char*) {
  return static_cast<unsigned char>(static_cast<std::int32_t>(s));
}
inline float store(float s, float*) { return s; }

template <typename T>
inline float sum5(T a0, T a1, T a2, T a3, T a4, const float* t) {
  float s = 0.0f;
  s += static_cast<float>(a0) * t[0];
  s += static_cast<float>(a1) * t[1];
  s += static_cast<float>(a2) * t[2];
  s += static_cast<float>(a3) * t[3];
  s += static_cast<float>(a4) * t[4];
  return s;
}

// T(c0 + k, r) = filtered I at column c0 + 2k, for the rows and columns of H.
template <typename E>
void apply_horizontal_downsample(const float* t, const Matrix<E>& in, const Matrix<E>& tmp,
                                 const Rect_Generic<int>& h) {
  const int c0 = even_at_or_after(h.x);
  const int last = h.x + h.width - 1;
  if (c0 > last) return;
  const int n = (last - c0) / 2 + 1;
  const int r0 = h.y;
  const int r1 = h.y + h.height - 1;
#pragma omp parallel for schedule(static) if (parallel_worthwhile(2LL * n * h.height))
  for (int r = r0; r <= r1; ++r) {
    const E* from = in.row(r) + c0;
    E* to = tmp.row(r) + c0;
    if constexpr (sizeof(E) == sizeof(float)) {
      filter_rows::horizontal_even(from, to, n, t);
    } else {
      for (int k = 0; k < n; ++k) {
        const E* a = from + 2 * k;
        to[k] = store(sum5(a[-2], a[-1], a[0], a[1], a[2], t), to);
      }
    }
  }
}

// O(b/2 + k, R/2) = filtered T at row R, for the even rows R of S.
template <typename E>
void apply_vertical_downsample(const float* t, const Matrix<E>& tmp, const Matrix<E>& out,
                               const Rect_Generic<int>& s) {
  const int b = even_at_or_after(s.x);
  const int n = half_floor(s.x + s.width - 1) - half_floor(b) + 1;
  const int first_row = even_at_or_after(s.y);
  const int last_row = s.y + s.height - 1;
  if (n <= 0 || first_row > last_row) return;
  const int rows = (last_row - first_row) / 2 + 1;
#pragma omp parallel for schedule(static) if (parallel_worthwhile(2LL * n * rows))
  for (int i = 0; i < rows; ++i) {
    const int r = first_row + 2 * i;
    E* to = out.row(half_floor(r)) + half_floor(b);
    if constexpr (sizeof(E) == sizeof(float)) {
      const float* in_rows[5] = {tmp.row(r - 2) + b, tmp.row(r - 1) + b, tmp.row(r) + b,
                                 tmp.row(r + 1) + b, tmp.row(r + 2) + b};
      filter_rows::vertical(in_rows, to, n, t);
    } else {
      const E* a0 = tmp.row(r - 2) + b;
      const E* a1 = tmp.row(r - 1) + b;
      const E* a2 = tmp.row(r) + b;
      const E* a3 = tmp.row(r + 1) + b;
      const E* a4 = tmp.row(r + 2) + b;
      for (int k = 0; k < n; ++k) to[k] = store(sum5(a0[k], a1[k], a2[k], a3[k], a4[k], t), to);
    }
  }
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

  if (!s.is_empty() && !h.is_empty()) {
    Plane tmp;
    tmp.allocate(h);
    apply_horizontal_downsample(t, in, tmp, h);
    apply_vertical_downsample(t, tmp, out, s);
  }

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
