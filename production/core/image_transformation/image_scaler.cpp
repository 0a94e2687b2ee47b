#include "production/core/image_transformation/image_scaler.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/general/halve_bounds.hpp"
#include "production/core/types/ranged_array.hpp"

Image_Scaler::Image_Scaler(int halving_level, int smoothing_level)
    : halving_filter_(new Filter_5(halving_level)),
      smoothing_filter_(new Filter_5(smoothing_level)) {}

Image_Scaler::~Image_Scaler() = default;

Rect_Generic<int> Image_Scaler::downsampled_bounds(const Rect_Generic<int>& r) {
  return halve_bounds(r, 0, 0);
}

void Image_Scaler::scale(const Float_Matrix& in, float s, Float_Matrix out) const {
  // Written so that a NaN factor is refused too.
  if (!(s < 2.0f && s > 0.5f)) ZVR_RAISE(ERR_UNIMPLEMENTED, "Image_Scaler::scale", 43);
  if (s == 1.0f) {
    smoothing_filter_->apply(in, out);
    return;
  }
  Float_Matrix t;
  t.allocate(in.bounds());
  smoothing_filter_->apply(in, t);

  const int ox0 = out.x_start(), ox1 = out.x_end();
  const int oy0 = out.y_start(), oy1 = out.y_end();
  if (ox1 < ox0 || oy1 < oy0) return;
  // One division per output coordinate, shared by the rows and the columns.
  const int k_lo = std::min(ox0, oy0);
  const int k_hi = std::max(ox1, oy1);
  Ranged_Array<int> index;
  Ranged_Array<float> fraction;
  index.allocate(k_lo, k_hi);
  fraction.allocate(k_lo, k_hi);
  for (int k = k_lo; k <= k_hi; ++k) {
    const float r = static_cast<float>(k) / s;
    const float whole = std::floor(r);
    index[k] = static_cast<int>(whole);
    fraction[k] = r - whole;
  }

  for (int y = oy0; y <= oy1; ++y) {
    const int iy = index[y];
    const float u = fraction[y];
    const float* t0 = t.row(iy);
    const float* t1 = u != 0.0f ? t.row(iy + 1) : nullptr;  // a zero weight is not read
    float* to = out.row(y);
    for (int x = ox0; x <= ox1; ++x) {
      const int ix = index[x];
      const float v = fraction[x];
      const float uv = u * v;
      const double w00 = ((1.0 - u) - v) + uv;
      double sum = static_cast<double>(t0[ix]) * w00;
      if (v != 0.0f) sum += static_cast<double>((v - uv) * t0[ix + 1]);
      if (u != 0.0f) {
        sum += static_cast<double>((u - uv) * t1[ix]);
        if (v != 0.0f) sum += static_cast<double>(uv * t1[ix + 1]);
      }
      to[x] = static_cast<float>(sum);
    }
  }
}

void Image_Scaler::upsample(const Float_Matrix& in, Float_Matrix out) const {
  for (int y = out.y_start(); y <= out.y_end(); ++y) {
    const int g = y >> 1;  // ⌊y / 2⌋, negative y included
    const bool odd_row = (y & 1) != 0;
    const float* r0 = in.row(g);
    const float* r1 = odd_row ? in.row(g + 1) : nullptr;
    float* to = out.row(y);
    for (int x = out.x_start(); x <= out.x_end(); ++x) {
      const int h = x >> 1;
      const bool odd_column = (x & 1) != 0;
      if (!odd_row) {
        to[x] = odd_column ? (r0[h] + r0[h + 1]) * 0.5f : r0[h];
      } else if (!odd_column) {
        to[x] = (r0[h] + r1[h]) * 0.5f;
      } else {
        to[x] = (((r0[h] + r1[h]) + r0[h + 1]) + r1[h + 1]) * 0.25f;
      }
    }
  }
}
