#include "production/core/image_transformation/image_scaler.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/general/halve_bounds.hpp"
#include "production/core/general/threading/parallel_rows.hpp"
#include "production/core/types/ranged_array.hpp"

Image_Scaler::Image_Scaler(int halving_level, int smoothing_level)
    : halving_filter_(new Filter_5(halving_level)),
      smoothing_filter_(new Filter_5(smoothing_level)) {}

Image_Scaler::~Image_Scaler() = default;

Rect_Generic<int> Image_Scaler::downsampled_bounds(const Rect_Generic<int>& r) {
  return halve_bounds(r, 0, 0);
}

namespace {

// Output rows per strip of scale(): the smoothed input rows they read stay in L2.
constexpr int kScaleStripRows = 32;

// Where output coordinate k reads along one axis of an input window lo … hi: the samples
// first[k] and second[k] (⌊k / s⌋ and the one after, clamped to the window, so a position that
// rounding puts a hair outside it reads the edge sample), weighed by fraction[k] = k / s − ⌊k / s⌋.
struct Axis_Taps {
  Ranged_Array<int> first, second;
  Ranged_Array<float> fraction;

  Axis_Taps(int k0, int k1, float s, int lo, int hi) {
    first.allocate(k0, k1);
    second.allocate(k0, k1);
    fraction.allocate(k0, k1);
    for (int k = k0; k <= k1; ++k) {
      const float r = static_cast<float>(k) / s;
      const float whole = std::floor(r);
      const int index = static_cast<int>(whole);
      first[k] = std::clamp(index, lo, hi);
      second[k] = std::clamp(index + 1, lo, hi);
      fraction[k] = r - whole;
    }
  }
};

// One output row from the smoothed rows t0 (weight 1 - u) and t1 (weight u; not read when u is
// 0), over out's columns x0 … x1. The weights and the order of the sums are fixed to the bit.
void bilinear_row(const float* t0, const float* t1, float u, const Axis_Taps& columns, int x0,
                  int x1, float* to) {
  for (int x = x0; x <= x1; ++x) {
    const int a = columns.first[x];
    const int b = columns.second[x];
    const float v = columns.fraction[x];
    const float uv = u * v;
    const double w00 = ((1.0 - u) - v) + uv;
    double sum = static_cast<double>(t0[a]) * w00;
    if (v != 0.0f) sum += static_cast<double>((v - uv) * t0[b]);
    if (u != 0.0f) {
      sum += static_cast<double>((u - uv) * t1[a]);
      if (v != 0.0f) sum += static_cast<double>(uv * t1[b]);
    }
    to[x] = static_cast<float>(sum);
  }
}

bool has_avx() {
  static const bool yes = __builtin_cpu_supports("avx");
  return yes;
}

// The samples row[a_k] (left) and row[a_k + 1] (right) of four indices, by four pair loads.
inline void load_pairs(const float* row, const int* a, __m128& left, __m128& right) {
  auto pair = [&](int k) {  // one unaligned 64-bit load
    long long bits;
    std::memcpy(&bits, row + a[k], sizeof bits);
    return _mm_castsi128_ps(_mm_cvtsi64_si128(bits));
  };
  const __m128 p01 = _mm_movelh_ps(pair(0), pair(1));  // l0 r0 l1 r1
  const __m128 p23 = _mm_movelh_ps(pair(2), pair(3));
  left = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0));
  right = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1));
}

// bilinear_row, four outputs per step with AVX, over the columns whose two neighbours are
// adjacent samples (all but the clamped ones at the edges, which go the one-sample way): the
// float products in four float lanes, the double sums in four double lanes, in the same order.
// A zero weight's addition is undone by a blend, so −0 and non-finite neighbours behave as in
// the one-sample loop; a neighbour of zero weight is loaded but never counted.
__attribute__((target("avx"))) void bilinear_row_avx(const float* t0, const float* t1, float u,
                                                     const Axis_Taps& columns, int x0, int x1,
                                                     int vector_first, int vector_last, float* to) {
  if (vector_first > x0) bilinear_row(t0, t1, u, columns, x0, vector_first - 1, to);
  const __m128 uu = _mm_set1_ps(u);
  const __m256d one_minus_u = _mm256_set1_pd(1.0 - u);
  int x = vector_first;
  for (; x + 3 <= vector_last; x += 4) {
    const int* a = &columns.first[x];
    const __m128 v = _mm_loadu_ps(&columns.fraction[x]);
    const __m128 uv = _mm_mul_ps(uu, v);
    const __m256d vd = _mm256_cvtps_pd(v);
    const __m256d v_nonzero = _mm256_cmp_pd(vd, _mm256_setzero_pd(), _CMP_NEQ_UQ);
    const __m256d w00 = _mm256_add_pd(_mm256_sub_pd(one_minus_u, vd), _mm256_cvtps_pd(uv));
    __m128 left, right;
    load_pairs(t0, a, left, right);
    __m256d sum = _mm256_mul_pd(_mm256_cvtps_pd(left), w00);
    const __m256d term = _mm256_cvtps_pd(_mm_mul_ps(_mm_sub_ps(v, uv), right));
    sum = _mm256_blendv_pd(sum, _mm256_add_pd(sum, term), v_nonzero);
    if (t1 != nullptr) {
      load_pairs(t1, a, left, right);
      sum = _mm256_add_pd(sum, _mm256_cvtps_pd(_mm_mul_ps(_mm_sub_ps(uu, uv), left)));
      const __m256d diagonal = _mm256_cvtps_pd(_mm_mul_ps(uv, right));
      sum = _mm256_blendv_pd(sum, _mm256_add_pd(sum, diagonal), v_nonzero);
    }
    _mm_storeu_ps(to + x, _mm256_cvtpd_ps(sum));
  }
  if (x <= x1) bilinear_row(t0, t1, u, columns, x, x1, to);
}

#define TD_SCALER_AVX512 __attribute__((target("avx512f,avx512vl")))
// g++ 12 takes the intrinsics' deliberately undefined start values for uninitialised ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

bool has_avx512_vl() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  return yes;
}

// Eight neighbouring outputs whose left neighbours all lie within 16 samples of the group's
// first one (any s above 1/2 keeps them within 15): both neighbours of every output come from
// one 16-sample window by two permutes. Made once per call; every row reuses them.
struct Column_Group {
  int base;                // the first output's left neighbour
  std::int32_t offset[8];  // each output's left neighbour - base
};

// The groups of the columns first … last whose two neighbours are adjacent samples, as many as
// fit from `first` on while the window of 16 samples ends at or before sample `hi`.
std::vector<Column_Group> column_groups(const Axis_Taps& columns, int first, int last, int hi) {
  std::vector<Column_Group> groups;
  for (int x = first; x + 7 <= last; x += 8) {
    Column_Group g;
    g.base = columns.first[x];
    if (g.base + 15 > hi) break;
    for (int k = 0; k < 8; ++k) {
      g.offset[k] = columns.first[x + k] - g.base;
      if (g.offset[k] > 14) return groups;
    }
    groups.push_back(g);
  }
  return groups;
}

// Both neighbours of a group's eight outputs in row t.
TD_SCALER_AVX512 inline void load_group(const float* t, const Column_Group& g, __m256i left_index,
                                        __m256i right_index, __m256& left, __m256& right) {
  const __m256 low = _mm256_loadu_ps(t + g.base);
  const __m256 high = _mm256_loadu_ps(t + g.base + 8);
  left = _mm256_permutex2var_ps(low, left_index, high);
  right = _mm256_permutex2var_ps(low, right_index, high);
}

// bilinear_row_avx over the columns of the groups (from x_first, eight per group), eight outputs
// per step: the float products in eight float lanes, the double sums in eight double lanes, in
// the same order; a zero weight's addition is masked away.
TD_SCALER_AVX512 void bilinear_groups_avx512(const float* t0, const float* t1, float u,
                                             const Axis_Taps& columns,
                                             const std::vector<Column_Group>& groups, int x_first,
                                             float* to) {
  const __m256 uu = _mm256_set1_ps(u);
  const __m512d one_minus_u = _mm512_set1_pd(1.0 - u);
  const __m256i one = _mm256_set1_epi32(1);
  int x = x_first;
  for (const Column_Group& g : groups) {
    const __m256i left_index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.offset));
    const __m256i right_index = _mm256_add_epi32(left_index, one);
    const __m256 v = _mm256_loadu_ps(&columns.fraction[x]);
    const __mmask8 v_nonzero = _mm256_cmp_ps_mask(v, _mm256_setzero_ps(), _CMP_NEQ_UQ);
    const __m256 uv = _mm256_mul_ps(uu, v);
    const __m512d w00 =
        _mm512_add_pd(_mm512_sub_pd(one_minus_u, _mm512_cvtps_pd(v)), _mm512_cvtps_pd(uv));
    __m256 left, right;
    load_group(t0, g, left_index, right_index, left, right);
    __m512d sum = _mm512_mul_pd(_mm512_cvtps_pd(left), w00);
    sum = _mm512_mask_add_pd(sum, v_nonzero, sum,
                             _mm512_cvtps_pd(_mm256_mul_ps(_mm256_sub_ps(v, uv), right)));
    if (t1 != nullptr) {
      load_group(t1, g, left_index, right_index, left, right);
      sum = _mm512_add_pd(sum, _mm512_cvtps_pd(_mm256_mul_ps(_mm256_sub_ps(uu, uv), left)));
      sum = _mm512_mask_add_pd(sum, v_nonzero, sum, _mm512_cvtps_pd(_mm256_mul_ps(uv, right)));
    }
    _mm256_storeu_ps(to + x, _mm512_cvtpd_ps(sum));
    x += 8;
  }
}

#pragma GCC diagnostic pop
#undef TD_SCALER_AVX512

}  // namespace

void Image_Scaler::scale(const Float_Matrix& in, float s, Float_Matrix out) const {
  // Written so that a NaN factor is refused too.
  if (!(s < 2.0f && s > 0.5f)) ZVR_RAISE(ERR_UNIMPLEMENTED, "Image_Scaler::scale", 43);
  if (s == 1.0f) {
    smoothing_filter_->apply(in, out);
    return;
  }
  const int ox0 = out.x_start(), ox1 = out.x_end();
  const int oy0 = out.y_start(), oy1 = out.y_end();
  if (ox1 < ox0 || oy1 < oy0 || in.bounds().is_empty()) return;
  const Axis_Taps columns(ox0, ox1, s, in.x_start(), in.x_end());
  const Axis_Taps rows(oy0, oy1, s, in.y_start(), in.y_end());

  // Strip by strip: the smoothed input rows a strip reads are computed into the working
  // thread's scratch memory (the smoothing of those rows alone gives the same values as the
  // smoothing of the whole plane), then interpolated from there.
  const int width = in.width();
  const bool avx = has_avx();
  // The columns whose neighbours are adjacent samples, unclamped: a run in the middle.
  int vector_first = ox0, vector_last = ox1;
  while (vector_first <= ox1 && (columns.second[vector_first] != columns.first[vector_first] + 1))
    ++vector_first;
  while (vector_last >= vector_first &&
         columns.second[vector_last] != columns.first[vector_last] + 1)
    --vector_last;
  // The groups run from vector_first; the columns around them go the four-wide way.
  const std::vector<Column_Group> groups =
      has_avx512_vl() ? column_groups(columns, vector_first, vector_last, in.x_end())
                      : std::vector<Column_Group>();
  const int groups_end = vector_first + 8 * static_cast<int>(groups.size());
  const long long row_samples = 3LL * (ox1 - ox0 + 1);
  parallel_rows(
      oy0, oy1 + 1, row_samples,
      [&](int first, int last) {
        for (int y_first = first; y_first < last; y_first += kScaleStripRows) {
          const int y_last = std::min(last, y_first + kScaleStripRows) - 1;
          int r0 = rows.first[y_first], r1 = r0;
          for (int y = y_first; y <= y_last; ++y)
            r1 = std::max(r1, rows.fraction[y] != 0.0f ? rows.second[y] : rows.first[y]);
          float* storage = thread_scratch<float>(Scratch_Slot::band,
                                                 static_cast<std::size_t>(width) * (r1 - r0 + 1));
          const Float_Matrix smoothed(storage, in.x_start(), r0, width, r1 - r0 + 1, width);
          smoothing_filter_->apply(in, smoothed);
          for (int y = y_first; y <= y_last; ++y) {
            const float u = rows.fraction[y];
            const float* t1 = u != 0.0f ? smoothed.row(rows.second[y]) : nullptr;
            const float* t0 = smoothed.row(rows.first[y]);
            if (!groups.empty()) {
              bilinear_row_avx(t0, t1, u, columns, ox0, vector_first - 1, vector_first,
                               vector_first - 1, out.row(y));
              bilinear_groups_avx512(t0, t1, u, columns, groups, vector_first, out.row(y));
              bilinear_row_avx(t0, t1, u, columns, groups_end, ox1, groups_end, vector_last,
                               out.row(y));
            } else if (avx) {
              bilinear_row_avx(t0, t1, u, columns, ox0, ox1, vector_first, vector_last, out.row(y));
            } else {
              bilinear_row(t0, t1, u, columns, ox0, ox1, out.row(y));
            }
          }
        }
      },
      kScaleStripRows);
}

void Image_Scaler::upsample(const Float_Matrix& in, Float_Matrix out) const {
  for (int y = out.y_start(); y <= out.y_end(); ++y) {
    const int g = y >> 1;  // ⌊y / 2⌋, negative y included
    const bool odd_row = (y & 1) != 0;
    const float* r0 = in.row(g);
    const float* r1 = odd_row ? in.row(g + 1) : nullptr;
    float* to = out.row(y);
    for (int x = out.x_start(); x <= out.x_end(); ++x) {
      const int h = x >> 1;
      const bool odd_column = (x & 1) != 0;
      if (!odd_row) {
        to[x] = odd_column ? (r0[h] + r0[h + 1]) * 0.5f : r0[h];
      } else if (!odd_column) {
        to[x] = (r0[h] + r1[h]) * 0.5f;
      } else {
        to[x] = (((r0[h] + r1[h]) + r0[h + 1]) + r1[h + 1]) * 0.25f;
      }
    }
  }
}
