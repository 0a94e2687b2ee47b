#include "production/core/image_transformation/wavelet_transform.hpp"

#include <algorithm>
#include <cstdint>

#include "production/core/general/exception.hpp"
#include "production/core/general/halve_bounds.hpp"
#include "production/core/general/threading/parallel_rows.hpp"
#include "production/core/image_transformation/filter/filter.hpp"

namespace {

constexpr int kTapFirst = -1;
constexpr int kTapLast = 2;

// The pair of filters at one anchor: low into `low`, high into `high`.
inline void filter_pair(float before, float at, float after, float after2, float& low,
                        float& high) {
  const float h = 3.0f * after + after2;
  const float l = 3.0f * at + before;
  low = h + l;
  high = h - l;
}

// Sets the four bands to window o (order 3, 2, 1, 0); false, with empty bands, when o is empty.
bool size_bands(Wavelet_Level& level, const Rect_Generic<int>& o) {
  if (o.is_empty()) {
    for (Float_Matrix& b : level.band) b = Float_Matrix();
    return false;
  }
  for (int b = 3; b >= 0; --b) level.band[b].resize_to(o);
  return true;
}

// The vertical pair at anchor row a of s, over columns j0 … j0 + n - 1, into low and high.
void vertical_pair_row(const Float_Matrix& s, int a, int j0, int n, float* low, float* high) {
  const float* before = s.row(a - 1) + j0;
  const float* at = s.row(a) + j0;
  const float* after = s.row(a + 1) + j0;
  const float* after2 = s.row(a + 2) + j0;
  for (int j = 0; j < n; ++j) filter_pair(before[j], at[j], after[j], after2[j], low[j], high[j]);
}

// The horizontal pair along v (indexed by absolute column) at anchors step·j, for the columns
// j0 … j1 of low and high (indexed by absolute column too).
void horizontal_pair_row(const float* v, int j0, int j1, int step, float* low, float* high) {
  for (int j = j0; j <= j1; ++j) {
    const int a = step * j;
    filter_pair(v[a - 1], v[a], v[a + 1], v[a + 2], low[j], high[j]);
  }
}

// One level with anchors step·i (rows) and step·j (columns); windows v (the vertical pass's
// results) and o given. Row by row: the vertical pair of a row goes to two rows of the working
// thread's scratch memory, and the horizontal pairs read it there, so no plane of vertical
// results is ever held.
void one_level(const Float_Matrix& source, Wavelet_Level& level, const Rect_Generic<int>& v,
               const Rect_Generic<int>& o, int step, bool parallel) {
  if (v.is_empty() || !size_bands(level, o)) {
    size_bands(level, Rect_Generic<int>());
    return;
  }
  const Float_Matrix* band = level.band;
  const int row_samples = v.width * 4;
  auto rows = [&](int first, int last) {
    float* low = thread_scratch<float>(Scratch_Slot::band, 2 * static_cast<size_t>(v.width));
    float* high = low + v.width;
    for (int i = first; i < last; ++i) {
      vertical_pair_row(source, step * i, v.x, v.width, low, high);
      horizontal_pair_row(low - v.x, o.x, o.x + o.width - 1, step, band[3].row(i), band[2].row(i));
      horizontal_pair_row(high - v.x, o.x, o.x + o.width - 1, step, band[1].row(i), band[0].row(i));
    }
  };
  if (parallel) {
    parallel_rows(o.y, o.y + o.height, row_samples, rows);
  } else {
    rows(o.y, o.y + o.height);
  }
}

}  // namespace

Wavelet_Transform::~Wavelet_Transform() = default;

void critically_sampled_4_4(const Float_Matrix& source, Wavelet_Level& level) {
  const Rect_Generic<int> w = source.bounds();
  const Rect_Generic<int> v =
      halve_bounds_vertical(supported_bounds(w, Filter::VERTICAL, kTapFirst, kTapLast), 0);
  const Rect_Generic<int> o =
      halve_bounds_horizontal(supported_bounds(v, Filter::HORIZONTAL, kTapFirst, kTapLast), 0);
  one_level(source, level, v, o, 2, true);
}

void undecimated_4_4(const Float_Matrix& source, Wavelet_Level& level) {
  const Rect_Generic<int> v =
      supported_bounds(source.bounds(), Filter::VERTICAL, kTapFirst, kTapLast);
  const Rect_Generic<int> o = supported_bounds(v, Filter::HORIZONTAL, kTapFirst, kTapLast);
  one_level(source, level, v, o, 1, true);
}

void extract_phase(const Float_Matrix& source, const Float_Matrix& destination, int x_phase,
                   int y_phase) {
  parallel_rows(destination.y_start(), destination.y_end() + 1, 2LL * destination.width(),
                [&](int first, int last) {
                  for (int y = first; y < last; ++y) {
                    const float* from = source.row(2 * y + y_phase) + x_phase;
                    float* to = destination.row(y);
                    for (int x = destination.x_start(); x <= destination.x_end(); ++x) {
                      to[x] = from[2 * x];
                    }
                  }
                });
}

void interleave_phases(const Float_Matrix& a00, const Float_Matrix& a01, const Float_Matrix& a10,
                       const Float_Matrix& a11, Float_Matrix& destination) {
  const Float_Matrix* parts[2][2] = {{&a00, &a01}, {&a10, &a11}};  // [x phase][y phase]
  // The window the components cover together: for full components, columns
  // min(2·first of a00, 2·first of a11 + 1) … max(2·last of a00, 2·last of a11 + 1), and the
  // same for rows. A component left empty by a narrow source does not widen it.
  int x_first = INT32_MAX, x_last = INT32_MIN, y_first = INT32_MAX, y_last = INT32_MIN;
  for (int px = 0; px < 2; ++px) {
    for (int py = 0; py < 2; ++py) {
      const Float_Matrix& a = *parts[px][py];
      if (a.bounds().is_empty()) continue;
      x_first = std::min(x_first, 2 * a.x_start() + px);
      x_last = std::max(x_last, 2 * a.x_end() + px);
      y_first = std::min(y_first, 2 * a.y_start() + py);
      y_last = std::max(y_last, 2 * a.y_end() + py);
    }
  }
  if (x_first > x_last || y_first > y_last) {
    destination = Float_Matrix();
    return;
  }
  destination.resize_to(Rect_Generic<int>::from_ranges(x_first, x_last, y_first, y_last));
  for (int px = 0; px < 2; ++px) {
    for (int py = 0; py < 2; ++py) {
      const Float_Matrix& a = *parts[px][py];
      parallel_rows(a.y_start(), a.y_end() + 1, 2LL * a.width(), [&](int first, int last) {
        for (int y = first; y < last; ++y) {
          const float* from = a.row(y);
          float* to = destination.row(2 * y + py) + px;
          for (int x = a.x_start(); x <= a.x_end(); ++x) to[2 * x] = from[x];
        }
      });
    }
  }
}

void dilated_4_4(const Float_Matrix& source, Wavelet_Level& level) {
  const Rect_Generic<int> w = source.bounds();
  Wavelet_Level q[2][2];  // [x phase][y phase]
  for (int px = 0; px < 2; ++px) {
    for (int py = 0; py < 2; ++py) {
      const Rect_Generic<int> r = halve_bounds(w, px, py);
      Float_Matrix p;
      if (!r.is_empty()) {
        p.allocate(r);
        extract_phase(source, p, px, py);
      }
      undecimated_4_4(p, q[px][py]);
    }
  }
  for (int b = 3; b >= 0; --b) {
    interleave_phases(q[0][0].band[b], q[0][1].band[b], q[1][0].band[b], q[1][1].band[b],
                      level.band[b]);
  }
}

void decimate_bands(const Wavelet_Level& source, Wavelet_Level& destination) {
  for (int b : {3, 1, 2, 0}) {
    const Rect_Generic<int> r = halve_bounds(source.band[b].bounds(), 0, 0);
    Float_Matrix d;
    if (!source.band[b].bounds().is_empty() && !r.is_empty()) {
      d.allocate(r);
      extract_phase(source.band[b], d, 0, 0);
    }
    destination.band[b] = d;
  }
}

void Wavelet_Transform::create(const Float_Matrix& input, int wavelet_type, int transform_kind,
                               int levels) {
  wavelet_type_ = wavelet_type;
  transform_kind_ = transform_kind;
  switch (transform_kind) {
    case 0:
      num_levels_ = 2;
      for (Wavelet_Level& l : levels_)
        for (Float_Matrix& b : l.band) b = Float_Matrix();
      return;
    case 1:
      if (levels == 2) {
        critically_sampled_4_4(input, levels_[0]);
        critically_sampled_4_4(levels_[0].band[3], levels_[1]);
      } else if (levels == 3) {
        for (Wavelet_Level& l : levels_)
          for (Float_Matrix& b : l.band) b = Float_Matrix();
        num_levels_ = 3;
        critically_sampled_4_4(input, levels_[0]);
        critically_sampled_4_4(levels_[0].band[3], levels_[1]);
        critically_sampled_4_4(levels_[1].band[3], levels_[2]);
      } else {
        ZVR_RAISE(ERR_UNIMPLEMENTED, "Wavelet_Transform::create", 251);
      }
      return;
    case 2:
      critically_sampled_4_4(input, levels_[0]);
      undecimated_4_4(levels_[0].band[3], levels_[1]);
      return;
    case 3:
      undecimated_4_4(input, levels_[0]);
      dilated_4_4(levels_[0].band[3], levels_[1]);
      return;
    default:
      ZVR_RAISE(ERR_UNIMPLEMENTED, "Wavelet_Transform::create", 271);
  }
}
