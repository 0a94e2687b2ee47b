/*
 * Factors a 2×2 matrix h by way of the eigenvectors of hᵀ·h, which become V; the square roots of
 * the eigenvalues become sigma, and h·V with its columns scaled to unit length becomes U. The
 * product is then multiplied out and compared with h, and a mismatch leads to a second attempt
 * with the eigenvalues in the other order. Work stays in double until the results are narrowed.
 */
#include "production/core/image_transformation/svd_2x2.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// Divides column c of m by its length, the length rounded to single precision first.
void normalize_column(Matrix_2x2d& m, int c) {
  // The column must not be zero, or the division gives NaN; svd_2x2 returns early or completes the
  // column first.
  const float length = static_cast<float>(std::sqrt(m.m[0][c] * m.m[0][c] + m.m[1][c] * m.m[1][c]));
  m.m[0][c] /= length;
  m.m[1][c] /= length;
}

Matrix_2x2f to_float(const Matrix_2x2d& d) {
  Matrix_2x2f f;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) f.m[r][c] = static_cast<float>(d.m[r][c]);
  return f;
}

}  // namespace

Eigen_2x2 symmetric_eigen_2x2(const Matrix_2x2d& b, Eigen_Order order) {
  const double tr = b.m[0][0] + b.m[1][1];
  // For a symmetric matrix the discriminant is (b00 − b11)² + 4·b01² ≥ 0; rounding can push the
  // form tr² − 4·det just below zero, which must not turn into a NaN.
  const double discriminant = tr * tr - 4.0 * (b.m[0][0] * b.m[1][1] - b.m[0][1] * b.m[1][0]);
  const double d = std::sqrt(std::max(0.0, discriminant));
  // Clamping at zero keeps the square roots in svd_2x2 real when rounding makes a tiny eigenvalue
  // negative.
  double la = std::max(0.0, (tr + d) * 0.5);
  double lb = std::max(0.0, (tr - d) * 0.5);
  // la ≥ lb up to here. The swap must precede the vectors, which are built from la and lb.
  if (order == Eigen_Order::ascending ? la > lb : lb > la) std::swap(la, lb);

  Eigen_2x2 e;
  e.lambda[0] = la;
  e.lambda[1] = lb;
  // (b01, λ − b00) solves the first row: b00·b01 + b01·(λ − b00) = λ·b01. For b = {{2, 1}, {1,
  // 2}}, λ = 3 gives (1, 1) and λ = 1 gives (1, −1).
  if (b.m[0][1] != 0.0) {
    e.vectors.m[0][0] = b.m[0][1];
    e.vectors.m[1][0] = la - b.m[0][0];
    e.vectors.m[0][1] = b.m[0][1];
    e.vectors.m[1][1] = lb - b.m[0][0];
  } else {
    e.vectors.m[0][0] = 1.0;
    e.vectors.m[1][0] = 0.0;
    e.vectors.m[0][1] = 0.0;
    e.vectors.m[1][1] = 1.0;
  }
  for (int c = 0; c < 2; ++c) {
    const double length =
        std::sqrt(e.vectors.m[0][c] * e.vectors.m[0][c] + e.vectors.m[1][c] * e.vectors.m[1][c]);
    e.vectors.m[0][c] /= length;
    e.vectors.m[1][c] /= length;
  }
  return e;
}

Svd_2x2 svd_2x2(const Matrix_2x2f& h) {
  Matrix_2x2d a;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) a.m[r][c] = h.m[r][c];
  Matrix_2x2d b;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) b.m[i][j] = a.m[0][i] * a.m[0][j] + a.m[1][i] * a.m[1][j];
  const float tolerance =
      (std::fabs(h.m[0][0]) + std::fabs(h.m[0][1]) + std::fabs(h.m[1][0]) + std::fabs(h.m[1][1])) /
      400.0f;

  Svd_2x2 out;
  // A diagonal b yields the axes as vectors in both attempts, so only the eigenvalue order
  // differs. For h = diag(3, 1) the ascending sigma (1, 3) rebuilds 1 where h has 3, beyond the
  // tolerance 4/400 = 0.01; the descending (3, 1) fits.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Eigen_2x2 e =
        symmetric_eigen_2x2(b, attempt == 0 ? Eigen_Order::ascending : Eigen_Order::descending);
    const double l0 = e.lambda[0];
    const double l1 = e.lambda[1];
    const double s0 = std::sqrt(l0);
    const double s1 = std::sqrt(l1);
    out.sigma[0] = static_cast<float>(s0);
    out.sigma[1] = static_cast<float>(s1);
    out.v = to_float(e.vectors);
    // A zero h has tolerance 0, which the strict comparison below could never meet, and no column
    // of U to normalize.
    if (l0 == 0.0 && l1 == 0.0) {
      out.u = Matrix_2x2f{{{1.0f, 0.0f}, {0.0f, 1.0f}}};
      return out;
    }

    Matrix_2x2d g;
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c)
        g.m[r][c] = a.m[r][0] * e.vectors.m[0][c] + a.m[r][1] * e.vectors.m[1][c];
    if (l0 != 0.0) {
      g.m[0][0] /= s0;
      g.m[1][0] /= s0;
    }
    if (l1 != 0.0) {
      g.m[0][1] /= s1;
      g.m[1][1] /= s1;
    }

    // A zero singular value leaves its column of U undetermined: complete it orthogonally.
    if (l0 == 0.0) {
      if (g.m[0][1] == 0.0 && g.m[1][1] == 0.0) {
        g.m[0][1] = g.m[0][0];
        g.m[1][1] = g.m[1][0];
      }
      // (−y/x, 1) is orthogonal to (x, y): (0.6, 0.8) gives (−1.333, 1), normalized to (−0.8,
      // 0.6). With x = 0 the other branch divides by y instead.
      if (g.m[0][1] != 0.0) {
        g.m[0][0] = -g.m[1][1] / g.m[0][1];
        g.m[1][0] = 1.0;
      } else if (g.m[1][1] != 0.0) {
        g.m[0][0] = 1.0;
        g.m[1][0] = -g.m[0][1] / g.m[1][1];
      }
    } else if (l1 == 0.0) {
      if (g.m[0][0] == 0.0 && g.m[1][0] == 0.0) {
        g.m[0][0] = g.m[0][1];
        g.m[1][0] = g.m[1][1];
      }
      if (g.m[0][0] != 0.0) {
        g.m[0][1] = -g.m[1][0] / g.m[0][0];
        g.m[1][1] = 1.0;
      } else if (g.m[1][0] != 0.0) {
        g.m[0][1] = 1.0;
        g.m[1][1] = -g.m[0][0] / g.m[1][0];
      }
    }
    normalize_column(g, 0);
    normalize_column(g, 1);
    out.u = to_float(g);

    bool reconstructs = true;
    const double sigma[2] = {s0, s1};
    for (int r = 0; r < 2; ++r) {
      for (int c = 0; c < 2; ++c) {
        const double p =
            g.m[r][0] * sigma[0] * e.vectors.m[c][0] + g.m[r][1] * sigma[1] * e.vectors.m[c][1];
        // The negated form also counts a NaN as a mismatch.
        if (!(std::fabs(p - h.m[r][c]) < tolerance)) reconstructs = false;
      }
    }
    if (reconstructs) return out;
  }
  return out;
}
