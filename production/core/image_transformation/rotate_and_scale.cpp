// Image_Scaler::rotate_and_scale: upright, fixed-size windows cut out of a plane at any angle
// and scale (face chips, landmark and template windows).
//
// How the sampling stays fast and exact: the source positions along a row form a serial chain
// of single-precision additions, so rows are taken four at a time and their chains advance
// together in the four lanes of one vector (each lane adds exactly what the row alone would).
// With AVX2 the bilinear sums then run four samples at a time in double-precision lanes with
// the same operations in the same order, and the inside test becomes a lane mask. Byte planes
// with AVX-512 take sixteen samples at a time, their cells read by byte permutes of whole row
// pieces where the samples lie within a few rows (small turns) and the processor has them, by
// gathers elsewhere. Nothing is fused or reordered (the library is built with
// -ffp-contract=off), so every path gives the bits of the one-sample-at-a-time loop kept below
// as the fallback.
#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "production/core/general/threading/parallel_rows.hpp"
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

// The working rows of one call and where they go.
template <typename E>
struct Sampling {
  const Matrix<E>& in;
  const Source_Map& map;
  const Inside_Test& inside;
  const Matrix<E>& level;  // written through (shared storage), rows x0 … x1 of each row
  int x0, x1;
  bool test_inside;  // false on the fast path
};

// ---- One sample at a time: the reference loop, used where AVX2 is missing.

template <typename E>
void sample_row_scalar(const Sampling<E>& w, int y) {
  float X, Y;
  w.map.row_start(y, X, Y);
  const float step_x = w.map.step_x();
  const float step_y = w.map.step_y();
  E* to = w.level.row(y);
  const E fill = static_cast<E>(kOutsideFill);
  if (!w.test_inside) {
    for (int x = w.x0; x <= w.x1; ++x) {
      X += step_x;
      Y += step_y;
      to[x] = to_stored(bilinear(w.in, X, Y), to);
    }
  } else {
    for (int x = w.x0; x <= w.x1; ++x) {
      X += step_x;
      Y += step_y;
      to[x] = w.inside(X, Y) ? to_stored(bilinear(w.in, X, Y), to) : fill;
    }
  }
}

// ---- Four rows at a time.

// The source positions of `rows` (1 … 4) consecutive rows from y: X[r][k] and Y[r][k] for the
// n samples of row y + r. Lane r of the vectors is the chain of row y + r, advanced by the same
// single-precision additions as the reference loop. The arrays hold n rounded up to 4.
void row_positions(const Source_Map& map, int y, int rows, int n, float* const X[4],
                   float* const Y[4]) {
  alignas(16) float sx[4], sy[4];
  for (int r = 0; r < 4; ++r) map.row_start(y + std::min(r, rows - 1), sx[r], sy[r]);
  __m128 vx = _mm_load_ps(sx);
  __m128 vy = _mm_load_ps(sy);
  const __m128 step_x = _mm_set1_ps(map.step_x());
  const __m128 step_y = _mm_set1_ps(map.step_y());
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

__attribute__((target("avx2"))) void bilinear_row_avx2(const Sampling<float>& w, const float* X,
                                                       const float* Y, int n, float* to) {
  const float* origin = w.in.origin();
  const int s = w.in.stride();
  const __m128i stride = _mm_set1_epi32(s);
  const __m128 bounds[4] = {_mm_set1_ps(w.inside.x_lo), _mm_set1_ps(w.inside.x_hi),
                            _mm_set1_ps(w.inside.y_lo), _mm_set1_ps(w.inside.y_hi)};
  const __m128i safe = _mm_set1_epi32(w.in.y_start() * s + w.in.x_start());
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
    to[k] = !w.test_inside || w.inside(X[k], Y[k]) ? to_stored(bilinear(w.in, X[k], Y[k]), to)
                                                   : kOutsideFill;
  }
}

__attribute__((target("avx2"))) void bilinear_row_avx2(const Sampling<unsigned char>& w,
                                                       const float* X, const float* Y, int n,
                                                       unsigned char* to) {
  const unsigned char* origin = w.in.origin();
  const int s = w.in.stride();
  const __m128i stride = _mm_set1_epi32(s);
  const __m128 bounds[4] = {_mm_set1_ps(w.inside.x_lo), _mm_set1_ps(w.inside.x_hi),
                            _mm_set1_ps(w.inside.y_lo), _mm_set1_ps(w.inside.y_hi)};
  const __m128i safe = _mm_set1_epi32(w.in.y_start() * s + w.in.x_start());
  const __m128i fill = _mm_set1_epi32(static_cast<int>(kOutsideFill));
  const __m128i low_byte = _mm_set1_epi32(0xff);
  const __m128i low_bytes =
      _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const Cells c = cells_avx2(X + k, Y + k, stride, w.test_inside, bounds, safe);
    // Each lane packs the cell's four bytes: I(col, row), I(col + 1, row) from the top row and
    // I(col, row + 1), I(col + 1, row + 1) from the next; no byte outside the cell is read.
    alignas(16) std::int32_t offset[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(offset), c.offset);
    std::int32_t packed[4];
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
    to[k] = !w.test_inside || w.inside(X[k], Y[k]) ? to_stored(bilinear(w.in, X[k], Y[k]), to)
                                                   : static_cast<unsigned char>(kOutsideFill);
  }
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// ---- Sixteen samples at a time with AVX-512 (byte planes).

// The byte permutes need AVX512_VBMI, which many AVX-512 processors lack; those read every
// cell with the gathers, which need only the base set.
#define TD_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,bmi2")))
#define TD_AVX512_VBMI __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx512vbmi,bmi2")))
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

bool has_avx512_vbmi() {
  static const bool yes = has_avx512() && __builtin_cpu_supports("avx512vbmi");
  return yes;
}

// The double-precision sum of bilinear() for eight lanes: fy, fx, fxy, the integer sample
// I(col, row) and the three single-precision products, in the reference's order.
TD_AVX512_INLINE __m512d sum_avx512(__m256 fy, __m256 fx, __m256 fxy, __m256i i00, __m256 t01,
                                    __m256 t11, __m256 t10) {
  const __m512d w00 = _mm512_add_pd(
      _mm512_sub_pd(_mm512_sub_pd(_mm512_set1_pd(1.0), _mm512_cvtps_pd(fy)), _mm512_cvtps_pd(fx)),
      _mm512_cvtps_pd(fxy));
  __m512d v = _mm512_mul_pd(w00, _mm512_cvtepi32_pd(i00));
  v = _mm512_add_pd(v, _mm512_cvtps_pd(t01));
  v = _mm512_add_pd(v, _mm512_cvtps_pd(t11));
  return _mm512_add_pd(v, _mm512_cvtps_pd(t10));
}

TD_AVX512_INLINE __m256 low_half(__m512 v) { return _mm512_castps512_ps256(v); }
TD_AVX512_INLINE __m256 high_half(__m512 v) { return _mm512_extractf32x8_ps(v, 1); }

// The two samples I(col, ·), I(col + 1, ·) of each lane's cell from one row, as the low two
// bytes of the lane.
struct Cell_Rows {
  __m512i top, bottom;  // from rows row and row + 1
};

// The largest spread of rows among sixteen consecutive samples that the permute path takes.
constexpr int kMaxPermutedRowSpread = 3;

// The bytes `pair` picks from the first bytes of a row (the rest are not read).
TD_AVX512_VBMI inline __m512i permuted_line(const unsigned char* from, __mmask64 bytes,
                                            __m512i pair) {
  return _mm512_permutexvar_epi8(pair, _mm512_maskz_loadu_epi8(bytes, from));
}

// When every live lane is inside and the lanes' cells lie within 64 columns and a few rows,
// the cells come from one 64-byte load per row and byte permutes. The positions along a row
// move monotonically (the same float step added again and again), so the first and last live
// samples bound them. Returns false where the gathers must do it.
TD_AVX512_VBMI inline bool permuted_cells(const Sampling<unsigned char>& w, const float* X,
                                          const float* Y, int live_count, __m512i col, __m512i row,
                                          Cell_Rows& cells) {
  const int first_col = static_cast<int>(std::floor(X[0]));
  const int last_col = static_cast<int>(std::floor(X[live_count - 1]));
  const int first_row = static_cast<int>(std::floor(Y[0]));
  const int last_row = static_cast<int>(std::floor(Y[live_count - 1]));
  const int c0 = std::min(first_col, last_col), c1 = std::max(first_col, last_col) + 1;
  const int r0 = std::min(first_row, last_row), r1 = std::max(first_row, last_row);
  if (c1 - c0 >= 64 || r1 - r0 > kMaxPermutedRowSpread) return false;
  const __mmask64 bytes = _bzhi_u64(~0ULL, static_cast<unsigned>(c1 - c0 + 1));
  const __m512i index = _mm512_sub_epi32(col, _mm512_set1_epi32(c0));
  // Bytes index and index + 1 of each lane; the upper two are never used.
  const __m512i pair =
      _mm512_or_si512(index, _mm512_slli_epi32(_mm512_add_epi32(index, _mm512_set1_epi32(1)), 8));
  __m512i current = permuted_line(w.in.row(r0 + 1) + c0, bytes, pair);
  cells.top = permuted_line(w.in.row(r0) + c0, bytes, pair);
  cells.bottom = current;
  for (int r = r0 + 1; r <= r1; ++r) {
    const __mmask16 here = _mm512_cmpeq_epi32_mask(row, _mm512_set1_epi32(r));
    const __m512i next = permuted_line(w.in.row(r + 1) + c0, bytes, pair);
    cells.top = _mm512_mask_blend_epi32(here, cells.top, current);
    cells.bottom = _mm512_mask_blend_epi32(here, cells.bottom, next);
    current = next;
  }
  return true;
}

// Otherwise each cell's two samples of a row come from one 32-bit gather: bytes col … col + 3,
// or, where col + 3 might lie past the window's last column, bytes col − 2 … col + 1 shifted
// down (the window is at least five wide, so col − 2 is inside it). Samples outside the input
// or past the row's end load nothing.
TD_AVX512_INLINE Cell_Rows gathered_cells(const Sampling<unsigned char>& w, __mmask16 load,
                                          __m512i col, __m512i row) {
  const unsigned char* origin = w.in.origin();
  const int s = w.in.stride();
  __m512i offset = _mm512_add_epi32(_mm512_mullo_epi32(row, _mm512_set1_epi32(s)), col);
  const __mmask16 back = _mm512_cmpgt_epi32_mask(col, _mm512_set1_epi32(w.in.x_end() - 3));
  offset = _mm512_mask_sub_epi32(offset, back, offset, _mm512_set1_epi32(2));
  const __m512i shift = _mm512_maskz_mov_epi32(back, _mm512_set1_epi32(16));
  const __m512i zero = _mm512_setzero_si512();
  return {_mm512_srlv_epi32(_mm512_mask_i32gather_epi32(zero, load, offset, origin, 1), shift),
          _mm512_srlv_epi32(_mm512_mask_i32gather_epi32(zero, load, offset, origin + s, 1), shift)};
}

// One group of up to sixteen samples of a row: which lanes are live and inside, and their cells'
// positions and weights.
struct Sample_Group {
  int live_count;
  __mmask16 live, load;
  __m512 fx, fy, fxy;
  __m512i col, row;
};

TD_AVX512_INLINE Sample_Group sample_group(const Sampling<unsigned char>& w, const float* X,
                                           const float* Y, int live_count) {
  Sample_Group g;
  g.live_count = live_count;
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
  g.fx = _mm512_sub_ps(x, col_f);
  g.fy = _mm512_sub_ps(y, row_f);
  g.fxy = _mm512_mul_ps(g.fy, g.fx);
  g.col = _mm512_cvttps_epi32(col_f);
  g.row = _mm512_cvttps_epi32(row_f);
  return g;
}

// The group's bilinear values from its cells, the outside lanes filled, stored at `to`.
TD_AVX512_INLINE void store_group(const Sample_Group& g, const Cell_Rows& cells,
                                  unsigned char* to) {
  const __m512i low_byte = _mm512_set1_epi32(0xff);
  const __m512i i00 = _mm512_and_si512(cells.top, low_byte);
  const __m512 i10 =
      _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(cells.top, 8), low_byte));
  const __m512 i01 = _mm512_cvtepi32_ps(_mm512_and_si512(cells.bottom, low_byte));
  const __m512 i11 =
      _mm512_cvtepi32_ps(_mm512_and_si512(_mm512_srli_epi32(cells.bottom, 8), low_byte));
  const __m512 t01 = _mm512_mul_ps(_mm512_sub_ps(g.fy, g.fxy), i01);
  const __m512 t11 = _mm512_mul_ps(g.fxy, i11);
  const __m512 t10 = _mm512_mul_ps(_mm512_sub_ps(g.fx, g.fxy), i10);
  // Truncation toward zero; the sums are far inside the 32-bit range, so its low eight bits
  // are those of the 64-bit truncation of the reference.
  const __m256i lo = _mm512_cvttpd_epi32(sum_avx512(low_half(g.fy), low_half(g.fx), low_half(g.fxy),
                                                    _mm512_castsi512_si256(i00), low_half(t01),
                                                    low_half(t11), low_half(t10)));
  const __m256i hi = _mm512_cvttpd_epi32(sum_avx512(
      high_half(g.fy), high_half(g.fx), high_half(g.fxy), _mm512_extracti64x4_epi64(i00, 1),
      high_half(t01), high_half(t11), high_half(t10)));
  __m512i v = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
  v = _mm512_mask_blend_epi32(g.load, _mm512_set1_epi32(static_cast<int>(kOutsideFill)), v);
  _mm_mask_storeu_epi8(to, g.live, _mm512_cvtepi32_epi8(v));
}

TD_AVX512_VBMI void bilinear_row_avx512_vbmi(const Sampling<unsigned char>& w, const float* X,
                                             const float* Y, int n, unsigned char* to) {
  for (int k = 0; k < n; k += 16) {
    const Sample_Group g = sample_group(w, X + k, Y + k, std::min(16, n - k));
    Cell_Rows cells;
    if (g.load != g.live || !permuted_cells(w, X + k, Y + k, g.live_count, g.col, g.row, cells))
      cells = gathered_cells(w, g.load, g.col, g.row);
    store_group(g, cells, to + k);
  }
}

TD_AVX512 void bilinear_row_avx512(const Sampling<unsigned char>& w, const float* X, const float* Y,
                                   int n, unsigned char* to) {
  for (int k = 0; k < n; k += 16) {
    const Sample_Group g = sample_group(w, X + k, Y + k, std::min(16, n - k));
    store_group(g, gathered_cells(w, g.load, g.col, g.row), to + k);
  }
}
#pragma GCC diagnostic pop

// The vector paths: AVX-512 for byte planes at least five samples wide (with the byte permutes
// where the processor has them), else AVX2.
enum class Vector_Path { avx2, avx512, avx512_vbmi };

template <typename E>
Vector_Path vector_path(const Matrix<E>& in) {
  if constexpr (sizeof(E) == 1) {
    if (has_avx512_vbmi() && in.width() >= 5) return Vector_Path::avx512_vbmi;
    if (has_avx512() && in.width() >= 5) return Vector_Path::avx512;
  }
  return Vector_Path::avx2;
}

// Rows y … y + rows − 1 (rows ≤ 4); `buffer` holds 8 arrays of n rounded up to 16.
template <typename E>
void sample_rows_vector(const Sampling<E>& w, Vector_Path path, int y, int rows, float* buffer) {
  const int n = w.x1 - w.x0 + 1;
  const int n16 = (n + 15) & ~15;
  float* const X[4] = {buffer, buffer + n16, buffer + 2 * n16, buffer + 3 * n16};
  float* const Y[4] = {buffer + 4 * n16, buffer + 5 * n16, buffer + 6 * n16, buffer + 7 * n16};
  row_positions(w.map, y, rows, n, X, Y);
  for (int r = 0; r < rows; ++r) {
    auto* to = w.level.row(y + r) + w.x0;
    if constexpr (sizeof(E) == 1) {
      if (path == Vector_Path::avx512_vbmi) {
        bilinear_row_avx512_vbmi(w, X[r], Y[r], n, to);
        continue;
      }
      if (path == Vector_Path::avx512) {
        bilinear_row_avx512(w, X[r], Y[r], n, to);
        continue;
      }
    }
    bilinear_row_avx2(w, X[r], Y[r], n, to);
  }
}

// All rows of the working window, shared among threads by parallel_rows in groups of four rows.
// Every row is computed the same way in any group, so the bits do not depend on the thread count.
template <typename E>
void sample_all_rows(const Sampling<E>& w, int y0, int y1) {
  const long long row_samples = w.x1 - w.x0 + 1;
  if (!has_avx2() || !offsets_fit_32_bits(w.in)) {
    parallel_rows(y0, y1 + 1, row_samples, [&](int first, int last) {
      for (int y = first; y < last; ++y) sample_row_scalar(w, y);
    });
    return;
  }
  const Vector_Path path = vector_path(w.in);
  const int groups = (y1 - y0 + 4) / 4;
  parallel_rows(0, groups, 4 * row_samples, [&](int first, int last) {
    const std::size_t n16 = (row_samples + 15) & ~15;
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
  // Without halvings the working window is the output window: the samples go straight into
  // the output (the same values a working plane would pass on), unless it shares the input's
  // storage.
  Matrix<E> level;
  if (n == 0 && (in.bounds().is_empty() || !storage_overlaps(in, out))) {
    level = out;
  } else {
    level.allocate(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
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

  sample_all_rows(Sampling<E>{in, map, inside, level, x0, x1, !all_inside}, y0, y1);

  if (level.data() == out.data()) return;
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
