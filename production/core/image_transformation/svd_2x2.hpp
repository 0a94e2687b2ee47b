// Singular value decomposition and symmetric eigen decomposition of 2×2 matrices, in closed
// form: the linear algebra of the point-set alignment's rotation fit.
//
// Matrices are written m[row][column]. The decomposition works in double precision and hands
// its results back in single precision, as the alignment expects them.
//
// Thread-safety: pure functions.
#pragma once

struct Matrix_2x2f {
  float m[2][2];
};

struct Matrix_2x2d {
  double m[2][2];
};

// H = U · diag(sigma[0], sigma[1]) · Vᵀ.
struct Svd_2x2 {
  Matrix_2x2f u;
  float sigma[2];
  Matrix_2x2f v;
};

// Eigenvalues lambda[0], lambda[1] (never negative) and the unit eigenvectors as the columns of
// `vectors`, column k belonging to lambda[k].
struct Eigen_2x2 {
  double lambda[2];
  Matrix_2x2d vectors;
};

enum class Eigen_Order { ascending, descending };

// Requires: b symmetric (b[0][1] == b[1][0]).
Eigen_2x2 symmetric_eigen_2x2(const Matrix_2x2d& b, Eigen_Order order);

// Decomposes h through the eigen decomposition of hᵀ·h, first with ascending, then with
// descending singular values, keeping the first attempt that reconstructs h within 1/400 of
// the sum of its absolute entries (the second attempt otherwise). A zero h gives U = V = identity.
Svd_2x2 svd_2x2(const Matrix_2x2f& h);
