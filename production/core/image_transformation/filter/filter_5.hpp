// Filter_5: the five-tap filter (taps −2 … 2) used everywhere in the face library.
//
// Same results as Filter with the same taps, bit for bit: each pass computes several outputs at
// once (SSE or AVX, chosen at run time) but keeps every sum's order, and shares the output rows
// among threads (parallel_rows, whole rows per thread), so results depend neither on the
// instruction set nor on the thread count. Only taps −2 … 2 are read.
//
// THREADS: as Filter; each call shares its rows with the helpers of parallel_rows. The
// both-ways pass keeps its strips in the working thread's scratch memory.
#pragma once

#include "production/core/image_transformation/filter/filter.hpp"
#include "production/core/image_transformation/filter/filter_rows.hpp"

class Filter_5 : public Filter {
 public:
  // Taps −2 … 2, UNSUPPORTED_COPY_INPUT, BOTH, with the taps of smoothing_taps[level]
  // (level 0 … 4, not validated).
  explicit Filter_5(int level);
  // The same settings with the caller's five taps (t[0] is tap −2).
  explicit Filter_5(const float t[5]);

  void filter_horizontal(const Float_Matrix& in, Float_Matrix out) const override;
  void filter_vertical(const Float_Matrix& in, Float_Matrix out) const override;

  // Both passes strip by strip: each thread filters a few rows horizontally into a buffer of its
  // own (reused across calls) that stays in cache, then the output rows of the strip vertically.
  // Rows at strip edges are filtered twice, with the same values, so the output equals the two-pass
  // result.
  void filter_both(const Float_Matrix& in, const Rect_Generic<int>& t_window,
                   Float_Matrix out) const override;

  // Forces an instruction set (tests compare them; the default is the best one available).
  void set_simd(filter_rows::Simd simd) { simd_ = simd; }

 private:
  filter_rows::Simd simd_ = filter_rows::Simd::best;
};
