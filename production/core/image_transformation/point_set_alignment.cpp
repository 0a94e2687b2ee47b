/*
 * Estimates how an observed point set must be scaled and turned to match reference points, and
 * where its centre lies. Scale compares weighted spreads; rotation comes from the singular value
 * decomposition of a 2 × 2 matrix built from both normalised sets; estimate_alignment_center
 * combines the two with a weighted centroid. The functions keep no state, and point i must
 * correspond to reference point i and weight i.
 */
#include "production/core/image_transformation/point_set_alignment.hpp"

#include <cmath>

namespace {

// π as the alignment forms it: 4·atan(1) in single precision.
float pi_single() { return 4.0f * std::atan(1.0f); }

// R = V·Uᵀ: R[r][c] = Σ_k V[r][k]·U[c][k].
Matrix_2x2f v_times_u_transposed(const Matrix_2x2f& v, const Matrix_2x2f& u) {
  Matrix_2x2f r;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) r.m[i][j] = v.m[i][0] * u.m[j][0] + v.m[i][1] * u.m[j][1];
  return r;
}

}  // namespace

// The weights must not sum to 0, and an empty set yields NaN. For x values 0 and 4 with weights 1
// and 3 the result is 12 / 4 = 3.
Point_Generic<float> weighted_centroid(const Array_List<Point_Generic<float>>& p,
                                       const Array_List<float>& w) {
  float total = 0.0f;
  float sx = 0.0f;
  float sy = 0.0f;
  for (int i = 0; i < p.count(); ++i) {
    total += w[i];
    sx += w[i] * p[i].x;
    sy += w[i] * p[i].y;
  }
  const float inverse = 1.0f / total;
  return Point_Generic<float>(sx * inverse, sy * inverse);
}

// The sum is not divided by the total weight; estimate_alignment_scale uses the same weights on
// both sides, so that factor cancels.
float weighted_spread(const Array_List<Point_Generic<float>>& p, const Array_List<float>& w) {
  const Point_Generic<float> c = weighted_centroid(p, w);
  float s = 0.0f;
  for (int i = 0; i < p.count(); ++i) {
    const float dx = c.x - p[i].x;
    const float dy = c.y - p[i].y;
    s += w[i] * (dx * dx + dy * dy);
  }
  return s;
}

Array_List<Point_Generic<float>> normalize_point_set(const Array_List<Point_Generic<float>>& p,
                                                     const Array_List<float>& w) {
  const Point_Generic<float> c = weighted_centroid(p, w);
  // Makes the weighted spread of the result 1. Coinciding points have spread 0 and cannot be
  // normalised.
  const float f = 1.0f / std::sqrt(weighted_spread(p, w));
  Array_List<Point_Generic<float>> q(p.count());
  for (int i = 0; i < p.count(); ++i) {
    q.append(Point_Generic<float>((p[i].x - c.x) * f, (p[i].y - c.y) * f));
  }
  return q;
}

float estimate_alignment_scale(const Array_List<Point_Generic<float>>& observed,
                               const alignment_parameters& a) {
  const float s_obs = weighted_spread(observed, a.scale_weights);
  const float s_ref = weighted_spread(a.reference_points, a.scale_weights);
  return std::sqrt(s_ref) / std::sqrt(s_obs) * a.scale_factor;
}

float rotation_from_fit_matrix(const Matrix_2x2f& h) {
  Svd_2x2 svd = svd_2x2(h);
  Matrix_2x2f r = v_times_u_transposed(svd.v, svd.u);
  if (r.m[0][0] * r.m[1][1] - r.m[0][1] * r.m[1][0] < 0.0f) {
    // A reflection fits better than any rotation: flip the axis of the smaller singular value.
    const int column = svd.sigma[0] > svd.sigma[1] ? 1 : 0;
    svd.v.m[0][column] = -svd.v.m[0][column];
    svd.v.m[1][column] = -svd.v.m[1][column];
    r = v_times_u_transposed(svd.v, svd.u);
  }
  const float t = std::atan2(-r.m[0][1], r.m[0][0]);
  return static_cast<float>(static_cast<double>(t) * 180.0 / static_cast<double>(pi_single()));
}

float estimate_alignment_rotation(const Array_List<Point_Generic<float>>& observed,
                                  const alignment_parameters& a) {
  const Array_List<float>& w = a.rotation_weights;
  const Array_List<Point_Generic<float>> u = normalize_point_set(observed, w);
  const Array_List<Point_Generic<float>> v = normalize_point_set(a.reference_points, w);
  // The coordinates enter in (y, x) order.
  Matrix_2x2f h{{{0.0f, 0.0f}, {0.0f, 0.0f}}};
  // Sums w·u·vᵀ with y first. Using (x, y) order instead would reverse the sign of the angle,
  // which the centre computation relies on.
  for (int i = 0; i < u.count(); ++i) {
    h.m[0][0] += w[i] * u[i].y * v[i].y;
    h.m[0][1] += w[i] * u[i].y * v[i].x;
    h.m[1][0] += w[i] * u[i].x * v[i].y;
    h.m[1][1] += w[i] * u[i].x * v[i].x;
  }
  return rotation_from_fit_matrix(h);
}

Point_Generic<float> estimate_alignment_center(const Array_List<Point_Generic<float>>& observed,
                                               const alignment_parameters& a) {
  const float theta = estimate_alignment_rotation(observed, a);
  const float s = estimate_alignment_scale(observed, a);
  const Point_Generic<float> c = weighted_centroid(observed, a.center_weights);
  // The scale maps observed size to reference size, so the offset is divided by it: at angle 0 and
  // scale 2, offset (10, 4) moves the centroid by (5, 2).
  const float m = 1.0f / s;
  const float dx = a.center_offset_x * m;
  const float dy = m * a.center_offset_y;
  const float phi = (0.0f - theta) * pi_single() / 180.0f;
  const float cos_phi = std::cos(phi);
  const float sin_phi = std::sin(phi);
  // M = [[cos φ, −sin φ], [sin φ, cos φ]]; x' = c.x + M[1][0]·dy + M[1][1]·dx,
  // y' = c.y + M[0][0]·dy + M[0][1]·dx.
  return Point_Generic<float>(c.x + sin_phi * dy + cos_phi * dx,
                              c.y + cos_phi * dy + (-sin_phi) * dx);
}
