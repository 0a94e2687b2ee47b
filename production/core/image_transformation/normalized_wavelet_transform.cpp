/*
 * Divides wavelet coefficients by the mean absolute value of their 3 × 3 surroundings, so that
 * local structure counts and overall contrast does not. create_from first brings two source levels
 * to a common sampling, looks up thresholds per level, then runs one of two interchangeable
 * functions on each level. Output windows are one sample smaller per side, which keeps the
 * neighbourhood reads inside the source. The floor method splits its rows among threads; they
 * share the read-only source, write disjoint rows and keep temporary rows in their own scratch
 * memory.
 */
#include "production/core/image_transformation/normalized_wavelet_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "production/core/general/exception.hpp"
#include "production/core/general/threading/parallel_rows.hpp"

namespace {

constexpr float kOneNinth = 0.11111111f;

// The window shrunk by one on every side.
Rect_Generic<int> shrunk(const Rect_Generic<int>& r) {
  // Columns 0 … 9 become 1 … 8; a window only two samples wide or high ends up empty, which
  // callers must test for.
  Rect_Generic<int> s = r;
  s.adjust(1, 1, -1, -1);
  return s;
}

// New storage with window r, or the empty plane when r has no samples (a tiny source).
Float_Matrix new_plane(const Rect_Generic<int>& r) {
  Float_Matrix m;
  if (!r.is_empty()) m.allocate(r);
  return m;
}

// |a(k, y−1)| + |a(k, y)| + |a(k, y+1)|.
inline float column_sum(const float* up, const float* at, const float* down, int k) {
  return (std::fabs(up[k]) + std::fabs(at[k])) + std::fabs(down[k]);
}

// The nine absolute values around (x, y), column by column and within a column row by row.
inline float nine_sum(const Float_Matrix& a, int x, int y) {
  // Adds in one running sum, while column_sum groups by column. Float addition is not associative,
  // so the two can differ in the last bits and are not interchangeable where exact results matter.
  float s = 0.0f;
  for (int k = x - 1; k <= x + 1; ++k)
    for (int r = y - 1; r <= y + 1; ++r) s += std::fabs(a(k, r));
  return s;
}

// Rows y0 … y1 - 1 of normalize2_matrix (destination's window, clipped to those rows).
void normalize2_rows(const Float_Matrix& source, const Float_Matrix& destination, float floor,
                     int y0, int y1) {
  const int x0 = destination.x_start(), x1 = destination.x_end();
  if (x1 < x0) return;
  // The given rows may span the union of several bands, so this band may own only some of them or
  // none, in which case the loop does not run. y_end is inclusive and y1 exclusive, hence the + 1.
  y0 = std::max(y0, destination.y_start());
  y1 = std::min(y1, destination.y_end() + 1);
  for (int y = y0; y < y1; ++y) {
    const float* up = source.row(y - 1);
    const float* at = source.row(y);
    const float* down = source.row(y + 1);
    float* to = destination.row(y);
    // Running column sums: each column of three is summed once per row.
    float left = column_sum(up, at, down, x0 - 1);
    float middle = column_sum(up, at, down, x0);
    for (int x = x0; x <= x1; ++x) {
      const float right = column_sum(up, at, down, x + 1);
      const float s = (left + middle) + right;
      // With nine values of 3 and floor 1, s is 27 and the result 3 / (3 + 1) = 0.75. The sign of
      // the coefficient survives, and a floor above zero keeps the divisor positive even where the
      // surroundings are all 0.
      to[x] = at[x] / (s * kOneNinth + floor);
      left = middle;
      middle = right;
    }
  }
}

// |band 2| + |band 1| of row y over columns x0 … x1, into t (indexed by absolute column).
void oriented_energy_row(const Wavelet_Level& a, int y, int x0, int x1, float* t) {
  const float* b2 = a.band[2].row(y);
  const float* b1 = a.band[1].row(y);
  for (int x = x0; x <= x1; ++x) t[x] = std::fabs(b2[x]) + std::fabs(b1[x]);
}

// Rows y0 … y1 - 1 of the oriented bands' normalisation over o. The energy rows T(y - 1 … y + 1)
// live in three rows of the working thread's scratch memory, recycled as y advances.
void normalize2_oriented_rows(const Wavelet_Level& a, Wavelet_Level& d, const Rect_Generic<int>& o,
                              float threshold_oriented, float scale, int y0, int y1) {
  y0 = std::max(y0, o.y);
  y1 = std::min(y1, o.y + o.height);
  if (y0 >= y1) return;
  const int x0 = o.x, x1 = o.x + o.width - 1;
  const int tx0 = x0 - 1, tn = o.width + 2;  // T's columns: o widened by one on each side
  float* storage = thread_scratch<float>(Scratch_Slot::band, 3 * static_cast<size_t>(tn));
  // Subtracting tx0 lets the rows be indexed by plane column. With o.x = 5 and width 8, tx0 is 4
  // and tn is 10, so ring[1] is storage + 6 and ring[1][4] is storage[10], the second row's first
  // element.
  float* ring[3] = {storage - tx0, storage + tn - tx0, storage + 2 * tn - tx0};
  // The two rows above the first new one are computed here for every block of rows, so a block
  // never depends on another thread's progress.
  oriented_energy_row(a, y0 - 1, tx0, x1 + 1, ring[0]);
  oriented_energy_row(a, y0, tx0, x1 + 1, ring[1]);
  for (int y = y0; y < y1; ++y) {
    oriented_energy_row(a, y + 1, tx0, x1 + 1, ring[2]);
    const float* up = ring[0];
    const float* at = ring[1];
    const float* down = ring[2];
    const float* b2 = a.band[2].row(y);
    const float* b1 = a.band[1].row(y);
    float* to2 = d.band[2].row(y);
    float* to1 = d.band[1].row(y);
    float left = (up[x0 - 1] + at[x0 - 1]) + down[x0 - 1];
    float middle = (up[x0] + at[x0]) + down[x0];
    for (int x = x0; x <= x1; ++x) {
      const float right = (up[x + 1] + at[x + 1]) + down[x + 1];
      // The sum holds 18 absolute values, nine from each oriented band, so scale takes the place
      // of 1/9. Both bands are divided by the same e, which preserves their ratio and with it the
      // local orientation.
      const float e = ((left + middle) + right) * scale + threshold_oriented;
      to2[x] = b2[x] / e;
      to1[x] = b1[x] / e;
      left = middle;
      middle = right;
    }
    // Rotates rows (0, 1, 2) into (1, 2, 0): the oldest row lands in ring[2] and is overwritten by
    // the next y + 1. Swapping in the other order would rotate the wrong way.
    std::swap(ring[0], ring[1]);
    std::swap(ring[1], ring[2]);
  }
}

}  // namespace

// The source must reach one sample beyond the destination on every side. The two must not share
// storage, because row y + 1 still reads row y of the source after its result has been written.
void normalize2_matrix(const Float_Matrix& source, const Float_Matrix& destination, float floor) {
  const Rect_Generic<int> r = destination.bounds();
  if (r.is_empty()) return;
  parallel_rows(r.y, r.y + r.height, 1LL * r.width * 4, [&](int first, int last) {
    normalize2_rows(source, destination, floor, first, last);
  });
}

void normalize2_wavelet(const Wavelet_Level& a, Wavelet_Level& d, float threshold_ll,
                        float threshold_hh, float threshold_oriented, bool skip_low_band,
                        float scale) {
  // Bands 1 and 2 are read over this window too, so they must cover the same area as band 3.
  const Rect_Generic<int> o = shrunk(a.band[3].bounds());
  // When the low band is skipped, d.band[3] keeps whatever it held before.
  if (!skip_low_band) d.band[3] = new_plane(o);
  d.band[0] = new_plane(shrunk(a.band[0].bounds()));
  d.band[1] = new_plane(o);
  d.band[2] = new_plane(o);
  // One pass over the union of the rows, each row doing every band it has.
  const Rect_Generic<int> h = d.band[0].bounds();
  // The sentinels make min and max work when only one window has rows; if both are empty, y0 stays
  // above y1 and nothing runs.
  int y0 = INT32_MAX, y1 = INT32_MIN;  // rows y0 … y1 - 1
  if (!o.is_empty()) y0 = o.y, y1 = o.y + o.height;
  if (!h.is_empty()) y0 = std::min(y0, h.y), y1 = std::max(y1, h.y + h.height);
  if (y0 >= y1) return;
  const long long row_samples = 4LL * std::max(o.width, h.width) * (skip_low_band ? 3 : 4);
  parallel_rows(y0, y1, row_samples, [&](int first, int last) {
    if (!skip_low_band && !o.is_empty())
      normalize2_rows(a.band[3], d.band[3], threshold_ll, first, last);
    if (!h.is_empty()) normalize2_rows(a.band[0], d.band[0], threshold_hh, first, last);
    if (!o.is_empty()) normalize2_oriented_rows(a, d, o, threshold_oriented, scale, first, last);
  });
}

void normalize1_wavelet(const Wavelet_Level& a, Wavelet_Level& d, float threshold_ll,
                        float threshold_hh, float threshold_oriented, bool skip_low_band,
                        float scale) {
  const Rect_Generic<int> o = shrunk(a.band[3].bounds());
  if (!skip_low_band) {
    d.band[3] = new_plane(o);
    const Float_Matrix& out = d.band[3];
    for (int y = out.y_start(); y <= out.y_end(); ++y) {
      for (int x = out.x_start(); x <= out.x_end(); ++x) {
        const float m = nine_sum(a.band[3], x, y) * kOneNinth;
        // Subtracting 1 centres the low band on 0: where the coefficient equals its local mean the
        // result is about 0, the same value a cut sample gets. A threshold above zero also keeps m
        // = 0 out of the division.
        out(x, y) = threshold_ll > m ? 0.0f : a.band[3](x, y) / m - 1.0f;
      }
    }
  }
  d.band[0] = new_plane(shrunk(a.band[0].bounds()));
  {
    const Float_Matrix& out = d.band[0];
    for (int y = out.y_start(); y <= out.y_end(); ++y) {
      for (int x = out.x_start(); x <= out.x_end(); ++x) {
        const float m = nine_sum(a.band[0], x, y) * kOneNinth;
        out(x, y) = threshold_hh > m ? 0.0f : a.band[0](x, y) / m;
      }
    }
  }
  d.band[1] = new_plane(o);
  d.band[2] = new_plane(o);
  const Float_Matrix& b2 = a.band[2];
  const Float_Matrix& b1 = a.band[1];
  for (int y = o.y; y < o.y + o.height; ++y) {
    for (int x = o.x; x < o.x + o.width; ++x) {
      float s = 0.0f;
      for (int k = x - 1; k <= x + 1; ++k) {
        for (int r = y - 1; r <= y + 1; ++r) {
          s += std::fabs(b2(k, r));
          s += std::fabs(b1(k, r));
        }
      }
      const float e = s * scale;
      // One decision covers both oriented bands, so they are cut together or divided by the same
      // energy.
      const bool cut = threshold_oriented > e;
      d.band[2](x, y) = cut ? 0.0f : b2(x, y) / e;
      d.band[1](x, y) = cut ? 0.0f : b1(x, y) / e;
    }
  }
}

void Normalized_Wavelet_Transform::create_from(const Wavelet_Transform& source, int kind,
                                               int method) {
  transform_kind_ = kind;
  if (kind != 1) ZVR_RAISE(ERR_UNIMPLEMENTED, "Normalized_Wavelet_Transform::create_from", 43);

  Wavelet_Level l1, l2, l3;
  // Each decimate_bands call takes a level one step towards the critically sampled layout. Kind 1
  // needs none, kind 2 one for its second level, and kind 3 one for the first and two for the
  // second, with l3 as the intermediate.
  switch (source.transform_kind()) {
    case 1:
      l1 = source.level(0);
      l2 = source.level(1);
      break;
    case 2:
      l1 = source.level(0);
      decimate_bands(source.level(1), l2);
      break;
    case 3:
      decimate_bands(source.level(0), l1);
      decimate_bands(source.level(1), l3);
      decimate_bands(l3, l2);
      break;
    default:
      ZVR_RAISE(ERR_UNIMPLEMENTED, "Normalized_Wavelet_Transform::create_from", 68);
  }
  const wavelets::normalization_thresholds t0 =
      wavelets::get_normalization_thresholds(source.wavelet_type(), 0);
  const wavelets::normalization_thresholds t1 =
      wavelets::get_normalization_thresholds(source.wavelet_type(), 1);
  if (method != 1 && method != 2) {
    ZVR_RAISE(ERR_UNIMPLEMENTED, "Normalized_Wavelet_Transform::normalize_wavelet", 96);
  }
  // Default arguments are not part of a function's type, so calls through this pointer must pass
  // the scale explicitly.
  const auto normalize = method == 1 ? normalize1_wavelet : normalize2_wavelet;
  normalize(l1, levels_[0], t0.threshold_LL, t0.threshold_HH, t0.threshold_oriented,
            t0.skip_low_band, wavelets::normalization_scale);
  normalize(l2, levels_[1], t1.threshold_LL, t1.threshold_HH, t1.threshold_oriented,
            t1.skip_low_band, wavelets::normalization_scale);
}
