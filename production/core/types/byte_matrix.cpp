// Byte planes: the exact conversion to float.
#include "production/core/general/threading/parallel_rows.hpp"
#include "production/core/types/matrix.hpp"

Float_Matrix byte_plane_to_float(const Byte_Matrix& plane) {
  Float_Matrix out;
  out.allocate(plane.bounds());
  const int y0 = plane.y_start(), y1 = plane.y_end();
  const int x0 = plane.x_start(), x1 = plane.x_end();
  // Each thread writes whole rows of the new plane; the source is only read.
  parallel_rows(y0, y1 + 1, static_cast<long long>(x1 - x0 + 1), [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      const unsigned char* from = plane.row(y);
      float* to = out.row(y);
      for (int x = x0; x <= x1; ++x) to[x] = static_cast<float>(from[x]);
    }
  });
  return out;
}
