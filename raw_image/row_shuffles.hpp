// Byte shuffles and constants shared by the SSSE3 and AVX2 row kernels.
//
// A 128-bit lane converts 8 three-byte pixels (24 bytes). It reads them as two 16-byte loads,
// at byte 0 (pixels 0-3 in bytes 0-11) and at byte 8 (pixels 4-7 in bytes 4-15), so no load
// reaches past the block. A shuffle widens 4 pixels into four 32-bit words holding two 16-bit
// values each, ready for a multiply-add of 16-bit pairs: (red, green) and (blue, 0).
//
// The arithmetic, exact for every colour (a test runs all 2^24 through every kernel set):
// - Y = floor(N / 1000) with N = 299 R + 587 G + 114 B < 2^18. Nested floor division gives
//   floor(floor(N / 8) / 125); q = floor(N / 8) < 2^15 fits a 16-bit lane, and for such q,
//   floor(q / 125) = (q * 33555) >> 22: q * 33555 / 2^22 exceeds q / 125 by 71 q / (125 * 2^22),
//   less than 1 / 125 since 71 q < 2^22, so it never reaches the next integer.
// - U and V: the numerators 2N + 1 of the single-precision fast forms in converters.hpp, made
//   exactly with integer multiply-adds, then converted, multiplied and truncated as there.
#pragma once

namespace raw_image_detail {

// A pshufb mask with the same 16 bytes in both 128-bit lanes (SSSE3 uses the first half).
struct Lane_Shuffle {
  alignas(32) signed char bytes[32];
};

// A mask byte with its top bit set makes pshufb write zero.
constexpr signed char kZeroByte = -128;

constexpr int kLumaMagic = 33555;  // (q * kLumaMagic) >> 22 == q / 125 for q < 2^15
constexpr int kLumaPreShift = 3;
constexpr int kLumaPostShift = 6;  // 22 - 16: the multiply keeps the high 16 bits
constexpr int kChromaOffset = 2 * 128 * 10000 + 1;
constexpr float kChromaScale = 1.0f / 20000.0f;

// Widens pixels 0-3 starting at byte `offset`: word i holds byte `first` of pixel i and byte
// `second` (or zero when second < 0), each in a 16-bit half.
constexpr Lane_Shuffle widen_pairs(int offset, int first, int second) {
  Lane_Shuffle m{};
  for (int lane = 0; lane < 2; ++lane) {
    for (int i = 0; i < 4; ++i) {
      signed char* word = m.bytes + 16 * lane + 4 * i;
      word[0] = static_cast<signed char>(offset + 3 * i + first);
      word[1] = kZeroByte;
      word[2] = second < 0 ? kZeroByte : static_cast<signed char>(offset + 3 * i + second);
      word[3] = kZeroByte;
    }
  }
  return m;
}

// Output bytes start .. start + 15 of 8 YUV pixels (bytes past 24 are zero). With from_yu the
// source holds Y0-7 then U0-7 and the mask takes the Y and U bytes; otherwise the source holds
// V0-7 and the mask takes the V bytes. The two results OR together.
constexpr Lane_Shuffle interleave_yuv(bool from_yu, int start) {
  Lane_Shuffle m{};
  for (int lane = 0; lane < 2; ++lane) {
    for (int k = 0; k < 16; ++k) {
      int p = start + k, pixel = p / 3, component = p % 3;
      signed char byte = kZeroByte;
      if (p < 24) {
        if (from_yu && component == 0) byte = static_cast<signed char>(pixel);
        if (from_yu && component == 1) byte = static_cast<signed char>(8 + pixel);
        if (!from_yu && component == 2) byte = static_cast<signed char>(pixel);
      }
      m.bytes[16 * lane + k] = byte;
    }
  }
  return m;
}

// The shuffles of one channel order (kBgr: bytes B, G, R).
template <bool kBgr>
struct Pixel_Shuffles {
  static constexpr int kRed = kBgr ? 2 : 0;
  static constexpr int kBlue = kBgr ? 0 : 2;
  static constexpr Lane_Shuffle kRedGreenLow = widen_pairs(0, kRed, 1);
  static constexpr Lane_Shuffle kBlueLow = widen_pairs(0, kBlue, -1);
  static constexpr Lane_Shuffle kRedGreenHigh = widen_pairs(4, kRed, 1);
  static constexpr Lane_Shuffle kBlueHigh = widen_pairs(4, kBlue, -1);
};

inline constexpr Lane_Shuffle kYuFirst = interleave_yuv(true, 0);
inline constexpr Lane_Shuffle kVFirst = interleave_yuv(false, 0);
inline constexpr Lane_Shuffle kYuLast = interleave_yuv(true, 16);
inline constexpr Lane_Shuffle kVLast = interleave_yuv(false, 16);

// The coefficient pairs (first, second) of a 16-bit multiply-add, as one 32-bit word.
constexpr int coefficient_pair(int first, int second) {
  return static_cast<int>((static_cast<unsigned>(second) << 16) |
                          (static_cast<unsigned>(first) & 0xffffu));
}
// Y: 299 R + 587 G + 114 B.
constexpr int kYRedGreen = coefficient_pair(299, 587);
constexpr int kYBlue = coefficient_pair(114, 0);
// Twice the U and V numerators of converters.hpp, without the constant.
constexpr int kURedGreen = coefficient_pair(-3374, -6626);
constexpr int kUBlue = coefficient_pair(10000, 0);
constexpr int kVRedGreen = coefficient_pair(10000, -8374);
constexpr int kVBlue = coefficient_pair(-1626, 0);

}  // namespace raw_image_detail
