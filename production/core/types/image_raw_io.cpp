/*
 * Copies pixels between interleaved raw records and images made of separate byte planes. Import
 * checks the colour space, then the sizes, and takes one of three paths: gray rows are copied
 * whole, YUV pixels are split into planes, and the other layouts are copied and converted to YUV
 * by the raw-image library, then split the same way. Export chooses gray or YUV by the image's
 * native colour space, asks the image for those planes and writes them into a new record that the
 * caller must free.
 */
#include "production/core/types/image_raw_io.hpp"

#include <cstddef>
#include <cstring>

#include "production/core/general/bad_allocation.hpp"
#include "production/core/general/exception.hpp"

namespace image_raw_io {

namespace {

constexpr const char kReadFunction[] = "image_raw_io::read_from_raw_image";
constexpr const char kInvalidRawImage[] = "invalid raw image";

// Widening y before the multiplication keeps the offset of a late row in a large picture from
// overflowing int.
const unsigned char* raw_row(const zvr_raw_image_type& raw, int y) {
  return raw.data + static_cast<std::ptrdiff_t>(y) * raw.bytes_per_line;
}

// The record comes from outside the library: refuse what would read out of bounds.
void check_readable(const zvr_raw_image_type& raw, int bytes_per_pixel) {
  // The product is taken in 64 bits so that a huge width cannot wrap round and pass. Two pixels of
  // 3 bytes need rows of at least 6 bytes; a negative row length fails as well, since the width is
  // already known not to be negative.
  bool sizes_ok = raw.width >= 0 && raw.height >= 0 &&
                  static_cast<long long>(raw.bytes_per_line) >=
                      static_cast<long long>(raw.width) * bytes_per_pixel;
  bool has_pixels = raw.width == 0 || raw.height == 0 || raw.data != nullptr;
  if (!sizes_ok || !has_pixels) {
    ZVR_RAISE_MSG(ERR_IO_ERROR, kReadFunction, __LINE__, kInvalidRawImage);
  }
}

}  // namespace

boost::shared_ptr<Image> read_from_raw_image(zvr_raw_image_type raw_image) {
  const int color_space = raw_image.color_space;
  // Tested before the sizes, so an unknown colour space is reported as unimplemented even when the
  // record is also malformed.
  if (color_space < ZVR_RAW_IMAGE_GRAY || color_space > ZVR_RAW_IMAGE_YUV) {
    ZVR_RAISE(ERR_UNIMPLEMENTED, kReadFunction, __LINE__);
  }
  check_readable(raw_image, zvr_raw_image_bytes_per_pixel(color_space));

  if (color_space == ZVR_RAW_IMAGE_GRAY) {
    Byte_Matrix plane;
    plane.allocate(0, 0, raw_image.width, raw_image.height);
    // Copying width bytes rather than bytes_per_line leaves the row padding behind. The plane's
    // window starts at x = 0, so row(y) is already its first pixel.
    for (int y = 0; y < raw_image.height; ++y) {
      std::memcpy(plane.row(y), raw_row(raw_image, y), static_cast<std::size_t>(raw_image.width));
    }
    Array_List<Byte_Matrix> planes(1);
    planes.append(plane);
    return make_byte_image(planes, Image::GRAY);
  }
  if (color_space == ZVR_RAW_IMAGE_YUV) return yuv_image_from_raw_image(raw_image);

  // RGB, BGR, ARGB: through a YUV copy made by the raw-image library.
  zvr_raw_image_type yuv;
  int code = zvr_raw_image_copy(&yuv, raw_image.data, raw_image.width, raw_image.height,
                                raw_image.bytes_per_line, color_space);
  // Runs only after a successful copy, and on that copy, so the caller's pixels stay as they were.
  if (code == ZVR_RAW_IMAGE_SUCCESS) code = zvr_raw_image_convert(&yuv, ZVR_RAW_IMAGE_YUV);
  if (code != ZVR_RAW_IMAGE_SUCCESS) {
    zvr_raw_image_free(yuv);
    // The only failure left once the colour space is known is an allocation failure.
    throw Bad_Allocation();
  }
  // The temporary record is freed on both ways out, because building the planes can raise and
  // would otherwise leak its buffer. Freeing it after success is fine: the planes hold their own
  // copy of the pixels.
  try {
    boost::shared_ptr<Image> image = yuv_image_from_raw_image(yuv);
    zvr_raw_image_free(yuv);
    return image;
  } catch (...) {
    zvr_raw_image_free(yuv);
    throw;
  }
}

boost::shared_ptr<Image> yuv_image_from_raw_image(zvr_raw_image_type raw_image) {
  // Checked here too because this function can be called directly; it reads 3 bytes per pixel
  // whatever colour space the record names.
  check_readable(raw_image, 3);
  Array_List<Byte_Matrix> planes(3);
  Byte_Matrix y_plane, u_plane, v_plane;
  y_plane.allocate(0, 0, raw_image.width, raw_image.height);
  u_plane.allocate(0, 0, raw_image.width, raw_image.height);
  v_plane.allocate(0, 0, raw_image.width, raw_image.height);
  for (int y = 0; y < raw_image.height; ++y) {
    const unsigned char* from = raw_row(raw_image, y);
    unsigned char* ys = y_plane.row(y);
    unsigned char* us = u_plane.row(y);
    unsigned char* vs = v_plane.row(y);
    for (int x = 0; x < raw_image.width; ++x) {
      // Pixel x starts at byte 3 * x: for x = 2, Y, U and V come from bytes 6, 7 and 8.
      ys[x] = from[3 * x];
      us[x] = from[3 * x + 1];
      vs[x] = from[3 * x + 2];
    }
  }
  planes.append(y_plane);
  planes.append(u_plane);
  planes.append(v_plane);
  return make_byte_image(planes, Image::YUV);
}

zvr_raw_image_type write_to_raw_image(boost::shared_ptr<Image> image) {
  switch (image->native_color_space()) {
    case Image::GRAY:
      return to_gray(image);
    case Image::YUV:
      return to_yuv(image);
    default:
      ZVR_RAISE(ERR_UNIMPLEMENTED, "image_raw_io::write_to_raw_image", __LINE__);
  }
}

// Works for gray and YUV images alike, since gray planes of a YUV image are its Y plane. An RGB
// image raises inside get_byte_channels, before a record is made.
zvr_raw_image_type to_gray(const boost::shared_ptr<Image>& image) {
  Array_List<Byte_Matrix> planes = image->get_byte_channels(Image::GRAY);
  const Byte_Matrix& gray = planes[0];
  zvr_raw_image_type raw;
  if (zvr_raw_image_create(&raw, gray.width(), gray.height(), ZVR_RAW_IMAGE_GRAY) !=
      ZVR_RAW_IMAGE_SUCCESS) {
    ZVR_RAISE(ERR_IO_ERROR, "to_gray", __LINE__);
  }
  // Raw row y is plane row y_start + y, and adding x_start moves to the window's first pixel: with
  // a window at (10, 20), raw row 0 is read from row 20, column 10.
  for (int y = 0; y < raw.height; ++y) {
    std::memcpy(raw.data + static_cast<std::ptrdiff_t>(y) * raw.bytes_per_line,
                gray.row(gray.y_start() + y) + gray.x_start(), static_cast<std::size_t>(raw.width));
  }
  return raw;
}

zvr_raw_image_type to_yuv(const boost::shared_ptr<Image>& image) {
  Array_List<Byte_Matrix> planes = image->get_byte_channels(Image::YUV);
  const Byte_Matrix& y_plane = planes[0];
  zvr_raw_image_type raw;
  if (zvr_raw_image_create(&raw, y_plane.width(), y_plane.height(), ZVR_RAW_IMAGE_YUV) !=
      ZVR_RAW_IMAGE_SUCCESS) {
    ZVR_RAISE(ERR_IO_ERROR, "to_yuv", __LINE__);
  }
  // All three planes are addressed with the first plane's window start.
  const int x0 = y_plane.x_start(), y0 = y_plane.y_start();
  for (int y = 0; y < raw.height; ++y) {
    unsigned char* to = raw.data + static_cast<std::ptrdiff_t>(y) * raw.bytes_per_line;
    // U and V must cover the same window as Y. This holds for planes made by import and for the
    // neutral planes of color_convert.
    const unsigned char* ys = planes[0].row(y0 + y) + x0;
    const unsigned char* us = planes[1].row(y0 + y) + x0;
    const unsigned char* vs = planes[2].row(y0 + y) + x0;
    for (int x = 0; x < raw.width; ++x) {
      to[3 * x] = ys[x];
      to[3 * x + 1] = us[x];
      to[3 * x + 2] = vs[x];
    }
  }
  return raw;
}

}  // namespace image_raw_io
