// Helpers of tests that work on planes: building a plane from a function of (x, y) or from
// one value, and comparing planes bit for bit (so that -0.0f and NaN payloads count).
#pragma once

#include <cstring>

#include "production/core/types/matrix.hpp"

namespace matrix_testing {

// A plane over r whose value at (x, y) is f(x, y).
inline Float_Matrix plane(const Rect_Generic<int>& r, float (*f)(int, int)) {
  Float_Matrix m;
  m.allocate(r);
  for (int y = r.y; y < r.y + r.height; ++y)
    for (int x = r.x; x < r.x + r.width; ++x) m(x, y) = f(x, y);
  return m;
}

// A plane over r holding v everywhere.
template <typename E>
Matrix<E> filled(const Rect_Generic<int>& r, E v) {
  Matrix<E> m;
  m.allocate(r);
  m.fill(v);
  return m;
}

// Whether b holds the same bits as a over a's window (b may be larger).
inline bool same_bits(const Float_Matrix& a, const Float_Matrix& b) {
  for (int y = a.y_start(); y <= a.y_end(); ++y)
    if (std::memcmp(a.row(y) + a.x_start(), b.row(y) + a.x_start(), sizeof(float) * a.width()))
      return false;
  return true;
}

// Whether a and b have the same window and the same bits in it.
inline bool same_bounds_and_bits(const Float_Matrix& a, const Float_Matrix& b) {
  return a.bounds() == b.bounds() && same_bits(a, b);
}

}  // namespace matrix_testing
