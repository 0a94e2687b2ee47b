// Converters that the in-place conversion uses and the library does not export: BGR straight
// to gray and to YUV. They give the bytes of the two steps through RGB (swap, then the RGB
// converter) in one pass, without the intermediate RGB pixels. Same checks, results and thread
// safety as the exported pairwise converters.
#pragma once

#include "raw_image/raw_image.hpp"

namespace raw_image_detail {

int convert_bgr_to_gray(zvr_raw_image_type* dst, const zvr_raw_image_type* src);
int convert_bgr_to_yuv(zvr_raw_image_type* dst, const zvr_raw_image_type* src);

}  // namespace raw_image_detail
