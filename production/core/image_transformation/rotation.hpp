// Rotations of a face in three dimensions: three pose angles, 3 × 3 rotation matrices and unit
// quaternions. The tracker turns each frame's angles into a quaternion, processes the four
// components across the frames of a track and turns the result back into angles.
//
// Angles are in degrees (converted with π = 3.1415927 in single precision). Matrices are float
// planes with the window 0 … 2 on both axes; m[r][c] is element (column c, row r). All
// arithmetic is single precision. Pure values and functions: no shared state.
#pragma once

#include "production/core/types/matrix.hpp"

struct Rotation_Angles {
  float a1;  // about z
  float a2;  // about y
  float a3;  // about x
};

// (Rx(a3) × Ry(a2)) × Rz(a1).
Float_Matrix rotation_matrix(float a1, float a2, float a3);

// The angles of a rotation matrix; for |a2| < 90° those rotation_matrix was given.
Rotation_Angles rotation_matrix_angles(const Float_Matrix& m);

// output(c, r) = Σ_j a(a.x_start + j, r) × b(c, b.y_start + j) over output's window (rows of a,
// columns of b, by absolute index); output shares the caller's storage.
void multiply(const Float_Matrix& a, const Float_Matrix& b, Float_Matrix output);

// A rotation as a quaternion (w, x, y, z); made from a rotation it is unit length with w ≥ 0.
class Quaternion {
 public:
  Quaternion(float w, float x, float y, float z) : w(w), x(x), y(y), z(z) {}
  // The rotation rotation_matrix(a1, a2, a3).
  Quaternion(float a1, float a2, float a3);
  virtual ~Quaternion();

  // Replaces the components with those of rotation matrix m.
  void set_from_rotation_matrix(const Float_Matrix& m);
  // The angles of the quaternion's rotation matrix.
  Rotation_Angles rotation_angles() const;

  float w;
  float x;
  float y;
  float z;
};
