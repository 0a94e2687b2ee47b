#include "production/core/image_transformation/filter/filter_rows.hpp"

#include <immintrin.h>

#include <cstdint>

namespace filter_rows {
namespace {

// The reference sum of one output; every vector lane computes exactly this.
inline float sum5(float a0, float a1, float a2, float a3, float a4, const float* t) {
  float s = 0.0f;
  s += a0 * t[0];
  s += a1 * t[1];
  s += a2 * t[2];
  s += a3 * t[3];
  s += a4 * t[4];
  return s;
}

// Number of leading single outputs before `out` reaches an `align`-byte boundary.
inline int head_count(const float* out, int n, int align) {
  const auto address = reinterpret_cast<std::uintptr_t>(out);
  int head = static_cast<int>(((align - address % align) % align) / sizeof(float));
  if (address % sizeof(float) != 0) head = n;  // never happens for float planes
  return head < n ? head : n;
}

void horizontal_scalar(const float* in, float* out, int begin, int n, const float* t) {
  for (int i = begin; i < n; ++i)
    out[i] = sum5(in[i - 2], in[i - 1], in[i], in[i + 1], in[i + 2], t);
}

void vertical_scalar(const float* const r[5], float* out, int begin, int n, const float* t) {
  for (int i = begin; i < n; ++i) out[i] = sum5(r[0][i], r[1][i], r[2][i], r[3][i], r[4][i], t);
}

void even_scalar(const float* in, float* out, int begin, int n, const float* t) {
  for (int k = begin; k < n; ++k) {
    const float* a = in + 2 * k;
    out[k] = sum5(a[-2], a[-1], a[0], a[1], a[2], t);
  }
}

// ---- SSE: four outputs per step (part of the x86-64 baseline).

inline __m128 sum5_sse(__m128 a0, __m128 a1, __m128 a2, __m128 a3, __m128 a4, const __m128* t) {
  __m128 s = _mm_setzero_ps();
  s = _mm_add_ps(s, _mm_mul_ps(a0, t[0]));
  s = _mm_add_ps(s, _mm_mul_ps(a1, t[1]));
  s = _mm_add_ps(s, _mm_mul_ps(a2, t[2]));
  s = _mm_add_ps(s, _mm_mul_ps(a3, t[3]));
  s = _mm_add_ps(s, _mm_mul_ps(a4, t[4]));
  return s;
}

void horizontal_sse(const float* in, float* out, int n, const float* taps) {
  const __m128 t[5] = {_mm_set1_ps(taps[0]), _mm_set1_ps(taps[1]), _mm_set1_ps(taps[2]),
                       _mm_set1_ps(taps[3]), _mm_set1_ps(taps[4])};
  int i = head_count(out, n, 16);
  horizontal_scalar(in, out, 0, i, taps);
  for (; i + 4 <= n; i += 4) {
    const float* a = in + i;
    _mm_store_ps(out + i, sum5_sse(_mm_loadu_ps(a - 2), _mm_loadu_ps(a - 1), _mm_loadu_ps(a),
                                   _mm_loadu_ps(a + 1), _mm_loadu_ps(a + 2), t));
  }
  horizontal_scalar(in, out, i, n, taps);
}

void vertical_sse(const float* const r[5], float* out, int n, const float* taps) {
  const __m128 t[5] = {_mm_set1_ps(taps[0]), _mm_set1_ps(taps[1]), _mm_set1_ps(taps[2]),
                       _mm_set1_ps(taps[3]), _mm_set1_ps(taps[4])};
  int i = head_count(out, n, 16);
  vertical_scalar(r, out, 0, i, taps);
  for (; i + 4 <= n; i += 4) {
    _mm_store_ps(out + i,
                 sum5_sse(_mm_loadu_ps(r[0] + i), _mm_loadu_ps(r[1] + i), _mm_loadu_ps(r[2] + i),
                          _mm_loadu_ps(r[3] + i), _mm_loadu_ps(r[4] + i), t));
  }
  vertical_scalar(r, out, i, n, taps);
}

// The even elements p[0], p[2], p[4], p[6].
inline __m128 evens_sse(const float* p) {
  return _mm_shuffle_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _MM_SHUFFLE(2, 0, 2, 0));
}

void even_sse(const float* in, float* out, int begin, int n, const float* taps) {
  const __m128 t[5] = {_mm_set1_ps(taps[0]), _mm_set1_ps(taps[1]), _mm_set1_ps(taps[2]),
                       _mm_set1_ps(taps[3]), _mm_set1_ps(taps[4])};
  int k = begin;
  // The vector step reads up to in[2k + 8]; the last outputs go the scalar way.
  for (; k + 5 <= n; k += 4) {
    const float* a = in + 2 * k;
    _mm_storeu_ps(out + k, sum5_sse(evens_sse(a - 2), evens_sse(a - 1), evens_sse(a),
                                    evens_sse(a + 1), evens_sse(a + 2), t));
  }
  even_scalar(in, out, k, n, taps);
}

// ---- AVX: eight outputs per step (multiplies and adds only; no fused multiply-add).

__attribute__((target("avx"))) inline __m256 sum5_avx(__m256 a0, __m256 a1, __m256 a2, __m256 a3,
                                                      __m256 a4, const __m256* t) {
  __m256 s = _mm256_setzero_ps();
  s = _mm256_add_ps(s, _mm256_mul_ps(a0, t[0]));
  s = _mm256_add_ps(s, _mm256_mul_ps(a1, t[1]));
  s = _mm256_add_ps(s, _mm256_mul_ps(a2, t[2]));
  s = _mm256_add_ps(s, _mm256_mul_ps(a3, t[3]));
  s = _mm256_add_ps(s, _mm256_mul_ps(a4, t[4]));
  return s;
}

// Outputs i … i + 7 of horizontal_avx and vertical_avx.
__attribute__((target("avx"))) inline void horizontal_eight_avx(const float* in, float* out, int i,
                                                                const __m256* t) {
  const float* a = in + i;
  _mm256_storeu_ps(out + i,
                   sum5_avx(_mm256_loadu_ps(a - 2), _mm256_loadu_ps(a - 1), _mm256_loadu_ps(a),
                            _mm256_loadu_ps(a + 1), _mm256_loadu_ps(a + 2), t));
}

__attribute__((target("avx"))) inline void vertical_eight_avx(const float* const r[5], float* out,
                                                              int i, const __m256* t) {
  _mm256_storeu_ps(out + i, sum5_avx(_mm256_loadu_ps(r[0] + i), _mm256_loadu_ps(r[1] + i),
                                     _mm256_loadu_ps(r[2] + i), _mm256_loadu_ps(r[3] + i),
                                     _mm256_loadu_ps(r[4] + i), t));
}

// Rows of eight outputs or more end with the last eight again, overlapping the step before: an
// output depends on the input alone, so the outputs written twice get the same bits, and no
// output goes the one-at-a-time way (a scalar head and tail cost as much as the vector body on
// rows of a few hundred samples).
__attribute__((target("avx"))) void horizontal_avx(const float* in, float* out, int n,
                                                   const float* taps) {
  if (n < 8) return horizontal_scalar(in, out, 0, n, taps);
  const __m256 t[5] = {_mm256_set1_ps(taps[0]), _mm256_set1_ps(taps[1]), _mm256_set1_ps(taps[2]),
                       _mm256_set1_ps(taps[3]), _mm256_set1_ps(taps[4])};
  int i = 0;
  for (; i + 8 <= n; i += 8) horizontal_eight_avx(in, out, i, t);
  if (i < n) horizontal_eight_avx(in, out, n - 8, t);
}

__attribute__((target("avx"))) void vertical_avx(const float* const r[5], float* out, int n,
                                                 const float* taps) {
  if (n < 8) return vertical_scalar(r, out, 0, n, taps);
  const __m256 t[5] = {_mm256_set1_ps(taps[0]), _mm256_set1_ps(taps[1]), _mm256_set1_ps(taps[2]),
                       _mm256_set1_ps(taps[3]), _mm256_set1_ps(taps[4])};
  int i = 0;
  for (; i + 8 <= n; i += 8) vertical_eight_avx(r, out, i, t);
  if (i < n) vertical_eight_avx(r, out, n - 8, t);
}

// The even elements p[0], p[2], …, p[14], in order.
__attribute__((target("avx"))) inline __m256 evens_avx(const float* p) {
  const __m256 lo =  // p0 … p3 | p8 … p11
      _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + 8), 1);
  const __m256 hi =  // p4 … p7 | p12 … p15
      _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 4)), _mm_loadu_ps(p + 12), 1);
  return _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
}

__attribute__((target("avx"))) void even_avx(const float* in, float* out, int n,
                                             const float* taps) {
  const __m256 t[5] = {_mm256_set1_ps(taps[0]), _mm256_set1_ps(taps[1]), _mm256_set1_ps(taps[2]),
                       _mm256_set1_ps(taps[3]), _mm256_set1_ps(taps[4])};
  int k = 0;
  // The vector step reads up to in[2k + 17]; the last outputs go the narrower ways.
  for (; k + 9 <= n; k += 8) {
    const float* a = in + 2 * k;
    _mm256_storeu_ps(out + k, sum5_avx(evens_avx(a - 2), evens_avx(a - 1), evens_avx(a),
                                       evens_avx(a + 1), evens_avx(a + 2), t));
  }
  even_sse(in, out, k, n, taps);
}

// ---- Byte rows.

inline unsigned char truncated(float s) {
  return static_cast<unsigned char>(static_cast<std::int32_t>(s));
}

void vertical_bytes_scalar(const unsigned char* const r[5], unsigned char* out, int n,
                           const float* t) {
  for (int i = 0; i < n; ++i)
    out[i] = truncated(sum5(r[0][i], r[1][i], r[2][i], r[3][i], r[4][i], t));
}

void even_bytes_scalar(const unsigned char* in, unsigned char* out, int n, const float* t) {
  for (int k = 0; k < n; ++k) {
    const unsigned char* a = in + 2 * k;
    out[k] = truncated(sum5(a[-2], a[-1], a[0], a[1], a[2], t));
  }
}

// AVX-512: sixteen outputs per step, the samples widened to float lanes. The sums start from the
// first product rather than from 0 + it: they differ only in the sign of a zero sum, which the
// truncation drops.
#define TD_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,bmi2")))
#define TD_AVX512_VBMI __attribute__((target("avx512f,avx512vl,avx512bw,avx512vbmi,bmi2")))
// g++ 12 takes the intrinsics' deliberately undefined start values for uninitialised ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

TD_AVX512 inline __m512i truncated_sum5_avx512(const __m512i a[5], const __m512* t) {
  __m512 s = _mm512_mul_ps(_mm512_cvtepi32_ps(a[0]), t[0]);
  for (int j = 1; j < 5; ++j) s = _mm512_add_ps(s, _mm512_mul_ps(_mm512_cvtepi32_ps(a[j]), t[j]));
  return _mm512_cvttps_epi32(s);
}

// The first min(count, 16) lanes (bzhi reads only the low byte of its index).
TD_AVX512 inline __mmask16 first_lanes(int count) {
  return static_cast<__mmask16>(_bzhi_u32(0xffff, static_cast<unsigned>(count < 16 ? count : 16)));
}

TD_AVX512 void vertical_bytes_avx512(const unsigned char* const r[5], unsigned char* out, int n,
                                     const float* taps) {
  __m512 t[5];
  for (int j = 0; j < 5; ++j) t[j] = _mm512_set1_ps(taps[j]);
  for (int i = 0; i < n; i += 16) {
    const __mmask16 live = first_lanes(n - i);
    __m512i a[5];
    for (int j = 0; j < 5; ++j) a[j] = _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(live, r[j] + i));
    _mm512_mask_cvtepi32_storeu_epi8(out + i, live, truncated_sum5_avx512(a, t));
  }
}

// The 2·16 + 3 input bytes of sixteen outputs come in one load; byte permutes spread the five
// taps' samples into the low bytes of the lanes (the other bytes zeroed).
TD_AVX512_VBMI void even_bytes_avx512_vbmi(const unsigned char* in, unsigned char* out, int n,
                                           const float* taps) {
  __m512 t[5];
  __m512i pick[5];
  const __m512i evens =
      _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  for (int j = 0; j < 5; ++j) {
    t[j] = _mm512_set1_ps(taps[j]);
    pick[j] = _mm512_add_epi32(evens, _mm512_set1_epi32(j));
  }
  const __mmask64 low_bytes = 0x1111111111111111ULL;
  for (int k = 0; k < n; k += 16) {
    const int count = n - k < 16 ? n - k : 16;
    const __mmask64 bytes = _bzhi_u64(~0ULL, static_cast<unsigned>(2 * count + 3));
    const __m512i v = _mm512_maskz_loadu_epi8(bytes, in + 2 * k - 2);
    __m512i a[5];
    for (int j = 0; j < 5; ++j) a[j] = _mm512_maskz_permutexvar_epi8(low_bytes, pick[j], v);
    _mm512_mask_cvtepi32_storeu_epi8(out + k, first_lanes(count), truncated_sum5_avx512(a, t));
  }
}
// The bytes of `bytes` from `from` as sixteen 16-bit words, one per 32-bit lane.
TD_AVX512 inline __m512i word_lanes(__mmask32 bytes, const unsigned char* from) {
  return _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi8(bytes, from));
}

// Without the byte permutes: the samples of sixteen outputs come as three runs of sixteen 16-bit
// words, from in + 2k − 2 (taps −2 and −1 in each word's low and high byte), from in + 2k
// (taps 0 and 1) and from in + 2k + 2 (tap 2 in the low byte; the last word is cut to that
// byte, so nothing past in[2n] is read).
TD_AVX512 void even_bytes_avx512(const unsigned char* in, unsigned char* out, int n,
                                 const float* taps) {
  __m512 t[5];
  for (int j = 0; j < 5; ++j) t[j] = _mm512_set1_ps(taps[j]);
  const __m512i low_byte = _mm512_set1_epi32(0xff);
  for (int k = 0; k < n; k += 16) {
    const int count = n - k < 16 ? n - k : 16;
    const __mmask32 words = _bzhi_u32(~0U, static_cast<unsigned>(2 * count));
    const __m512i before = word_lanes(words, in + 2 * k - 2);
    const __m512i at = word_lanes(words, in + 2 * k);
    const __m512i after = word_lanes(words >> 1, in + 2 * k + 2);
    const __m512i a[5] = {_mm512_and_si512(before, low_byte), _mm512_srli_epi32(before, 8),
                          _mm512_and_si512(at, low_byte), _mm512_srli_epi32(at, 8),
                          _mm512_and_si512(after, low_byte)};
    _mm512_mask_cvtepi32_storeu_epi8(out + k, first_lanes(count), truncated_sum5_avx512(a, t));
  }
}
#pragma GCC diagnostic pop

bool has_avx512_vbmi() {
  static const bool yes = __builtin_cpu_supports("avx512vbmi");
  return yes;
}

}  // namespace

Simd detected_simd() {
  static const Simd level = [] {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2"))
      return Simd::avx512;
    return __builtin_cpu_supports("avx") ? Simd::avx : Simd::sse;
  }();
  return level;
}

void vertical(const unsigned char* const rows[5], unsigned char* out, int n, const float taps[5],
              Simd simd) {
  if (simd == Simd::best) simd = detected_simd();
  if (simd == Simd::avx512) {
    vertical_bytes_avx512(rows, out, n, taps);
  } else {
    vertical_bytes_scalar(rows, out, n, taps);
  }
}

void horizontal_even(const unsigned char* in, unsigned char* out, int n, const float taps[5],
                     Simd simd) {
  if (simd == Simd::best) simd = detected_simd();
  if (simd == Simd::avx512 && has_avx512_vbmi()) {
    even_bytes_avx512_vbmi(in, out, n, taps);
  } else if (simd == Simd::avx512) {
    even_bytes_avx512(in, out, n, taps);
  } else {
    even_bytes_scalar(in, out, n, taps);
  }
}

void horizontal(const float* in, float* out, int n, const float taps[5], Simd simd) {
  if (simd == Simd::best) simd = detected_simd();
  switch (simd) {
    case Simd::avx512:
    case Simd::avx:
      horizontal_avx(in, out, n, taps);
      return;
    case Simd::sse:
      horizontal_sse(in, out, n, taps);
      return;
    default:
      horizontal_scalar(in, out, 0, n, taps);
  }
}

void vertical(const float* const rows[5], float* out, int n, const float taps[5], Simd simd) {
  if (simd == Simd::best) simd = detected_simd();
  switch (simd) {
    case Simd::avx512:
    case Simd::avx:
      vertical_avx(rows, out, n, taps);
      return;
    case Simd::sse:
      vertical_sse(rows, out, n, taps);
      return;
    default:
      vertical_scalar(rows, out, 0, n, taps);
  }
}

void horizontal_even(const float* in, float* out, int n, const float taps[5], Simd simd) {
  if (simd == Simd::best) simd = detected_simd();
  switch (simd) {
    case Simd::avx512:
    case Simd::avx:
      even_avx(in, out, n, taps);
      return;
    case Simd::sse:
      even_sse(in, out, 0, n, taps);
      return;
    default:
      even_scalar(in, out, 0, n, taps);
  }
}

}  // namespace filter_rows
