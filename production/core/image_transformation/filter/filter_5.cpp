#include "production/core/image_transformation/filter/filter_5.hpp"

#include "production/core/image_transformation/filter/parallel_rows.hpp"
#include "production/core/image_transformation/filter/smoothing_taps.hpp"

namespace {

void copy_taps(const Ranged_Array<float>& taps, float t[5]) {
  for (int j = -2; j <= 2; ++j) t[j + 2] = taps[j];
}

}  // namespace

Filter_5::Filter_5(int level) : Filter(-2, 2, UNSUPPORTED_COPY_INPUT, BOTH) {
  for (int j = -2; j <= 2; ++j) taps()[j] = smoothing_taps[level][j + 2];
}

Filter_5::Filter_5(const float t[5]) : Filter(-2, 2, UNSUPPORTED_COPY_INPUT, BOTH) {
  for (int j = -2; j <= 2; ++j) taps()[j] = t[j + 2];
}

void Filter_5::filter_horizontal(const Float_Matrix& in, Float_Matrix out) const {
  float t[5];
  copy_taps(taps(), t);
  const int x0 = out.x_start();
  const int n = out.width();
  const int y0 = out.y_start();
  const int y1 = out.y_end();
  if (n <= 0) return;
  const filter_rows::Simd simd = simd_;
#pragma omp parallel for schedule(static) if (parallel_worthwhile(1LL * n * (y1 - y0 + 1)))
  for (int y = y0; y <= y1; ++y) {
    filter_rows::horizontal(in.row(y) + x0, out.row(y) + x0, n, t, simd);
  }
}

void Filter_5::filter_vertical(const Float_Matrix& in, Float_Matrix out) const {
  float t[5];
  copy_taps(taps(), t);
  const int x0 = out.x_start();
  const int n = out.width();
  const int y0 = out.y_start();
  const int y1 = out.y_end();
  if (n <= 0) return;
  const filter_rows::Simd simd = simd_;
#pragma omp parallel for schedule(static) if (parallel_worthwhile(1LL * n * (y1 - y0 + 1)))
  for (int y = y0; y <= y1; ++y) {
    const float* rows[5] = {in.row(y - 2) + x0, in.row(y - 1) + x0, in.row(y) + x0,
                            in.row(y + 1) + x0, in.row(y + 2) + x0};
    filter_rows::vertical(rows, out.row(y) + x0, n, t, simd);
  }
}
