// Lighting correction: the gains that compensate uneven lighting of a window before its wavelet
// features are compared with a model.
//
// Detection: per candidate window (top-left corner (x, y) in the searched plane; rectangles A
// and B in window coordinates, so window pixel (c, r) is plane element (x + c, y + r)) a pair of
// gains by the stage's correction type; the caller guarantees that every region read lies inside
// the plane's window. Template extraction: a pair of gains for a face rectangle in plane
// coordinates, by least squares (apply) or by self-quotient correction and contrast (correct,
// then region_mean_and_variance).
//
// Correction types: 0 none, 1 contrast of two fixed regions, 2 brightest pixel of a region,
// 3 brightest pixel of each half split by columns, 4 the same split by rows.
//
// All arithmetic is single precision unless a comment says otherwise. Every operation runs on
// the calling thread and touches only its arguments; the detection-time values only read the
// plane, so several threads may use them on one plane at once.
#pragma once

#include <boost/shared_ptr.hpp>

#include "production/core/general/array.hpp"
#include "production/core/general/rect.hpp"
#include "production/core/image_transformation/filter/filter.hpp"
#include "production/core/types/matrix.hpp"

namespace lighting_correction {

// gain0 weighs the left (or top) half, gain1 the right (or bottom) half.
struct correction_t {
  float gain0;
  float gain1;
};

// Type 1: gain 36 / max(sd, 12) of the regions columns x + 5 … x + 11 and x + 12 … x + 18, both
// rows y + 10 … y + 26, where sd = sqrt(variance + 0.5).
correction_t compute_contrast_correction(const Float_Matrix& m, int x, int y);

// Type 3: 255 / brightest pixel (at least 64) of B's columns up to A's middle column, and of the
// columns after it.
correction_t compute_max_correction_columns(const Float_Matrix& m, int x, int y,
                                            const Rect_Generic<int>& a, const Rect_Generic<int>& b);

// Type 4: the same split by A's middle row (top, bottom).
correction_t compute_max_correction_rows(const Float_Matrix& m, int x, int y,
                                         const Rect_Generic<int>& a, const Rect_Generic<int>& b);

// Which gain a feature at grid position (fx, fy) (four window pixels per grid step) uses: 0 or 1.
// Unknown types raise ERR_UNIMPLEMENTED.
int choose_lighting_correction_index(int type, Rect_Generic<int> a, int fx, int fy);

// Least-squares gains of the left and right halves of r that bring each half's mean absolute
// deviation and mean closest to 15 and 130. Requires a non-empty r. A half whose values are all
// zero has no such gain; it gets 1.
correction_t apply(const Float_Matrix& m, const Rect_Generic<int>& r);

// Self-quotient correction of m's whole window in place: m + 3 divided by its smoothing with
// filter, then the mean over r subtracted everywhere. Requires a non-empty r.
void correct(const Float_Matrix& m, boost::shared_ptr<Filter> filter, const Rect_Generic<int>& r);

// Steps of correct(), exposed for tests.
void self_quotient(const Float_Matrix& m, const Filter& filter);
void subtract_region_mean(const Float_Matrix& m, const Rect_Generic<int>& r);

// Least squares: x minimising |A·x − b| through the normal equations. A's window starts at
// column 0 and row 0; b holds one value per row of A; x has one value per column.
Array<float> solve_least_squares(const Float_Matrix& a, const Array<float>& b);

// Gaussian elimination with partial pivoting on copies of the square m and of v (no test for a
// zero pivot).
Array<float> solve_linear_system(const Float_Matrix& m, const Array<float>& v);

}  // namespace lighting_correction

// Contrast gain 0.0172 / sqrt(variance + 5e-7) over r (both gains equal), read after
// lighting_correction::correct on the same plane and rectangle. Requires a non-empty r.
lighting_correction::correction_t region_mean_and_variance(const Float_Matrix& m,
                                                           const Rect_Generic<int>& r);
