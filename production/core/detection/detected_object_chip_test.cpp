/*
 * Checks the size, content and refusals of the upright face images cut from a detection. Expected
 * values come from three sources: arithmetic on the box, the same warp run on one plane at a time,
 * and OpenCV's affine warp. The second comparison is byte for byte and so repeats the float
 * rounding of the tested method, while the third works in double and allows one grey level.
 * Detections are built with only position, scale and roll set, and tests add yaw or pitch where
 * they need it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "production/core/detection/detected_object.hpp"
#include "production/core/detection/object_test_support.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/image_transformation/image_scaler.hpp"

namespace {

using detection_testing::channels;
using detection_testing::pattern_plane;
using detection_testing::smooth;
using exception_testing::expect_unimplemented_at;

// Pitch keeps its default of 0, without which no chip would be rendered.
Detected_Object face(float x, float y, float scale, float roll = 0.0f) {
  Detected_Object d;
  d.x = x;
  d.y = y;
  d.scale_factor = scale;
  d.roll = roll;
  return d;
}

// The static plane is built on first use and then shared by the tests, so they must only read it.
const Byte_Matrix& image() {
  static const Byte_Matrix plane = pattern_plane(400, 300, smooth);
  return plane;
}

TEST(FaceChipTest, Sizes) {
  const Array_List<Byte_Matrix> in = channels({image(), image()});
  // The scale cancels out of the chip size: the padded box is 36s x 45s, so height 60 gives width
  // 36 * 60 / 45 = 48 for each s.
  for (float scale : {0.25f, 0.5f, 1.0f, 1.5f, 2.0f, 4.0f, 8.0f}) {
    Array_List<Byte_Matrix> chip =
        face(200, 150, scale).scaled_and_rotated_image(in, 0.125f, true, -1, 60);
    ASSERT_EQ(chip.count(), 2);
    EXPECT_EQ(chip[1].bounds(), Rect_Generic<int>(0, 0, 48, 60)) << scale;
    // A stride equal to the width shows that the chip has storage of its own and is not a view
    // into the working window, which is 48 + 4 = 52 wide.
    EXPECT_EQ(chip[1].stride(), 48);
  }
  EXPECT_EQ(face(200, 150, 1).scaled_and_rotated_image(in, 0.1f, true, 100, 100)[0].bounds(),
            Rect_Generic<int>(0, 0, 100, 100));
  // Wo = 32 * 1.484375 = 47.5 gives 48 columns; Ho = 59.375 gives 59 rows.
  EXPECT_EQ(face(200, 150, 1).scaled_and_rotated_image(in, 0.484375f, true, 0, 0)[0].bounds(),
            Rect_Generic<int>(0, 0, 48, 59));
  EXPECT_EQ(face(200, 150, 1)
                .scaled_and_rotated_image(Array_List<Byte_Matrix>(), 0.1f, true, -1, 60)
                .count(),
            0);

  // The boundary box is upright: one pixel more than the turned polygon's extent, padded.
  const Detected_Object turned = face(200, 150, 2, 30);
  const Rect_Generic<float> extent = points_bounding_rect(turned.get_boundary(false, -1.0f));
  const Byte_Matrix boundary_chip = turned.scaled_and_rotated_image(in, 0.2f, false, 0, 0)[0];
  EXPECT_EQ(boundary_chip.width(), static_cast<int>(std::lround(extent.width * 1.2)));
  EXPECT_EQ(boundary_chip.height(), static_cast<int>(std::lround(extent.height * 1.2)));
}

// The half-pixel centre makes each sample fall on a whole image pixel, so values can be compared
// exactly: 100.5 - 15.5 = 85 and 82.5 - 19.5 = 63. The 2 added to y is 0.05 of the box height 40.
TEST(FaceChipTest, ContentAtScaleOneAndAtTheBorder) {
  // Centre (100.5, 80.5 + 2): chip pixel (i, j) is image pixel (85 + i, 63 + j).
  const Byte_Matrix chip =
      face(100.5f, 80.5f, 1).scaled_and_rotated_image(channels({image()}), 0.0f, true, 0, 0)[0];
  ASSERT_EQ(chip.bounds(), Rect_Generic<int>(0, 0, 32, 40));
  for (int j = 0; j < 40; ++j)
    for (int i = 0; i < 32; ++i) ASSERT_EQ(chip(i, j), image()(85 + i, 63 + j)) << i << "," << j;

  // The centre is (0, 2), so chip pixel (i, j) reads image position (i - 15.5, j - 17.5). The
  // first two pixels checked lie left of and above the image, while (31, 39) reads (15.5, 21.5)
  // inside it.
  const Byte_Matrix corner =
      face(0, 0, 1).scaled_and_rotated_image(channels({image()}), 0.0f, true, 0, 0)[0];
  EXPECT_EQ(corner(0, 0), 127);
  EXPECT_EQ(corner(5, 10), 127);
  EXPECT_NE(corner(31, 39), 127);
}

// The channels are cut together, yet each is what the warp of that plane alone leaves inside a
// working plane with a margin of two pixels (cut out and copied): thumbnails and tracking's
// images, enlarged, turned, and across the image's border.
TEST(FaceChipTest, ChannelsTogetherEqualEachPlaneWarpedOnItsOwn) {
  // Neighbouring values jump across the whole grey range, so even a small difference in sampling
  // position changes bytes that the smooth planes might leave equal.
  const Byte_Matrix noise = pattern_plane(400, 300, [](int x, int y) {
    return static_cast<double>((x * 7919 + y * 104729 + x * y * 31) % 256);
  });
  const Byte_Matrix wide = pattern_plane(404, 300, smooth);
  const Array_List<Byte_Matrix> in =
      channels({image(), noise, wide.window(Rect_Generic<int>(0, 0, 400, 300))});
  // The cases mix enlarging and reducing: scale 0.5 gives a padded height of 22 stretched to 64,
  // and scale 8 one of 360 reduced to 60. The box around (395, 5) crosses the right and top
  // borders.
  struct Case {
    float x, y, scale, roll, padding;
    int out_height;
  } cases[] = {
      {200, 150, 3.0f, 3, 0.1f, 64},   {200, 150, 1.0f, -12, 0.125f, 60},
      {120, 90, 0.5f, 40, 0.1f, 64},   {395, 5, 2.0f, 8, 0.1f, 64},
      {200, 150, 8.0f, 0, 0.125f, 60},
  };
  for (const Case& c : cases) {
    const Detected_Object d = face(c.x, c.y, c.scale, c.roll);
    const Array_List<Byte_Matrix> chip =
        d.scaled_and_rotated_image(in, c.padding, true, -1, c.out_height);
    ASSERT_EQ(chip.count(), in.count());
    const int wi = chip[0].width(), hi = chip[0].height();
    // The casts to float stand where the tested method has them. Computing in double throughout
    // could shift the scale or centre slightly and break the byte comparison.
    const float box_h = static_cast<float>(kFaceBoxHeight * c.scale * (1.0 + c.padding));
    const float k = c.out_height / box_h;
    const float out_w = static_cast<float>(kFaceBoxWidth * c.scale * (1.0 + c.padding)) * k;
    const Point_Generic<float> centre = d.shifted_position();
    for (int p = 0; p < in.count(); ++p) {
      Byte_Matrix work;
      // The margin must match the one used for the chip, because the window's extent influences
      // how the warp samples.
      work.allocate(Rect_Generic<int>::from_ranges(-2, wi + 1, -2, hi + 1));
      Image_Scaler(2, 1).rotate_and_scale(
          in[p], centre.x, centre.y, -c.roll, k, k,
          static_cast<float>((static_cast<double>(out_w) - 1.0) * 0.5),
          static_cast<float>((static_cast<double>(c.out_height) - 1.0) * 0.5), work);
      const Byte_Matrix expected = work.window(Rect_Generic<int>(0, 0, wi, hi)).clone();
      // Rows are compared one at a time over wi bytes, so the result does not depend on either
      // plane's stride.
      for (int y = 0; y < hi; ++y)
        ASSERT_EQ(std::memcmp(expected.row(y), chip[p].row(y), wi), 0)
            << "scale " << c.scale << " roll " << c.roll << " plane " << p << " row " << y;
    }
  }
}

// Each case reaches one of the method's checks. Scale 1e7 with height 60 needs an output scale
// near 1.4e-7, far below 1/4096; scale 2000 without a given size asks for 70400 x 88000 pixels;
// padding -1 leaves a side of 0. NaN padding makes a side NaN, which fails the range test.
TEST(FaceChipTest, RefusesWhatCannotBeRendered) {
  const Array_List<Byte_Matrix> in = channels({image()});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float scale, pitch, padding;
    int out_width, out_height;
  } cases[] = {
      {1, 5, 0.1f, -1, 60},    {1, nan, 0.1f, -1, 60}, {0, 0, 0.1f, -1, 60},
      {-2, 0, 0.1f, -1, 60},   {nan, 0, 0.1f, -1, 60}, {inf, 0, 0.1f, -1, 60},
      {1e7f, 0, 0.1f, -1, 60}, {1, 0, -1.0f, 0, 0},    {1, 0, -1.5f, -1, 60},
      {1, 0, 0.1f, 40000, 10}, {2000, 0, 0.1f, 0, 0},  {1, 0, nan, -1, 60},
  };
  for (const Case& c : cases) {
    Detected_Object d = face(100, 100, c.scale);
    d.pitch = c.pitch;
    // The refusals share one function name and line, so this confirms that the call is refused but
    // not which check did it.
    expect_unimplemented_at(
        [&] { d.scaled_and_rotated_image(in, c.padding, true, c.out_width, c.out_height); },
        "Detected_Object::scaled_and_rotated_image", 251);
  }
}

// Chips equal cv::warpAffine built from the same centre, angle and scales, within one grey
// level wherever the source position lies inside the image.
TEST(FaceChipTest, AgreesWithOpenCvWarpAffine) {
  // Gentle slopes: OpenCV quantises positions to 1/32 pixel, so steep edges would differ.
  const Byte_Matrix in = pattern_plane(400, 300, [](int x, int y) {
    // Values change by at most 7 grey levels per pixel, so a position error of 1/32 pixel moves a
    // value by only about 0.2.
    return 128.0 + 100.0 * std::sin(x * 0.05) * std::cos(y * 0.07);
  });
  // This Mat wraps the plane's memory without copying it, so the plane must outlive it, and the
  // stride tells OpenCV how far apart the rows are.
  const cv::Mat src(in.height(), in.width(), CV_8U, in.data(), in.stride());
  struct Case {
    float x, y, scale, roll, yaw, padding;
    bool fixed_box;
    int out_width, out_height;
  } cases[] = {
      {200, 150, 1.0f, 0, 0, 0.125f, true, -1, 60},  {200, 150, 1.5f, 25, 0, 0.125f, true, -1, 60},
      {180, 140, 0.8f, -40, 30, 0.1f, true, -1, 64}, {210, 160, 1.0f, 10, 0, 0.484375f, true, 0, 0},
      {190, 150, 1.2f, 30, -20, 0.2f, false, 80, 0}, {200, 150, 0.9f, 170, 0, 0.0f, true, 70, 50},
      {20, 15, 1.0f, 15, 0, 0.3f, true, 0, 60},
  };
  for (const Case& c : cases) {
    Detected_Object d = face(c.x, c.y, c.scale, c.roll);
    d.yaw = c.yaw;
    const Byte_Matrix chip = d.scaled_and_rotated_image(channels({in}), c.padding, c.fixed_box,
                                                        c.out_width, c.out_height)[0];

    // The same construction: box, centre, padded size, output size and scales.
    float w = kFaceBoxWidth * c.scale, h = kFaceBoxHeight * c.scale, theta = -c.roll;
    if (!c.fixed_box) {
      const Rect_Generic<float> r = points_bounding_rect(d.get_boundary(false, -1.0f));
      w = r.width;
      h = r.height;
      theta = 0;
    }
    const Point_Generic<float> centre = d.shifted_position();
    const double pw = w * (1.0 + c.padding), ph = h * (1.0 + c.padding);
    double ow = pw, oh = ph, sx = 1, sy = 1;
    if (c.out_width > 0 && c.out_height > 0) {
      ow = c.out_width, oh = c.out_height, sx = ow / pw, sy = oh / ph;
    } else if (c.out_width > 0) {
      sx = sy = c.out_width / pw, ow = c.out_width, oh = ph * sx;
    } else if (c.out_height > 0) {
      sx = sy = c.out_height / ph, oh = c.out_height, ow = pw * sx;
    }
    // INTER_LINEAR blends four neighbouring pixels however strong the reduction, while the chip's
    // warp can halve the image first. Below one half the two would differ by design.
    ASSERT_GE(std::min(sx, sy), 0.5);
    const double tx0 = (ow - 1) * 0.5, ty0 = (oh - 1) * 0.5;
    ASSERT_EQ(chip.width(), std::lround(ow));
    ASSERT_EQ(chip.height(), std::lround(oh));
    const double t = -theta * M_PI / 180.0;
    const double co = std::cos(t), si = std::sin(t);
    // The matrix maps chip pixels back to image pixels, hence WARP_INVERSE_MAP below. Its columns
    // are divided by sx and sy because the scales act along the chip's axes, before the turn.
    cv::Matx23d m(co / sx, si / sy, 0, -si / sx, co / sy, 0);
    // The translation is solved so that the chip centre (tx0, ty0) lands exactly on the face
    // centre.
    m(0, 2) = centre.x - m(0, 0) * tx0 - m(0, 1) * ty0;
    m(1, 2) = centre.y - m(1, 0) * tx0 - m(1, 1) * ty0;
    cv::Mat dst;
    cv::warpAffine(src, dst, cv::Mat(m), cv::Size(chip.width(), chip.height()),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(127));
    int compared = 0;
    for (int y = 0; y < chip.height(); ++y) {
      for (int x = 0; x < chip.width(); ++x) {
        const double sx_pos = m(0, 0) * x + m(0, 1) * y + m(0, 2);
        const double sy_pos = m(1, 0) * x + m(1, 1) * y + m(1, 2);
        // Positions within a pixel of the border are skipped, as there the blend may mix in the
        // fill value 127 and the two warps need not agree.
        if (sx_pos < 1 || sy_pos < 1 || sx_pos > in.width() - 2 || sy_pos > in.height() - 2)
          continue;
        ++compared;
        ASSERT_NEAR(chip(x, y), dst.at<unsigned char>(y, x), 1)
            << "roll " << c.roll << " scale " << c.scale << " at " << x << "," << y;
      }
    }
    // Without this minimum, a wrong mapping that put nearly all positions outside the image would
    // pass with almost nothing compared.
    EXPECT_GT(compared, chip.width() * chip.height() / 4);
  }
}

}  // namespace
