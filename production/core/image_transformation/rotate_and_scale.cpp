// Image_Scaler::rotate_and_scale: upright, fixed-size windows cut out of a plane at any angle
// and scale (face chips, landmark and template windows).
//
// How the sampling stays fast and exact: the source positions along a row form a serial chain
// of single-precision additions, so rows are taken four at a time and their chains advance
// together in the four lanes of one vector (each lane adds exactly what the row alone would).
// With AVX2 the bilinear sums then run four samples at a time in double-precision lanes with
// the same operations in the same order, and the inside test becomes a lane mask. Byte planes
// with AVX-512 take sixteen samples at a time, their cells read by word permutes of whole row
// pieces where the samples lie within a few rows (small turns), by gathers elsewhere. Nothing is
// fused or reordered (the library is built with -ffp-contract=off), so every path gives the bits
// of the one-sample-at-a-time loop kept below as the fallback.
//
// The channels of one image share the transform: their positions, cells and weights are worked
// out once and each plane only reads its own samples. Only the samples that the written windows
// depend on are computed (each row's chain still starts where the whole working window's would),
// and the halvings filter only what the next level reads.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "production/core/general/threading/parallel_rows.hpp"
#include "production/core/image_transformation/image_scaler.hpp"

namespace {

constexpr float kOutsideFill = 127.0f;
// Past 31 halvings the working window's bounds leave the int range (and its plane any memory).
constexpr int kMaxHalvings = 31;
// The planes one call samples together (the channels of an image).
constexpr int kMaxPlanes = 4;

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
  int x0;                  // first column of the working window, where every row's chain starts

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

// The working rows of one call and where they go: the same samples of `planes` input planes
// (one window), each into its level plane.
template <typename E>
struct Sampling {
  const Matrix<E>* in;
  const Matrix<E>* level;  // written through (shared storage), columns x0 … x1 of each row
  int planes;
  const Source_Map& map;
  const Inside_Test& inside;
  int x0, x1;        // the columns written; x0 ≥ map.x0
  bool test_inside;  // false on the fast path

  int skipped() const { return x0 - map.x0; }  // chain steps before the first written column
};

// The instruction sets the sampling may use, narrowest first.
enum class Path { scalar, avx2, avx512 };
std::atomic<Path> widest_path{Path::avx512};

// ---- One sample at a time: the reference loop, used where AVX2 is missing.

template <typename E>
void sample_row_scalar(const Sampling<E>& w, int y) {
  float X, Y;
  w.map.row_start(y, X, Y);
  const float step_x = w.map.step_x();
  const float step_y = w.map.step_y();
  for (int k = 0; k < w.skipped(); ++k) {
    X += step_x;
    Y += step_y;
  }
  const E fill = static_cast<E>(kOutsideFill);
  for (int x = w.x0; x <= w.x1; ++x) {
    X += step_x;
    Y += step_y;
    const bool inside = !w.test_inside || w.inside(X, Y);
    for (int p = 0; p < w.planes; ++p) {
      E* to = w.level[p].row(y);
      to[x] = inside ? to_stored(bilinear(w.in[p], X, Y), to) : fill;
    }
  }
}

// ---- Four rows at a time.

// The source positions of `rows` (1 … 4) consecutive rows from y: X[r][k] and Y[r][k] for the
// n samples of row y + r after `skip` steps. Lane r of the vectors is the chain of row y + r,
// advanced by the same single-precision additions as the reference loop. The arrays hold n
// rounded up to 4.
void row_positions(const Source_Map& map, int y, int rows, int skip, int n, float* const X[4],
                   float* const Y[4]) {
  alignas(16) float sx[4], sy[4];
  for (int r = 0; r < 4; ++r) map.row_start(y + std::min(r, rows - 1), sx[r], sy[r]);
  __m128 vx = _mm_load_ps(sx);
  __m128 vy = _mm_load_ps(sy);
  const __m128 step_x = _mm_set1_ps(map.step_x());
  const __m128 step_y = _mm_set1_ps(map.step_y());
  for (int k = 0; k < skip; ++k) {
    vx = _mm_add_ps(vx, step_x);
    vy = _mm_add_ps(vy, step_y);
  }
  for (int k = 0; k < n; k += 4) {
    // Four steps, then a transpose turns "four rows at one column" into "one row, four columns".
    __m128 x0 = vx = _mm_add_ps(vx, step_x);
    __m128 x1 = vx = _mm_add_ps(vx, step_x);
    __m128 x2 = vx = _mm_add_ps(vx, step_x);
    __m128 x3 = vx = _mm_add_ps(vx, step_x);
    __m128 y0 = vy = _mm_add_ps(vy, step_y);
    __m128 y1 = vy = _mm_add_ps(vy, step_y);
    __m128 y2 = vy = _mm_add_ps(vy, step_y);
    __m128 y3 = vy = _mm_add_ps(vy, step_y);
    _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
    _MM_TRANSPOSE4_PS(y0, y1, y2, y3);
    const __m128 xs[4] = {x0, x1, x2, x3};
    const __m128 ys[4] = {y0, y1, y2, y3};
    for (int r = 0; r < rows; ++r) {
      _mm_storeu_ps(X[r] + k, xs[r]);
      _mm_storeu_ps(Y[r] + k, ys[r]);
    }
  }
}

// Element offsets from the input's origin as 32-bit lanes: usable when every offset inside the
// window fits.
template <typename E>
bool offsets_fit_32_bits(const Matrix<E>& in) {
  const std::int64_t stride = in.stride();
  const std::int64_t lo = in.y_start() * stride + in.x_start();
  const std::int64_t hi = (in.y_end() + std::int64_t{1}) * stride + in.x_end() + 1;
  return lo >= INT_MIN && hi <= INT_MAX && in.width() >= 2 && in.height() >= 2;
}

// The per-four-samples work shared by both element types: positions → cell offsets and the
// weights, exactly as bilinear() forms them.
struct Cells {
  __m128i offset;  // row·stride + col, or the window's first element for outside lanes
  __m128 fx, fy, fxy;
  __m128 inside;  // all ones where the sample is inside (always, on the fast path)
};

__attribute__((target("avx2"))) inline Cells cells_avx2(const float* X, const float* Y,
                                                        __m128i stride, bool test_inside,
                                                        const __m128 bounds[4], __m128i safe) {
  Cells c;
  const __m128 x = _mm_loadu_ps(X);
  const __m128 y = _mm_loadu_ps(Y);
  const __m128 col_f = _mm_floor_ps(x);
  const __m128 row_f = _mm_floor_ps(y);
  c.fx = _mm_sub_ps(x, col_f);
  c.fy = _mm_sub_ps(y, row_f);
  c.fxy = _mm_mul_ps(c.fy, c.fx);
  c.offset =
      _mm_add_epi32(_mm_mullo_epi32(_mm_cvttps_epi32(row_f), stride), _mm_cvttps_epi32(col_f));
  if (test_inside) {
    c.inside = _mm_and_ps(_mm_and_ps(_mm_cmplt_ps(bounds[0], x), _mm_cmplt_ps(x, bounds[1])),
                          _mm_and_ps(_mm_cmplt_ps(bounds[2], y), _mm_cmplt_ps(y, bounds[3])));
    c.offset = _mm_castps_si128(
        _mm_blendv_ps(_mm_castsi128_ps(safe), _mm_castsi128_ps(c.offset), c.inside));
  } else {
    c.inside = _mm_castsi128_ps(_mm_set1_epi32(-1));
  }
  return c;
}

// The double-precision sum of bilinear() in four lanes: a, b, c, d are I(col, row),
// I(col + 1, row), I(col, row + 1), I(col + 1, row + 1).
__attribute__((target("avx2"))) inline __m256d sum_avx2(const Cells& w, __m128 a, __m128 b,
                                                        __m128 c, __m128 d) {
  const __m256d w00 =
      _mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(_mm256_set1_pd(1.0), _mm256_cvtps_pd(w.fy)),
                                  _mm256_cvtps_pd(w.fx)),
                    _mm256_cvtps_pd(w.fxy));
  __m256d v = _mm256_mul_pd(w00, _mm256_cvtps_pd(a));
  v = _mm256_add_pd(v, _mm256_cvtps_pd(_mm_mul_ps(_mm_sub_ps(w.fy, w.fxy), c)));
  v = _mm256_add_pd(v, _mm256_cvtps_pd(_mm_mul_ps(w.fxy, d)));
  v = _mm256_add_pd(v, _mm256_cvtps_pd(_mm_mul_ps(_mm_sub_ps(w.fx, w.fxy), b)));
  return v;
}

__attribute__((target("avx2"))) void bilinear_row_avx2(const Sampling<float>& w,
                                                       const Matrix<float>& in, const float* X,
                                                       const float* Y, int n, float* to) {
  const float* origin = in.origin();
  const int s = in.stride();
  const __m128i stride = _mm_set1_epi32(s);
  const __m128 bounds[4] = {_mm_set1_ps(w.inside.x_lo), _mm_set1_ps(w.inside.x_hi),
                            _mm_set1_ps(w.inside.y_lo), _mm_set1_ps(w.inside.y_hi)};
  const __m128i safe = _mm_set1_epi32(in.y_start() * s + in.x_start());
  const __m128 fill = _mm_set1_ps(kOutsideFill);
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const Cells c = cells_avx2(X + k, Y + k, stride, w.test_inside, bounds, safe);
    const __m128 i00 = _mm_i32gather_ps(origin, c.offset, 4);
    const __m128 i10 = _mm_i32gather_ps(origin + 1, c.offset, 4);
    const __m128 i01 = _mm_i32gather_ps(origin + s, c.offset, 4);
    const __m128 i11 = _mm_i32gather_ps(origin + s + 1, c.offset, 4);
    const __m128 v = _mm256_cvtpd_ps(sum_avx2(c, i00, i10, i01, i11));
    _mm_storeu_ps(to + k, w.test_inside ? _mm_blendv_ps(fill, v, c.inside) : v);
  }
  for (; k < n; ++k) {
    to[k] = !w.test_inside || w.inside(X[k], Y[k]) ? to_stored(bilinear(in, X[k], Y[k]), to)
                                                   : kOutsideFill;
  }
}

__attribute__((target("avx2"))) void bilinear_row_avx2(const Sampling<unsigned char>& w,
                                                       const Matrix<unsigned char>& in,
                                                       const float* X, const float* Y, int n,
                                                       unsigned char* to) {
  const unsigned char* origin = in.origin();
  const int s = in.stride();
  const __m128i stride = _mm_set1_epi32(s);
  const __m128 bounds[4] = {_mm_set1_ps(w.inside.x_lo), _mm_set1_ps(w.inside.x_hi),
                            _mm_set1_ps(w.inside.y_lo), _mm_set1_ps(w.inside.y_hi)};
  const __m128i safe = _mm_set1_epi32(in.y_start() * s + in.x_start());
  const __m128i fill = _mm_set1_epi32(static_cast<int>(kOutsideFill));
  const __m128i low_byte = _mm_set1_epi32(0xff);
  const __m128i low_bytes =
      _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const Cells c = cells_avx2(X + k, Y + k, stride, w.test_inside, bounds, safe);
    // Each cell's four bytes come from two 16-bit loads (a gather of 32-bit words would read
    // two bytes past the row's last sample).
    alignas(16) std::int32_t offset[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(offset), c.offset);
    alignas(16) std::int32_t packed[4];
    for (int i = 0; i < 4; ++i) {
      std::uint16_t top, bottom;
      std::memcpy(&top, origin + offset[i], 2);
      std::memcpy(&bottom, origin + offset[i] + s, 2);
      packed[i] = static_cast<std::int32_t>(top | (static_cast<std::uint32_t>(bottom) << 16));
    }
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed));
    const __m128 i00 = _mm_cvtepi32_ps(_mm_and_si128(q, low_byte));
    const __m128 i10 = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(q, 8), low_byte));
    const __m128 i01 = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(q, 16), low_byte));
    const __m128 i11 = _mm_cvtepi32_ps(_mm_srli_epi32(q, 24));
    // Truncation toward zero; the sums are far inside the 32-bit range, so its low eight bits
    // are those of the 64-bit truncation of the reference.
    __m128i v = _mm256_cvttpd_epi32(sum_avx2(c, i00, i10, i01, i11));
    if (w.test_inside) {
      v = _mm_castps_si128(_mm_blendv_ps(_mm_castsi128_ps(fill), _mm_castsi128_ps(v), c.inside));
    }
    const std::int32_t four = _mm_cvtsi128_si32(_mm_shuffle_epi8(v, low_bytes));
    std::memcpy(to + k, &four, 4);
  }
  for (; k < n; ++k) {
    to[k] = !w.test_inside || w.inside(X[k], Y[k]) ? to_stored(bilinear(in, X[k], Y[k]), to)
                                                   : static_cast<unsigned char>(kOutsideFill);
  }
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// ---- Sixteen samples at a time with AVX-512 (byte planes).

#define TD_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,bmi2")))
#define TD_AVX512_INLINE TD_AVX512 inline __attribute__((always_inline))
// g++ 12 takes the intrinsics' deliberately undefined start values for uninitialised ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("bmi2");
  return yes;
}

// One group of up to sixteen samples of a row: which lanes are live and inside, their cells'
// positions, and the weights of bilinear() (the double w00 in two halves of eight lanes).
struct Sample_Group {
  __mmask16 live, load;
  __m512 fxy, wy, wx;  // fxy, fy − fxy, fx − fxy
  __m512d w00_low, w00_high;
  __m512i col, row;
};

TD_AVX512_INLINE __m512d w00_avx512(__m256 fy, __m256 fx, __m256 fxy) {
  return _mm512_add_pd(
      _mm512_sub_pd(_mm512_sub_pd(_mm512_set1_pd(1.0), _mm512_cvtps_pd(fy)), _mm512_cvtps_pd(fx)),
      _mm512_cvtps_pd(fxy));
}

TD_AVX512_INLINE __m256 low_half(__m512 v) { return _mm512_castps512_ps256(v); }
TD_AVX512_INLINE __m256 high_half(__m512 v) { return _mm512_extractf32x8_ps(v, 1); }

TD_AVX512_INLINE Sample_Group sample_group(const Sampling<unsigned char>& w, const float* X,
                                           const float* Y, int live_count) {
  Sample_Group g;
  g.live = static_cast<__mmask16>(_bzhi_u32(0xffff, live_count));
  const __m512 x = _mm512_maskz_loadu_ps(g.live, X);
  const __m512 y = _mm512_maskz_loadu_ps(g.live, Y);
  g.load = g.live;
  if (w.test_inside) {
    g.load &= _mm512_cmp_ps_mask(_mm512_set1_ps(w.inside.x_lo), x, _CMP_LT_OQ) &
              _mm512_cmp_ps_mask(x, _mm512_set1_ps(w.inside.x_hi), _CMP_LT_OQ) &
              _mm512_cmp_ps_mask(_mm512_set1_ps(w.inside.y_lo), y, _CMP_LT_OQ) &
              _mm512_cmp_ps_mask(y, _mm512_set1_ps(w.inside.y_hi), _CMP_LT_OQ);
  }
  const __m512 col_f = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m512 row_f = _mm512_roundscale_ps(y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m512 fx = _mm512_sub_ps(x, col_f);
  const __m512 fy = _mm512_sub_ps(y, row_f);
  g.fxy = _mm512_mul_ps(fy, fx);
  g.wy = _mm512_sub_ps(fy, g.fxy);
  g.wx = _mm512_sub_ps(fx, g.fxy);
  g.w00_low = w00_avx512(low_half(fy), low_half(fx), low_half(g.fxy));
  g.w00_high = w00_avx512(high_half(fy), high_half(fx), high_half(g.fxy));
  g.col = _mm512_cvttps_epi32(col_f);
  g.row = _mm512_cvttps_epi32(row_f);
  return g;
}

// The two samples I(col, ·), I(col + 1, ·) of each lane's cell from one row: bits 0 … 7 and
// `Shift` … `Shift` + 7 of the lane.
struct Cell_Rows {
  __m512i top, bottom;  // from rows row and row + 1
};

// The largest spread of rows among sixteen consecutive samples that the permute path takes.
constexpr int kMaxPermutedRowSpread = 3;
// The most columns one row piece of the permute path holds (32 words).
constexpr int kMaxPermutedColumns = 32;

// When every live lane is inside and the lanes' cells lie within 32 columns and a few rows, the
// cells come from one load per row of a plane and word permutes. The positions along a row move
// monotonically (the same float step added again and again), so the first and last live samples
// bound them. Worked out once per group; every plane uses it.
struct Permute_Plan {
  bool usable;
  int c0, r0, r1;                             // first column, first and last top row
  __mmask32 bytes;                            // the row piece's columns c0 …
  __m512i pair;                               // per lane: words col − c0 and col − c0 + 1
  __mmask16 here[kMaxPermutedRowSpread + 1];  // lanes whose top row is r0 + i
};

TD_AVX512_INLINE Permute_Plan permute_plan(const Sample_Group& g, const float* X, const float* Y,
                                           int live_count) {
  Permute_Plan p;
  p.usable = false;
  if (g.load != g.live) return p;
  const int first_col = static_cast<int>(std::floor(X[0]));
  const int last_col = static_cast<int>(std::floor(X[live_count - 1]));
  const int first_row = static_cast<int>(std::floor(Y[0]));
  const int last_row = static_cast<int>(std::floor(Y[live_count - 1]));
  const int c0 = std::min(first_col, last_col), c1 = std::max(first_col, last_col) + 1;
  const int r0 = std::min(first_row, last_row), r1 = std::max(first_row, last_row);
  if (c1 - c0 >= kMaxPermutedColumns || r1 - r0 > kMaxPermutedRowSpread) return p;
  p.usable = true;
  p.c0 = c0;
  p.r0 = r0;
  p.r1 = r1;
  p.bytes = _bzhi_u32(~0U, static_cast<unsigned>(c1 - c0 + 1));
  const __m512i index = _mm512_sub_epi32(g.col, _mm512_set1_epi32(c0));
  // Words index and index + 1 of each lane.
  p.pair =
      _mm512_or_si512(index, _mm512_slli_epi32(_mm512_add_epi32(index, _mm512_set1_epi32(1)), 16));
  for (int r = r0 + 1; r <= r1; ++r)
    p.here[r - r0] = _mm512_cmpeq_epi32_mask(g.row, _mm512_set1_epi32(r));
  return p;
}

// The words `pair` picks from the row piece at `from` (the bytes past the piece are not read).
TD_AVX512_INLINE __m512i permuted_line(const unsigned char* from, const Permute_Plan& p) {
  return _mm512_permutexvar_epi16(p.pair,
                                  _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(p.bytes, from)));
}

TD_AVX512_INLINE Cell_Rows permuted_cells(const Matrix<unsigned char>& in, const Permute_Plan& p) {
  Cell_Rows cells;
  __m512i current = permuted_line(in.row(p.r0 + 1) + p.c0, p);
  cells.top = permuted_line(in.row(p.r0) + p.c0, p);
  cells.bottom = current;
  for (int r = p.r0 + 1; r <= p.r1; ++r) {
    const __mmask16 here = p.here[r - p.r0];
    const __m512i next = permuted_line(in.row(r + 1) + p.c0, p);
    cells.top = _mm512_mask_blend_epi32(here, cells.top, current);
    cells.bottom = _mm512_mask_blend_epi32(here, cells.bottom, next);
    current = next;
  }
  return cells;
}

// Otherwise each cell's two samples of a row come from one 32-bit gather: bytes col … col + 3,
// or, where col + 3 might lie past the window's last column, bytes col − 2 … col + 1 shifted
// down (the window is at least five wide, so col − 2 is inside it). Samples outside the input
// or past the row's end load nothing. The pair sits in bits 0 … 15, as with Shift 8.
TD_AVX512_INLINE Cell_Rows gathered_cells(const Matrix<unsigned char>& in, const Sample_Group& g) {
  const unsigned char* origin = in.origin();
  const int s = in.stride();
  __m512i offset = _mm512_add_epi32(_mm512_mullo_epi32(g.row, _mm512_set1_epi32(s)), g.col);
  const __mmask16 back = _mm512_cmpgt_epi32_mask(g.col, _mm512_set1_epi32(in.x_end() - 3));
  offset = _mm512_mask_sub_epi32(offset, back, offset, _mm512_set1_epi32(2));
  const __m512i shift = _mm512_maskz_mov_epi32(back, _mm512_set1_epi32(16));
  const __m512i zero = _mm512_setzero_si512();
  return {
      _mm512_srlv_epi32(_mm512_mask_i32gather_epi32(zero, g.load, offset, origin, 1), shift),
      _mm512_srlv_epi32(_mm512_mask_i32gather_epi32(zero, g.load, offset, origin + s, 1), shift)};
}

// The double-precision sum of bilinear() for eight lanes in the reference's order: w00 times the
// integer sample I(col, row), then the three single-precision products t01, t11, t10.
TD_AVX512_INLINE __m512d sum_avx512(__m512d w00, __m256i i00, __m256 t01, __m256 t11, __m256 t10) {
  __m512d v = _mm512_mul_pd(w00, _mm512_cvtepi32_pd(i00));
  v = _mm512_add_pd(v, _mm512_cvtps_pd(t01));
  v = _mm512_add_pd(v, _mm512_cvtps_pd(t11));
  return _mm512_add_pd(v, _mm512_cvtps_pd(t10));
}

// The group's bilinear values from its cells, the outside lanes filled, stored at `to`.
template <int Shift>
TD_AVX512_INLINE void store_group(const Sample_Group& g, const Cell_Rows& cells,
                                  unsigned char* to) {
  const __m512i low_byte = _mm512_set1_epi32(0xff);
  const __m512i i00 = _mm512_and_si512(cells.top, low_byte);
  const __m512 i10 =
      _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(cells.top, Shift), low_byte));
  const __m512 i01 = _mm512_cvtepi32_ps(_mm512_and_si512(cells.bottom, low_byte));
  const __m512 i11 =
      _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(cells.bottom, Shift), low_byte));
  const __m512 t01 = _mm512_mul_ps(g.wy, i01);
  const __m512 t11 = _mm512_mul_ps(g.fxy, i11);
  const __m512 t10 = _mm512_mul_ps(g.wx, i10);
  // Truncation toward zero; the sums are far inside the 32-bit range, so its low eight bits
  // are those of the 64-bit truncation of the reference.
  const __m256i lo = _mm512_cvttpd_epi32(sum_avx512(g.w00_low, _mm512_castsi512_si256(i00),
                                                    low_half(t01), low_half(t11), low_half(t10)));
  const __m256i hi =
      _mm512_cvttpd_epi32(sum_avx512(g.w00_high, _mm512_extracti64x4_epi64(i00, 1), high_half(t01),
                                     high_half(t11), high_half(t10)));
  __m512i v = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
  v = _mm512_mask_blend_epi32(g.load, _mm512_set1_epi32(static_cast<int>(kOutsideFill)), v);
  _mm_mask_storeu_epi8(to, g.live, _mm512_cvtepi32_epi8(v));
}

// Row y's samples of every plane: positions and weights once per group, then each plane's cells.
TD_AVX512 void bilinear_row_avx512(const Sampling<unsigned char>& w, const float* X, const float* Y,
                                   int n, int y) {
  for (int k = 0; k < n; k += 16) {
    const int live_count = std::min(16, n - k);
    const Sample_Group g = sample_group(w, X + k, Y + k, live_count);
    const Permute_Plan plan = permute_plan(g, X + k, Y + k, live_count);
    for (int p = 0; p < w.planes; ++p) {
      unsigned char* to = w.level[p].row(y) + w.x0 + k;
      if (plan.usable) {
        store_group<16>(g, permuted_cells(w.in[p], plan), to);
      } else {
        store_group<8>(g, gathered_cells(w.in[p], g), to);
      }
    }
  }
}
#pragma GCC diagnostic pop

// AVX-512 for byte planes at least five samples wide, else AVX2, within the widest path allowed.
template <typename E>
Path vector_path(const Matrix<E>& in) {
  if constexpr (sizeof(E) == 1) {
    if (widest_path.load(std::memory_order_relaxed) >= Path::avx512 && has_avx512() &&
        in.width() >= 5)
      return Path::avx512;
  }
  return Path::avx2;
}

// Rows y … y + rows − 1 (rows ≤ 4); `buffer` holds 8 arrays of n rounded up to 16.
template <typename E>
void sample_rows_vector(const Sampling<E>& w, Path path, int y, int rows, float* buffer) {
  const int n = w.x1 - w.x0 + 1;
  const int n16 = (n + 15) & ~15;
  float* const X[4] = {buffer, buffer + n16, buffer + 2 * n16, buffer + 3 * n16};
  float* const Y[4] = {buffer + 4 * n16, buffer + 5 * n16, buffer + 6 * n16, buffer + 7 * n16};
  row_positions(w.map, y, rows, w.skipped(), n, X, Y);
  for (int r = 0; r < rows; ++r) {
    if constexpr (sizeof(E) == 1) {
      if (path == Path::avx512) {
        bilinear_row_avx512(w, X[r], Y[r], n, y + r);
        continue;
      }
    }
    for (int p = 0; p < w.planes; ++p)
      bilinear_row_avx2(w, w.in[p], X[r], Y[r], n, w.level[p].row(y + r) + w.x0);
  }
}

// Rows y0 … y1 of the written columns, shared among threads by parallel_rows in groups of four
// rows. Every row is computed the same way in any group, so the bits do not depend on the
// thread count.
template <typename E>
void sample_all_rows(const Sampling<E>& w, int y0, int y1) {
  const long long row_samples = static_cast<long long>(w.x1 - w.x0 + 1) * w.planes;
  bool vectors = widest_path.load(std::memory_order_relaxed) != Path::scalar && has_avx2();
  for (int p = 0; p < w.planes; ++p) vectors = vectors && offsets_fit_32_bits(w.in[p]);
  if (!vectors) {
    parallel_rows(y0, y1 + 1, row_samples, [&](int first, int last) {
      for (int y = first; y < last; ++y) sample_row_scalar(w, y);
    });
    return;
  }
  const Path path = vector_path(w.in[0]);
  const int groups = (y1 - y0 + 4) / 4;
  parallel_rows(0, groups, 4 * row_samples, [&](int first, int last) {
    const std::size_t n16 = (w.x1 - w.x0 + 1 + 15) & ~15;
    float* buffer = thread_scratch<float>(Scratch_Slot::rows, 8 * n16);
    for (int g = first; g < last; ++g) {
      const int y = y0 + 4 * g;
      sample_rows_vector(w, path, y, std::min(4, y1 - y + 1), buffer);
    }
  });
}

// Whether two planes' windows share any storage.
template <typename E>
bool storage_overlaps(const Matrix<E>& a, const Matrix<E>& b) {
  const E* a_lo = a.row(a.y_start()) + a.x_start();
  const E* a_hi = a.row(a.y_end()) + a.x_end();
  const E* b_lo = b.row(b.y_start()) + b.x_start();
  const E* b_hi = b.row(b.y_end()) + b.x_end();
  return !(a_hi < b_lo || b_hi < a_lo);
}

// The part of a level that the halving of `r` at the next level reads: every tap of the
// five-tap filter at the even positions 2·r. A halved sample is filtered (rather than copied
// from the border) exactly when all of these lie inside the level's window.
Rect_Generic<int> halving_support(const Rect_Generic<int>& r) {
  return Rect_Generic<int>::from_ranges(2 * r.x - 2, 2 * (r.x + r.width - 1) + 2, 2 * r.y - 2,
                                        2 * (r.y + r.height - 1) + 2);
}

bool contains(const Rect_Generic<int>& outer, const Rect_Generic<int>& inner) {
  return outer.intersection(inner) == inner;
}

}  // namespace

void Image_Scaler::limit_sampling_path(Sampling_Path widest) {
  widest_path.store(widest == Sampling_Path::scalar ? Path::scalar
                    : widest == Sampling_Path::avx2 ? Path::avx2
                                                    : Path::avx512,
                    std::memory_order_relaxed);
}

int Image_Scaler::halvings_for_mean_scale(float m) {
  const double n = std::trunc(std::log(1.0 / m) / std::log(2.0) - 0.01);
  return n > 0.0 ? static_cast<int>(n) : 0;
}

template <typename E>
void Image_Scaler::rotate_and_scale_planes(const Matrix<E>* in, const Matrix<E>* out, int planes,
                                           float sx0, float sy0, float theta, float scale_x,
                                           float scale_y, float tx0, float ty0,
                                           const Rect_Generic<int>& frame) const {
  if (frame.is_empty() || planes == 0 || out[0].bounds().is_empty()) return;
  const float m = (scale_x + scale_y) * 0.5f;
  const int n = halvings_for_mean_scale(m);
  if (n > kMaxHalvings) throw std::bad_alloc();

  // The working window grows so that n halvings still cover the frame.
  int x0 = frame.x, y0 = frame.y, x1 = frame.x + frame.width - 1, y1 = frame.y + frame.height - 1;
  Point_Generic<float> target(tx0, ty0);
  for (int i = 0; i < n; ++i) {
    x0 = 2 * x0 - 3;
    y0 = 2 * y0 - 3;
    x1 = 2 * x1 + 3;
    y1 = 2 * y1 + 3;
    target = target * 2.0f;
  }
  const Rect_Generic<int> working = Rect_Generic<int>::from_ranges(x0, x1, y0, y1);

  // What each level must hold: the written window at the last level, and what its halving reads
  // at the level before. When that lies inside the level's whole window, every value computed
  // is the one the whole level would hold; otherwise (a written window reaching the frame's
  // border, where the halvings copy border samples) the whole levels are computed.
  Rect_Generic<int> needed[kMaxHalvings + 1];
  Rect_Generic<int> whole[kMaxHalvings + 1];
  whole[0] = working;
  for (int i = 1; i <= n; ++i) whole[i] = downsampled_bounds(whole[i - 1]);
  needed[n] = out[0].bounds();
  bool inner = true;
  for (int i = n; i > 0; --i) {
    needed[i - 1] = halving_support(needed[i]);
    inner = inner && contains(whole[i - 1], needed[i - 1]);
  }
  if (!inner) {
    for (int i = 0; i <= n; ++i) needed[i] = whole[i];
  }
  // The levels of every plane in the calling thread's scratch memory: level i of each plane has
  // the window needed[i], or, after a halving, the halved window of the level before. Without
  // halvings the samples go straight into the output (the same values a working plane would
  // pass on), unless it shares the input's storage.
  Rect_Generic<int> window[kMaxHalvings + 1];
  window[0] = needed[0];
  for (int i = 1; i <= n; ++i) window[i] = downsampled_bounds(window[i - 1]);
  bool direct = n == 0 && contains(frame, needed[0]);
  for (int p = 0; p < planes && direct; ++p)
    direct = in[p].bounds().is_empty() || !storage_overlaps(in[p], out[p]);
  std::size_t per_plane = 0;
  for (int i = 0; i <= n; ++i)
    per_plane += static_cast<std::size_t>(window[i].width) * window[i].height;
  E* storage = direct ? nullptr
                      : thread_scratch<E>(Scratch_Slot::levels,
                                          per_plane * static_cast<std::size_t>(planes));
  Matrix<E> levels[kMaxPlanes][kMaxHalvings + 1];
  for (int p = 0; p < planes; ++p) {
    for (int i = 0; i <= n; ++i) {
      if (direct) {
        levels[p][i] = out[p].window(needed[0]);
        continue;
      }
      const Rect_Generic<int>& r = window[i];
      levels[p][i] = Matrix<E>(storage, r.x, r.y, r.width, r.height, r.width);
      storage += static_cast<std::size_t>(r.width) * r.height;
    }
  }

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

  const Matrix<E>& source = in[0];
  const Inside_Test inside{
      static_cast<float>(source.x_start()) + 0.01f, static_cast<float>(source.x_end()) - 0.01f,
      static_cast<float>(source.y_start()) + 0.01f, static_cast<float>(source.y_end()) - 0.01f};

  // Fast path when the four corners of the whole working window map inside the input; the
  // corners are evaluated exactly as the sampling loop reaches them.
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

  Matrix<E> level_0[kMaxPlanes];
  for (int p = 0; p < planes; ++p) level_0[p] = levels[p][0];
  const Rect_Generic<int>& r = needed[0];
  sample_all_rows(
      Sampling<E>{in, level_0, planes, map, inside, r.x, r.x + r.width - 1, !all_inside}, r.y,
      r.y + r.height - 1);

  for (int p = 0; p < planes; ++p) {
    if (direct) continue;
    for (int i = 1; i <= n; ++i) halving_filter_->downsample(levels[p][i - 1], levels[p][i]);
    levels[p][n].copy_region_to(out[p]);
  }
}

void Image_Scaler::rotate_and_scale(const Float_Matrix& in, float sx0, float sy0, float theta,
                                    float scale_x, float scale_y, float tx0, float ty0,
                                    Float_Matrix out) const {
  rotate_and_scale_planes(&in, &out, 1, sx0, sy0, theta, scale_x, scale_y, tx0, ty0, out.bounds());
}

void Image_Scaler::rotate_and_scale(const Byte_Matrix& in, float sx0, float sy0, float theta,
                                    float scale_x, float scale_y, float tx0, float ty0,
                                    Byte_Matrix out) const {
  rotate_and_scale_planes(&in, &out, 1, sx0, sy0, theta, scale_x, scale_y, tx0, ty0, out.bounds());
}

void Image_Scaler::rotate_and_scale(const Array_List<Byte_Matrix>& in, float sx0, float sy0,
                                    float theta, float scale_x, float scale_y, float tx0, float ty0,
                                    const Rect_Generic<int>& frame,
                                    const Array_List<Byte_Matrix>& out) const {
  // Planes of one window share the sampling, as many at a time as it keeps levels for.
  for (int first = 0; first < in.count();) {
    int last = first + 1;
    while (last < in.count() && last - first < kMaxPlanes &&
           in[last].bounds() == in[first].bounds() && out[last].bounds() == out[first].bounds())
      ++last;
    rotate_and_scale_planes(in.begin() + first, out.begin() + first, last - first, sx0, sy0, theta,
                            scale_x, scale_y, tx0, ty0, frame);
    first = last;
  }
}
