// AVX2 row kernels: 16 pixels per step, 8 in each 128-bit lane (see row_shuffles.hpp).
//
// Only this file's own functions are built for AVX2: every header is included before the
// target pragma, so no inline function shared with other files gets an AVX2 body.
#include <immintrin.h>

#include "raw_image/row_kernels.hpp"
#include "raw_image/row_shuffles.hpp"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace raw_image_detail {
namespace {

inline __m256i load_shuffle(const Lane_Shuffle& m) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(m.bytes));
}

// The 16-bit pairs of one step: pixels 0-3 of each lane (low) and pixels 4-7 (high).
struct Pairs {
  __m256i red_green_low, blue_low, red_green_high, blue_high;
};

template <bool kBgr>
inline Pairs widen(const unsigned char* p) {
  using S = Pixel_Shuffles<kBgr>;
  // Lane 0 holds pixels 0-7 (bytes 0-23), lane 1 pixels 8-15 (bytes 24-47).
  __m256i low = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 24),
                                    reinterpret_cast<const __m128i*>(p));
  __m256i high = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 32),
                                     reinterpret_cast<const __m128i*>(p + 8));
  return {_mm256_shuffle_epi8(low, load_shuffle(S::kRedGreenLow)),
          _mm256_shuffle_epi8(low, load_shuffle(S::kBlueLow)),
          _mm256_shuffle_epi8(high, load_shuffle(S::kRedGreenHigh)),
          _mm256_shuffle_epi8(high, load_shuffle(S::kBlueHigh))};
}

inline __m256i multiply_add(__m256i red_green, __m256i blue, int red_green_coefficients,
                            int blue_coefficient) {
  return _mm256_add_epi32(_mm256_madd_epi16(red_green, _mm256_set1_epi32(red_green_coefficients)),
                          _mm256_madd_epi16(blue, _mm256_set1_epi32(blue_coefficient)));
}

// Y of the 16 pixels as 16-bit values, pixels 0-7 in lane 0 and 8-15 in lane 1.
inline __m256i luma(const Pairs& p) {
  __m256i low = multiply_add(p.red_green_low, p.blue_low, kYRedGreen, kYBlue);
  __m256i high = multiply_add(p.red_green_high, p.blue_high, kYRedGreen, kYBlue);
  __m256i q = _mm256_packs_epi32(_mm256_srli_epi32(low, kLumaPreShift),
                                 _mm256_srli_epi32(high, kLumaPreShift));
  q = _mm256_mulhi_epu16(q, _mm256_set1_epi16(static_cast<short>(kLumaMagic)));
  return _mm256_srli_epi16(q, kLumaPostShift);
}

// U or V of 4 pixels per lane as 32-bit values.
inline __m256i chroma_half(__m256i red_green, __m256i blue, int red_green_coefficients,
                           int blue_coefficient) {
  __m256i n =
      _mm256_add_epi32(multiply_add(red_green, blue, red_green_coefficients, blue_coefficient),
                       _mm256_set1_epi32(kChromaOffset));
  return _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(n), _mm256_set1_ps(kChromaScale)));
}

// U or V of the 16 pixels as 16-bit values, laid out as luma() lays out Y.
inline __m256i chroma(const Pairs& p, int red_green_coefficients, int blue_coefficient) {
  return _mm256_packs_epi32(
      chroma_half(p.red_green_low, p.blue_low, red_green_coefficients, blue_coefficient),
      chroma_half(p.red_green_high, p.blue_high, red_green_coefficients, blue_coefficient));
}

template <bool kBgr>
void to_gray(unsigned char* d, const unsigned char* s, int w) {
  int x = 0;
  for (; x + 16 <= w; x += 16) {
    __m256i y = luma(widen<kBgr>(s + 3 * x));
    __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), bytes);
  }
  if (x < w) {
    const Row_Kernel_Set& tail = portable_row_kernels();
    (kBgr ? tail.bgr_to_gray : tail.rgb_to_gray)(d + x, s + 3 * x, w - x);
  }
}

template <bool kBgr>
void to_yuv(unsigned char* d, const unsigned char* s, int w) {
  int x = 0;
  for (; x + 16 <= w; x += 16) {
    Pairs p = widen<kBgr>(s + 3 * x);
    __m256i yu = _mm256_packus_epi16(luma(p), chroma(p, kURedGreen, kUBlue));
    __m256i v = chroma(p, kVRedGreen, kVBlue);
    v = _mm256_packus_epi16(v, v);
    // Per lane: output bytes 0-15 and 16-23 of its 8 pixels.
    __m256i first = _mm256_or_si256(_mm256_shuffle_epi8(yu, load_shuffle(kYuFirst)),
                                    _mm256_shuffle_epi8(v, load_shuffle(kVFirst)));
    __m256i last = _mm256_or_si256(_mm256_shuffle_epi8(yu, load_shuffle(kYuLast)),
                                   _mm256_shuffle_epi8(v, load_shuffle(kVLast)));
    unsigned char* out = d + 3 * x;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(first));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_castsi256_si128(last));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(first, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 40), _mm256_extracti128_si256(last, 1));
  }
  if (x < w) {
    const Row_Kernel_Set& tail = portable_row_kernels();
    (kBgr ? tail.bgr_to_yuv : tail.rgb_to_yuv)(d + 3 * x, s + 3 * x, w - x);
  }
}

const Row_Kernel_Set kAvx2 = {"avx2", to_gray<false>, to_gray<true>, to_yuv<false>, to_yuv<true>};

}  // namespace
}  // namespace raw_image_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

const raw_image_detail::Row_Kernel_Set& raw_image_detail::avx2_row_kernels() { return kAvx2; }
