/*
 * Converts between three angles in degrees, a 3x3 rotation matrix and a quaternion. Angles become
 * a matrix first, and the quaternion is read from that matrix; the way back rebuilds a matrix from
 * the quaternion and takes the angles from its entries. Both directions therefore depend on the
 * one multiplication order fixed in rotation_matrix.
 */
#include "production/core/image_transformation/rotation.hpp"

#include <cmath>

namespace {

constexpr float kPi = 3.1415927f;

float to_radians(float degrees) { return degrees * kPi / 180.0f; }
float to_degrees(float radians) { return radians * 180.0f / kPi; }

// Takes rows as written on paper; the matrix is addressed (column, row), hence the swapped
// indices.
Float_Matrix matrix_3x3(const float rows[3][3]) {
  Float_Matrix m;
  m.allocate(0, 0, 3, 3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(c, r) = rows[r][c];
  return m;
}

}  // namespace

// The bounds of output choose which entries are computed, so it must be allocated beforehand. It
// must not share storage with a or b, whose entries are still being read while it is written.
void multiply(const Float_Matrix& a, const Float_Matrix& b, Float_Matrix output) {
  const int n = a.width();
  for (int r = output.y_start(); r <= output.y_end(); ++r) {
    for (int c = output.x_start(); c <= output.x_end(); ++c) {
      float s = 0.0f;
      for (int j = 0; j < n; ++j) s += a(a.x_start() + j, r) * b(c, b.y_start() + j);
      output(c, r) = s;
    }
  }
}

// The product is Rx(a3) * Ry(a2) * Rz(a1). Its first row is (c2*c1, -c2*s1, s2) and its last
// column (s2, -s3*c2, c3*c2), the entries rotation_matrix_angles relies on.
Float_Matrix rotation_matrix(float a1, float a2, float a3) {
  const float r1 = to_radians(a1), r2 = to_radians(a2), r3 = to_radians(a3);
  const float s1 = std::sin(r1), c1 = std::cos(r1);
  const float s2 = std::sin(r2), c2 = std::cos(r2);
  const float s3 = std::sin(r3), c3 = std::cos(r3);
  const float z[3][3] = {{c1, -s1, 0}, {s1, c1, 0}, {0, 0, 1}};
  const float y[3][3] = {{c2, 0, s2}, {0, 1, 0}, {-s2, 0, c2}};
  const float x[3][3] = {{1, 0, 0}, {0, c3, -s3}, {0, s3, c3}};
  const Float_Matrix rz = matrix_3x3(z);
  const Float_Matrix ry = matrix_3x3(y);
  const Float_Matrix rx = matrix_3x3(x);
  Float_Matrix xy;
  xy.allocate(0, 0, 3, 3);
  multiply(rx, ry, xy);
  Float_Matrix result;
  result.allocate(0, 0, 3, 3);
  multiply(xy, rz, result);
  return result;
}

Rotation_Angles rotation_matrix_angles(const Float_Matrix& m) {
  auto at = [&](int r, int c) { return m(c, r); };
  // The root is |cos a2|, so a2 comes back within -90 to 90. An input of (0, 120, 0) returns as a2
  // = 60 with a1 and a3 at 180 in size, the same rotation.
  const float a2 = std::atan2(at(0, 2), std::sqrt(at(0, 0) * at(0, 0) + at(0, 1) * at(0, 1)));
  const float k = std::cos(a2);
  const float a1 = std::atan2(-at(0, 1) / k, at(0, 0) / k);
  const float a3 = std::atan2(-at(1, 2) / k, at(2, 2) / k);
  return {to_degrees(a1), to_degrees(a2), to_degrees(a3)};
}

Quaternion::Quaternion(float a1, float a2, float a3) : w(1), x(0), y(0), z(0) {
  set_from_rotation_matrix(rotation_matrix(a1, a2, a3));
}

Quaternion::~Quaternion() = default;

void Quaternion::set_from_rotation_matrix(const Float_Matrix& m) {
  auto at = [&](int r, int c) { return m(c, r); };
  // The squares of w, x, y and z for a rotation matrix. They sum to 1, so the largest is at least
  // 1/4 and the divisor d below at least 2. A half turn about z gives (0, 0, 0, 1) and takes the
  // last case, where dividing by w would fail.
  const float f[4] = {
      (1 + at(0, 0) + at(1, 1) + at(2, 2)) / 4, (1 + at(0, 0) - at(1, 1) - at(2, 2)) / 4,
      (1 - at(0, 0) + at(1, 1) - at(2, 2)) / 4, (1 - at(0, 0) - at(1, 1) + at(2, 2)) / 4};
  int largest = 0;  // ties go to the earlier component
  for (int i = 1; i < 4; ++i)
    if (f[i] > f[largest]) largest = i;
  const float q = std::sqrt(f[largest]);
  const float d = 4 * q;
  switch (largest) {
    case 0:
      w = q;
      x = (at(2, 1) - at(1, 2)) / d;
      y = (at(0, 2) - at(2, 0)) / d;
      z = (at(1, 0) - at(0, 1)) / d;
      break;
    case 1:
      x = q;
      w = (at(2, 1) - at(1, 2)) / d;
      y = (at(0, 1) + at(1, 0)) / d;
      z = (at(0, 2) + at(2, 0)) / d;
      break;
    case 2:
      y = q;
      w = (at(0, 2) - at(2, 0)) / d;
      x = (at(0, 1) + at(1, 0)) / d;
      z = (at(1, 2) + at(2, 1)) / d;
      break;
    default:
      z = q;
      w = (at(1, 0) - at(0, 1)) / d;
      x = (at(0, 2) + at(2, 0)) / d;
      y = (at(1, 2) + at(2, 1)) / d;
  }
  // A quaternion and its negation are the same rotation; keeping w non-negative picks one of them.
  if (w < 0) {
    w = -w;
    x = -x;
    y = -y;
    z = -z;
  }
  const float length = std::sqrt(w * w + x * x + y * y + z * z);
  w /= length;
  x /= length;
  y /= length;
  z /= length;
}

Rotation_Angles Quaternion::rotation_angles() const {
  // These formulas hold for unit length, which set_from_rotation_matrix establishes by its final
  // division.
  const float rows[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                            {2 * (x * y + w * z), 1 - 2 * (z * z + x * x), 2 * (y * z - w * x)},
                            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (y * y + x * x)}};
  return rotation_matrix_angles(matrix_3x3(rows));
}
