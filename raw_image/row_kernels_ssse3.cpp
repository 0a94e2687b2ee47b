// SSSE3 row kernels: 8 pixels per step in one 128-bit register (see row_shuffles.hpp). The
// same steps as the AVX2 kernels, for CPUs without AVX2.
//
// Only this file's own functions are built for SSSE3: every header is included before the
// target pragma, so no inline function shared with other files gets an SSSE3 body.
#include <immintrin.h>

#include "raw_image/row_kernels.hpp"
#include "raw_image/row_shuffles.hpp"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3")
#endif

namespace raw_image_detail {
namespace {

inline __m128i load_shuffle(const Lane_Shuffle& m) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(m.bytes));
}

// The 16-bit pairs of one step: pixels 0-3 (low) and 4-7 (high).
struct Pairs {
  __m128i red_green_low, blue_low, red_green_high, blue_high;
};

template <bool kBgr>
inline Pairs widen(const unsigned char* p) {
  using S = Pixel_Shuffles<kBgr>;
  __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
  return {_mm_shuffle_epi8(low, load_shuffle(S::kRedGreenLow)),
          _mm_shuffle_epi8(low, load_shuffle(S::kBlueLow)),
          _mm_shuffle_epi8(high, load_shuffle(S::kRedGreenHigh)),
          _mm_shuffle_epi8(high, load_shuffle(S::kBlueHigh))};
}

inline __m128i multiply_add(__m128i red_green, __m128i blue, int red_green_coefficients,
                            int blue_coefficient) {
  return _mm_add_epi32(_mm_madd_epi16(red_green, _mm_set1_epi32(red_green_coefficients)),
                       _mm_madd_epi16(blue, _mm_set1_epi32(blue_coefficient)));
}

// Y of the 8 pixels as 16-bit values.
inline __m128i luma(const Pairs& p) {
  __m128i low = multiply_add(p.red_green_low, p.blue_low, kYRedGreen, kYBlue);
  __m128i high = multiply_add(p.red_green_high, p.blue_high, kYRedGreen, kYBlue);
  __m128i q =
      _mm_packs_epi32(_mm_srli_epi32(low, kLumaPreShift), _mm_srli_epi32(high, kLumaPreShift));
  q = _mm_mulhi_epu16(q, _mm_set1_epi16(static_cast<short>(kLumaMagic)));
  return _mm_srli_epi16(q, kLumaPostShift);
}

// U or V of 4 pixels as 32-bit values.
inline __m128i chroma_half(__m128i red_green, __m128i blue, int red_green_coefficients,
                           int blue_coefficient) {
  __m128i n = _mm_add_epi32(multiply_add(red_green, blue, red_green_coefficients, blue_coefficient),
                            _mm_set1_epi32(kChromaOffset));
  return _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(n), _mm_set1_ps(kChromaScale)));
}

// U or V of the 8 pixels as 16-bit values.
inline __m128i chroma(const Pairs& p, int red_green_coefficients, int blue_coefficient) {
  return _mm_packs_epi32(
      chroma_half(p.red_green_low, p.blue_low, red_green_coefficients, blue_coefficient),
      chroma_half(p.red_green_high, p.blue_high, red_green_coefficients, blue_coefficient));
}

template <bool kBgr>
void to_gray(unsigned char* d, const unsigned char* s, int w) {
  int x = 0;
  for (; x + 16 <= w; x += 16) {
    // Both halves are read before anything is written (dst may equal src).
    __m128i first = luma(widen<kBgr>(s + 3 * x));
    __m128i second = luma(widen<kBgr>(s + 3 * x + 24));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm_packus_epi16(first, second));
  }
  if (x < w) {
    const Row_Kernel_Set& tail = portable_row_kernels();
    (kBgr ? tail.bgr_to_gray : tail.rgb_to_gray)(d + x, s + 3 * x, w - x);
  }
}

template <bool kBgr>
void to_yuv(unsigned char* d, const unsigned char* s, int w) {
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    Pairs p = widen<kBgr>(s + 3 * x);
    __m128i yu = _mm_packus_epi16(luma(p), chroma(p, kURedGreen, kUBlue));
    __m128i v = chroma(p, kVRedGreen, kVBlue);
    v = _mm_packus_epi16(v, v);
    __m128i first = _mm_or_si128(_mm_shuffle_epi8(yu, load_shuffle(kYuFirst)),
                                 _mm_shuffle_epi8(v, load_shuffle(kVFirst)));
    __m128i last = _mm_or_si128(_mm_shuffle_epi8(yu, load_shuffle(kYuLast)),
                                _mm_shuffle_epi8(v, load_shuffle(kVLast)));
    unsigned char* out = d + 3 * x;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), last);
  }
  if (x < w) {
    const Row_Kernel_Set& tail = portable_row_kernels();
    (kBgr ? tail.bgr_to_yuv : tail.rgb_to_yuv)(d + 3 * x, s + 3 * x, w - x);
  }
}

const Row_Kernel_Set kSsse3 = {"ssse3", to_gray<false>, to_gray<true>, to_yuv<false>, to_yuv<true>};

}  // namespace
}  // namespace raw_image_detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

const raw_image_detail::Row_Kernel_Set& raw_image_detail::ssse3_row_kernels() { return kSsse3; }
