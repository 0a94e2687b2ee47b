#include "production/core/image_transformation/batch_lighting_correction.hpp"

#include <algorithm>

#include "production/core/general/exception.hpp"

namespace batch_lighting_correction {
namespace {

// The fixed regions of type 2, relative to the window corner (inclusive ranges).
struct Fixed_Region {
  int row_first, row_last, column_first, column_last;
};

// The region for B, or nullptr when B is not one of the compiled-in regions.
const Fixed_Region* fixed_region(const Rect_Generic<int>& b) {
  static constexpr Fixed_Region kX0{0, 23, 0, 23};
  static constexpr Fixed_Region kX9{11, 32, 9, 20};
  static constexpr Fixed_Region kX11Narrow{18, 32, 11, 20};
  static constexpr Fixed_Region kX11{11, 32, 11, 22};
  static constexpr Fixed_Region kX12{12, 22, 12, 19};
  static constexpr Fixed_Region kX13{11, 32, 13, 24};
  switch (b.x) {
    case 0:
      return &kX0;
    case 9:
      return &kX9;
    case 11:
      return b.width == 10 ? &kX11Narrow : &kX11;
    case 12:
      return &kX12;
    case 13:
      return &kX13;
    default:
      return nullptr;
  }
}

// The brightest sample of the region, at least 64. The region is fixed by the models, not by
// the window size, so it is clipped to the plane: reading stays inside the plane whatever a
// descriptor holds (for the compiled-in models the bounds test keeps it inside anyway).
float region_maximum(const Float_Matrix& plane, int x, int y, const Fixed_Region& r) {
  const int row_first = std::max(y + r.row_first, plane.y_start());
  const int row_last = std::min(y + r.row_last, plane.y_end());
  const int column_first = std::max(x + r.column_first, plane.x_start());
  const int column_last = std::min(x + r.column_last, plane.x_end());
  float m = 64.0f;
  for (int row = row_first; row <= row_last; ++row) {
    const float* p = plane.row(row);
    for (int c = column_first; c <= column_last; ++c) m = std::max(m, p[c]);
  }
  return m;
}

}  // namespace

lighting_correction::correction_t compute_correction_values(const Float_Matrix& plane, int x, int y,
                                                            const Stage_Meta_Data& stage) {
  const Rect_Generic<int>& a = stage.window;
  const Rect_Generic<int>& b = stage.correction_region;
  switch (stage.lighting_correction) {
    case 0:
      return {1.0f, 1.0f};
    case 1:
      return lighting_correction::compute_contrast_correction(plane, x, y);
    case 2:
      if (const Fixed_Region* r = fixed_region(b)) {
        const float gain = 255.0f / region_maximum(plane, x, y, *r);
        return {gain, gain};
      }
      return lighting_correction::compute_max_correction_columns(plane, x, y, a, b);
    case 3:
      return lighting_correction::compute_max_correction_columns(plane, x, y, a, b);
    case 4:
      return lighting_correction::compute_max_correction_rows(plane, x, y, a, b);
    default:
      ZVR_RAISE(ERR_UNIMPLEMENTED, "batch_lighting_correction::compute_correction_values", 124);
  }
}

Array<lighting_correction::correction_t> apply(const Float_Matrix& plane,
                                               const Array<Candidate>& candidates,
                                               const Stage_Meta_Data& stage) {
  const int n = candidates.size();
  Array<lighting_correction::correction_t> gains(n);
  const Rect_Generic<int>& a = stage.window;
  for (int i = 0; i < n; ++i) {
    const Candidate& c = candidates[i];
    const int x = c.x << c.resolution;
    const int y = c.y << c.resolution;
    // The bound is x + A.width ≤ x_end (not x_end + 1): a window whose last column is the
    // plane's last column is not corrected.
    if (y + a.height > plane.y_end() || x + a.width > plane.x_end() || y < plane.y_start() ||
        x < plane.x_start()) {
      gains[i] = {1.0f, 1.0f};
    } else {
      gains[i] = compute_correction_values(plane, x, y, stage);
    }
  }
  return gains;
}

}  // namespace batch_lighting_correction
