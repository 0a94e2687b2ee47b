/*
 * Checks how an image builds, keeps and shares its representations. The tests make planes with
 * known values, ask for other colour spaces or element types, and compare both values and data
 * pointers: an equal pointer shows that pixels are shared or that a kept list came back instead of
 * a fresh copy. Refused conversions are checked by error code, and in places by the function name
 * in the message.
 */
#include "production/core/types/image.hpp"

#include <gtest/gtest.h>

#include "production/core/general/exception.hpp"

namespace {

// Each pixel holds base + x + 10 * y in window coordinates, cut to a byte, so its value tells its
// position while x stays within 0..9: with base 50, pixel (2, 1) holds 62.
Byte_Matrix byte_plane(int x0, int y0, int w, int h, unsigned char base) {
  Byte_Matrix m;
  m.allocate(x0, y0, w, h);
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) m(x, y) = static_cast<unsigned char>(base + x + 10 * y);
  return m;
}

Array_List<Byte_Matrix> list_of(std::initializer_list<Byte_Matrix> planes) {
  Array_List<Byte_Matrix> list;
  for (const Byte_Matrix& p : planes) list.append(p);
  return list;
}

// Gives 0 when f raises nothing. Exceptions of other types are not caught here and fail the test.
int code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.code();
  }
  return 0;
}

TEST(ImageTest, FloatGrayBuiltOnceAndKept) {
  auto image = make_byte_image(list_of({byte_plane(4, 0, 6, 3, 0)}), Image::GRAY);
  EXPECT_EQ(image->bounds(), Rect_Generic<int>(4, 0, 6, 3));
  EXPECT_EQ(image->width(), 6);
  EXPECT_EQ(image->height(), 3);
  EXPECT_FALSE(image->is_valid(Image::FLOAT, Image::GRAY));
  Array_List<Float_Matrix> first = image->get_float_channels(Image::GRAY);
  Array_List<Float_Matrix> second = image->get_float_channels(Image::GRAY);
  // Both requests return lists over the same pixels, so the second one built nothing.
  EXPECT_EQ(first[0].data(), second[0].data());
  // The last pixel of the window, columns 4..9 and rows 0..2, so the float plane has kept the
  // window's offset.
  EXPECT_EQ(first[0](9, 2), 9.0f + 20.0f);
}

TEST(ImageTest, YuvToGraySharesTheYPlane) {
  Byte_Matrix y = byte_plane(0, 0, 3, 2, 0), u = byte_plane(0, 0, 3, 2, 50),
              v = byte_plane(0, 0, 3, 2, 100);
  auto image = make_byte_image(list_of({y, u, v}), Image::YUV);
  Array_List<Byte_Matrix> gray = image->get_byte_channels(Image::GRAY);
  EXPECT_EQ(gray.count(), 1);
  EXPECT_EQ(gray[0].data(), y.data());
  Array_List<Float_Matrix> fgray = image->get_float_channels(Image::GRAY);
  // The floats come from the shared Y plane, made with base 0: 0 + 2 + 10 * 1 = 12.
  EXPECT_EQ(fgray[0](2, 1), 12.0f);
}

TEST(ImageTest, GrayToYuvAddsNeutralSharedChroma) {
  // A window starting at (1, 1) shows that the neutral plane takes over the gray plane's window
  // instead of starting at 0.
  Byte_Matrix g = byte_plane(1, 1, 2, 2, 0);
  auto image = make_byte_image(list_of({g}), Image::GRAY);
  Array_List<Byte_Matrix> yuv = image->get_byte_channels(Image::YUV);
  ASSERT_EQ(yuv.count(), 3);
  EXPECT_EQ(yuv[0].data(), g.data());
  EXPECT_EQ(yuv[1].data(), yuv[2].data());
  EXPECT_EQ(yuv[1].bounds(), g.bounds());
  for (int y = 1; y <= 2; ++y)
    for (int x = 1; x <= 2; ++x) EXPECT_EQ(yuv[1](x, y), 128);
  // Export follows the native space; asking again returns the kept list.
  EXPECT_EQ(image->get_byte_channels(Image::YUV)[1].data(), yuv[1].data());
}

TEST(ImageTest, FloatImageGoesThroughBytes) {
  Float_Matrix f;
  f.allocate(0, 0, 2, 1);
  // 0.3 becomes 0 and 200.6 becomes 201; the second value tells rounding from truncation.
  f(0, 0) = 0.3f;
  f(1, 0) = 200.6f;
  Array_List<Float_Matrix> planes;
  planes.append(f);
  auto image = make_float_image(planes, Image::GRAY);
  EXPECT_EQ(image->native_kind(), Image::FLOAT);
  Array_List<Byte_Matrix> bytes = image->get_byte_channels(Image::GRAY);
  EXPECT_EQ(bytes[0](0, 0), 0);
  EXPECT_EQ(bytes[0](1, 0), 201);
  // Built from the rounded bytes, so 200.6 comes back as 201 and not as the original float.
  Array_List<Float_Matrix> yuv = image->get_float_channels(Image::YUV);
  EXPECT_EQ(yuv[0](1, 0), 201.0f);
  EXPECT_EQ(yuv[2](0, 0), 128.0f);
}

TEST(ImageTest, UnsupportedConversionsAndChannelCounts) {
  auto yuv = make_byte_image(
      list_of({byte_plane(0, 0, 1, 1, 0), byte_plane(0, 0, 1, 1, 0), byte_plane(0, 0, 1, 1, 0)}),
      Image::YUV);
  // The byte request raises in color_convert, and the float request raises there too because it
  // builds bytes first. The value 7 is refused earlier, by the range check.
  EXPECT_EQ(code_of([&] { yuv->get_byte_channels(Image::RGB); }), ERR_UNIMPLEMENTED);
  EXPECT_EQ(code_of([&] { yuv->get_float_channels(Image::RGB); }), ERR_UNIMPLEMENTED);
  EXPECT_EQ(code_of([&] { yuv->get_byte_channels(7); }), ERR_UNIMPLEMENTED);
  try {
    color_convert(list_of({byte_plane(0, 0, 1, 1, 0)}), Image::RGB, Image::GRAY);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("color_convert()"), std::string::npos);
  }
  EXPECT_EQ(Image::num_channels(0), 1);
  EXPECT_EQ(Image::num_channels(1), 3);
  EXPECT_EQ(Image::num_channels(2), 3);
  try {
    Image::num_channels(3);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED);
    EXPECT_NE(std::string(e.what()).find("Image::num_channels()"), std::string::npos);
  }
  // A float RGB image keeps the byte RGB planes made on the way to the failing conversion.
  Float_Matrix f;
  f.allocate(0, 0, 1, 1);
  f(0, 0) = 3.0f;
  Array_List<Float_Matrix> rgb;
  rgb.append(f);
  rgb.append(f);
  rgb.append(f);
  auto image = make_float_image(rgb, Image::RGB);
  EXPECT_EQ(code_of([&] { image->get_byte_channels(Image::GRAY); }), ERR_UNIMPLEMENTED);
  EXPECT_TRUE(image->is_valid(Image::BYTE, Image::RGB));
  // The gray flag is set only after color_convert returns, so the exception leaves it false and a
  // later request would try again.
  EXPECT_FALSE(image->is_valid(Image::BYTE, Image::GRAY));
}

}  // namespace
