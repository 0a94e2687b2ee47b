// Arithmetic of the computing converters.
//
// The reference rule: each output byte is a double-precision sum of the coefficients times the
// input bytes (products summed left to right, 128 added last), rounded to single precision,
// truncated toward zero and clamped to 0..255. The rounding to float matters: for gray inputs the
// double sum can fall just below the integer (65 of the 256 gray levels), and the float rounding
// brings it back.
//
// For RGB to Y, U and V the reference result equals floor(N / D) of an exact integer numerator
// (Y: N = 299 R + 587 G + 114 B, D = 1000; U and V: D = 10000 with the coefficients times 10^4 and
// 128 * 10^4 added), because the exact sums are multiples of 1/D and no double or float rounding
// moves a sum across an integer. The fast forms compute that quotient in single precision as
// (2N + 1) / (2D): 2N + 1 is exact in a float, and the quotient lies at least 1/(2D) away from
// every integer, far more than the error of the one float rounding. A test compares the two
// forms on all 2^24 colours.
#pragma once

#include <cstdint>

namespace raw_image_detail {

inline unsigned char clamp_to_byte(double sum) {
  int v = static_cast<int>(static_cast<float>(sum));
  if (v < 0) return 0;
  if (v > 255) return 255;
  return static_cast<unsigned char>(v);
}

// Reference forms.
inline unsigned char reference_y(int r, int g, int b) {
  return clamp_to_byte(0.299 * r + 0.587 * g + 0.114 * b);
}
inline unsigned char reference_u(int r, int g, int b) {
  return clamp_to_byte(-0.1687 * r - 0.3313 * g + 0.5f * b + 128.0f);
}
inline unsigned char reference_v(int r, int g, int b) {
  return clamp_to_byte(0.5f * r - 0.4187 * g - 0.0813 * b + 128.0f);
}

// Fast forms, equal to the reference forms for every input (the results never need clamping:
// Y lies in 0..255 and U, V in 0.5..255.5). Every product and sum below is an integer under 2^24,
// hence exact in single precision; the one rounding is the final multiplication. Written on
// floats so that the row loops vectorise.
inline unsigned char quotient(float twice_numerator_plus_one, float inverse_of_twice_denominator) {
  return static_cast<unsigned char>(
      static_cast<std::int32_t>(twice_numerator_plus_one * inverse_of_twice_denominator));
}
inline unsigned char rgb_y(float r, float g, float b) {
  return quotient(598.0f * r + 1174.0f * g + 228.0f * b + 1.0f, 1.0f / 2000.0f);
}
inline unsigned char rgb_u(float r, float g, float b) {
  return quotient(-3374.0f * r - 6626.0f * g + 10000.0f * b + 2560001.0f, 1.0f / 20000.0f);
}
inline unsigned char rgb_v(float r, float g, float b) {
  return quotient(10000.0f * r - 8374.0f * g - 1626.0f * b + 2560001.0f, 1.0f / 20000.0f);
}

// R, G, B from Y, U, V (u and v are U - 128 and V - 128), in the reference form.
inline unsigned char yuv_r(int y, int v) { return clamp_to_byte(1.403 * v + y); }
inline unsigned char yuv_g(int y, int u, int v) {
  return clamp_to_byte(-0.344 * u + y - 0.714 * v);
}
inline unsigned char yuv_b(int y, int u) { return clamp_to_byte(1.77 * u + y); }

}  // namespace raw_image_detail
