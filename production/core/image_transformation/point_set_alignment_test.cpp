/*
 * Checks the alignment estimates by turning, scaling and shifting a known reference constellation
 * and asking for those numbers back. Small hand-worked cases pin scale, rotation and centre.
 * Random noisy and mirrored constellations are then compared with an independent Kabsch fit built
 * on OpenCV. The last tests cover the 2×2 singular value and eigenvalue routines directly,
 * including zero and rank-one input.
 */
#include "production/core/image_transformation/point_set_alignment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

namespace {

using Points = Array_List<Point_Generic<float>>;

Points make_points(const std::vector<Point_Generic<float>>& v) {
  Points p;
  for (const auto& q : v) p.append(q);
  return p;
}

Array_List<float> make_weights(const std::vector<float>& v) {
  Array_List<float> w;
  for (float x : v) w.append(x);
  return w;
}

// Rotates by deg degrees (x' = x cos − y sin, y' = x sin + y cos), scales and moves.
Points transform(const Points& p, double deg, float scale, float tx, float ty) {
  // The trigonometry runs in double and is narrowed to float once per coordinate. The turn is
  // about the origin, not the centroid, so it also moves the centroid.
  const double a = deg * M_PI / 180.0;
  Points out;
  for (const auto& q : p) {
    out.append(Point_Generic<float>(
        static_cast<float>(scale * (q.x * std::cos(a) - q.y * std::sin(a)) + tx),
        static_cast<float>(scale * (q.x * std::sin(a) + q.y * std::cos(a)) + ty)));
  }
  return out;
}

// The fifth point pulls the equally weighted centroid off the origin to (0.3/5, 0.2/5) = (0.06,
// 0.04), so forgetting to centre the points would show up.
alignment_parameters five_point_model() {
  alignment_parameters a;
  a.reference_points = make_points({{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {0.3f, 0.2f}});
  a.center_weights = make_weights({1, 1, 1, 1, 1});
  a.scale_weights = make_weights({1, 1, 1, 1, 1});
  a.rotation_weights = make_weights({1, 1, 1, 1, 1});
  return a;
}

TEST(PointSetAlignment, IdentityGivesUnitScaleZeroRotationAndTheCentroid) {
  alignment_parameters a = five_point_model();
  // Only the first and last points count: ((1 + 0.3)/2, (0 + 0.2)/2) = (0.65, 0.1), unlike the
  // equally weighted centroid (0.06, 0.04).
  a.center_weights = make_weights({1, 0, 0, 0, 1});
  EXPECT_FLOAT_EQ(estimate_alignment_scale(a.reference_points, a), 1.0f);
  EXPECT_NEAR(estimate_alignment_rotation(a.reference_points, a), 0.0f, 1e-4);
  const Point_Generic<float> c = estimate_alignment_center(a.reference_points, a);
  EXPECT_NEAR(c.x, 0.65f, 1e-5);
  EXPECT_NEAR(c.y, 0.1f, 1e-5);
}

TEST(PointSetAlignment, ScaledConstellationHalvesTheScale) {
  alignment_parameters a = five_point_model();
  // Observed distances are doubled, so the bare estimate is 0.5, and the factor 3 makes it 1.5.
  a.scale_factor = 3.0f;
  const Points observed = transform(a.reference_points, 0.0, 2.0f, 0.06f, 0.04f);
  EXPECT_NEAR(estimate_alignment_scale(observed, a), 1.5f, 1e-5);
}

TEST(PointSetAlignment, WorkedExampleRotationScaleAndCentre) {
  alignment_parameters a = five_point_model();
  EXPECT_NEAR(estimate_alignment_rotation(transform(a.reference_points, 30.0, 1, 0, 0), a), 30.0f,
              1e-3);
  const Points observed = transform(a.reference_points, 30.0, 2.0f, 10.0f, 20.0f);
  // One output unit to the right is 1/0.5 = 2 input units, turned by 30° into (1.732, 1). The
  // observed centroid is 10 + 2·(0.06·cos 30° − 0.04·sin 30°) = 10.064 and, likewise, 20.129,
  // which gives (11.796, 21.129).
  a.center_offset_x = 1.0f;
  EXPECT_NEAR(estimate_alignment_scale(observed, a), 0.5f, 1e-5);
  EXPECT_NEAR(estimate_alignment_rotation(observed, a), 30.0f, 1e-3);
  const Point_Generic<float> c = estimate_alignment_center(observed, a);
  EXPECT_NEAR(c.x, 11.796f, 5e-4);
  EXPECT_NEAR(c.y, 21.129f, 5e-4);
}

TEST(PointSetAlignment, NegativeAnglesAndLargeAnglesComeBack) {
  alignment_parameters a = five_point_model();
  // The comparison below does not wrap angles, so the list stays clear of ±180°, where either sign
  // would be a correct answer.
  for (double deg : {-170.0, -90.0, -45.0, -1.0, 1.0, 60.0, 120.0, 179.0}) {
    EXPECT_NEAR(estimate_alignment_rotation(transform(a.reference_points, deg, 1.3f, 5, -7), a),
                deg, 2e-3)
        << deg;
  }
}

TEST(PointSetAlignment, ZeroFitMatrixGivesZeroRotation) {
  EXPECT_EQ(rotation_from_fit_matrix(Matrix_2x2f{{{0, 0}, {0, 0}}}), 0.0f);
}

TEST(PointSetAlignment, ReflectionIsTurnedIntoARotation) {
  // diag(1, −1): V·Uᵀ has determinant −1; the smaller singular value's axis is flipped.
  EXPECT_NEAR(rotation_from_fit_matrix(Matrix_2x2f{{{2, 0}, {0, -1}}}), 0.0f, 1e-5);
  // Equal singular values with a negative determinant flip column 0 of V.
  const float t = rotation_from_fit_matrix(Matrix_2x2f{{{1, 0}, {0, -1}}});
  // Turns of −180° and 180° are the same, so only the magnitude is compared.
  EXPECT_NEAR(std::fabs(t), 180.0f, 1e-4);
}

// The rotation that maps the observed onto the reference constellation, by the weighted Kabsch
// method in (x, y) order with OpenCV's SVD, in degrees.
double kabsch_degrees(const Points& observed, const Points& reference, const Array_List<float>& w) {
  // Weights enter the centroid only; the centred points stay unweighted because each weight is
  // applied once, in the sum for h.
  auto centred = [&](const Points& p) {
    double tw = 0, cx = 0, cy = 0;
    for (int i = 0; i < p.count(); ++i) {
      tw += w[i];
      cx += w[i] * p[i].x;
      cy += w[i] * p[i].y;
    }
    std::vector<cv::Vec2d> out;
    for (const auto& q : p) out.emplace_back(q.x - cx / tw, q.y - cy / tw);
    return out;
  };
  const auto u = centred(observed);
  const auto v = centred(reference);
  cv::Matx22d h = cv::Matx22d::zeros();
  for (size_t i = 0; i < u.size(); ++i) h += w[static_cast<int>(i)] * (u[i] * v[i].t());
  cv::Mat s, uu, vt;
  cv::SVD::compute(cv::Mat(h), s, uu, vt);
  cv::Mat r = vt.t() * uu.t();
  // A negative determinant means the best orthogonal fit is a reflection. OpenCV sorts singular
  // values in descending order, so negating entry (1, 1) flips the weaker axis, which costs the
  // fit least.
  if (cv::determinant(r) < 0) {
    cv::Mat d = cv::Mat::eye(2, 2, CV_64F);
    d.at<double>(1, 1) = -1;
    r = vt.t() * d * uu.t();
  }
  return std::atan2(r.at<double>(1, 0), r.at<double>(0, 0)) * 180.0 / M_PI;
}

TEST(PointSetAlignment, RotationAgreesWithWeightedKabsch) {
  // The fixed seed makes a failing trial repeatable.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> coordinate(-50, 50);
  std::uniform_real_distribution<float> weight(0.1f, 2.0f);
  std::uniform_real_distribution<float> noise(-2, 2);
  for (int trial = 0; trial < 40; ++trial) {
    alignment_parameters a;
    const int n = 3 + trial % 6;
    std::vector<Point_Generic<float>> ref;
    std::vector<float> w;
    for (int i = 0; i < n; ++i) {
      ref.emplace_back(coordinate(rng), coordinate(rng));
      w.push_back(weight(rng));
    }
    a.reference_points = make_points(ref);
    // Centre and scale weights stay empty, since only the rotation estimate is called here.
    a.rotation_weights = make_weights(w);
    Points observed = transform(a.reference_points, trial * 9.0 - 170.0, 1.7f, 3, 4);
    for (auto& q : observed) {
      q.x += noise(rng);
      q.y += noise(rng);
    }
    if (trial % 5 == 4) {  // mirrored constellations: the best proper rotation
      for (auto& q : observed) q.x = -q.x;
    }
    // Kabsch gives the turn from observed back to reference, while the estimate reports how far
    // the observed points are turned, hence the minus sign.
    const double expected = -kabsch_degrees(observed, a.reference_points, a.rotation_weights);
    double diff = estimate_alignment_rotation(observed, a) - expected;
    // Angles are compared modulo a full turn: trial 39 turns by 39·9 − 170 = 181°, which may come
    // back as −179°, and a difference near 360 folds to near 0.
    diff = std::remainder(diff, 360.0);
    EXPECT_NEAR(diff, 0.0, 1e-3) << "trial " << trial;
  }
}

TEST(Svd2x2, ReconstructsTheMatrix) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-3, 3);
  for (int trial = 0; trial < 50; ++trial) {
    Matrix_2x2f h{{{value(rng), value(rng)}, {value(rng), value(rng)}}};
    // Repeating the first row makes one singular value zero, where a singular vector cannot be
    // found by dividing by it.
    if (trial % 10 == 0) h.m[1][0] = h.m[0][0], h.m[1][1] = h.m[0][1];  // rank one
    const Svd_2x2 s = svd_2x2(h);
    for (int r = 0; r < 2; ++r) {
      for (int c = 0; c < 2; ++c) {
        // Entry (r, c) of U·Σ·Vᵀ; v is stored untransposed, so its row index is c.
        const float p =
            s.u.m[r][0] * s.sigma[0] * s.v.m[c][0] + s.u.m[r][1] * s.sigma[1] * s.v.m[c][1];
        EXPECT_NEAR(p, h.m[r][c], 1e-4) << trial;
      }
    }
    // The product alone would also accept a negative value paired with a flipped vector.
    EXPECT_GE(s.sigma[0], 0.0f);
    EXPECT_GE(s.sigma[1], 0.0f);
  }
}

// Any orthogonal U and V would reproduce a zero matrix, so the identities are a convention. With
// them V·Uᵀ is the identity, in line with the zero rotation expected for a zero fit matrix.
TEST(Svd2x2, ZeroMatrixGivesIdentities) {
  const Svd_2x2 s = svd_2x2(Matrix_2x2f{{{0, 0}, {0, 0}}});
  EXPECT_EQ(s.u.m[0][0], 1.0f);
  EXPECT_EQ(s.u.m[0][1], 0.0f);
  EXPECT_EQ(s.v.m[1][1], 1.0f);
  EXPECT_EQ(s.v.m[1][0], 0.0f);
  EXPECT_EQ(s.sigma[0], 0.0f);
}

// Trace 4 and determinant 3 give eigenvalues 1 and 3. The eigenvector for 3 is (1, 1)/√2, read
// down column 0; its positive sign is checked too.
TEST(SymmetricEigen2x2, OrdersAndNormalises) {
  const Matrix_2x2d b{{{2, 1}, {1, 2}}};
  const Eigen_2x2 up = symmetric_eigen_2x2(b, Eigen_Order::ascending);
  EXPECT_DOUBLE_EQ(up.lambda[0], 1.0);
  EXPECT_DOUBLE_EQ(up.lambda[1], 3.0);
  const Eigen_2x2 down = symmetric_eigen_2x2(b, Eigen_Order::descending);
  EXPECT_DOUBLE_EQ(down.lambda[0], 3.0);
  EXPECT_NEAR(down.vectors.m[0][0], std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(down.vectors.m[1][0], std::sqrt(0.5), 1e-15);
  // A diagonal matrix keeps the identity as its eigenvectors.
  const Eigen_2x2 d = symmetric_eigen_2x2(Matrix_2x2d{{{4, 0}, {0, 9}}}, Eigen_Order::descending);
  EXPECT_EQ(d.lambda[0], 9.0);
  EXPECT_EQ(d.vectors.m[0][0], 1.0);
  EXPECT_EQ(d.vectors.m[0][1], 0.0);
}

}  // namespace
