/*
 * Compresses synthetic pictures, decodes them again and compares sizes, colour spaces and pixels
 * within a tolerance, since JPEG is lossy. Further cases feed in unsupported, empty, shortened and
 * corrupt input, to separate what raises an Exception from what only yields an invalid record.
 * Records decoded successfully own their pixels, so those tests release them with
 * zvr_raw_image_free.
 */
#include "production/core/general/io/compressed_image.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/general/io/io_test_support.hpp"

namespace {

using io_testing::raised;

// A raw image over pixels owned by the test.
struct Pixels {
  std::vector<unsigned char> bytes;
  zvr_raw_image_type raw;

  // The fixed seed makes the noise, and so the picture, the same on each run.
  Pixels(int width, int height, int color_space, unsigned seed = 1) {
    const int bpp = color_space == ZVR_RAW_IMAGE_GRAY ? 1 : 3;
    bytes.resize(static_cast<size_t>(width) * height * bpp);
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width * bpp; ++x) {
        // A smooth gradient with some noise: a face-crop-like picture.
        bytes[static_cast<size_t>(y) * width * bpp + x] =
            static_cast<unsigned char>((x * 3 + y * 2 + rng() % 16) & 0xFF);
      }
    }
    // raw points into bytes, so it is usable only while this object lives and the vector is not
    // resized; a copied Pixels would still point at the original's pixels.
    raw = {bytes.data(), width, height, width * bpp, color_space};
  }
};

using io_testing::djpeg_header;
using io_testing::have_djpeg;

TEST(Compressed_Image, GrayCropRoundTripsAndDjpegDecodesIt) {
  Pixels crop(60, 60, ZVR_RAW_IMAGE_GRAY);
  Compressed_Image image;
  image.compress(crop.raw, 85);
  ASSERT_GT(image.bytes().size(), 100);
  EXPECT_EQ(image.bytes()[0], 0xFF);
  EXPECT_EQ(image.bytes()[1], 0xD8);
  // 0xD9 is the second byte of the end-of-image marker. Finding it last shows that the final,
  // partly filled staging block was copied and that the size counts only written bytes.
  EXPECT_EQ(image.bytes()[image.bytes().size() - 1], 0xD9);
  // Cross-checks with a separate decoder, only where have_djpeg() holds. P5 marks a binary gray
  // picture, P6 below a colour one.
  if (have_djpeg()) {
    EXPECT_EQ(djpeg_header(image.bytes()), "P5 60 60 255");
  }

  zvr_raw_image_type out;
  image.decompress_to_raw_image(&out);
  ASSERT_NE(out.data, nullptr);
  EXPECT_EQ(out.width, 60);
  EXPECT_EQ(out.height, 60);
  EXPECT_EQ(out.bytes_per_line, 60);
  EXPECT_EQ(out.color_space, ZVR_RAW_IMAGE_GRAY);
  int worst = 0;
  for (size_t i = 0; i < crop.bytes.size(); ++i) {
    worst = std::max(worst, std::abs(out.data[i] - crop.bytes[i]));
  }
  EXPECT_LT(worst, 40);  // lossy, but the same picture
  zvr_raw_image_free(out);
}

TEST(Compressed_Image, YuvComesBackAsYuvAcrossManyOutputBlocks) {
  // 128 x 128 noisy YUV: well over 4096 bytes of JPEG, assembled from whole staging blocks.
  Pixels crop(128, 128, ZVR_RAW_IMAGE_YUV, 7);
  Compressed_Image image;
  image.compress(crop.raw, 85);
  // More than 8192 bytes means empty_output_buffer ran at least twice before term_destination
  // added the rest.
  EXPECT_GT(image.bytes().size(), 2 * 4096);
  if (have_djpeg()) {
    EXPECT_EQ(djpeg_header(image.bytes()), "P6 128 128 255");
  }
  zvr_raw_image_type out;
  image.decompress_to_raw_image(&out);
  ASSERT_NE(out.data, nullptr);
  EXPECT_EQ(out.color_space, ZVR_RAW_IMAGE_YUV);
  EXPECT_EQ(out.width, 128);
  EXPECT_EQ(out.bytes_per_line, 3 * 128);
  // No colour conversion: the first pixel's Y, U and V come back near the originals.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.data[c], crop.bytes[c], 40) << c;
  zvr_raw_image_free(out);

  // Copies share the bytes.
  const Compressed_Image copy = image;
  EXPECT_EQ(copy.bytes().data(), image.bytes().data());
}

TEST(Compressed_Image, UnsupportedAndEmptyInputs) {
  Pixels rgb(8, 8, ZVR_RAW_IMAGE_RGB);
  Compressed_Image image;
  // The pixels and dimensions are valid, so only the colour space can cause this error.
  const Exception e = raised([&] { image.compress(rgb.raw, 85); });
  EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED);
  EXPECT_NE(std::string(e.what()).find("Compressed_Image::compress()"), std::string::npos);
  // compress assigns its bytes only after encoding succeeds, so a failed call leaves the object as
  // it was.
  EXPECT_EQ(image.bytes().size(), 0);

  zvr_raw_image_type none{};
  // Gray passes the colour check, so the null data and zero dimensions are what raise
  // ERR_IO_ERROR.
  none.color_space = ZVR_RAW_IMAGE_GRAY;
  EXPECT_EQ(raised([&] { image.compress(none, 85); }).code(), ERR_IO_ERROR);

  // Starts with other values so that the -1 fields below prove the record was overwritten.
  zvr_raw_image_type out{nullptr, 5, 5, 5, 0};
  EXPECT_EQ(image.decompress_to_raw_image(&out), &out);  // never compressed: invalid record
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(out.width, -1);
  EXPECT_EQ(out.height, -1);
  EXPECT_EQ(out.bytes_per_line, -1);
  EXPECT_EQ(out.color_space, -1);
}

TEST(Compressed_Image, TruncatedStreamDecodesToFullSize) {
  Pixels crop(60, 60, ZVR_RAW_IMAGE_GRAY);
  Compressed_Image image;
  image.compress(crop.raw, 85);
  const Array<unsigned char> whole = image.bytes();
  Compressed_Image cut;
  // Two thirds of the stream, without its end marker; fill_input_buffer supplies one when the
  // bytes run out.
  cut.set_bytes(Array<unsigned char>(whole.size() * 2 / 3, whole.data(), whole.buffer()));
  zvr_raw_image_type out;
  cut.decompress_to_raw_image(&out);
  ASSERT_NE(out.data, nullptr);
  EXPECT_EQ(out.width, 60);
  EXPECT_EQ(out.height, 60);
  zvr_raw_image_free(out);
}

TEST(Compressed_Image, CorruptStreamsGiveAnInvalidRecordWithoutRaising) {
  Pixels crop(60, 60, ZVR_RAW_IMAGE_GRAY);
  Compressed_Image good;
  good.compress(crop.raw, 85);
  std::vector<std::vector<unsigned char>> streams;
  streams.push_back({'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'});
  // The supplied end marker follows at once, so jpeg_read_header finds no image and fails through
  // error_exit.
  streams.push_back({0xFF, 0xD8});  // start marker only
  // A frame header claiming 65000 x 65000 pixels.
  std::vector<unsigned char> huge(good.bytes().begin(), good.bytes().end());
  // Finds the baseline frame header FF C0; after two length bytes and one precision byte come
  // height and width, high byte first. 0xFDE8 is 65000, and 65000 x 65000 = 4,225,000,000 bytes
  // exceeds kMaxDecodedBytes (268,435,456), so decode refuses before allocating pixels.
  for (size_t i = 0; i + 8 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = 0xFD;
      huge[i + 6] = 0xE8;
      huge[i + 7] = 0xFD;
      huge[i + 8] = 0xE8;
      break;
    }
  }
  streams.push_back(huge);
  for (const auto& s : streams) {
    Array<unsigned char> bytes(static_cast<int>(s.size()));
    std::copy(s.begin(), s.end(), bytes.begin());
    Compressed_Image image;
    image.set_bytes(bytes);
    zvr_raw_image_type out;
    EXPECT_EQ(image.decompress_to_raw_image(&out), &out);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.width, -1);
    EXPECT_EQ(out.height, -1);
  }
}

}  // namespace
