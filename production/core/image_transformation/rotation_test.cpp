/*
 * Checks the conversions between angles, matrices and quaternions, and the matrix product. Angles
 * travel to a matrix or quaternion and back within a small tolerance, while hand-written half
 * turns have exact answers. Matrices with offset windows show how multiply pairs its indexes.
 */
#include "production/core/image_transformation/rotation.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

// Float_Matrix takes (column, row) but the literal is read [row][column], so the indexes swap and
// a literal looks like the matrix on paper.
Float_Matrix from_rows(const float rows[3][3]) {
  Float_Matrix m;
  m.allocate(0, 0, 3, 3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m(c, r) = rows[r][c];
  return m;
}

TEST(Rotation, ZeroAnglesGiveTheIdentityQuaternion) {
  const Quaternion q(0.0f, 0.0f, 0.0f);
  EXPECT_EQ(q.w, 1.0f);
  EXPECT_EQ(q.x, 0.0f);
  EXPECT_EQ(q.y, 0.0f);
  EXPECT_EQ(q.z, 0.0f);
  const Rotation_Angles a = q.rotation_angles();
  EXPECT_EQ(a.a1, 0.0f);
  EXPECT_EQ(a.a2, 0.0f);
  EXPECT_EQ(a.a3, 0.0f);
}

TEST(Rotation, AnglesSurviveTheRoundTrip) {
  // a2 stays inside ±90°, where the angles are unique; a1 = 170 and a3 = −120 also need the right
  // quadrant.
  const float cases[][3] = {{30, 20, 10}, {-45, 60, 5}, {170, -80, -120}, {0, 0, 90}};
  for (const auto& c : cases) {
    const Rotation_Angles direct = rotation_matrix_angles(rotation_matrix(c[0], c[1], c[2]));
    const Rotation_Angles via = Quaternion(c[0], c[1], c[2]).rotation_angles();
    for (const Rotation_Angles& a : {direct, via}) {
      EXPECT_NEAR(a.a1, c[0], 2e-3);
      EXPECT_NEAR(a.a2, c[1], 2e-3);
      EXPECT_NEAR(a.a3, c[2], 2e-3);
    }
  }
}

TEST(Rotation, BranchesOfTheQuaternionConversion) {
  // 180° about x: the x branch, (0, 1, 0, 0).
  const float half_turn_x[3][3] = {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
  Quaternion q(1, 0, 0, 0);
  q.set_from_rotation_matrix(from_rows(half_turn_x));
  // The trace is 1 − 1 − 1 = −1 and 4w² = 1 + trace, so w is exactly 0.
  EXPECT_EQ(q.w, 0.0f);
  EXPECT_EQ(q.x, 1.0f);
  EXPECT_EQ(q.y, 0.0f);
  EXPECT_EQ(q.z, 0.0f);
  // 180° about y and about z take the y and z branches.
  const float half_turn_y[3][3] = {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}};
  q.set_from_rotation_matrix(from_rows(half_turn_y));
  EXPECT_EQ(q.y, 1.0f);
  const float half_turn_z[3][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}};
  q.set_from_rotation_matrix(from_rows(half_turn_z));
  EXPECT_EQ(q.z, 1.0f);
  // Random rotations: unit length, w ≥ 0.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> angle(-179, 179);
  for (int i = 0; i < 100; ++i) {
    // Halving the middle draw keeps a2 within ±89.5°.
    const Quaternion r(angle(rng), angle(rng) / 2, angle(rng));
    EXPECT_GE(r.w, 0.0f);
    EXPECT_NEAR(r.w * r.w + r.x * r.x + r.y * r.y + r.z * r.z, 1.0f, 1e-5);
  }
}

TEST(Rotation, MultiplyUsesAbsoluteIndexes) {
  Float_Matrix a, b, out;
  a.allocate(5, 1, 2, 2);  // rows 1 … 2, columns 5 … 6
  b.allocate(3, 7, 2, 2);  // rows 7 … 8, columns 3 … 4
  a(5, 1) = 1, a(6, 1) = 2, a(5, 2) = 3, a(6, 2) = 4;
  b(3, 7) = 5, b(4, 7) = 6, b(3, 8) = 7, b(4, 8) = 8;
  // The output takes b's columns and a's rows. Columns 5 … 6 of a pair with rows 7 … 8 of b by
  // offset: out(3, 1) = 1·5 + 2·7 = 19.
  out.allocate(3, 1, 2, 2);
  multiply(a, b, out);
  EXPECT_EQ(out(3, 1), 19.0f);
  EXPECT_EQ(out(4, 1), 22.0f);
  EXPECT_EQ(out(3, 2), 43.0f);
  EXPECT_EQ(out(4, 2), 50.0f);
}

}  // namespace
