// Float planes: the rounding conversion to bytes.
#include "production/core/types/matrix.hpp"

namespace {

// Values below the lower threshold become 0 and values from the upper one on become 255, so
// that filter ringing near black and white does not leave stray 1s and 254s.
constexpr float kLowest = 0.1f;
constexpr float kHighest = 254.9f;

inline unsigned char round_to_byte(float v) {
  if (!(v >= kLowest)) return 0;  // also NaN
  if (v >= kHighest) return 255;
  return static_cast<unsigned char>(static_cast<int>(v + 0.5f));
}

}  // namespace

Byte_Matrix float_plane_to_byte(const Float_Matrix& plane) {
  Byte_Matrix out;
  out.allocate(plane.bounds());
  for (int y = plane.y_start(); y <= plane.y_end(); ++y) {
    const float* from = plane.row(y);
    unsigned char* to = out.row(y);
    for (int x = plane.x_start(); x <= plane.x_end(); ++x) to[x] = round_to_byte(from[x]);
  }
  return out;
}
