/*
 * Derives brightness gains for the two halves of an image region and normalises planes in place by
 * a smoothed quotient. The gain functions only read the plane and return a pair, first half first,
 * from which choose_lighting_correction_index picks an entry. apply() obtains its pair from half
 * statistics through solve_least_squares and solve_linear_system. correct() instead overwrites the
 * caller's plane, although it arrives as a const reference, and its two steps must run in their
 * given order. No state is kept between calls, and regions must lie inside the plane because
 * nothing here checks them.
 */
#include "production/core/image_transformation/lighting_correction.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "production/core/general/exception.hpp"

namespace lighting_correction {
namespace {

// Maxima start from this value, so no gain exceeds 255 / 64, about 3.98, and an all-black half
// cannot cause a division by zero.
constexpr float kMaxFloor = 64.0f;
constexpr float kFullScale = 255.0f;

struct Moments {
  float sum = 0.0f;
  float squares = 0.0f;
};

// Sum and sum of squares of columns c0 … c1 and rows r0 … r1, row by row.
Moments moments(const Float_Matrix& m, int c0, int c1, int r0, int r1) {
  Moments s;
  for (int r = r0; r <= r1; ++r) {
    const float* row = m.row(r);
    for (int c = c0; c <= c1; ++c) {
      s.sum += row[c];
      s.squares += row[c] * row[c];
    }
  }
  return s;
}

// Valid only for blocks of 119 samples, 7 columns by 17 rows, as the fixed reciprocal shows. The
// gain brings the standard deviation to 36 but is capped at 3; both branches meet at 12, since 36
// / 12 = 3. A deviation of 24 gives 1.5. The added 0.5 keeps the root of a flat block above zero.
float contrast_gain(const Moments& s) {
  constexpr float kOneOver119 = 0.008403362f;
  const float mean = s.sum * kOneOver119;
  const float mean_sq = s.squares * kOneOver119;
  const float sd = std::sqrt(0.5f - mean * mean + mean_sq);
  return sd < 12.0f ? 3.0f : 36.0f / sd;
}

}  // namespace

// Two adjoining blocks of seven columns, x + 5 … x + 11 and x + 12 … x + 18, share the rows y + 10
// … y + 26. Changing their size requires another divisor in contrast_gain.
correction_t compute_contrast_correction(const Float_Matrix& m, int x, int y) {
  const float left = contrast_gain(moments(m, x + 5, x + 11, y + 10, y + 26));
  const float right = contrast_gain(moments(m, x + 12, x + 18, y + 10, y + 26));
  return {left, right};
}

correction_t compute_max_correction_columns(const Float_Matrix& m, int x, int y,
                                            const Rect_Generic<int>& a,
                                            const Rect_Generic<int>& b) {
  // Rectangle a only sets the split, while b is the area scanned; both are relative to (x, y).
  // With a.x = 0, a width of 8 gives mid = 3 and equal halves; a width of 7 also gives 3, so the
  // middle column counts as left. If b lies wholly on one side, the other gain stays at 255 / 64.
  const int mid = (2 * a.x + a.width - 1) / 2;
  float max_left = kMaxFloor;
  float max_right = kMaxFloor;
  for (int r = b.y; r < b.y + b.height; ++r) {
    const float* row = m.row(y + r) + x;
    for (int c = b.x; c < b.x + b.width; ++c) {
      if (c <= mid) {
        max_left = std::max(max_left, row[c]);
      } else {
        max_right = std::max(max_right, row[c]);
      }
    }
  }
  return {kFullScale / max_left, kFullScale / max_right};
}

correction_t compute_max_correction_rows(const Float_Matrix& m, int x, int y,
                                         const Rect_Generic<int>& a, const Rect_Generic<int>& b) {
  const int mid_row = (2 * a.y + a.height - 1) / 2;
  float max_top = kMaxFloor;
  float max_bottom = kMaxFloor;
  for (int r = b.y; r < b.y + b.height; ++r) {
    const float* row = m.row(y + r) + x;
    // A whole row belongs to one half, so the maximum to update is chosen once per row; the middle
    // row of an odd height counts as top.
    float& target = r <= mid_row ? max_top : max_bottom;
    for (int c = b.x; c < b.x + b.width; ++c) target = std::max(target, row[c]);
  }
  return {kFullScale / max_top, kFullScale / max_bottom};
}

int choose_lighting_correction_index(int type, Rect_Generic<int> a, int fx, int fy) {
  switch (type) {
    case 0:
    case 2:
      return 0;
    case 1:
      return fx > 2 ? 1 : 0;
    case 3:
      // The middle column is divided by 4 before the comparison, so fx counts in steps of four
      // columns. For a.x = 0 and width 32 the middle is 15 and 15 / 4 = 3: fx = 3 still selects
      // entry 0, fx = 4 selects entry 1.
      return (2 * a.x + a.width - 1) / 2 / 4 < fx ? 1 : 0;
    case 4:
      return (2 * a.y + a.height - 1) / 2 / 4 < fy ? 1 : 0;
    default:
      ZVR_RAISE(ERR_UNIMPLEMENTED, "lighting_correction::choose_lighting_correction_index", 306);
  }
}

namespace {

struct Half_Statistics {
  float mean;
  float mad;  // mean absolute deviation
};

// Takes two passes because the deviations need the finished mean. Both bounds are inclusive, and
// the range must hold at least one sample, as the count is the divisor.
Half_Statistics half_statistics(const Float_Matrix& m, int c0, int c1, int r0, int r1) {
  const float count = static_cast<float>((c1 - c0 + 1) * (r1 - r0 + 1));
  float sum = 0.0f;
  for (int r = r0; r <= r1; ++r)
    for (int c = c0; c <= c1; ++c) sum += m(c, r);
  const float mean = sum / count;
  float deviation = 0.0f;
  for (int r = r0; r <= r1; ++r)
    for (int c = c0; c <= c1; ++c) deviation += std::fabs(m(c, r) - mean);
  return {mean, deviation / count};
}

}  // namespace

// Finds for each half the gain g that best satisfies g · mad = 15 and g · mean = 130 in the
// least-squares sense, which is (15 · mad + 130 · mean) / (mad² + mean²). A half with mean 65 and
// mad 7.5 gets exactly 2. The centre column belongs to the right half, and both halves need at
// least one column.
correction_t apply(const Float_Matrix& m, const Rect_Generic<int>& r) {
  const Point_Generic<int> c = r.center();
  const int r0 = r.y;
  const int r1 = r.y + r.height - 1;
  const Half_Statistics left = half_statistics(m, r.x, c.x - 1, r0, r1);
  const Half_Statistics right = half_statistics(m, c.x, r.x + r.width - 1, r0, r1);

  // The normal equations of an all-zero half are singular; leave such a half unchanged.
  const bool left_zero = left.mean == 0.0f && left.mad == 0.0f;
  const bool right_zero = right.mean == 0.0f && right.mad == 0.0f;
  float a_values[8] = {};  // 2 columns × 4 rows
  Float_Matrix a(a_values, 0, 0, 2, 4, 2);
  // Column 0 fills only rows 0 and 1, column 1 only rows 2 and 3, so the halves do not influence
  // each other. The substitutes 1 and 0 keep the system solvable; the resulting 15 is discarded in
  // favour of gain 1.
  a(0, 0) = left_zero ? 1.0f : left.mad;
  a(0, 1) = left_zero ? 0.0f : left.mean;
  a(1, 2) = right_zero ? 1.0f : right.mad;
  a(1, 3) = right_zero ? 0.0f : right.mean;
  float b_values[4] = {15.0f, 130.0f, 15.0f, 130.0f};
  const Array<float> b(b_values, 4);
  const Array<float> x = solve_least_squares(a, b);
  return {left_zero ? 1.0f : x[0], right_zero ? 1.0f : x[1]};
}

// The offset of 3 goes in before filtering, so it is part of both numerator and denominator: where
// the filter preserves a black area, the quotient is 3 / 3 = 1 instead of 0 / 0. The smoothed
// values need their own plane, because the division still reads the unsmoothed ones.
void self_quotient(const Float_Matrix& m, const Filter& filter) {
  for (int y = m.y_start(); y <= m.y_end(); ++y) {
    float* row = m.row(y);
    for (int x = m.x_start(); x <= m.x_end(); ++x) row[x] += 3.0f;
  }
  Float_Matrix t;
  t.allocate(m.bounds());
  filter.apply(m, t);
  for (int y = m.y_start(); y <= m.y_end(); ++y) {
    float* row = m.row(y);
    const float* smooth = t.row(y);
    for (int x = m.x_start(); x <= m.x_end(); ++x) row[x] = row[x] / smooth[x];
  }
}

// The mean comes from r alone but is subtracted from the whole plane. It is complete before the
// first write, and r must not be empty.
void subtract_region_mean(const Float_Matrix& m, const Rect_Generic<int>& r) {
  float sum = 0.0f;
  for (int y = r.y; y < r.y + r.height; ++y)
    for (int x = r.x; x < r.x + r.width; ++x) sum += m(x, y);
  const float mean = sum / static_cast<float>(r.width * r.height);
  for (int y = m.y_start(); y <= m.y_end(); ++y) {
    float* row = m.row(y);
    for (int x = m.x_start(); x <= m.x_end(); ++x) row[x] -= mean;
  }
}

// The mean must be taken from the quotients, so the division comes first. The filter is
// dereferenced without a test and must not be null.
void correct(const Float_Matrix& m, boost::shared_ptr<Filter> filter, const Rect_Generic<int>& r) {
  self_quotient(m, *filter);
  subtract_region_mean(m, r);
}

// Forms the normal equations AᵀA · x = Aᵀb, with a indexed as (column, row) from zero; its window
// must therefore start at (0, 0), and b needs one value per row. Linearly dependent columns make
// the system singular.
Array<float> solve_least_squares(const Float_Matrix& a, const Array<float>& b) {
  const int n = a.width();
  const int rows = a.height();
  Float_Matrix normal;
  normal.allocate(0, 0, n, n);
  Array<float> rhs(n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      float s = 0.0f;
      for (int k = 0; k < rows; ++k) s += a(j, k) * a(i, k);
      normal(i, j) = s;
    }
  }
  for (int j = 0; j < n; ++j) {
    float s = 0.0f;
    for (int k = 0; k < rows; ++k) s += a(j, k) * b[k];
    rhs[j] = s;
  }
  return solve_linear_system(normal, rhs);
}

// Gaussian elimination with row pivoting on copies, so the caller's matrix and vector stay
// unchanged. The matrix must be square and regular, and v must hold at least n values.
Array<float> solve_linear_system(const Float_Matrix& m, const Array<float>& v) {
  const int n = m.height();
  // M′[r][c]: row r, column c, counted from the window's first row and column.
  std::vector<float> mm(static_cast<size_t>(n) * n);
  auto at = [&](int r, int c) -> float& { return mm[static_cast<size_t>(r) * n + c]; };
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) at(r, c) = m(m.x_start() + c, m.y_start() + r);
  std::vector<float> vv(v.begin(), v.begin() + n);

  for (int k = 0; k + 1 < n; ++k) {
    // Taking the largest remaining entry of column k limits rounding errors and avoids a zero
    // divisor: for rows (0, 1) and (1, 0) the first step would otherwise divide by 0.
    int pivot_row = k;
    for (int r = k + 1; r < n; ++r)
      if (std::fabs(at(r, k)) > std::fabs(at(pivot_row, k))) pivot_row = r;
    const float p = at(pivot_row, k);
    if (pivot_row != k) {
      for (int c = k; c < n; ++c) std::swap(at(k, c), at(pivot_row, c));
      std::swap(vv[k], vv[pivot_row]);
    }
    for (int r = k + 1; r < n; ++r) {
      // Column k itself is not cleared, because at(r, k) is still needed for the right-hand side
      // below; back substitution reads only the upper triangle.
      for (int c = k + 1; c < n; ++c) at(r, c) -= (at(r, k) / p) * at(k, c);
      vv[r] -= (at(r, k) / p) * vv[k];
    }
  }
  Array<float> x(n);
  // An empty system must return here, before index n − 1 is used.
  if (n < 1) return x;
  x[n - 1] = vv[n - 1] / at(n - 1, n - 1);
  for (int i = n - 2; i >= 0; --i) {
    float s = vv[i];
    for (int j = i + 1; j < n; ++j) s -= at(i, j) * x[j];
    x[i] = s / at(i, i);
  }
  return x;
}

}  // namespace lighting_correction

// Returns neither mean nor variance but the gain 0.0172 / sd, twice.
lighting_correction::correction_t region_mean_and_variance(const Float_Matrix& m,
                                                           const Rect_Generic<int>& r) {
  const float n = static_cast<float>(r.width * r.height);
  float s = 0.0f;
  float q = 0.0f;
  for (int y = r.y; y < r.y + r.height; ++y) {
    for (int x = r.x; x < r.x + r.width; ++x) {
      s += m(x, y);
      q += m(x, y) * m(x, y);
    }
  }
  const float mean = s / n;
  const float mean_sq = q / n;
  // Rounding can make the difference slightly negative, and its root would then be NaN.
  const float var = std::fabs(mean_sq - mean * mean);
  // The small addend bounds the gain: a flat region has sd of about 0.000707 and so a gain of
  // about 24.3.
  const float sd = static_cast<float>(std::sqrt(static_cast<double>(var) + 5e-7));
  const float gain = static_cast<float>(0.0172 / static_cast<double>(sd));
  return {gain, gain};
}
