/*
 * Checks loading, measuring and saving of photos against small files made with the codec libraries
 * themselves. Each test writes its files into the fixture's scratch directory, decodes them and
 * compares the pixels with the pattern function that drew them, within a tolerance for JPEG and
 * exactly for PNG and TIFF. Error tests compare the exact message, and some also count log lines
 * caught by the fixture's recording sink. The saver is checked with the djpeg tool as well as with
 * the project's own decoder.
 */
#include "icache/image.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <opencv2/imgproc.hpp>
#include <thread>

#include "applog/testing.hpp"
#include "icache/image_fixtures.hpp"
#include "icache/test_support.hpp"

namespace icache {
namespace {

using testing::block_colour;
using testing::expect_cv_error;
using testing::jpeg_kind;
using testing::pixel_colour;
using testing::rgb;

// Compares a 3-channel image with a pattern, within tolerance.
::testing::AssertionResult matches(const cv::Mat& m, rgb (*pattern)(int, int), int tolerance) {
  // The type comes first because at<cv::Vec3b> would misread any other layout. The loops run over
  // the image's own size, so a wrong size passes unnoticed here and has to be checked by the
  // caller.
  if (m.type() != CV_8UC3) return ::testing::AssertionFailure() << "type " << m.type();
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) {
      const cv::Vec3b p = m.at<cv::Vec3b>(y, x);
      const rgb e = pattern(x, y);
      if (std::abs(p[0] - e.b) > tolerance || std::abs(p[1] - e.g) > tolerance ||
          std::abs(p[2] - e.r) > tolerance)
        return ::testing::AssertionFailure()
               << "pixel " << x << "," << y << " is B,G,R " << int(p[0]) << "," << int(p[1]) << ","
               << int(p[2]) << " expected " << e.b << "," << e.g << "," << e.r;
    }
  return ::testing::AssertionSuccess();
}

class ImageTest : public ::testing::Test {
 protected:
  testing::scratch_dir dir_;
  std::shared_ptr<applog::testing::recording_sink> sink_ =
      std::make_shared<applog::testing::recording_sink>(applog::DEBUG);
  // Must stay below sink_: members are initialised in the order they are declared, and this one
  // takes the finished sink.
  applog::testing::scoped_sink scoped_{sink_};

  // Counts the lines that contain the text, not its occurrences, so a line holding it twice counts
  // once.
  int count_logged(const std::string& text) const {
    int n = 0;
    for (const std::string& line : sink_->lines())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
};

TEST_F(ImageTest, JpegBaselineAndProgressiveDecodeInBgrOrderUpright) {
  for (jpeg_kind kind : {jpeg_kind::baseline, jpeg_kind::progressive}) {
    const std::string path = dir_.file("a.jpg");
    testing::write_jpeg(path, 32, 24, kind);
    const XMPImage img = Image::Load(path);
    EXPECT_EQ(img.image.size(), cv::Size(32, 24));
    // The pattern stays within a byte at this size: the last block has bx = 3 and by = 2, which
    // gives red 200, green 210 and blue 80.
    EXPECT_TRUE(matches(img.image, block_colour, 4));
    ASSERT_TRUE(img.meta);
    EXPECT_EQ(Image::SizeJPEG(path), cv::Size(32, 24));
  }
}

TEST_F(ImageTest, JpegGrayGivesOneChannel) {
  const std::string path = dir_.file("g.jpg");
  testing::write_jpeg(path, 16, 16, jpeg_kind::gray);
  const cv::Mat m = Image::LoadJPEG(path).image;
  ASSERT_EQ(m.type(), CV_8UC1);
  EXPECT_NEAR(m.at<unsigned char>(0, 0), block_colour(0, 0).r, 3);
  // The arguments are row, then column: x = 15 lies in the second block, whose red is 1 * 60 + 20
  // = 80.
  EXPECT_NEAR(m.at<unsigned char>(0, 15), block_colour(15, 0).r, 3);
}

TEST_F(ImageTest, JpegCmykIsConvertedToRgbWithAdobeInvertedInks) {
  const std::string path = dir_.file("c.jpg");
  testing::write_jpeg(path, 32, 16, jpeg_kind::cmyk);
  const cv::Mat m = Image::LoadJPEG(path).image;
  ASSERT_EQ(m.type(), CV_8UC3);
  // Left half: k stored as 255 (no black), so the colour is the stored c, m, y.
  // Right half: k stored as 128 halves every channel.
  EXPECT_TRUE(matches(
      m,
      [](int x, int y) {
        rgb c = block_colour(x, y);
        // At x = 16, y = 0 the block colour is 140, 30, 130, and 128 / 255 of it, rounded down, is
        // 70, 15, 65.
        if (x >= 16) c = {c.r * 128 / 255, c.g * 128 / 255, c.b * 128 / 255};
        return c;
      },
      5));
}

TEST_F(ImageTest, TruncatedJpegGivesPartialImageOrErrorNeverACrash) {
  for (jpeg_kind kind : {jpeg_kind::baseline, jpeg_kind::progressive}) {
    const std::string path = dir_.file("t.jpg");
    // With flat blocks the scan data would be small and half of the file might still be headers
    // and tables. Noise makes the half-way cut below fall into the scan data.
    testing::write_jpeg(path, 128, 96, kind, testing::noise_colour);
    const std::string bytes = testing::read_whole(path);
    // Cut inside the scan data, libjpeg pads the rest and the image keeps its size.
    testing::write_file(path, bytes.substr(0, bytes.size() / 2));
    EXPECT_EQ(Image::LoadJPEG(path).image.size(), cv::Size(128, 96));
    // The same cut through the in-memory decoder, which has to pad the missing rows just as the
    // file decoder does.
    const XMPImage part = LoadJPEGData(bytes.data(), static_cast<std::uint32_t>(bytes.size() / 2));
    EXPECT_EQ(part.image.size(), cv::Size(128, 96));
    // Cut inside the headers, it is an error (or, where libjpeg can go on, an image).
    for (std::size_t keep : {std::size_t{300}, std::size_t{100}, std::size_t{20}, std::size_t{4}}) {
      testing::write_file(path, bytes.substr(0, keep));
      // Both outcomes pass, but only in these forms: an image of the full size, or a cvException
      // with this text. Any other exception type leaves the test and fails it.
      try {
        EXPECT_EQ(Image::LoadJPEG(path).image.size(), cv::Size(128, 96)) << keep;
      } catch (const cvException& e) {
        EXPECT_STREQ(e.what(), "jpeg decompress failed") << keep;
      }
    }
  }
}

TEST_F(ImageTest, JpegInMemory) {
  const std::string path = dir_.file("m.jpg");
  testing::write_jpeg(path, 32, 24, jpeg_kind::progressive);
  const std::string bytes = testing::read_whole(path);
  const XMPImage whole = LoadJPEGData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  EXPECT_TRUE(matches(whole.image, block_colour, 4));
  // Ten is the length of the text without its terminating zero.
  expect_cv_error([&] { LoadJPEGData("not a jpeg", 10); }, "jpeg decompress failed");
  // A null pointer with length zero must end in the ordinary decode error too.
  expect_cv_error([&] { LoadJPEGData(nullptr, 0); }, "jpeg decompress failed");
}

TEST_F(ImageTest, HeaderDecidesBeforeTheName) {
  const std::string jpeg_as_png = dir_.file("photo.png");
  testing::write_jpeg(jpeg_as_png, 16, 8, jpeg_kind::baseline);
  EXPECT_TRUE(matches(Image::Load(jpeg_as_png).image, block_colour, 4));

  const std::string tiff_as_jpg = dir_.file("scan.jpg");
  // Big-endian on purpose, so that the "MM" form of the header is recognised under a .jpg name.
  // The pixels are stored without loss, hence the tolerance of 0.
  testing::write_tiff(tiff_as_jpg, 8, 8, true, false);
  EXPECT_TRUE(matches(Image::Load(tiff_as_jpg).image, pixel_colour, 0));
}

TEST_F(ImageTest, LoadErrors) {
  const std::string bmp = dir_.file("x.bmp");
  // The length is passed because the zero bytes would otherwise end the string after the third
  // character.
  testing::write_file(bmp, std::string("BM\x36\0\0\0 some bitmap", 17));
  expect_cv_error([&] { Image::Load(bmp); }, "jpeg decompress failed");
  // A bitmap is noticed and logged, then still handed to the JPEG decoder, which refuses it. That
  // is why one load leaves both warnings.
  EXPECT_EQ(count_logged("WARNING: Image::Load: BMP file detected"), 1);
  EXPECT_EQ(count_logged("Image::Load: header 42 4d 36 0"), 1);
  EXPECT_EQ(count_logged("WARNING: Image::LoadJPEG: exception"), 1);

  const std::string tiny = dir_.file("tiny.jpg");
  // Starts like a JPEG but is one byte short of the four that the header check reads, so no
  // decoder is reached.
  testing::write_file(tiny, "\xff\xd8\xff");
  expect_cv_error([&] { Image::Load(tiny); }, "image read failed");

  // Image::Load opens the file itself to read the header, so its text for a missing file differs
  // from that of the decoders called directly below.
  expect_cv_error([&] { Image::Load(dir_.file("missing.jpg")); }, "image open failed");
  expect_cv_error([&] { Image::LoadJPEG(dir_.file("missing.jpg")); }, "failed to open file");
  expect_cv_error([&] { Image::SizeJPEG(dir_.file("missing.jpg")); }, "failed to open file");
  expect_cv_error([&] { Image::LoadPNG(dir_.file("missing.png")); }, "failed to open file");
  expect_cv_error([&] { Image::LoadTIFF(dir_.file("missing.tif")); }, "failed to open file");

  // Unknown header: the extension chooses, and without one the JPEG decoder is used.
  const std::string no_dot = dir_.file("noextension");
  testing::write_file(no_dot, "GIF89a....");
  expect_cv_error([&] { Image::Load(no_dot); }, "jpeg decompress failed");
  // The upper-case extension also checks that the name is compared without regard to case.
  const std::string fake_png = dir_.file("fake.PNG");
  testing::write_file(fake_png, "GIF89a....");
  expect_cv_error([&] { Image::Load(fake_png); }, "error reading png");
  const std::string fake_tif = dir_.file("fake.tif");
  testing::write_file(fake_tif, "GIF89a....");
  // The file exists here: the TIFF loader gives the same text for content that is no TIFF as for a
  // missing file.
  expect_cv_error([&] { Image::Load(fake_tif); }, "failed to open file");
}

// Rewrites a 16-bit big-endian field of the first marker with the given code.
std::string patch_jpeg_size(std::string bytes, int width, int height) {
  // FF C0 is the frame header of a baseline JPEG; a progressive one has FF C2, so the file must be
  // written as baseline. After the marker come two length bytes and one precision byte, which puts
  // the height at +5 and the width at +7. Both are stored high byte first: 60000 is EA 60.
  const std::size_t sof = bytes.find("\xff\xc0");
  bytes[sof + 5] = static_cast<char>(height >> 8), bytes[sof + 6] = static_cast<char>(height);
  bytes[sof + 7] = static_cast<char>(width >> 8), bytes[sof + 8] = static_cast<char>(width);
  return bytes;
}

TEST_F(ImageTest, HugeHeadersAreRefusedBeforeAllocating) {
  const std::string path = dir_.file("big.jpg");
  testing::write_jpeg(path, 16, 16, jpeg_kind::baseline);
  testing::write_file(path, patch_jpeg_size(testing::read_whole(path), 60000, 60000));
  // Measuring must still work on a size that decoding refuses; 60000 × 60000 pixels at three bytes
  // each would take 10.8 GB.
  EXPECT_EQ(Image::SizeJPEG(path), cv::Size(60000, 60000));  // measured, not decoded
  expect_cv_error([&] { Image::LoadJPEG(path); }, "image too large");

  const std::string png = dir_.file("big.png");
  testing::write_png(png, 1, 1, PNG_COLOR_TYPE_GRAY, 8, {{7}});
  std::string bytes = testing::read_whole(png);
  // IHDR data starts at 16; width and height are 4 bytes each, then the CRC of the chunk.
  for (int i = 0; i < 2; ++i) {
    // Writes 00 00 EA 60, which is 60000, at bytes 16 to 19 for the width and, with i = 1, at 20
    // to 23 for the height.
    bytes[16 + 4 * i] = 0, bytes[17 + 4 * i] = 0, bytes[18 + 4 * i] = char(0xEA);
    bytes[19 + 4 * i] = 0x60;
  }
  // The CRC covers the chunk's 4 type bytes, from 12 on, and its 13 data bytes, 17 in all, and is
  // stored at 29. With the old value libpng would reject the chunk as damaged and the size limit
  // would never be tested.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17);
  for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  testing::write_file(png, bytes);
  expect_cv_error([&] { Image::LoadPNG(png); }, "image too large");
}

// One PNG layout to try. The name serves as file name and failure trace, and "palette8trns" also
// switches on the transparency table.
struct png_case {
  const char* name;
  int colour_type, bit_depth;
  bool interlaced;
};

// Builds the raw rows of pixel_colour (or its red value for gray) in the case's layout.
std::vector<std::vector<unsigned char>> png_rows(const png_case& c, int w, int h) {
  std::vector<std::vector<unsigned char>> rows(h);
  // A palette type has the colour bit set, so it does not count as gray and is tested for
  // separately below.
  const bool gray = !(c.colour_type & PNG_COLOR_MASK_COLOR);
  const bool alpha = c.colour_type & PNG_COLOR_MASK_ALPHA;
  for (int y = 0; y < h; ++y) {
    auto& row = rows[y];
    if (c.colour_type == PNG_COLOR_TYPE_PALETTE || (gray && c.bit_depth < 8)) {
      // Indices / gray levels packed most significant bits first.
      row.assign((w * c.bit_depth + 7) / 8, 0);
      for (int x = 0; x < w; ++x) {
        const int v = (x + y) % (1 << c.bit_depth);
        // With 2 bits and x = 5 the pixel starts at bit 10: byte 1, shifted left by 8 - 2 - 2 = 4.
        // The row starts out as zeros, so or-ing the values in is enough.
        row[x * c.bit_depth / 8] |= v << (8 - c.bit_depth - (x * c.bit_depth) % 8);
      }
      continue;
    }
    for (int x = 0; x < w; ++x) {
      const rgb p = pixel_colour(x, y);
      std::vector<int> samples = gray ? std::vector<int>{p.r} : std::vector<int>{p.r, p.g, p.b};
      // Alpha grows from 0 at the left edge to 240 at x = 12, so an image that was blended with it
      // would show wrong colours.
      if (alpha) samples.push_back(x * 20);
      for (int s : samples) {
        row.push_back(static_cast<unsigned char>(s));
        // PNG stores the high byte first. The low byte is made different from it, so a decoder
        // that takes the wrong one is caught; the expected value is the high byte alone.
        if (c.bit_depth == 16) row.push_back(static_cast<unsigned char>(s ^ 0x5A));  // low byte
      }
    }
  }
  return rows;
}

TEST_F(ImageTest, PngOfEveryColourTypeAndDepthBecomesEightBitBgr) {
  const png_case cases[] = {
      {"gray1", PNG_COLOR_TYPE_GRAY, 1, false},
      {"gray2", PNG_COLOR_TYPE_GRAY, 2, false},
      {"gray4", PNG_COLOR_TYPE_GRAY, 4, false},
      {"gray8", PNG_COLOR_TYPE_GRAY, 8, false},
      {"gray16", PNG_COLOR_TYPE_GRAY, 16, false},
      {"grayalpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false},
      {"grayalpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false},
      {"rgb8", PNG_COLOR_TYPE_RGB, 8, false},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16, false},
      {"rgba8", PNG_COLOR_TYPE_RGBA, 8, false},
      {"rgba8interlaced", PNG_COLOR_TYPE_RGBA, 8, true},
      {"palette4", PNG_COLOR_TYPE_PALETTE, 4, false},
      {"palette8trns", PNG_COLOR_TYPE_PALETTE, 8, false},
  };
  // The width is no multiple of 8, so packed rows end in unused bits, and no value of pixel_colour
  // leaves the range of a byte at this size.
  const int w = 13, h = 9;
  std::vector<png_color> palette;
  // Red and blue wrap past 255 (entry 100 has red 300 - 256 = 44), but green, 255 - i, keeps all
  // entries distinct.
  for (int i = 0; i < 256; ++i)
    palette.push_back({static_cast<png_byte>(i * 3), static_cast<png_byte>(255 - i),
                       static_cast<png_byte>(i * 7)});
  for (const png_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(std::string(c.name) + ".png");
    const bool is_palette = c.colour_type == PNG_COLOR_TYPE_PALETTE;
    std::vector<png_color> pal;
    // The palette gets as many entries as the depth can index: 16 for 4 bits, 256 for 8.
    if (is_palette) pal.assign(palette.begin(), palette.begin() + (1 << c.bit_depth));
    std::vector<unsigned char> trns;
    // Gives alpha to the first three entries only; the others count as opaque. The expected
    // colours ignore it, so transparency must be dropped.
    if (std::string(c.name) == "palette8trns") trns = {0, 128, 255};
    testing::write_png(path, w, h, c.colour_type, c.bit_depth, png_rows(c, w, h), pal, trns,
                       c.interlaced);
    const cv::Mat m = Image::Load(path).image;
    // Gray PNGs are expected in three equal channels, unlike gray JPEGs, which stay at one.
    ASSERT_EQ(m.type(), CV_8UC3);
    ASSERT_EQ(m.size(), cv::Size(w, h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        rgb e;
        const int level = (x + y) % (1 << std::min(c.bit_depth, 8));
        if (is_palette) {
          e = {palette[level].red, palette[level].green, palette[level].blue};
        } else if (!(c.colour_type & PNG_COLOR_MASK_COLOR)) {
          // Low depths are stretched to the full range: at 2 bits the levels 0 to 3 become 0, 85,
          // 170 and 255.
          const int v =
              c.bit_depth < 8 ? level * 255 / ((1 << c.bit_depth) - 1) : pixel_colour(x, y).r;
          e = {v, v, v};
        } else {
          // Column 0 of the RGBA cases has alpha 0 and is still expected in full colour.
          e = pixel_colour(x, y);
        }
        const cv::Vec3b p = m.at<cv::Vec3b>(y, x);
        ASSERT_EQ(p, cv::Vec3b(e.b, e.g, e.r)) << x << "," << y;
      }
  }
}

TEST_F(ImageTest, TiffEitherByteOrderStrippedOrTiledIsUpright) {
  for (bool big_endian : {false, true})
    for (bool tiled : {false, true}) {
      SCOPED_TRACE(std::string(big_endian ? "big" : "little") + (tiled ? " tiled" : " strips"));
      const std::string path = dir_.file("t.tif");
      // Neither side fits the layout evenly: at 20 × 18 the last strip has 2 of its 4 rows, and
      // the tiles on the right and bottom edges are padded to 16 × 16. The padding must not reach
      // the image.
      testing::write_tiff(path, 20, 18, big_endian, tiled);
      const XMPImage img = Image::Load(path);
      EXPECT_EQ(img.image.size(), cv::Size(20, 18));
      EXPECT_TRUE(matches(img.image, pixel_colour, 0));
    }
  const std::string broken = dir_.file("broken.tif");
  testing::write_tiff(broken, 20, 18, false, false);
  // The pixels alone need 20 × 18 × 3 = 1080 bytes, so most of them are gone. Only the exception
  // type is checked, not its text.
  testing::write_file(broken, testing::read_whole(broken).substr(0, 200));
  EXPECT_THROW(Image::LoadTIFF(broken), cvException);
}

// 16 × 16 blocks: the saver subsamples colour, which blurs edges inside a 16 × 16 unit.
rgb big_block_colour(int x, int y) { return block_colour(x / 2, y / 2); }

TEST_F(ImageTest, SavedJpegDecodesBackWithDjpeg) {
  // Skips the whole test, including the later checks that read back with the project's own
  // decoder.
  if (!testing::have_tool("djpeg")) GTEST_SKIP() << "djpeg is not installed";
  const XMPImage colour(testing::bgr_image(64, 48, big_block_colour));
  const std::string file = dir_.file("out.jpg");
  Image::SaveJPEG(colour, file, 95);
  const stdx::binary data = Image::SaveJPEGData(colour, 95);
  ASSERT_GT(data.size(), 100u);
  // Same encoder, same settings: the bytes are the same in memory and on disk.
  EXPECT_EQ(std::string(data.chars()), testing::read_whole(file));

  const auto ppm = testing::parse_pnm(testing::run_command("djpeg -pnm '" + file + "'"));
  ASSERT_EQ(ppm.width, 64);
  ASSERT_EQ(ppm.height, 48);
  ASSERT_EQ(ppm.channels, 3);
  const cv::Mat ours = LoadJPEGData(data.data(), data.size()).image;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      // The PPM holds R, G, B from the top row down without padding, so the comparison with the
      // Mat reverses the channels.
      const unsigned char* p = &ppm.pixels[(y * 64 + x) * 3];
      // Same library, same defaults: our decoder gives djpeg's pixels exactly.
      ASSERT_EQ(ours.at<cv::Vec3b>(y, x), cv::Vec3b(p[2], p[1], p[0])) << x << "," << y;
      // Away from block edges (where colour is smoothed across) the colours are kept.
      if (x % 16 < 3 || x % 16 > 12 || y % 16 < 3 || y % 16 > 12) continue;
      // Only positions 3 to 12 in each direction of a 16 × 16 unit get this far, a patch of 10 ×
      // 10 pixels.
      const rgb e = big_block_colour(x, y);
      ASSERT_NEAR(p[0], e.r, 6) << x << "," << y;
      ASSERT_NEAR(p[1], e.g, 6) << x << "," << y;
      ASSERT_NEAR(p[2], e.b, 6) << x << "," << y;
    }

  // A gray image stays gray, and a region of a larger image is saved on its own.
  cv::Mat gray(16, 16, CV_8UC1, cv::Scalar(77));
  Image::SaveJPEG(XMPImage(gray), file, 90);
  const auto pgm = testing::parse_pnm(testing::run_command("djpeg -pnm '" + file + "'"));
  ASSERT_EQ(pgm.channels, 1);
  EXPECT_NEAR(pgm.pixels[0], 77, 1);
  const cv::Mat big = testing::bgr_image(64, 48, big_block_colour);
  // The region shares the larger image's memory: its rows hold 48 bytes but lie 192 bytes apart. A
  // saver that assumed packed rows would write the wrong pixels.
  Image::SaveJPEG(XMPImage(big(cv::Rect(16, 16, 16, 16))), file, 95);
  const cv::Mat region = Image::LoadJPEG(file).image;
  ASSERT_EQ(region.size(), cv::Size(16, 16));
  // The region starts at 16 and the patch 4 further in, so its pixel 0 is pixel 20 of the large
  // image. Leaving out the border keeps clear of the smoothed edges.
  EXPECT_TRUE(matches(
      region(cv::Rect(4, 4, 8, 8)), [](int x, int y) { return big_block_colour(x + 20, y + 20); },
      6));
}

TEST_F(ImageTest, SaveErrors) {
  const std::string file = dir_.file("bad.jpg");
  const XMPImage four(cv::Mat(8, 8, CV_8UC4, cv::Scalar(1, 2, 3, 4)));
  expect_cv_error([&] { Image::SaveJPEG(four, file, 90); },
                  "jpeg_save_image: invalid nChannels (must be 1 or 3)");
  // The channel count has to be refused before the file is opened, or an empty file would be left
  // behind.
  EXPECT_FALSE(std::filesystem::exists(file));
  expect_cv_error([&] { Image::SaveJPEGData(four, 90); },
                  "jpeg_save_image: invalid nChannels (must be 1 or 3)");
  // Three channels pass the channel check, so it is the 16-bit depth that is refused.
  const XMPImage deep(cv::Mat(8, 8, CV_16UC3, cv::Scalar(1, 2, 3)));
  expect_cv_error([&] { Image::SaveJPEG(deep, file, 90); }, "Image::SaveJPEG: invalid image depth");
  expect_cv_error([&] { Image::SaveJPEGData(deep, 90); },
                  "cvSaveSharedJPEGImage: invalid image depth");
  // An empty Mat counts as one channel of 8 bits, so it passes both checks above and fails only
  // when it is compressed.
  expect_cv_error([&] { Image::SaveJPEG(XMPImage(cv::Mat()), file, 90); }, "jpeg compress failed");
  expect_cv_error(
      [&] { Image::SaveJPEG(XMPImage(cv::Mat(4, 4, CV_8UC3)), dir_.file("no/such/dir.jpg"), 90); },
      "failed to open file");
}

TEST_F(ImageTest, CopiesShareAndClonesDoNot) {
  const XMPImage a(testing::bgr_image(4, 4, pixel_colour));
  // A copy shares the metadata and the pixels, so a change made in place through one is seen
  // through the other; clone_iplimage is the way to separate pixels.
  const XMPImage b = a;
  EXPECT_EQ(a.meta, b.meta);
  EXPECT_EQ(a.image.data, b.image.data);
  const cv::Mat c = clone_iplimage(a.image);
  EXPECT_NE(c.data, a.image.data);
  EXPECT_EQ(cv::norm(c, a.image), 0.0);
  // The arguments are channels, width, height: 1, 5, 3 is one channel, 5 wide and 3 high.
  EXPECT_EQ(make_iplimage(1, 5, 3).type(), CV_8UC1);
  EXPECT_EQ(make_iplimage(3, 5, 3).size(), cv::Size(5, 3));
}

TEST_F(ImageTest, OpenCvFailuresArriveAsCvException) {
  cv::Mat empty, out;
  try {
    // Resizing an empty image breaks an assertion inside OpenCV, which by default would surface as
    // a cv::Exception.
    cv::resize(empty, out, cv::Size(2, 2));
    FAIL() << "no exception";
  } catch (const cvException& e) {
    const std::string text = e.what();
    // rfind with position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(text.rfind("Assertion failed (", 0), 0u) << text;
    EXPECT_NE(text.find(") in function "), std::string::npos) << text;
  }
}

TEST_F(ImageTest, DecodersRunInParallelWithAndWithoutLocking) {
  const std::string path = dir_.file("p.jpg");
  testing::write_jpeg(path, 32, 24, jpeg_kind::baseline);
  const std::string png = dir_.file("p.png");
  // The second pixel is R, G, B 4, 5, 6, which the threads below expect back as 6, 5, 4.
  testing::write_png(png, 2, 1, PNG_COLOR_TYPE_RGB, 8, {{1, 2, 3, 4, 5, 6}});
  for (int round = 0; round < 2; ++round) {
    // Nothing here switches the locks off again, so the round without them has to come first.
    if (round == 1) {
      Image::enable_jpeg_locking();
      Image::enable_png_locking();
      Image::enable_tiff_locking();
    }
    std::vector<std::thread> threads;
    // Atomic because all four threads add to it. A pass counts only if both the JPEG and the PNG
    // came out right.
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          if (matches(Image::Load(path).image, block_colour, 4) &&
              Image::Load(png).image.at<cv::Vec3b>(0, 1) == cv::Vec3b(6, 5, 4))
            ++good;
        }
      });
    // The threads use the counter and the paths by reference, so they must end before the count is
    // read and the round's variables go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 20);
    // Four threads with five passes each load 20 JPEGs and 20 PNGs, so with locking on each
    // decoder logs its lock 20 times.
    EXPECT_EQ(count_logged("Image::LoadJPEG: lock aquired"), round == 0 ? 0 : 20);
    EXPECT_EQ(count_logged("Image::LoadPNG: lock aquired"), round == 0 ? 0 : 20);
    // Without this the second round would also count the lines of the first.
    sink_->clear();
  }
}

}  // namespace
}  // namespace icache
