// The ten pairwise converters. Each checks its two records, then converts every row, addressing
// rows through each record's own bytes_per_line.
#include "raw_image/converters.hpp"

#include <cstddef>
#include <cstdint>

#include "raw_image/direct_converters.hpp"
#include "raw_image/raw_image.hpp"
#include "raw_image/row_kernels.hpp"

using namespace raw_image_detail;

namespace {

// The checks every pairwise converter makes, in this order: widths, heights, the destination's
// colour space, the source's colour space.
bool records_match(const zvr_raw_image_type* dst, const zvr_raw_image_type* src, int dst_space_a,
                   int dst_space_b, int src_space) {
  if (dst->width != src->width) return false;
  if (dst->height != src->height) return false;
  if (dst->color_space != dst_space_a && dst->color_space != dst_space_b) return false;
  return src->color_space == src_space;
}

inline unsigned char* row_of(const zvr_raw_image_type* image, int y) {
  return image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line;
}

// Runs per_row(dst_row, src_row) over every row.
template <typename PerRow>
void for_each_row(zvr_raw_image_type* dst, const zvr_raw_image_type* src, PerRow per_row) {
  for (int y = 0; y < dst->height; ++y) per_row(row_of(dst, y), row_of(src, y));
}

// Runs a three-byte-to-gray or three-byte-to-YUV kernel (row_kernels.hpp) over every row. A
// caller may hand two records over one buffer: rows that overlap without starting at the same
// byte go pixel by pixel, as the vector kernels read a block before writing it.
void for_each_row(zvr_raw_image_type* dst, const zvr_raw_image_type* src,
                  Row_Kernel Row_Kernel_Set::*kernel, int dst_bytes_per_pixel) {
  const Row_Kernel fast = best_row_kernels().*kernel;
  const Row_Kernel careful = portable_row_kernels().*kernel;
  const int w = dst->width;
  const std::uintptr_t dst_bytes = static_cast<std::uintptr_t>(w) * dst_bytes_per_pixel;
  const std::uintptr_t src_bytes = static_cast<std::uintptr_t>(w) * 3;
  for (int y = 0; y < dst->height; ++y) {
    unsigned char* d = row_of(dst, y);
    const unsigned char* s = row_of(src, y);
    auto d_at = reinterpret_cast<std::uintptr_t>(d), s_at = reinterpret_cast<std::uintptr_t>(s);
    bool disjoint = d_at + dst_bytes <= s_at || s_at + src_bytes <= d_at;
    (disjoint || d_at == s_at ? fast : careful)(d, s, w);
  }
}

// The row kernels of the byte-moving conversions, built for several instruction sets and picked
// at load time. No restrict: a caller may hand two records over one buffer, and the vectoriser
// then checks for overlap at run time.
//
// The thread sanitizer instruments the clones' resolver, which the loader runs before the
// sanitizer's runtime is ready, so such builds keep only the default clone.
#if defined(__SANITIZE_THREAD__)
#define TD_ROW_KERNEL
#else
#define TD_ROW_KERNEL __attribute__((target_clones("avx2", "sse4.1", "default")))
#endif

TD_ROW_KERNEL void swap_row_red_blue(unsigned char* d, const unsigned char* s, int w) {
  for (int x = 0; x < w; ++x) {
    unsigned char c0 = s[3 * x], c1 = s[3 * x + 1], c2 = s[3 * x + 2];
    d[3 * x] = c2;
    d[3 * x + 1] = c1;
    d[3 * x + 2] = c0;
  }
}

}  // namespace

ZVR_RAW_IMAGE_API int zvr_raw_image_convert_gray_to_rgb_or_bgr(zvr_raw_image_type* dst,
                                                               const zvr_raw_image_type* src) {
  if (!records_match(dst, src, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_BGR, ZVR_RAW_IMAGE_GRAY)) {
    return ZVR_RAW_IMAGE_FAILURE;
  }
  const int w = dst->width;
  for_each_row(dst, src, [w](unsigned char* d, const unsigned char* s) {
    for (int x = 0; x < w; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
  });
  return ZVR_RAW_IMAGE_SUCCESS;
}

ZVR_RAW_IMAGE_API int zvr_raw_image_convert_gray_to_argb(zvr_raw_image_type* dst,
                                                         const zvr_raw_image_type* src) {
  if (!records_match(dst, src, ZVR_RAW_IMAGE_ARGB, ZVR_RAW_IMAGE_ARGB, ZVR_RAW_IMAGE_GRAY)) {
    return ZVR_RAW_IMAGE_FAILURE;
  }
  const int w = dst->width;
  for_each_row(dst, src, [w](unsigned char* d, const unsigned char* s) {
    for (int x = 0; x < w; ++x) {
      d[4 * x] = d[4 * x + 1] = d[4 * x + 2] = s[x];
      d[4 * x + 3] = 255;
    }
  });
  return ZVR_RAW_IMAGE_SUCCESS;
}

ZVR_RAW_IMAGE_API int zvr_raw_image_convert_gray_to_yuv(zvr_raw_image_type* dst,
                                                        const zvr_raw_image_type* src) {
  if (!records_match(dst, src, ZVR_RAW_IMAGE_YUV, ZVR_RAW_IMAGE_YUV, ZVR_RAW_IMAGE_GRAY)) {
    return ZVR_RAW_IMAGE_FAILURE;
  }
  const int w = dst->width;
  for_each_row(dst, src, [w](unsigned char* d, const unsigned char* s) {
    for (int x = 0; x < w; ++x) {
      d[3 * x] = s[x];
      d[3 * x + 1] = d[3 * x + 2] = 128;
    }
  });
  return ZVR_RAW_IMAGE_SUCCESS;
}

ZVR_RAW_IMAGE_API int zvr_raw_image_convert_rgb_to_gray(zvr_raw_image_type* dst,
                                                        const zvr_raw_image_type* src) {
  if (!records_match(dst, src, ZVR_RAW_IMAGE_GRAY, ZVR_RAW_IMAGE_GRAY, ZVR_RAW_IMAGE_RGB)) {
    return ZVR_RAW_IMAGE_FAILURE;
  }
  for_each_row(dst, src, &Row_Kernel_Set::rgb_to_gray, 1);
  return ZVR_RAW_IMAGE_SUCCESS;
}

ZVR_RAW_IMAGE_API int zvr_raw_image_convert_rgb_or_bgr(zvr_raw_image_type* dst,
                                                       const zvr_raw_image_type* src) {
  // RGB to BGR or BGR to RGB; two records of the same space do not match.
  int wanted_src = dst->color_space == ZVR_RAW_IMAGE_RGB ? ZVR_RAW_IMAGE_BGR : ZVR_RAW_IMAGE_RGB;
  if (!records_match(dst, src, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_BGR, wanted_src)) {
    return ZVR_RAW_IMAGE_FAILURE;
  }
  const int w = dst->width;
  for_each_row(dst, src,
               [w](unsigned char* d, const unsigned char* s) { swap_row_red_blue(d, s, w); });
  return ZVR_RAW_IMAGE_SUCCESS;
}

ZVR_RAW_IMAGE_API int zvr_raw_image_convert_rgb_to_argb(zvr_raw_image_type* dst,
                                                        const zvr_raw_image_type* src) {
  if (!records_match(dst, src, ZVR_RAW_IMAGE_ARGB, ZVR_RAW_IMAGE_ARGB, ZVR_RAW_IMAGE_RGB)) {
    return ZVR_RAW_IMAGE_FAILURE;
  }
  const int w = dst->width;
  for_each_row(dst, src, [w](unsigned char* d, const unsigned char* s) {
    for (int x = 0; x < w; ++x) {
      d[4 * x] = s[3 * x + 2];  // the word 0xAARRGGBB is stored B, G, R, A
      d[4 * x + 1] = s[3 * x + 1];
      d[4 * x + 2] = s[3 * x];
      d[4 * x + 3] = 255;
    }
  });
  return ZVR_RAW_IMAGE_SUCCESS;
}

ZVR_RAW_IMAGE_API int zvr_raw_image_convert_rgb_to_yuv(zvr_raw_image_type* dst,
                                                       const zvr_raw_image_type* src) {
  if (!records_match(dst, src, ZVR_RAW_IMAGE_YUV, ZVR_RAW_IMAGE_YUV, ZVR_RAW_IMAGE_RGB)) {
    return ZVR_RAW_IMAGE_FAILURE;
  }
  for_each_row(dst, src, &Row_Kernel_Set::rgb_to_yuv, 3);
  return ZVR_RAW_IMAGE_SUCCESS;
}

ZVR_RAW_IMAGE_API int zvr_raw_image_convert_argb_to_rgb(zvr_raw_image_type* dst,
                                                        const zvr_raw_image_type* src) {
  if (!records_match(dst, src, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_ARGB)) {
    return ZVR_RAW_IMAGE_FAILURE;
  }
  const int w = dst->width;
  for_each_row(dst, src, [w](unsigned char* d, const unsigned char* s) {
    for (int x = 0; x < w; ++x) {
      d[3 * x] = s[4 * x + 2];
      d[3 * x + 1] = s[4 * x + 1];
      d[3 * x + 2] = s[4 * x];
    }
  });
  return ZVR_RAW_IMAGE_SUCCESS;
}

ZVR_RAW_IMAGE_API int zvr_raw_image_convert_yuv_to_gray(zvr_raw_image_type* dst,
                                                        const zvr_raw_image_type* src) {
  if (!records_match(dst, src, ZVR_RAW_IMAGE_GRAY, ZVR_RAW_IMAGE_GRAY, ZVR_RAW_IMAGE_YUV)) {
    return ZVR_RAW_IMAGE_FAILURE;
  }
  const int w = dst->width;
  for_each_row(dst, src, [w](unsigned char* d, const unsigned char* s) {
    for (int x = 0; x < w; ++x) d[x] = s[3 * x];
  });
  return ZVR_RAW_IMAGE_SUCCESS;
}

ZVR_RAW_IMAGE_API int zvr_raw_image_convert_yuv_to_rgb(zvr_raw_image_type* dst,
                                                       const zvr_raw_image_type* src) {
  if (!records_match(dst, src, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_YUV)) {
    return ZVR_RAW_IMAGE_FAILURE;
  }
  const int w = dst->width;
  for_each_row(dst, src, [w](unsigned char* d, const unsigned char* s) {
    for (int x = 0; x < w; ++x) {
      int y = s[3 * x], u = s[3 * x + 1] - 128, v = s[3 * x + 2] - 128;
      d[3 * x] = yuv_r(y, v);
      d[3 * x + 1] = yuv_g(y, u, v);
      d[3 * x + 2] = yuv_b(y, u);
    }
  });
  return ZVR_RAW_IMAGE_SUCCESS;
}

int raw_image_detail::convert_bgr_to_gray(zvr_raw_image_type* dst, const zvr_raw_image_type* src) {
  if (!records_match(dst, src, ZVR_RAW_IMAGE_GRAY, ZVR_RAW_IMAGE_GRAY, ZVR_RAW_IMAGE_BGR)) {
    return ZVR_RAW_IMAGE_FAILURE;
  }
  for_each_row(dst, src, &Row_Kernel_Set::bgr_to_gray, 1);
  return ZVR_RAW_IMAGE_SUCCESS;
}

int raw_image_detail::convert_bgr_to_yuv(zvr_raw_image_type* dst, const zvr_raw_image_type* src) {
  if (!records_match(dst, src, ZVR_RAW_IMAGE_YUV, ZVR_RAW_IMAGE_YUV, ZVR_RAW_IMAGE_BGR)) {
    return ZVR_RAW_IMAGE_FAILURE;
  }
  for_each_row(dst, src, &Row_Kernel_Set::bgr_to_yuv, 3);
  return ZVR_RAW_IMAGE_SUCCESS;
}
