/*
 * Exercises import and export of raw records: row padding, each raw colour layout, refused records
 * and a window away from zero. Results are compared with exact bytes, either written out by hand
 * or produced by the raw-image library from the same input. Pixels given to import live in local
 * vectors, which must outlive the call, while records made by export or by the library own a
 * buffer that the test has to release.
 */
#include "production/core/types/image_raw_io.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "production/core/general/exception.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes whole rows, padding included, so an exact comparison also fails if an exported record has
// padded rows.
Bytes raw_bytes(const zvr_raw_image_type& raw) {
  return Bytes(raw.data, raw.data + raw.bytes_per_line * raw.height);
}

TEST(ImageRawIoTest, GrayImportDropsPaddingAndExportsBack) {
  // Each 4-byte row holds two pixels; the 99s are padding and must not reach the plane or the
  // exported record.
  Bytes pixels = {1, 2, 99, 99, 3, 4, 99, 99};
  zvr_raw_image_type raw{pixels.data(), 2, 2, 4, ZVR_RAW_IMAGE_GRAY};
  auto image = image_raw_io::read_from_raw_image(raw);
  EXPECT_EQ(image->native_color_space(), Image::GRAY);
  Array_List<Byte_Matrix> planes = image->get_byte_channels(Image::GRAY);
  ASSERT_EQ(planes.count(), 1);
  EXPECT_EQ(planes[0].bounds(), Rect_Generic<int>(0, 0, 2, 2));
  EXPECT_EQ(planes[0].stride(), 2);
  EXPECT_EQ(planes[0](1, 1), 4);

  image->get_byte_channels(Image::YUV);  // export still follows the native colour space
  zvr_raw_image_type out = image_raw_io::write_to_raw_image(image);
  EXPECT_EQ(out.color_space, ZVR_RAW_IMAGE_GRAY);
  EXPECT_EQ(out.bytes_per_line, 2);
  EXPECT_EQ(raw_bytes(out), Bytes({1, 2, 3, 4}));
  zvr_raw_image_free(out);
}

// Every raw colour space imports as gray or YUV and exports back to what the raw library gives.
TEST(ImageRawIoTest, RoundTripsForEveryColourSpace) {
  const int w = 5, h = 3;
  for (int cs = ZVR_RAW_IMAGE_GRAY; cs <= ZVR_RAW_IMAGE_YUV; ++cs) {
    const int bpp = zvr_raw_image_bytes_per_pixel(cs);
    // With w = 5, a gray row takes 8 bytes and a row of 3-byte pixels takes 18, so a reader that
    // ignored bytes_per_line would go wrong from the second row on.
    const int bpl = w * bpp + 3;  // padded rows
    Bytes pixels(bpl * h);
    // Neighbouring bytes differ by 37 modulo 256, so swapped channels or shifted rows change the
    // result.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 37 + 11);
    Bytes before = pixels;
    zvr_raw_image_type raw{pixels.data(), w, h, bpl, cs};

    auto image = image_raw_io::read_from_raw_image(raw);
    EXPECT_EQ(pixels, before);  // the caller's pixels are only read
    const int expected_space = cs == ZVR_RAW_IMAGE_GRAY ? Image::GRAY : Image::YUV;
    EXPECT_EQ(image->native_color_space(), expected_space) << cs;

    // The reference is made by the raw-image library from the same padded input. Gray stays gray
    // and the other layouts become YUV, matching what import does.
    zvr_raw_image_type expected;
    ASSERT_EQ(zvr_raw_image_copy(&expected, pixels.data(), w, h, bpl, cs), 0);
    ASSERT_EQ(zvr_raw_image_convert(
                  &expected, cs == ZVR_RAW_IMAGE_GRAY ? ZVR_RAW_IMAGE_GRAY : ZVR_RAW_IMAGE_YUV),
              0);
    zvr_raw_image_type out = image_raw_io::write_to_raw_image(image);
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    EXPECT_EQ(out.color_space, expected.color_space);
    EXPECT_EQ(raw_bytes(out), raw_bytes(expected)) << cs;
    zvr_raw_image_free(out);
    zvr_raw_image_empty(&expected);
  }
}

TEST(ImageRawIoTest, PureRedArgbPixel) {
  // Red and alpha are the two bytes at 255, behind blue and green at 0. The 2 passed to
  // get_byte_channels is Image::YUV, not a raw record colour space.
  Bytes pixel = {0, 0, 255, 255};
  zvr_raw_image_type raw{pixel.data(), 1, 1, 4, ZVR_RAW_IMAGE_ARGB};
  Array_List<Byte_Matrix> yuv = image_raw_io::read_from_raw_image(raw)->get_byte_channels(2);
  EXPECT_EQ(yuv[0](0, 0), 76);
  EXPECT_EQ(yuv[1](0, 0), 84);
  EXPECT_EQ(yuv[2](0, 0), 255);
}

TEST(ImageRawIoTest, RefusedInputs) {
  Bytes pixels(16);
  // One value just above the known range 0..4 and one just below it.
  for (int cs : {5, -1}) {
    zvr_raw_image_type raw{pixels.data(), 2, 2, 4, cs};
    try {
      image_raw_io::read_from_raw_image(raw);
      // FAIL() marks the test failed and returns from it, so a missing exception cannot go
      // unnoticed.
      FAIL();
    } catch (const Exception& e) {
      EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED);
      EXPECT_NE(std::string(e.what()).find("image_raw_io::read_from_raw_image()"),
                std::string::npos);
    }
  }
  // Each record breaks one condition and meets the others: the null one has full rows of 6 bytes,
  // and the negative width would pass the row length test alone, as 6 >= -2.
  zvr_raw_image_type bad_records[] = {
      {nullptr, 2, 2, 6, ZVR_RAW_IMAGE_RGB},
      {pixels.data(), 2, 2, 5, ZVR_RAW_IMAGE_RGB},  // rows shorter than two pixels
      {pixels.data(), -2, 2, 6, ZVR_RAW_IMAGE_GRAY},
  };
  for (const zvr_raw_image_type& raw : bad_records) {
    try {
      image_raw_io::read_from_raw_image(raw);
      FAIL();
    } catch (const Exception& e) {
      EXPECT_EQ(e.code(), ERR_IO_ERROR);
    }
  }
  // Making an RGB image succeeds, because RGB is a valid native space; the refusal comes from the
  // switch in write_to_raw_image, before planes are requested.
  Array_List<Byte_Matrix> rgb;
  Byte_Matrix p;
  p.allocate(0, 0, 1, 1);
  rgb.append(p);
  rgb.append(p);
  rgb.append(p);
  try {
    image_raw_io::write_to_raw_image(make_byte_image(rgb, Image::RGB));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED);
    EXPECT_NE(std::string(e.what()).find("image_raw_io::write_to_raw_image()"), std::string::npos);
  }
}

TEST(ImageRawIoTest, ExportReadsFromTheWindowStart) {
  Byte_Matrix plane;
  // The window holds columns 10 and 11 of row 20. The image is gray, so the YUV request adds 128
  // for U and V, and the pixels 5 and 6 become 5, 128, 128 and 6, 128, 128.
  plane.allocate(10, 20, 2, 1);
  plane(10, 20) = 5;
  plane(11, 20) = 6;
  Array_List<Byte_Matrix> planes;
  planes.append(plane);
  zvr_raw_image_type out = image_raw_io::to_yuv(make_byte_image(planes, Image::GRAY));
  EXPECT_EQ(raw_bytes(out), Bytes({5, 128, 128, 6, 128, 128}));
  zvr_raw_image_free(out);
}

}  // namespace
