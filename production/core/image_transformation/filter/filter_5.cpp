/*
 * Runs the five-tap passes by handing whole output rows to parallel_rows and each row to a
 * filter_rows kernel. Filter::apply calls these overrides with output windows already cut to the
 * supported region, so rows y - 2 ... y + 2 and the two columns on either side exist in the input.
 * Workers share only the input and write separate output rows.
 */
#include "production/core/image_transformation/filter/filter_5.hpp"

#include <algorithm>

#include "production/core/general/threading/parallel_rows.hpp"
#include "production/core/image_transformation/filter/smoothing_taps.hpp"

namespace {

// Output rows per strip of the fused passes: a strip of horizontal results stays in L2.
constexpr int kStripRows = 32;

// Shifts the tap indexes -2 ... 2 to 0 ... 4, the plain array the row kernels take.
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
  // y_end() is inclusive while the ranges given to the workers are half-open, hence y1 + 1.
  parallel_rows(y0, y1 + 1, n, [&](int first, int last) {
    for (int y = first; y < last; ++y)
      filter_rows::horizontal(in.row(y) + x0, out.row(y) + x0, n, t, simd);
  });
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
  parallel_rows(y0, y1 + 1, n, [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      const float* rows[5] = {in.row(y - 2) + x0, in.row(y - 1) + x0, in.row(y) + x0,
                              in.row(y + 1) + x0, in.row(y + 2) + x0};
      filter_rows::vertical(rows, out.row(y) + x0, n, t, simd);
    }
  });
}

void Filter_5::filter_both(const Float_Matrix& in, const Rect_Generic<int>& t_window,
                           Float_Matrix out) const {
  float t[5];
  copy_taps(taps(), t);
  const int x0 = out.x_start();
  const int n = out.width();
  const int y0 = out.y_start();
  const int y1 = out.y_end();
  if (n <= 0 || y1 < y0) return;
  // The horizontal results cover out's columns (t_window's) and rows y - 2 ... y + 2.
  const int tx0 = t_window.x;
  // Only the columns of t_window are used; the rows follow from out's own.
  const int tn = t_window.width;
  // Rounds up: 70 rows give (69 + 32) / 32 = 3 strips of 32, 32 and 6 rows.
  const int strips = (y1 - y0 + kStripRows) / kStripRows;
  const filter_rows::Simd simd = simd_;
  // Row r of a strip's horizontal results lives at buffer + (r - first + 2) * stride.
  const int stride = (tn + 15) & ~15;
  // One work item is a strip, so the size passed along is that of 32 rows; 1LL makes the product
  // 64-bit.
  parallel_rows(0, strips, 1LL * n * kStripRows, [&](int strip_first, int strip_last) {
    // Fetched inside the worker so that each thread gets its own buffer. The four extra rows hold
    // the two above and the two below a strip.
    float* buffer =
        thread_scratch<float>(Scratch_Slot::strip, static_cast<size_t>(stride) * (kStripRows + 4));
    for (int strip = strip_first; strip < strip_last; ++strip) {
      const int first = y0 + strip * kStripRows;
      const int last = std::min(y1, first + kStripRows - 1);
      for (int r = first - 2; r <= last + 2; ++r) {
        filter_rows::horizontal(in.row(r) + tx0, buffer + (r - first + 2) * stride, tn, t, simd);
      }
      for (int y = first; y <= last; ++y) {
        // Buffer row y - first holds the horizontal results of input row y - 2, so base is the
        // topmost of the five rows. x0 - tx0 skips columns the buffer has to the left of out.
        const float* base = buffer + (y - first) * stride + (x0 - tx0);
        const float* rows[5] = {base, base + stride, base + 2 * stride, base + 3 * stride,
                                base + 4 * stride};
        filter_rows::vertical(rows, out.row(y) + x0, n, t, simd);
      }
    }
  });
}
