// Image_Scaler::rotate_and_scale: upright, fixed-size windows cut out of a plane at any angle
// and scale (face chips, landmark and template windows).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "production/core/image_transformation/filter/parallel_rows.hpp"
#include "production/core/image_transformation/image_scaler.hpp"

namespace {

constexpr float kOutsideFill = 127.0f;

inline float to_stored(double v, float*) { return static_cast<float>(v); }
inline unsigned char to_stored(double v, unsigned char*) {
  return static_cast<unsigned char>(static_cast<std::int64_t>(v));
}

// Bilinear value at (X, Y). The four products of the weights are added in double precision in
// the order: top-left, bottom-left, bottom-right, top-right. The cell is the one below and to
// the right of ⌊X⌋, ⌊Y⌋ (for the non-negative positions of ordinary planes the truncation
// toward zero; for negative ones ⌊·⌋ keeps the weights in 0 … 1).
template <typename E>
inline double bilinear(const Matrix<E>& in, float X, float Y) {
  const float col_f = std::floor(X);
  const float row_f = std::floor(Y);
  const int col = static_cast<int>(col_f);
  const int row = static_cast<int>(row_f);
  const float fx = X - col_f;
  const float fy = Y - row_f;
  const float fxy = fy * fx;
  const double w00 = ((1.0 - fy) - fx) + fxy;
  const E* r0 = in.row(row);
  const E* r1 = in.row(row + 1);
  double v = w00 * static_cast<double>(r0[col]);
  v += static_cast<double>((fy - fxy) * static_cast<float>(r1[col]));
  v += static_cast<double>(fxy * static_cast<float>(r1[col + 1]));
  v += static_cast<double>((fx - fxy) * static_cast<float>(r0[col + 1]));
  return v;
}

// The affine map from working samples to source positions, evaluated incrementally along rows.
struct Source_Map {
  float sx0, sy0, tx, ty;  // source centre; target centre at the working level
  float c, s, ix, iy;      // cos and sin of −θ; inverse scales at the working level
  int x0;                  // first column of the working window

  // Source position of the column before the row's first column, for row y.
  void row_start(int y, float& X, float& Y) const {
    const float before = static_cast<float>(x0 - 1) - tx;
    const float X0 = sx0 + c * before * ix;
    const float Y0 = sy0 - s * before * ix;
    const float dy = (static_cast<float>(y) - ty) * iy;
    X = X0 + s * dy;
    Y = Y0 + c * dy;
  }
  float step_x() const { return c * ix; }
  float step_y() const { return -s * ix; }
};

struct Inside_Test {
  float x_lo, x_hi, y_lo, y_hi;
  bool operator()(float X, float Y) const { return x_lo < X && X < x_hi && y_lo < Y && Y < y_hi; }
};

}  // namespace

int Image_Scaler::halvings_for_mean_scale(float m) {
  const double n = std::trunc(std::log(1.0 / m) / std::log(2.0) - 0.01);
  return n > 0.0 ? static_cast<int>(n) : 0;
}

template <typename E>
void Image_Scaler::rotate_and_scale_plane(const Matrix<E>& in, float sx0, float sy0, float theta,
                                          float scale_x, float scale_y, float tx0, float ty0,
                                          Matrix<E> out) const {
  if (out.bounds().is_empty()) return;
  const float m = (scale_x + scale_y) * 0.5f;
  const int n = halvings_for_mean_scale(m);

  // The working window grows so that n halvings still cover the output window.
  int x0 = out.x_start(), y0 = out.y_start(), x1 = out.x_end(), y1 = out.y_end();
  Point_Generic<float> target(tx0, ty0);
  for (int i = 0; i < n; ++i) {
    x0 = 2 * x0 - 3;
    y0 = 2 * y0 - 3;
    x1 = 2 * x1 + 3;
    y1 = 2 * y1 + 3;
    target = target * 2.0f;
  }
  Matrix<E> level;
  level.allocate(x0, y0, x1 - x0 + 1, y1 - y0 + 1);

  const double factor = std::pow(2.0, n);
  const float pi = static_cast<float>(4.0 * std::atan(1.0));
  const float a = theta * pi;
  Source_Map map;
  map.sx0 = sx0;
  map.sy0 = sy0;
  map.tx = target.x;
  map.ty = target.y;
  map.ix = static_cast<float>(1.0 / (scale_x * factor));
  map.iy = static_cast<float>(1.0 / (scale_y * factor));
  map.c = static_cast<float>(std::cos(-a / 180.0));
  map.s = static_cast<float>(std::sin(-a / 180.0));
  map.x0 = x0;
  const float step_x = map.step_x();
  const float step_y = map.step_y();

  const Inside_Test inside{
      static_cast<float>(in.x_start()) + 0.01f, static_cast<float>(in.x_end()) - 0.01f,
      static_cast<float>(in.y_start()) + 0.01f, static_cast<float>(in.y_end()) - 0.01f};

  // Fast path when the four corners of the working window map inside the input; the corners
  // are evaluated exactly as the sampling loop reaches them.
  bool all_inside = true;
  for (int y : {y0, y1}) {
    float X, Y;
    map.row_start(y, X, Y);
    X += step_x;
    Y += step_y;
    all_inside = all_inside && inside(X, Y);
    for (int x = x0 + 1; x <= x1; ++x) {
      X += step_x;
      Y += step_y;
    }
    all_inside = all_inside && inside(X, Y);
  }

  const long long samples = 1LL * (x1 - x0 + 1) * (y1 - y0 + 1);
  if (all_inside) {
#pragma omp parallel for schedule(static) if (parallel_worthwhile(samples))
    for (int y = y0; y <= y1; ++y) {
      float X, Y;
      map.row_start(y, X, Y);
      E* to = level.row(y);
      for (int x = x0; x <= x1; ++x) {
        X += step_x;
        Y += step_y;
        to[x] = to_stored(bilinear(in, X, Y), to);
      }
    }
  } else {
    const E fill = static_cast<E>(kOutsideFill);
#pragma omp parallel for schedule(static) if (parallel_worthwhile(samples))
    for (int y = y0; y <= y1; ++y) {
      float X, Y;
      map.row_start(y, X, Y);
      E* to = level.row(y);
      for (int x = x0; x <= x1; ++x) {
        X += step_x;
        Y += step_y;
        to[x] = inside(X, Y) ? to_stored(bilinear(in, X, Y), to) : fill;
      }
    }
  }

  for (int i = 0; i < n; ++i) {
    Matrix<E> half;
    half.allocate(downsampled_bounds(level.bounds()));
    halving_filter_->downsample(level, half);
    level = half;
  }
  level.copy_region_to(out);
}

void Image_Scaler::rotate_and_scale(const Float_Matrix& in, float sx0, float sy0, float theta,
                                    float scale_x, float scale_y, float tx0, float ty0,
                                    Float_Matrix out) const {
  rotate_and_scale_plane(in, sx0, sy0, theta, scale_x, scale_y, tx0, ty0, out);
}

void Image_Scaler::rotate_and_scale(const Byte_Matrix& in, float sx0, float sy0, float theta,
                                    float scale_x, float scale_y, float tx0, float ty0,
                                    Byte_Matrix out) const {
  rotate_and_scale_plane(in, sx0, sy0, theta, scale_x, scale_y, tx0, ty0, out);
}
