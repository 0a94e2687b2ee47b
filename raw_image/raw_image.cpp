// Record lifecycle (create, copy, free, empty) and the in-place conversion.
#include "raw_image/raw_image.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "raw_image/direct_converters.hpp"

namespace {

const char* const kMessages[] = {
    "zvr_raw_image_success",
    "zvr_raw_image_failure",
    "zvr_raw_image_invalid_color_space",
    "zvr_raw_image_unable_to_read_file",
    "zvr_raw_image_unable_to_write_file",
    "zvr_raw_image_out_of_memory",
};
constexpr const char kNotAValidCode[] = "not a valid error code";

// Allocates bytes_per_line * height bytes, or returns NULL when the size is negative or does
// not fit in memory (callers then report out of memory instead of writing out of bounds).
unsigned char* allocate_pixels(int bytes_per_line, int height) {
  if (bytes_per_line < 0 || height < 0) return nullptr;
  std::uint64_t bytes = static_cast<std::uint64_t>(bytes_per_line) * height;
  // No picture comes near a terabyte; refusing here keeps absurd sizes away from the allocator.
  if (bytes > (std::uint64_t{1} << 40)) return nullptr;
  // At least one byte, so that a zero-sized image still has a buffer distinct from "empty".
  return static_cast<unsigned char*>(std::malloc(bytes == 0 ? 1 : static_cast<size_t>(bytes)));
}

// A converter into or out of RGB, for conversions that pass through a temporary RGB record.
using Converter = int (*)(zvr_raw_image_type*, const zvr_raw_image_type*);

Converter direct_to_rgb(int from) {
  switch (from) {
    case ZVR_RAW_IMAGE_GRAY:
      return zvr_raw_image_convert_gray_to_rgb_or_bgr;
    case ZVR_RAW_IMAGE_BGR:
      return zvr_raw_image_convert_rgb_or_bgr;
    case ZVR_RAW_IMAGE_ARGB:
      return zvr_raw_image_convert_argb_to_rgb;
    case ZVR_RAW_IMAGE_YUV:
      return zvr_raw_image_convert_yuv_to_rgb;
    default:
      return nullptr;
  }
}

Converter direct_from_rgb(int to) {
  switch (to) {
    case ZVR_RAW_IMAGE_GRAY:
      return zvr_raw_image_convert_rgb_to_gray;
    case ZVR_RAW_IMAGE_BGR:
      return zvr_raw_image_convert_rgb_or_bgr;
    case ZVR_RAW_IMAGE_ARGB:
      return zvr_raw_image_convert_rgb_to_argb;
    case ZVR_RAW_IMAGE_YUV:
      return zvr_raw_image_convert_rgb_to_yuv;
    default:
      return nullptr;
  }
}

// The converter that goes straight from one space to the other, or NULL when the conversion
// passes through RGB.
Converter direct(int from, int to) {
  if (to == ZVR_RAW_IMAGE_RGB) return direct_to_rgb(from);
  if (from == ZVR_RAW_IMAGE_RGB) return direct_from_rgb(to);
  if (from == ZVR_RAW_IMAGE_GRAY) {
    if (to == ZVR_RAW_IMAGE_BGR) return zvr_raw_image_convert_gray_to_rgb_or_bgr;
    if (to == ZVR_RAW_IMAGE_ARGB) return zvr_raw_image_convert_gray_to_argb;
    if (to == ZVR_RAW_IMAGE_YUV) return zvr_raw_image_convert_gray_to_yuv;
  }
  if (from == ZVR_RAW_IMAGE_YUV && to == ZVR_RAW_IMAGE_GRAY) {
    return zvr_raw_image_convert_yuv_to_gray;
  }
  // Through RGB by definition; one pass gives the same bytes.
  if (from == ZVR_RAW_IMAGE_BGR && to == ZVR_RAW_IMAGE_GRAY) {
    return raw_image_detail::convert_bgr_to_gray;
  }
  if (from == ZVR_RAW_IMAGE_BGR && to == ZVR_RAW_IMAGE_YUV) {
    return raw_image_detail::convert_bgr_to_yuv;
  }
  return nullptr;
}

// Two direct steps with RGB between them. The intermediate RGB record holds one row at a time:
// the bytes are those of a whole-image intermediate, without its memory and its cache misses.
int convert_through_rgb(zvr_raw_image_type* result, const zvr_raw_image_type* source) {
  zvr_raw_image_type rgb;
  int code = zvr_raw_image_create(&rgb, source->width, 1, ZVR_RAW_IMAGE_RGB);
  if (code != ZVR_RAW_IMAGE_SUCCESS) return code;
  Converter to_rgb = direct_to_rgb(source->color_space);
  Converter from_rgb = direct_from_rgb(result->color_space);
  for (int y = 0; y < source->height && code == ZVR_RAW_IMAGE_SUCCESS; ++y) {
    zvr_raw_image_type source_row = *source;
    source_row.data += static_cast<std::ptrdiff_t>(y) * source->bytes_per_line;
    source_row.height = 1;
    zvr_raw_image_type result_row = *result;
    result_row.data += static_cast<std::ptrdiff_t>(y) * result->bytes_per_line;
    result_row.height = 1;
    code = to_rgb(&rgb, &source_row);
    if (code == ZVR_RAW_IMAGE_SUCCESS) code = from_rgb(&result_row, &rgb);
  }
  zvr_raw_image_empty(&rgb);
  return code;
}

bool known(int color_space) { return color_space >= 0 && color_space <= 4; }

}  // namespace

ZVR_RAW_IMAGE_API const char* zvr_raw_image_error_message(int code) {
  if (code < 0 || code > 5) return kNotAValidCode;
  return kMessages[code];
}

ZVR_RAW_IMAGE_API int zvr_raw_image_bytes_per_pixel(int color_space) {
  switch (color_space) {
    case ZVR_RAW_IMAGE_GRAY:
      return 1;
    case ZVR_RAW_IMAGE_RGB:
    case ZVR_RAW_IMAGE_BGR:
    case ZVR_RAW_IMAGE_YUV:
      return 3;
    case ZVR_RAW_IMAGE_ARGB:
      return 4;
    default:
      return -1;
  }
}

ZVR_RAW_IMAGE_API zvr_raw_image_type* zvr_raw_image_invalidate(zvr_raw_image_type* image) {
  image->data = nullptr;
  image->width = -1;
  image->height = -1;
  image->bytes_per_line = -1;
  image->color_space = -1;
  return image;
}

ZVR_RAW_IMAGE_API void zvr_raw_image_free(zvr_raw_image_type image) { std::free(image.data); }

ZVR_RAW_IMAGE_API void zvr_raw_image_empty(zvr_raw_image_type* image) {
  std::free(image->data);
  zvr_raw_image_invalidate(image);
}

ZVR_RAW_IMAGE_API int zvr_raw_image_create(zvr_raw_image_type* image, int width, int height,
                                           int color_space) {
  image->color_space = color_space;
  image->width = width;
  image->height = height;
  std::int64_t row_bytes =
      static_cast<std::int64_t>(width) * zvr_raw_image_bytes_per_pixel(color_space);
  if (row_bytes < INT32_MIN || row_bytes > INT32_MAX) {
    // A row that does not fit the record's 32-bit field cannot be described: out of memory.
    image->bytes_per_line = -1;
    image->data = nullptr;
    return ZVR_RAW_IMAGE_OUT_OF_MEMORY;
  }
  image->bytes_per_line = static_cast<int>(row_bytes);
  image->data = allocate_pixels(image->bytes_per_line, height);
  return image->data == nullptr ? ZVR_RAW_IMAGE_OUT_OF_MEMORY : ZVR_RAW_IMAGE_SUCCESS;
}

ZVR_RAW_IMAGE_API int zvr_raw_image_copy(zvr_raw_image_type* image, const unsigned char* data,
                                         int width, int height, int bytes_per_line,
                                         int color_space) {
  int code = zvr_raw_image_create(image, width, height, color_space);
  if (code != ZVR_RAW_IMAGE_SUCCESS) return code;
  const size_t row = static_cast<size_t>(image->bytes_per_line);
  for (int y = 0; y < height; ++y) {
    std::memcpy(image->data + y * row, data + static_cast<std::ptrdiff_t>(y) * bytes_per_line, row);
  }
  return ZVR_RAW_IMAGE_SUCCESS;
}

ZVR_RAW_IMAGE_API int zvr_raw_image_convert(zvr_raw_image_type* image, int color_space) {
  if (color_space == image->color_space) return ZVR_RAW_IMAGE_SUCCESS;
  if (!known(color_space)) return ZVR_RAW_IMAGE_INVALID_COLOR_SPACE;

  zvr_raw_image_type result;
  if (zvr_raw_image_create(&result, image->width, image->height, color_space) != 0) {
    return ZVR_RAW_IMAGE_OUT_OF_MEMORY;
  }
  if (!known(image->color_space)) {
    zvr_raw_image_free(result);
    return ZVR_RAW_IMAGE_INVALID_COLOR_SPACE;
  }

  int code;
  if (Converter one_step = direct(image->color_space, color_space)) {
    code = one_step(&result, image);
  } else {
    code = convert_through_rgb(&result, image);
  }
  if (code != ZVR_RAW_IMAGE_SUCCESS) {
    zvr_raw_image_free(result);
    return code;
  }
  zvr_raw_image_empty(image);
  *image = result;
  return ZVR_RAW_IMAGE_SUCCESS;
}
