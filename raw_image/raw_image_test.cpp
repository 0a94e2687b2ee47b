/*
 * Exercises the raw-image C interface with GoogleTest, from result codes and record lifetime
 * through copying and conversion to the symbols the shared library exports. Expected values are
 * written out as literal bytes, so a change in rounding, byte order or row layout shows up as a
 * differing pixel. Records come either from the library, which allocates and must release them, or
 * from view(), which borrows a vector's storage. Single-pixel conversions go through
 * convert_pixel(), which copies, converts in place and releases; the pairwise converters are
 * called directly on buffers prepared beforehand.
 */
#include "raw_image/raw_image.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cmake/test_tree.hpp"

namespace {

// A record over caller-owned pixels (only ever read by the library).
zvr_raw_image_type view(std::vector<unsigned char>& pixels, int width, int height, int bpl,
                        int color_space) {
  // The record borrows the vector's storage, so it must not reach zvr_raw_image_free or
  // zvr_raw_image_empty, and it is valid only until the vector reallocates or dies.
  return zvr_raw_image_type{pixels.data(), width, height, bpl, color_space};
}

// Converts one pixel given in `from` to `to` through zvr_raw_image_convert.
std::vector<unsigned char> convert_pixel(std::vector<unsigned char> in, int from, int to) {
  zvr_raw_image_type img;
  // The picture is one pixel in one row, so the vector's length serves as bytes_per_line and must
  // equal the pixel size of `from`. EXPECT is used because a gtest ASSERT cannot return from a
  // function that has a result.
  EXPECT_EQ(zvr_raw_image_copy(&img, in.data(), 1, 1, static_cast<int>(in.size()), from), 0);
  EXPECT_EQ(zvr_raw_image_convert(&img, to), 0);
  // With one unpadded row, bytes_per_line is the whole buffer, for example 4 bytes after a
  // conversion to ARGB. The bytes are taken out before zvr_raw_image_empty releases them.
  std::vector<unsigned char> out(img.data, img.data + img.bytes_per_line);
  zvr_raw_image_empty(&img);
  return out;
}

using Bytes = std::vector<unsigned char>;

TEST(RawImageTest, MessagesAndBytesPerPixel) {
  const char* texts[] = {"zvr_raw_image_success",
                         "zvr_raw_image_failure",
                         "zvr_raw_image_invalid_color_space",
                         "zvr_raw_image_unable_to_read_file",
                         "zvr_raw_image_unable_to_write_file",
                         "zvr_raw_image_out_of_memory"};
  // The position in texts is the result code, so the order of the array matters; the values just
  // outside the range, 6 and -1, share the fallback text.
  for (int code = 0; code < 6; ++code) EXPECT_STREQ(zvr_raw_image_error_message(code), texts[code]);
  EXPECT_STREQ(zvr_raw_image_error_message(6), "not a valid error code");
  EXPECT_STREQ(zvr_raw_image_error_message(-1), "not a valid error code");
  const int bpp[] = {1, 3, 3, 4, 3};
  for (int cs = 0; cs < 5; ++cs) EXPECT_EQ(zvr_raw_image_bytes_per_pixel(cs), bpp[cs]);
  EXPECT_EQ(zvr_raw_image_bytes_per_pixel(5), -1);
  EXPECT_EQ(zvr_raw_image_bytes_per_pixel(-1), -1);
}

TEST(RawImageTest, LifecycleOfARecord) {
  zvr_raw_image_type img;
  EXPECT_EQ(zvr_raw_image_invalidate(&img), &img);
  EXPECT_EQ(img.data, nullptr);
  EXPECT_EQ(img.width, -1);
  EXPECT_EQ(img.height, -1);
  EXPECT_EQ(img.bytes_per_line, -1);
  EXPECT_EQ(img.color_space, -1);

  ASSERT_EQ(zvr_raw_image_create(&img, 5, 2, ZVR_RAW_IMAGE_ARGB), 0);
  EXPECT_NE(img.data, nullptr);
  // 5 pixels of 4 bytes each, with no padding.
  EXPECT_EQ(img.bytes_per_line, 20);
  EXPECT_EQ(img.color_space, ZVR_RAW_IMAGE_ARGB);
  zvr_raw_image_type kept = img;
  // kept and img hold the same pointer, so this one call releases the buffer for both. Only the
  // pointer values are compared afterwards, never the pixels.
  zvr_raw_image_free(kept);  // caller's record is left as it was
  EXPECT_EQ(kept.data, img.data);
  // Clears the stale pointer without releasing it; zvr_raw_image_empty here would free the same
  // buffer twice.
  zvr_raw_image_invalidate(&img);
  zvr_raw_image_free(img);  // NULL data is allowed

  ASSERT_EQ(zvr_raw_image_create(&img, 3, 3, ZVR_RAW_IMAGE_GRAY), 0);
  zvr_raw_image_empty(&img);
  EXPECT_EQ(img.data, nullptr);
  EXPECT_EQ(img.color_space, -1);
}

// Nothing is released in this test, because a refused create leaves data NULL.
TEST(RawImageTest, CreateRefusesSizesThatCannotBeAllocated) {
  zvr_raw_image_type img;
  // Each side fits an int, but the product is 2^60 bytes. The requested sizes stay in the record
  // even though the allocation failed.
  EXPECT_EQ(zvr_raw_image_create(&img, 1 << 30, 1 << 30, ZVR_RAW_IMAGE_GRAY), 5);
  EXPECT_EQ(img.data, nullptr);
  EXPECT_EQ(img.width, 1 << 30);
  EXPECT_EQ(img.height, 1 << 30);
  EXPECT_EQ(img.color_space, ZVR_RAW_IMAGE_GRAY);
  EXPECT_EQ(zvr_raw_image_create(&img, 4, -2, ZVR_RAW_IMAGE_RGB), 5);
  EXPECT_EQ(img.data, nullptr);
  EXPECT_EQ(zvr_raw_image_create(&img, 4, 2, 9), 5);  // no bytes per pixel: unallocatable
  // One row would take 2147483647 * 4 = 8589934588 bytes, more than the int bytes_per_line can
  // hold.
  EXPECT_EQ(zvr_raw_image_create(&img, 0x7fffffff, 1, ZVR_RAW_IMAGE_ARGB), 5);
  Bytes src(12);
  // A negative width must be refused before any row is copied.
  EXPECT_EQ(zvr_raw_image_copy(&img, src.data(), -3, 1, 12, ZVR_RAW_IMAGE_RGB), 5);
}

TEST(RawImageTest, CopyDropsRowPadding) {
  Bytes src(24);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i);
  zvr_raw_image_type img;
  // Each source row is 12 bytes, of which 3 * 3 = 9 are pixels. Bytes 9 to 11 and 21 to 23 are
  // padding, so the second output row starts with 12.
  ASSERT_EQ(zvr_raw_image_copy(&img, src.data(), 3, 2, 12, ZVR_RAW_IMAGE_RGB), 0);
  EXPECT_EQ(img.bytes_per_line, 9);
  EXPECT_EQ(Bytes(img.data, img.data + 18),
            Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  zvr_raw_image_empty(&img);
}

// Each pixel through every computing conversion, as the tables of the library give them.
TEST(RawImageTest, ConversionTable) {
  // Bytes are in memory order, so an ARGB entry reads B, G, R, A and {0, 0, 255, 7} is red with
  // alpha 7. Results are truncated, not rounded: pure green has luminance 0.587 * 255 = 149.685
  // and gives 149. That loss is why a trip through YUV and back returns 254 or 253 instead of 255.
  struct Case {
    Bytes in;
    int from, to;
    Bytes out;
  } cases[] = {
      {{255, 255, 255}, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_YUV, {255, 128, 128}},
      {{0, 0, 0}, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_YUV, {0, 128, 128}},
      {{128, 128, 128}, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_YUV, {128, 128, 128}},
      {{1, 1, 1}, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_GRAY, {1}},
      {{255, 0, 0}, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_GRAY, {76}},
      {{255, 0, 0}, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_YUV, {76, 84, 255}},
      {{76, 84, 255}, ZVR_RAW_IMAGE_YUV, ZVR_RAW_IMAGE_RGB, {254, 0, 0}},
      {{0, 255, 0}, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_YUV, {149, 43, 21}},
      {{149, 43, 21}, ZVR_RAW_IMAGE_YUV, ZVR_RAW_IMAGE_RGB, {0, 254, 0}},
      {{0, 0, 255}, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_YUV, {29, 255, 107}},
      {{29, 255, 107}, ZVR_RAW_IMAGE_YUV, ZVR_RAW_IMAGE_RGB, {0, 0, 253}},
      {{200}, ZVR_RAW_IMAGE_GRAY, ZVR_RAW_IMAGE_ARGB, {200, 200, 200, 255}},
      {{200}, ZVR_RAW_IMAGE_GRAY, ZVR_RAW_IMAGE_RGB, {200, 200, 200}},
      {{200}, ZVR_RAW_IMAGE_GRAY, ZVR_RAW_IMAGE_BGR, {200, 200, 200}},
      {{200}, ZVR_RAW_IMAGE_GRAY, ZVR_RAW_IMAGE_YUV, {200, 128, 128}},
      {{10, 20, 30, 0}, ZVR_RAW_IMAGE_ARGB, ZVR_RAW_IMAGE_RGB, {30, 20, 10}},  // alpha ignored
      {{10, 20, 30}, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_ARGB, {30, 20, 10, 255}},
      {{10, 20, 30}, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_BGR, {30, 20, 10}},
      {{10, 20, 30}, ZVR_RAW_IMAGE_BGR, ZVR_RAW_IMAGE_RGB, {30, 20, 10}},
      {{0, 0, 255}, ZVR_RAW_IMAGE_BGR, ZVR_RAW_IMAGE_GRAY, {76}},  // through RGB
      {{0, 0, 255, 255}, ZVR_RAW_IMAGE_ARGB, ZVR_RAW_IMAGE_YUV, {76, 84, 255}},
      {{0, 0, 255, 7}, ZVR_RAW_IMAGE_ARGB, ZVR_RAW_IMAGE_BGR, {0, 0, 255}},
      {{0, 0, 255, 7}, ZVR_RAW_IMAGE_ARGB, ZVR_RAW_IMAGE_GRAY, {76}},
      {{76, 84, 255}, ZVR_RAW_IMAGE_YUV, ZVR_RAW_IMAGE_BGR, {0, 0, 254}},
      {{76, 84, 255}, ZVR_RAW_IMAGE_YUV, ZVR_RAW_IMAGE_ARGB, {0, 0, 254, 255}},
      {{76, 84, 255}, ZVR_RAW_IMAGE_YUV, ZVR_RAW_IMAGE_GRAY, {76}},
      {{0, 0, 0}, ZVR_RAW_IMAGE_YUV, ZVR_RAW_IMAGE_RGB, {0, 135, 0}},  // clamped at both ends
      {{255, 255, 255}, ZVR_RAW_IMAGE_YUV, ZVR_RAW_IMAGE_RGB, {255, 120, 255}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert_pixel(c.in, c.from, c.to), c.out) << c.from << " -> " << c.to;
  }
}

// Gray levels whose double sum falls just below the level come out right only through the
// float rounding before truncation.
TEST(RawImageTest, GrayLevelsSurviveThroughFloatRounding) {
  int below_in_double = 0;
  zvr_raw_image_type rgb, yuv, gray;
  ASSERT_EQ(zvr_raw_image_create(&rgb, 256, 1, ZVR_RAW_IMAGE_RGB), 0);
  for (int v = 0; v < 256; ++v) {
    rgb.data[3 * v] = rgb.data[3 * v + 1] = rgb.data[3 * v + 2] = static_cast<unsigned char>(v);
    // The three weights add up to 1, so the exact sum is v; truncation yields v - 1 whenever the
    // double sum lands slightly under it.
    if (static_cast<int>(0.299 * v + 0.587 * v + 0.114 * v) != v) ++below_in_double;
  }
  // Proves that the test has something to detect: 65 of the 256 levels would come out wrong if the
  // sum were truncated in double precision.
  EXPECT_EQ(below_in_double, 65);
  // Pairwise converters write into an existing buffer, so both destinations are allocated before
  // the calls.
  ASSERT_EQ(zvr_raw_image_create(&yuv, 256, 1, ZVR_RAW_IMAGE_YUV), 0);
  ASSERT_EQ(zvr_raw_image_create(&gray, 256, 1, ZVR_RAW_IMAGE_GRAY), 0);
  ASSERT_EQ(zvr_raw_image_convert_rgb_to_yuv(&yuv, &rgb), 0);
  ASSERT_EQ(zvr_raw_image_convert_rgb_to_gray(&gray, &rgb), 0);
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(gray.data[v], v);
    EXPECT_EQ(Bytes(yuv.data + 3 * v, yuv.data + 3 * v + 3),
              Bytes({static_cast<unsigned char>(v), 128, 128}));
  }
  zvr_raw_image_empty(&rgb);
  zvr_raw_image_empty(&yuv);
  zvr_raw_image_empty(&gray);
}

TEST(RawImageTest, ConvertHandlesPaddedRowsAndUnknownSpaces) {
  // 2 x 2 BGR with 8 bytes per line.
  Bytes src = {1, 2, 3, 4, 5, 6, 99, 99, 7, 8, 9, 10, 11, 12, 99, 99};
  zvr_raw_image_type padded = view(src, 2, 2, 8, ZVR_RAW_IMAGE_BGR);
  zvr_raw_image_type dst;
  ASSERT_EQ(zvr_raw_image_create(&dst, 2, 2, ZVR_RAW_IMAGE_RGB), 0);
  // Each row has 2 * 3 = 6 pixel bytes and two bytes of 99. A converter that ignored
  // bytes_per_line would carry a 99 into the second row.
  ASSERT_EQ(zvr_raw_image_convert_rgb_or_bgr(&dst, &padded), 0);
  EXPECT_EQ(Bytes(dst.data, dst.data + 12), Bytes({3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));

  // An unchanged pointer shows that neither the early return nor a refused conversion replaces the
  // buffer.
  unsigned char* before = dst.data;
  EXPECT_EQ(zvr_raw_image_convert(&dst, ZVR_RAW_IMAGE_RGB), 0);
  EXPECT_EQ(dst.data, before);
  EXPECT_EQ(zvr_raw_image_convert(&dst, 7), 2);
  EXPECT_EQ(dst.data, before);
  EXPECT_EQ(dst.color_space, ZVR_RAW_IMAGE_RGB);
  // A made-up colour space shows the order of the checks: equality with the target comes first, so
  // 9 to 9 succeeds, while 9 to RGB is refused because the source space is unknown.
  dst.color_space = 9;
  EXPECT_EQ(zvr_raw_image_convert(&dst, 9), 0);  // own space: nothing is checked
  EXPECT_EQ(zvr_raw_image_convert(&dst, ZVR_RAW_IMAGE_RGB), 2);
  EXPECT_EQ(dst.data, before);
  EXPECT_EQ(dst.color_space, 9);
  zvr_raw_image_empty(&dst);

  // A padded source converted in place comes out unpadded (the copy keeps the padding here
  // by building the record by hand on a library buffer).
  zvr_raw_image_type own;
  // 8 x 2 gray gives 16 bytes, exactly the two 8-byte lines of src. The fields are then rewritten
  // to describe the same buffer as 2 x 2 BGR with two padding bytes per line.
  ASSERT_EQ(zvr_raw_image_create(&own, 8, 2, ZVR_RAW_IMAGE_GRAY), 0);
  std::memcpy(own.data, src.data(), 16);
  own.width = 2;
  own.bytes_per_line = 8;
  own.color_space = ZVR_RAW_IMAGE_BGR;
  ASSERT_EQ(zvr_raw_image_convert(&own, ZVR_RAW_IMAGE_ARGB), 0);
  // This 8 is 2 * 4 for unpadded ARGB and only happens to equal the old padded length; the 6 after
  // the YUV step leaves no such doubt.
  EXPECT_EQ(own.bytes_per_line, 8);
  EXPECT_EQ(Bytes(own.data, own.data + 16),
            Bytes({1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}));
  ASSERT_EQ(zvr_raw_image_convert(&own, ZVR_RAW_IMAGE_YUV), 0);
  EXPECT_EQ(own.bytes_per_line, 6);
  zvr_raw_image_empty(&own);
}

TEST(RawImageTest, PairwiseConvertersRefuseMismatchedRecords) {
  // 64 bytes cover the largest view below, 24 bytes for 3 x 2 at 12 per line or 2 x 3 at 8. The
  // fill value 7 reveals stray writes.
  Bytes a(64, 7), b(64, 7);
  struct Case {
    int (*fn)(zvr_raw_image_type*, const zvr_raw_image_type*);
    int dst_space, src_space;
  } converters[] = {
      {zvr_raw_image_convert_gray_to_rgb_or_bgr, ZVR_RAW_IMAGE_BGR, ZVR_RAW_IMAGE_GRAY},
      {zvr_raw_image_convert_gray_to_argb, ZVR_RAW_IMAGE_ARGB, ZVR_RAW_IMAGE_GRAY},
      {zvr_raw_image_convert_gray_to_yuv, ZVR_RAW_IMAGE_YUV, ZVR_RAW_IMAGE_GRAY},
      {zvr_raw_image_convert_rgb_to_gray, ZVR_RAW_IMAGE_GRAY, ZVR_RAW_IMAGE_RGB},
      {zvr_raw_image_convert_rgb_or_bgr, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_BGR},
      {zvr_raw_image_convert_rgb_to_argb, ZVR_RAW_IMAGE_ARGB, ZVR_RAW_IMAGE_RGB},
      {zvr_raw_image_convert_rgb_to_yuv, ZVR_RAW_IMAGE_YUV, ZVR_RAW_IMAGE_RGB},
      {zvr_raw_image_convert_argb_to_rgb, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_ARGB},
      {zvr_raw_image_convert_yuv_to_gray, ZVR_RAW_IMAGE_GRAY, ZVR_RAW_IMAGE_YUV},
      {zvr_raw_image_convert_yuv_to_rgb, ZVR_RAW_IMAGE_RGB, ZVR_RAW_IMAGE_YUV},
  };
  for (const Case& c : converters) {
    // The previous converter's successful call wrote into a, so the fill is restored before each
    // round.
    a.assign(64, 7);
    zvr_raw_image_type dst = view(a, 2, 2, 8, c.dst_space);
    zvr_raw_image_type src = view(b, 2, 2, 8, c.src_space);
    zvr_raw_image_type wider = view(b, 3, 2, 12, c.src_space);
    zvr_raw_image_type taller = view(b, 2, 3, 8, c.src_space);
    // 8 is not a colour space, so no converter can accept it on either side.
    zvr_raw_image_type wrong_dst = view(a, 2, 2, 8, 8);
    zvr_raw_image_type wrong_src = view(b, 2, 2, 8, 8);
    EXPECT_EQ(c.fn(&dst, &wider), 1);
    EXPECT_EQ(c.fn(&dst, &taller), 1);
    EXPECT_EQ(c.fn(&wrong_dst, &src), 1);
    EXPECT_EQ(c.fn(&dst, &wrong_src), 1);
    EXPECT_EQ(a, Bytes(64, 7));  // nothing written
    // The matching pair must succeed, which shows that each refusal above came from the one
    // property that was changed. It runs last because it overwrites a.
    EXPECT_EQ(c.fn(&dst, &src), 0);
  }
  zvr_raw_image_type rgb1 = view(a, 2, 2, 8, ZVR_RAW_IMAGE_RGB);
  zvr_raw_image_type rgb2 = view(b, 2, 2, 8, ZVR_RAW_IMAGE_RGB);
  // This converter only swaps between RGB and BGR; equal spaces count as a mismatch, not as a
  // plain copy.
  EXPECT_EQ(zvr_raw_image_convert_rgb_or_bgr(&rgb1, &rgb2), 1);
}

TEST(RawImageTest, SharedLibraryExportsExactlyItsFunctions) {
  // Lists the dynamic symbols the library defines, leaving out those it imports.
  std::string command = "nm -D --defined-only " + td_tree::binary_dir() + "/" TD_RAW_IMAGE_SO;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    char address[64], type[8], name[400];
    // Field widths are one less than the arrays, leaving room for the terminator. Lines without
    // all three fields are skipped.
    if (sscanf(line, "%63s %7s %399s", address, type, name) == 3) names.insert(name);
  }
  // A nonzero status means nm itself failed, which would otherwise look like missing exports.
  ASSERT_EQ(pclose(pipe), 0);
  std::set<std::string> expected = {
      "zvr_raw_image_error_message",
      "zvr_raw_image_bytes_per_pixel",
      "zvr_raw_image_invalidate",
      "zvr_raw_image_free",
      "zvr_raw_image_empty",
      "zvr_raw_image_create",
      "zvr_raw_image_copy",
      "zvr_raw_image_convert",
      "zvr_raw_image_convert_gray_to_rgb_or_bgr",
      "zvr_raw_image_convert_gray_to_argb",
      "zvr_raw_image_convert_gray_to_yuv",
      "zvr_raw_image_convert_rgb_to_gray",
      "zvr_raw_image_convert_rgb_or_bgr",
      "zvr_raw_image_convert_rgb_to_argb",
      "zvr_raw_image_convert_rgb_to_yuv",
      "zvr_raw_image_convert_argb_to_rgb",
      "zvr_raw_image_convert_yuv_to_gray",
      "zvr_raw_image_convert_yuv_to_rgb",
  };
  // Set equality fails on a missing function and on an extra symbol alike, so a new interface
  // function also needs an entry in expected.
  EXPECT_EQ(names, expected);
}

}  // namespace
