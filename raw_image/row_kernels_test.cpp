// Every row kernel set this CPU runs, against the reference rule, on all 2^24 colours in both
// channel orders; then the block edges (row tails, overlapping records) on short rows.
#include "raw_image/row_kernels.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "raw_image/converters.hpp"
#include "raw_image/direct_converters.hpp"
#include "raw_image/raw_image.hpp"

namespace {

using namespace raw_image_detail;
using Bytes = std::vector<unsigned char>;

// The reference Y, U, V of every pixel of an RGB row.
Bytes reference_yuv(const Bytes& rgb) {
  Bytes yuv(rgb.size());
  const unsigned char* s = rgb.data();
  unsigned char* d = yuv.data();
  for (size_t i = 0; i < rgb.size(); i += 3) {
    d[i] = reference_y(s[i], s[i + 1], s[i + 2]);
    d[i + 1] = reference_u(s[i], s[i + 1], s[i + 2]);
    d[i + 2] = reference_v(s[i], s[i + 1], s[i + 2]);
  }
  return yuv;
}

Bytes gray_of(const Bytes& yuv) {
  Bytes gray(yuv.size() / 3);
  for (size_t i = 0; i < gray.size(); ++i) gray.data()[i] = yuv.data()[3 * i];
  return gray;
}

Bytes swapped(Bytes pixels) {
  unsigned char* p = pixels.data();
  for (size_t i = 0; i < pixels.size(); i += 3) std::swap(p[i], p[i + 2]);
  return pixels;
}

// Counts the bytes that differ (memcmp first: this runs on 2^24 pixels, also in Debug builds).
long long differences(const Bytes& got, const Bytes& want) {
  if (got.empty() || std::memcmp(got.data(), want.data(), got.size()) == 0) return 0;
  long long wrong = 0;
  for (size_t i = 0; i < got.size(); ++i) wrong += got[i] != want[i];
  return wrong;
}

// The same pixels in both channel orders, and what each kernel must make of them.
struct Row_Case {
  Bytes rgb, bgr, yuv, gray;
  explicit Row_Case(Bytes pixels)
      : rgb(std::move(pixels)), bgr(swapped(rgb)), yuv(reference_yuv(rgb)), gray(gray_of(yuv)) {}
};

// Counts the bytes where the kernels of `set` differ from the expected rows.
long long mismatches(const Row_Kernel_Set& set, const Row_Case& c) {
  const int w = static_cast<int>(c.gray.size());
  Bytes out_gray(w), out_yuv(3 * w);
  long long wrong = 0;
  set.rgb_to_gray(out_gray.data(), c.rgb.data(), w);
  wrong += differences(out_gray, c.gray);
  set.bgr_to_gray(out_gray.data(), c.bgr.data(), w);
  wrong += differences(out_gray, c.gray);
  set.rgb_to_yuv(out_yuv.data(), c.rgb.data(), w);
  wrong += differences(out_yuv, c.yuv);
  set.bgr_to_yuv(out_yuv.data(), c.bgr.data(), w);
  wrong += differences(out_yuv, c.yuv);
  return wrong;
}

TEST(RowKernelsTest, EverySetEqualsTheReferenceForEveryColour) {
  const auto sets = supported_row_kernels();
  std::vector<long long> wrong(sets.size());
  Bytes rgb(3 * 65536);
  for (int r = 0; r < 256; ++r) {  // one row of 65536 colours per red level
    unsigned char* p = rgb.data();
    for (int i = 0; i < 65536; ++i) {
      p[3 * i] = static_cast<unsigned char>(r);
      p[3 * i + 1] = static_cast<unsigned char>(i >> 8);
      p[3 * i + 2] = static_cast<unsigned char>(i);
    }
    const Row_Case c(rgb);
    for (size_t k = 0; k < sets.size(); ++k) wrong[k] += mismatches(*sets[k], c);
  }
  for (size_t k = 0; k < sets.size(); ++k) EXPECT_EQ(wrong[k], 0) << sets[k]->name;
}

TEST(RowKernelsTest, EveryWidthAroundTheBlockSizes) {
  std::mt19937 random(8);
  for (const Row_Kernel_Set* set : supported_row_kernels()) {
    for (int w = 0; w <= 80; ++w) {
      Bytes rgb(3 * w);
      for (auto& b : rgb) b = static_cast<unsigned char>(random());
      EXPECT_EQ(mismatches(*set, Row_Case(rgb)), 0) << set->name << " width " << w;
    }
  }
}

// Records over one buffer: the same start converts in place; other overlaps convert pixel by
// pixel, as a plain loop over the pixels would.
TEST(RowKernelsTest, RecordsSharingABuffer) {
  const int w = 40;
  std::mt19937 random(14);
  Bytes pixels(3 * w + 8);
  for (auto& b : pixels) b = static_cast<unsigned char>(random());

  for (int dst_offset : {0, 1, 2, 3, 5, 8}) {
    for (bool to_yuv : {false, true}) {
      Bytes buffer = pixels, expected = pixels;
      // Pixel by pixel, reading each source pixel just before writing its result.
      const int out_bpp = to_yuv ? 3 : 1;
      for (int x = 0; x < w; ++x) {
        const unsigned char* s = expected.data() + 3 * x;
        unsigned char y = reference_y(s[0], s[1], s[2]), u = reference_u(s[0], s[1], s[2]),
                      v = reference_v(s[0], s[1], s[2]);
        unsigned char* d = expected.data() + dst_offset + out_bpp * x;
        d[0] = y;
        if (to_yuv) d[1] = u, d[2] = v;
      }
      zvr_raw_image_type src{buffer.data(), w, 1, 3 * w, ZVR_RAW_IMAGE_RGB};
      zvr_raw_image_type dst{buffer.data() + dst_offset, w, 1, out_bpp * w,
                             to_yuv ? ZVR_RAW_IMAGE_YUV : ZVR_RAW_IMAGE_GRAY};
      ASSERT_EQ(to_yuv ? zvr_raw_image_convert_rgb_to_yuv(&dst, &src)
                       : zvr_raw_image_convert_rgb_to_gray(&dst, &src),
                0);
      EXPECT_EQ(buffer, expected) << "offset " << dst_offset << (to_yuv ? " yuv" : " gray");
    }
  }
}

TEST(RowKernelsTest, DirectBgrConvertersCheckTheirRecords) {
  Bytes bgr = {255, 0, 0, 0, 0, 255}, out(6, 7);
  zvr_raw_image_type src{bgr.data(), 2, 1, 6, ZVR_RAW_IMAGE_BGR};
  zvr_raw_image_type gray{out.data(), 2, 1, 2, ZVR_RAW_IMAGE_GRAY};
  zvr_raw_image_type yuv{out.data(), 2, 1, 6, ZVR_RAW_IMAGE_YUV};
  EXPECT_EQ(convert_bgr_to_yuv(&gray, &src), 1);
  src.color_space = ZVR_RAW_IMAGE_RGB;
  EXPECT_EQ(convert_bgr_to_gray(&gray, &src), 1);
  EXPECT_EQ(out, Bytes(6, 7));
  src.color_space = ZVR_RAW_IMAGE_BGR;
  ASSERT_EQ(convert_bgr_to_gray(&gray, &src), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 2), Bytes({29, 76}));
  ASSERT_EQ(convert_bgr_to_yuv(&yuv, &src), 0);
  EXPECT_EQ(out, Bytes({29, 255, 107, 76, 84, 255}));
}

}  // namespace
