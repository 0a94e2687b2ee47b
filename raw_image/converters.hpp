// Arithmetic shared by the pairwise converters and checked by the tests: one output byte from
// a double-precision sum, rounded to single precision, truncated toward zero, then clamped.
#pragma once

namespace raw_image_detail {

inline unsigned char clamp_to_byte(double sum) {
  // The rounding to float first matters: for gray inputs the double sum can fall just below
  // the integer (65 of the 256 gray levels), and the float rounding brings it back.
  int v = static_cast<int>(static_cast<float>(sum));
  if (v < 0) return 0;
  if (v > 255) return 255;
  return static_cast<unsigned char>(v);
}

// Luminance and colour differences from R, G, B; products summed left to right, 128 last.
inline unsigned char rgb_y(int r, int g, int b) {
  return clamp_to_byte(0.299 * r + 0.587 * g + 0.114 * b);
}
inline unsigned char rgb_u(int r, int g, int b) {
  return clamp_to_byte(-0.1687 * r - 0.3313 * g + 0.5f * b + 128.0f);
}
inline unsigned char rgb_v(int r, int g, int b) {
  return clamp_to_byte(0.5f * r - 0.4187 * g - 0.0813 * b + 128.0f);
}

// R, G, B from Y, U, V (u and v are U - 128 and V - 128).
inline unsigned char yuv_r(int y, int v) { return clamp_to_byte(1.403 * v + y); }
inline unsigned char yuv_g(int y, int u, int v) {
  return clamp_to_byte(-0.344 * u + y - 0.714 * v);
}
inline unsigned char yuv_b(int y, int u) { return clamp_to_byte(1.77 * u + y); }

}  // namespace raw_image_detail
