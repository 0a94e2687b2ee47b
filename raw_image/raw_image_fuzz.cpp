// Fuzz target of the raw-image converters: pixels from the input, in a record of the input's
// size, row padding and colour space, copied, converted in place through colour spaces the
// input names, and converted pairwise from the padded rows.  Every call must return a code the
// interface lists, and converting in place must give the bytes of the pairwise converter for
// the same step.
//
// Input: width (1..64), height (1..64), padding (0..15), source colour space, two target colour
// spaces (any byte: unknown ones must be refused with 2), then the pixels.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "raw_image/raw_image.hpp"

namespace {

using converter = int (*)(zvr_raw_image_type*, const zvr_raw_image_type*);

// The pairwise converter from `from` to `to`, if there is one.
converter pairwise(int from, int to) {
  switch (from * 8 + to) {
    case ZVR_RAW_IMAGE_GRAY * 8 + ZVR_RAW_IMAGE_RGB:
    case ZVR_RAW_IMAGE_GRAY * 8 + ZVR_RAW_IMAGE_BGR:
      return zvr_raw_image_convert_gray_to_rgb_or_bgr;
    case ZVR_RAW_IMAGE_GRAY * 8 + ZVR_RAW_IMAGE_ARGB:
      return zvr_raw_image_convert_gray_to_argb;
    case ZVR_RAW_IMAGE_GRAY * 8 + ZVR_RAW_IMAGE_YUV:
      return zvr_raw_image_convert_gray_to_yuv;
    case ZVR_RAW_IMAGE_RGB * 8 + ZVR_RAW_IMAGE_GRAY:
      return zvr_raw_image_convert_rgb_to_gray;
    case ZVR_RAW_IMAGE_RGB * 8 + ZVR_RAW_IMAGE_BGR:
    case ZVR_RAW_IMAGE_BGR * 8 + ZVR_RAW_IMAGE_RGB:
      return zvr_raw_image_convert_rgb_or_bgr;
    case ZVR_RAW_IMAGE_RGB * 8 + ZVR_RAW_IMAGE_ARGB:
      return zvr_raw_image_convert_rgb_to_argb;
    case ZVR_RAW_IMAGE_RGB * 8 + ZVR_RAW_IMAGE_YUV:
      return zvr_raw_image_convert_rgb_to_yuv;
    case ZVR_RAW_IMAGE_ARGB * 8 + ZVR_RAW_IMAGE_RGB:
      return zvr_raw_image_convert_argb_to_rgb;
    case ZVR_RAW_IMAGE_YUV * 8 + ZVR_RAW_IMAGE_GRAY:
      return zvr_raw_image_convert_yuv_to_gray;
    case ZVR_RAW_IMAGE_YUV * 8 + ZVR_RAW_IMAGE_RGB:
      return zvr_raw_image_convert_yuv_to_rgb;
    default:
      return nullptr;
  }
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool same_pixels(const zvr_raw_image_type& a, const zvr_raw_image_type& b) {
  const int row = a.width * zvr_raw_image_bytes_per_pixel(a.color_space);
  for (int y = 0; y < a.height; ++y) {
    if (std::memcmp(a.data + y * a.bytes_per_line, b.data + y * b.bytes_per_line, row) != 0)
      return false;
  }
  return true;
}

// Converts `image` in place to `to`, checking it against the pairwise converter from `source`
// (the same pixels in padded rows).
void step(zvr_raw_image_type& image, const zvr_raw_image_type& source, int to) {
  const int from = image.color_space;
  const int code = zvr_raw_image_convert(&image, to);
  if (zvr_raw_image_bytes_per_pixel(to) < 0) {
    check(code == ZVR_RAW_IMAGE_INVALID_COLOR_SPACE && image.color_space == from);
    return;
  }
  check(code == ZVR_RAW_IMAGE_SUCCESS && image.color_space == to);
  const converter f = pairwise(from, to);
  if (!f || source.color_space != from) return;
  zvr_raw_image_type out;
  zvr_raw_image_invalidate(&out);
  check(zvr_raw_image_create(&out, image.width, image.height, to) == ZVR_RAW_IMAGE_SUCCESS);
  check(f(&out, &source) == ZVR_RAW_IMAGE_SUCCESS);
  check(same_pixels(out, image));
  // A record of another size is refused and left as it was.
  zvr_raw_image_type narrow;
  zvr_raw_image_invalidate(&narrow);
  if (image.width > 1) {
    check(zvr_raw_image_create(&narrow, image.width - 1, image.height, to) == 0);
    check(f(&narrow, &source) == ZVR_RAW_IMAGE_FAILURE);
    zvr_raw_image_empty(&narrow);
  }
  zvr_raw_image_empty(&out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const int width = 1 + data[0] % 64;
  const int height = 1 + data[1] % 64;
  const int padding = data[2] % 16;
  const int space = data[3] % 5;
  const int to1 = data[4] < 250 ? data[4] % 5 : data[4];
  const int to2 = data[5] < 250 ? data[5] % 5 : data[5];
  const std::uint8_t* pixels = data + 6;
  const std::size_t available = size - 6;
  const int bpp = zvr_raw_image_bytes_per_pixel(space);
  const int bytes_per_line = width * bpp + padding;
  // The last row needs no padding after it.
  if (std::size_t(bytes_per_line) * (height - 1) + std::size_t(width) * bpp > available) return 0;

  const zvr_raw_image_type source{const_cast<unsigned char*>(pixels), width, height,
                                  bytes_per_line, space};
  zvr_raw_image_type image;
  zvr_raw_image_invalidate(&image);
  check(zvr_raw_image_copy(&image, pixels, width, height, bytes_per_line, space) ==
        ZVR_RAW_IMAGE_SUCCESS);
  check(image.bytes_per_line == width * bpp && same_pixels(image, source));
  step(image, source, to1);
  step(image, source, to2);
  zvr_raw_image_empty(&image);
  check(image.data == nullptr && image.width == -1);
  return 0;
}
