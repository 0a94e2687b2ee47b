// The vectorised rotate-and-scale against the one-sample-at-a-time algorithm kept here as the
// reference: the same bits for float and byte planes, any angle, scale and position (windows
// inside, across and beyond the input's border), any thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "production/core/image_transformation/image_scaler.hpp"

namespace rotate_and_scale_test {
namespace {

namespace reference {

inline float to_stored(double v, float*) { return static_cast<float>(v); }
inline unsigned char to_stored(double v, unsigned char*) {
  return static_cast<unsigned char>(static_cast<std::int64_t>(v));
}

template <typename E>
double bilinear(const Matrix<E>& in, float X, float Y) {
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

// Every sample on its own: the row start, then one addition per column; the inside test on
// every sample unless the four corners are inside; halvings with the scaler's filter. Returns
// whether the corners were inside.
template <typename E>
bool rotate_and_scale(const Image_Scaler& scaler, const Matrix<E>& in, float sx0, float sy0,
                      float theta, float scale_x, float scale_y, float tx0, float ty0,
                      Matrix<E> out) {
  if (out.bounds().is_empty()) return false;
  const int n = Image_Scaler::halvings_for_mean_scale((scale_x + scale_y) * 0.5f);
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
  const float ix = static_cast<float>(1.0 / (scale_x * factor));
  const float iy = static_cast<float>(1.0 / (scale_y * factor));
  const float c = static_cast<float>(std::cos(-a / 180.0));
  const float s = static_cast<float>(std::sin(-a / 180.0));
  const auto row_start = [&](int y, float& X, float& Y) {
    const float before = static_cast<float>(x0 - 1) - target.x;
    const float X0 = sx0 + c * before * ix;
    const float Y0 = sy0 - s * before * ix;
    const float dy = (static_cast<float>(y) - target.y) * iy;
    X = X0 + s * dy;
    Y = Y0 + c * dy;
  };
  const float step_x = c * ix, step_y = -s * ix;
  const float x_lo = static_cast<float>(in.x_start()) + 0.01f;
  const float x_hi = static_cast<float>(in.x_end()) - 0.01f;
  const float y_lo = static_cast<float>(in.y_start()) + 0.01f;
  const float y_hi = static_cast<float>(in.y_end()) - 0.01f;
  const auto inside = [&](float X, float Y) {
    return x_lo < X && X < x_hi && y_lo < Y && Y < y_hi;
  };
  bool all_inside = true;
  for (int y : {y0, y1}) {
    float X, Y;
    row_start(y, X, Y);
    X += step_x;
    Y += step_y;
    all_inside = all_inside && inside(X, Y);
    for (int x = x0 + 1; x <= x1; ++x) {
      X += step_x;
      Y += step_y;
    }
    all_inside = all_inside && inside(X, Y);
  }
  for (int y = y0; y <= y1; ++y) {
    float X, Y;
    row_start(y, X, Y);
    E* to = level.row(y);
    for (int x = x0; x <= x1; ++x) {
      X += step_x;
      Y += step_y;
      to[x] = all_inside || inside(X, Y) ? to_stored(bilinear(in, X, Y), to) : E(127);
    }
  }
  for (int i = 0; i < n; ++i) {
    Matrix<E> half;
    half.allocate(Image_Scaler::downsampled_bounds(level.bounds()));
    scaler.halving_filter()->downsample(level, half);
    level = half;
  }
  level.copy_region_to(out);
  return all_inside;
}

}  // namespace reference

template <typename E>
bool same_bits(const Matrix<E>& a, const Matrix<E>& b) {
  for (int y = a.y_start(); y <= a.y_end(); ++y)
    if (std::memcmp(a.row(y) + a.x_start(), b.row(y) + a.x_start(), sizeof(E) * a.width()))
      return false;
  return true;
}

template <typename E>
Matrix<E> filled(const Rect_Generic<int>& r, E v) {
  Matrix<E> m;
  m.allocate(r);
  m.fill(v);
  return m;
}

struct Case {
  Rect_Generic<int> in, out;
  int margin;  // extra columns of the input's storage on each side (a view with a wider stride)
  float sx0, sy0, theta, scale_x, scale_y, tx0, ty0;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << "in (" << c.in.x << "," << c.in.y << " " << c.in.width << "x" << c.in.height
            << ") out (" << c.out.x << "," << c.out.y << " " << c.out.width << "x" << c.out.height
            << ") centre " << c.sx0 << "," << c.sy0 << " theta " << c.theta << " scales "
            << c.scale_x << "," << c.scale_y << " target " << c.tx0 << "," << c.ty0;
}

// Random planes (floats of either sign, bytes of every value), seen through a window of a
// wider plane so rows start at any alignment.
struct Planes {
  Float_Matrix f;
  Byte_Matrix b;
};

Planes random_planes(const Case& c, std::mt19937& rng) {
  const Rect_Generic<int> wide(c.in.x - c.margin, c.in.y, c.in.width + 2 * c.margin, c.in.height);
  Planes p;
  Float_Matrix f;
  f.allocate(wide);
  Byte_Matrix b;
  b.allocate(wide);
  std::uniform_real_distribution<float> value(-300.0f, 300.0f);
  for (int y = wide.y; y < wide.y + wide.height; ++y) {
    for (int x = wide.x; x < wide.x + wide.width; ++x) {
      f(x, y) = value(rng);
      b(x, y) = static_cast<unsigned char>(rng());
    }
  }
  p.f = f.window(c.in);
  p.b = b.window(c.in);
  return p;
}

// Every instruction set the sampling may use on this processor, widest first; the widest is
// restored when the test ends.
using Path = Image_Scaler::Sampling_Path;
constexpr Path kPaths[] = {Path::widest, Path::avx2, Path::scalar};

const char* path_name(Path p) {
  return p == Path::widest ? "widest" : p == Path::avx2 ? "avx2" : "scalar";
}

struct Widest_Path_Afterwards {
  ~Widest_Path_Afterwards() {
    Image_Scaler::limit_sampling_path(Path::widest);
    omp_set_num_threads(omp_get_num_procs());
  }
};

// Returns whether the reference took the fast path.
template <typename E>
bool expect_reference_bits(const Case& c, const Matrix<E>& in) {
  Widest_Path_Afterwards restore;
  Image_Scaler scaler(2, 1);
  Matrix<E> expected = filled<E>(c.out, E(3));
  const bool fast = reference::rotate_and_scale(scaler, in, c.sx0, c.sy0, c.theta, c.scale_x,
                                                c.scale_y, c.tx0, c.ty0, expected);
  for (Path path : kPaths) {
    Image_Scaler::limit_sampling_path(path);
    for (int threads : {1, 3}) {
      omp_set_num_threads(threads);
      Matrix<E> got = filled<E>(c.out, E(3));
      scaler.rotate_and_scale(in, c.sx0, c.sy0, c.theta, c.scale_x, c.scale_y, c.tx0, c.ty0, got);
      const bool same = same_bits(expected, got);
      EXPECT_TRUE(same) << c << (sizeof(E) == 1 ? " bytes" : " floats") << ", " << threads
                        << " threads, path " << path_name(path);
      if (!same) return fast;
    }
  }
  return fast;
}

// The channels of one image at once, each written only in a part of the frame: the bits the
// reference leaves in a plane over the whole frame, there.
void expect_reference_bits_of_parts(const Case& c, const Array_List<Byte_Matrix>& in,
                                    const Rect_Generic<int>& part) {
  Widest_Path_Afterwards restore;
  Image_Scaler scaler(2, 1);
  std::vector<Byte_Matrix> expected;
  for (const Byte_Matrix& plane : in) {
    expected.push_back(filled<unsigned char>(c.out, 3));
    reference::rotate_and_scale(scaler, plane, c.sx0, c.sy0, c.theta, c.scale_x, c.scale_y, c.tx0,
                                c.ty0, expected.back());
  }
  for (Path path : kPaths) {
    Image_Scaler::limit_sampling_path(path);
    Array_List<Byte_Matrix> got;
    for (int i = 0; i < in.count(); ++i) got.append(filled<unsigned char>(part, 3));
    scaler.rotate_and_scale(in, c.sx0, c.sy0, c.theta, c.scale_x, c.scale_y, c.tx0, c.ty0, c.out,
                            got);
    for (int i = 0; i < in.count(); ++i) {
      const bool same = same_bits(expected[i].window(part), got[i]);
      EXPECT_TRUE(same) << c << " part (" << part.x << "," << part.y << " " << part.width << "x"
                        << part.height << ") plane " << i << ", path " << path_name(path);
      if (!same) return;
    }
  }
}

Case random_case(std::mt19937& rng, bool inside) {
  auto uniform = [&](float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(rng);
  };
  auto integer = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Case c;
  c.in = Rect_Generic<int>(integer(-30, 30), integer(-30, 30), integer(1, 160), integer(1, 140));
  if (inside) c.in = Rect_Generic<int>(integer(-30, 30), integer(-30, 30), 260, 220);
  c.margin = integer(0, 5);
  // Mostly chip-sized outputs of any width (vector tails of 0 … 3), now and then one large
  // enough to be split among threads.
  const int big = integer(0, 9) == 0 ? 4 : 1;
  c.out =
      Rect_Generic<int>(integer(-8, 8), integer(-8, 8), integer(1, 45) * big, integer(1, 40) * big);
  c.theta = uniform(-400.0f, 400.0f);
  if (integer(0, 7) == 0) c.theta = static_cast<float>(90 * integer(-4, 4));  // exact cells
  // Scales from strong reductions (two or three halvings) to enlargements.
  c.scale_x = std::exp(uniform(std::log(0.1f), std::log(3.0f)));
  c.scale_y = integer(0, 1) ? c.scale_x : std::exp(uniform(std::log(0.1f), std::log(3.0f)));
  const float cx = c.in.x + c.in.width * 0.5f, cy = c.in.y + c.in.height * 0.5f;
  if (inside) {  // the whole window maps inside: the fast path
    c.scale_x = c.scale_y = std::max(c.scale_x, big == 4 ? 2.4f : 0.6f);
    c.sx0 = cx + uniform(-10, 10);
    c.sy0 = cy + uniform(-10, 10);
  } else {  // near, across or past the border
    c.sx0 = uniform(c.in.x - 40.0f, c.in.x + c.in.width + 40.0f);
    c.sy0 = uniform(c.in.y - 40.0f, c.in.y + c.in.height + 40.0f);
  }
  c.tx0 = c.out.x + uniform(0, static_cast<float>(c.out.width));
  c.ty0 = c.out.y + uniform(0, static_cast<float>(c.out.height));
  return c;
}

TEST(RotateAndScaleExact, SameBitsAsTheOneSampleReference) {
  std::mt19937 rng(20240610);
  int fast = 0;
  for (int i = 0; i < 400; ++i) {
    const Case c = random_case(rng, i % 4 == 0);
    const Planes p = random_planes(c, rng);
    fast += expect_reference_bits(c, p.f);
    expect_reference_bits(c, p.b);
    if (testing::Test::HasFailure()) break;
  }
  omp_set_num_threads(omp_get_num_procs());
  EXPECT_GE(fast, 60);  // both loops are covered
}

// Positions whose cells sit on the input's first and last rows and columns, and positions just
// outside the inside margin, for both element types.
TEST(RotateAndScaleExact, SameBitsAtTheBorder) {
  std::mt19937 rng(7);
  const Rect_Generic<int> in_r(-3, 2, 41, 37);
  for (float theta : {0.0f, 90.0f, 180.0f, -90.0f, 0.001f, 45.0f}) {
    for (float scale : {1.0f, 0.999f, 1.001f, 0.3f}) {
      const Case c{
          in_r, Rect_Generic<int>(0, 0, 43, 39), 1, 17.0f, 20.0f, theta, scale, scale, 20.0f,
          18.0f};
      const Planes p = random_planes(c, rng);
      expect_reference_bits(c, p.f);
      expect_reference_bits(c, p.b);
    }
  }
  omp_set_num_threads(omp_get_num_procs());
}

// Face chips of byte planes: small turns and reductions by about a half, where sixteen
// neighbouring samples read one to four input rows (and more at the larger turns), with the chip
// inside the input and across its right and bottom edges.
TEST(RotateAndScaleExact, SameBitsForByteChipsAtSmallTurns) {
  std::mt19937 rng(54);
  const Rect_Generic<int> in_r(0, 0, 400, 300);
  for (float theta : {0.0f, 0.4f, -3.0f, 6.5f, -12.0f, 30.0f}) {
    for (float scale : {0.485f, 0.3f, 0.9f}) {
      for (Point_Generic<float> centre :
           {Point_Generic<float>(150.5f, 120.25f), Point_Generic<float>(385.0f, 290.0f)}) {
        const Case c{in_r,     Rect_Generic<int>(-2, -2, 55, 68),
                     3,        centre.x,
                     centre.y, theta,
                     scale,    scale * 1.01f,
                     25.0f,    31.5f};
        const Planes p = random_planes(c, rng);
        expect_reference_bits(c, p.b);
      }
    }
  }
  omp_set_num_threads(omp_get_num_procs());
}

// Three planes of one window (rows of different strides) into parts of the frame: the whole
// frame, the inside short of the halvings' border, single rows and columns, and parts that reach
// the frame's border (where the halvings copy border samples), for random transforms.
TEST(RotateAndScaleExact, ChannelsIntoPartsOfTheFrameGiveTheWholeFramesBits) {
  std::mt19937 rng(112);
  auto integer = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int i = 0; i < 120; ++i) {
    const Case c = random_case(rng, i % 3 == 0);
    Array_List<Byte_Matrix> in;
    for (int p = 0; p < 3; ++p) {
      Case wider = c;
      wider.margin = p;
      in.append(random_planes(wider, rng).b);
    }
    const Rect_Generic<int>& f = c.out;
    const int x = integer(0, f.width - 1), y = integer(0, f.height - 1);
    const Rect_Generic<int> parts[] = {
        f,
        Rect_Generic<int>(f.x + 2, f.y + 2, f.width - 4, f.height - 4),
        Rect_Generic<int>(f.x + x, f.y + y, integer(1, f.width - x), integer(1, f.height - y)),
        Rect_Generic<int>(f.x, f.y + y, f.width, 1),
        Rect_Generic<int>(f.x + x, f.y, 1, f.height),
    };
    for (const Rect_Generic<int>& part : parts)
      if (!part.is_empty()) expect_reference_bits_of_parts(c, in, part);
    if (testing::Test::HasFailure()) break;
  }
}

// Face chips (a 56 x 68 frame of which the inner 52 x 64 is kept, reductions by about a half,
// small turns) of three channels, inside the input and across its edges.
TEST(RotateAndScaleExact, ChannelsOfFaceChipsGiveTheWholeFramesBits) {
  std::mt19937 rng(64);
  const Rect_Generic<int> in_r(0, 0, 400, 300);
  for (float theta : {0.0f, 3.0f, -8.0f, 25.0f}) {
    for (float scale : {0.485f, 0.24f, 0.8f}) {
      for (Point_Generic<float> centre :
           {Point_Generic<float>(150.5f, 120.25f), Point_Generic<float>(390.0f, 5.0f)}) {
        const Case c{in_r,     Rect_Generic<int>(-2, -2, 56, 68),
                     1,        centre.x,
                     centre.y, theta,
                     scale,    scale,
                     25.5f,    31.5f};
        Array_List<Byte_Matrix> in;
        for (int p = 0; p < 3; ++p) in.append(random_planes(c, rng).b);
        expect_reference_bits_of_parts(c, in, Rect_Generic<int>(0, 0, 52, 64));
      }
    }
  }
}

// An output that shares the input's storage sees the input as it was before the call.
TEST(RotateAndScaleExact, OutputSharingTheInputReadsTheOriginal) {
  std::mt19937 rng(11);
  const Case c{Rect_Generic<int>(0, 0, 64, 48),
               Rect_Generic<int>(0, 0, 64, 48),
               0,
               30.0f,
               22.0f,
               12.0f,
               1.2f,
               1.2f,
               31.0f,
               23.0f};
  const Planes p = random_planes(c, rng);
  Float_Matrix expected = filled<float>(c.out, 0.0f);
  reference::rotate_and_scale(Image_Scaler(2, 1), p.f.clone(), c.sx0, c.sy0, c.theta, c.scale_x,
                              c.scale_y, c.tx0, c.ty0, expected);
  Image_Scaler(2, 1).rotate_and_scale(p.f, c.sx0, c.sy0, c.theta, c.scale_x, c.scale_y, c.tx0,
                                      c.ty0, p.f);
  EXPECT_TRUE(same_bits(expected, p.f));
}

}  // namespace
}  // namespace rotate_and_scale_test
