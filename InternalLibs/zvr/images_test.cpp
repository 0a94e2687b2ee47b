/*
 * Checks the picture bridges, the crop and the box geometry against values worked out apart from
 * the code under test. Two generated pictures feed the cases: a coded gray one whose exact means
 * can be predicted, and a smooth colour one whose crops can be compared with OpenCV's own warp.
 * The crop is first tried on small hand-worked cases, then replayed sample by sample in double
 * precision at several angles. Where log lines matter, a log_recorder is made before the call so
 * that it captures what the call writes.
 */
#include "zvr/images.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "applog/assert.hpp"
#include "zvr/internal.hpp"
#include "zvr/zvr_test_support.hpp"

namespace zvr_images_test {

using zvr::testing::log_recorder;

// A gray image whose pixel (x, y) is (7x + 13y) mod 256: every pixel tells where it came from.
cv::Mat coded_gray(int width, int height) {
  cv::Mat m(height, width, CV_8UC1);
  // Neighbours differ by 7 across and 13 down (mod 256), so a crop that reads one column or one
  // row off gives a different mean.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) m.at<unsigned char>(y, x) = (7 * x + 13 * y) % 256;
  return m;
}

// Smooth in every direction: no pixel differs from its neighbours by more than 3.
cv::Mat smooth_bgr(int width, int height) {
  cv::Mat m(height, width, CV_8UC3);
  // Values stay between 28 and 228, so the cast to a byte never wraps. The phase shift per channel
  // makes swapped channels show up as different pixels.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        m.at<cv::Vec3b>(y, x)[c] = static_cast<unsigned char>(
            128 + 100 * std::sin(0.05 * x + 0.7 * c) * std::cos(0.04 * y - 0.3 * c));
  return m;
}

// Steps by bytes_per_line and not by the width, so padded rows are read correctly: in a gray crop
// 5 wide, row 1 starts at byte 8.
const unsigned char* pixel(const zvr_raw_image_type& r, int x, int y, int bpp) {
  return r.data + static_cast<std::ptrdiff_t>(y) * r.bytes_per_line + x * bpp;
}

TEST(ZvrImages, CropCases) {
  const zvr::raw_image_ptr gray = zvr::raw_image_from_iplimage(coded_gray(40, 30));
  const auto source = [&](int x, int y) { return *pixel(*gray, x, y, 1); };
  {
    SCOPED_TRACE("centre (10.5, 10.5), 4 x 4: starts at (8.5, 8.5)");
    // The samples of the first pixel are at 8.5 and 9.0 on both axes and truncate to columns and
    // rows 8 and 9. Their values 160, 167, 173 and 180 add up to 680, which gives 170.
    const zvr::raw_image_ptr crop = zvr::crop_raw_image({4, 4}, gray, {10.5f, 10.5f}, 0);
    ASSERT_EQ(crop->width, 4);
    ASSERT_EQ(crop->height, 4);
    EXPECT_EQ(*pixel(*crop, 0, 0, 1),
              (source(8, 8) + source(9, 8) + source(8, 9) + source(9, 9)) / 4);
    EXPECT_EQ(*pixel(*crop, 1, 0, 1),
              (source(9, 8) + source(10, 8) + source(9, 9) + source(10, 9)) / 4);
  }
  {
    SCOPED_TRACE("5 wide: rows padded to 8 bytes");
    // One byte a pixel gives (5 + 3) / 4 * 4 = 8 bytes a row.
    const zvr::raw_image_ptr crop = zvr::crop_raw_image({5, 2}, gray, {10, 10}, 0);
    EXPECT_EQ(crop->bytes_per_line, 8);
    EXPECT_EQ(crop->color_space, ZVR_RAW_IMAGE_GRAY);
  }
  {
    SCOPED_TRACE("all outside: gray, one warning");
    log_recorder log(applog::WARNING);
    // Every sample misses the source, so each pixel is (4 * 128) >> 2 = 128. The centre outside
    // the image is no error: the crop is still made.
    const zvr::raw_image_ptr crop = zvr::crop_raw_image({6, 3}, gray, {-50, 200}, 30);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 6; ++x) EXPECT_EQ(*pixel(*crop, x, y, 1), 128);
    EXPECT_EQ(log.count("bounding box center outside image (-50,200)"), 1) << log.text();
    EXPECT_EQ(log.lines().size(), 1u);
  }
  {
    SCOPED_TRACE("sizes");
    try {
      // 0.4 + 0.5 stays below 1 and is refused, although the other side is valid.
      zvr::crop_raw_image({0.4f, 10}, gray, {10, 10}, 0);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid dimensions");
    }
    // 0.5 + 0.5 is exactly 1, the smallest side that is accepted.
    const zvr::raw_image_ptr one = zvr::crop_raw_image({0.5f, 0.5f}, gray, {10, 10}, 0);
    EXPECT_EQ(one->width, 1);
    EXPECT_EQ(one->height, 1);
  }
  {
    SCOPED_TRACE("a colour space outside 0 to 4");
    unsigned char bytes[16] = {};
    // The size and the centre are valid here because a bad size throws the same exception type and
    // would hide the colour space check.
    const auto odd = std::make_shared<zvr_raw_image_type>(zvr_raw_image_type{bytes, 4, 4, 4, 7});
    EXPECT_THROW(zvr::crop_raw_image({2, 2}, odd, {1, 1}, 0), std::invalid_argument);
  }
}

TEST(ZvrImages, MatAndRawViewsShareTheirPixels) {
  {
    SCOPED_TRACE("RGB leaves BGR behind");
    zvr_raw_image_type rgb;
    ASSERT_EQ(zvr_raw_image_create(&rgb, 3, 2, ZVR_RAW_IMAGE_RGB), 0);
    // The bytes are numbered straight through, so the pixel values expected below hold for rows of
    // 9 bytes without padding: pixel 2 of row 1 is bytes 15 to 17, or 150, 160, 170 in RGB order.
    for (int i = 0; i < 18; ++i) rgb.data[i] = static_cast<unsigned char>(10 * i);
    // The heap record takes over the pixel pointer of `rgb`, so the buffer is released once, by
    // this deleter, and `rgb` itself must not be emptied.
    const zvr::raw_image_ptr raw(new zvr_raw_image_type(rgb), [](zvr_raw_image_type* r) {
      zvr_raw_image_empty(r);
      delete r;
    });
    const std::shared_ptr<const cv::Mat> mat = zvr::iplimage_from_raw_image(raw);
    EXPECT_EQ(raw->color_space, ZVR_RAW_IMAGE_BGR);
    ASSERT_EQ(mat->channels(), 3);
    // The conversion writes its rows back into the record's own buffer, so the address must not
    // change.
    EXPECT_EQ(mat->data, raw->data);
    EXPECT_EQ(mat->at<cv::Vec3b>(0, 0), cv::Vec3b(20, 10, 0));
    EXPECT_EQ(mat->at<cv::Vec3b>(1, 2), cv::Vec3b(170, 160, 150));
  }
  {
    SCOPED_TRACE("gray stays as it is, one channel, padded rows kept");
    cv::Mat big = coded_gray(8, 4);
    // A region of a Mat keeps the step of its parent: 5 pixels a row, but 8 bytes from one row to
    // the next. The view has to carry that step along.
    const cv::Mat part = big(cv::Rect(1, 1, 5, 3));
    const zvr::raw_image_ptr raw = zvr::raw_image_from_iplimage(part);
    EXPECT_EQ(raw->bytes_per_line, 8);
    EXPECT_EQ(raw->data, part.data);
    const std::shared_ptr<const cv::Mat> back = zvr::iplimage_from_raw_image(raw);
    EXPECT_EQ(raw->color_space, ZVR_RAW_IMAGE_GRAY);
    EXPECT_EQ(back->channels(), 1);
    EXPECT_EQ(cv::norm(*back, part, cv::NORM_INF), 0);
  }
  {
    SCOPED_TRACE("4 channels: raw-image error 2");
    log_recorder log(applog::ERROR);
    try {
      // The depth is 8 bits, so the depth assertion passes and the channel count is what fails.
      zvr::raw_image_from_iplimage(cv::Mat(2, 2, CV_8UC4));
      ADD_FAILURE() << "no exception";
    } catch (const zvr::raw_image_error& e) {
      EXPECT_EQ(e.code(), 2);
    }
    EXPECT_EQ(log.count("invalid number of channels: 4"), 1);
    // The depth is checked before the channels, so 16-bit pixels end in an assertion failure even
    // with a valid single channel.
    EXPECT_THROW(zvr::raw_image_from_iplimage(cv::Mat(2, 2, CV_16UC1)), applog::assertion_failure);
  }
  {
    SCOPED_TRACE("a failed conversion leaves the record");
    log_recorder log(applog::ERROR);
    unsigned char bytes[12] = {1, 2, 3};
    // Rows of 6 bytes could hold two BGR pixels, so it is colour space 9 that causes the refusal
    // and not the row length.
    const auto odd = std::make_shared<zvr_raw_image_type>(zvr_raw_image_type{bytes, 2, 2, 6, 9});
    EXPECT_THROW(zvr::iplimage_from_raw_image(odd), zvr::raw_image_error);
    EXPECT_EQ(odd->color_space, 9);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(log.count("Zentrova Exception 2: zvr_raw_image_invalid_color_space\n\t"
                        "zvr_raw_image_convert(image.get(),new_color_space)"),
              1)
        << log.text();
  }
}

// The four-sample rule replayed in double precision, each sample from the row start and the
// pixel's own offsets. Pixels with a sample within 1e-3 of a pixel edge are not compared
// (the crop adds its steps up in single precision).
TEST(ZvrImages, CropsEqualTheirReplayAndFollowWarpAffine) {
  const cv::Mat photo = smooth_bgr(200, 160);
  const zvr::raw_image_ptr raw = zvr::raw_image_from_iplimage(photo);
  // These fractions keep the samples off the pixel edges at right angles: at angle 0 they fall at
  // .3 and .8 in x and at .6 and .1 in y.
  const cv::Point2f c(97.3f, 81.6f);
  // 60.2 + 0.5 and 41.7 + 0.5 truncate to 60 x 42. The crop then works with these whole sizes,
  // hence the halves 30 and 21 in the replay.
  const cv::Size2f box(60.2f, 41.7f);
  // The corners are at most about 37 pixels from the centre, so at each angle the box stays well
  // inside the 200 x 160 photo and the rows take the unchecked sampling path.
  for (const float angle : {0.f, 30.f, 90.f, 180.f, -45.f}) {
    SCOPED_TRACE(angle);
    const zvr::raw_image_ptr crop = zvr::crop_raw_image(box, raw, c, angle);
    const std::shared_ptr<const cv::Mat> got = zvr::iplimage_from_raw_image(crop);
    ASSERT_EQ(got->size(), cv::Size(60, 42));
    // The product is formed in single precision, as unit_vectors does, so that both sides start
    // from the same angle.
    const double r = static_cast<double>(angle * static_cast<float>(0.017453292519943295));
    const double ux = std::cos(r), uy = -std::sin(r), vx = std::sin(r), vy = std::cos(r);
    const double x0 = c.x - 30.0 * std::cos(r) - 21.0 * std::sin(r);
    const double y0 = c.y + 30.0 * std::sin(r) - 21.0 * std::cos(r);
    int compared = 0;
    for (int j = 0; j < got->rows; ++j)
      for (int i = 0; i < got->cols; ++i) {
        int sum[3] = {0, 0, 0};
        bool near_edge = false;
        // `a` moves along u and `b` along v, half a pixel each.
        for (const auto& [a, b] : {std::pair{0.0, 0.0}, {0.0, 0.5}, {0.5, 0.0}, {0.5, 0.5}}) {
          const double x = x0 + (i + a) * ux + (j + b) * vx;
          const double y = y0 + (i + a) * uy + (j + b) * vy;
          near_edge |= std::abs(x - std::round(x)) < 1e-3 || std::abs(y - std::round(y)) < 1e-3;
          const int sx = static_cast<int>(x), sy = static_cast<int>(y);
          for (int k = 0; k < 3; ++k)
            sum[k] += sx < 0 || sy < 0 || sx >= photo.cols || sy >= photo.rows
                          ? 128
                          : photo.at<cv::Vec3b>(sy, sx)[k];
        }
        if (near_edge) continue;
        ++compared;
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(got->at<cv::Vec3b>(j, i)[k], sum[k] / 4) << i << "," << j << " " << k;
      }
    // Guards against a test that passes by skipping: more than 2000 of the 60 * 42 = 2520 pixels
    // must really have been compared.
    EXPECT_GT(compared, 2000);

    // The four samples average around the pixel's quarter point; truncation takes half a pixel.
    const cv::Matx23d to_photo(ux, vx, x0 + 0.25 * (ux + vx) - 0.5,  //
                               uy, vy, y0 + 0.25 * (uy + vy) - 0.5);
    // WARP_INVERSE_MAP makes warpAffine read the matrix as going from crop pixel to photo point.
    // At angle 0 the first pixel lands at x = 67.3 + 0.25 - 0.5 = 67.05, where the crop reads
    // column 67 twice.
    cv::Mat reference;
    cv::warpAffine(photo, reference, to_photo, got->size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar::all(128));
    // Interpolation and truncated samples differ slightly, hence a tolerance and not equality.
    EXPECT_LE(cv::norm(*got, reference, cv::NORM_INF), 3);
  }
}

TEST(ZvrImages, BoxGeometry) {
  const cv::Size2f size(30, 20);
  const cv::Point2f c(50, 40);
  for (const float angle : {0.f, 30.f, 90.f, 180.f, -45.f, 123.4f}) {
    SCOPED_TRACE(angle);
    cv::Point2f tl, tr, bl, br;
    zvr::rotate_point(size, c, tl, tr, bl, br, angle);
    // rotate_offset must undo rotate_point: whatever the angle, the corners come back as those of
    // an upright 30 x 20 box and the centre as its middle.
    const struct {
      cv::Point2f corner, expected;
    } rows[] = {{tl, {0, 0}}, {tr, {30, 0}}, {bl, {0, 20}}, {br, {30, 20}}, {c, {15, 10}}};
    for (const auto& r : rows) {
      const cv::Point2f p = zvr::rotate_offset(r.corner, c, size, angle);
      EXPECT_NEAR(p.x, r.expected.x, 1e-4);
      EXPECT_NEAR(p.y, r.expected.y, 1e-4);
    }
  }
  // At 90 degrees the box's rows run upwards: u = (0, -1).
  cv::Point2f tl, tr, bl, br;
  zvr::rotate_point(size, c, tl, tr, bl, br, 90);
  EXPECT_NEAR(tr.x - tl.x, 0, 1e-5);
  EXPECT_NEAR(tr.y - tl.y, -30, 1e-5);

  cv::Point2f centre;
  cv::Size2f box;
  // A value the function would not produce here, so an angle left unwritten is noticed.
  float angle = 99;
  // The eyes are about 0.67 pixels apart, below the limit of 1.
  zvr::face_box_from_eyes({10.2f, 10}, {10.5f, 10.6f}, centre, box, angle);
  EXPECT_EQ(box, cv::Size2f(1, 1));
  EXPECT_EQ(angle, 0);
  EXPECT_FLOAT_EQ(centre.x, 10.35f);
  EXPECT_FLOAT_EQ(centre.y, 10.3f);
  // First eye right of the second at one height: level, 0.12 d below the midpoint.
  zvr::face_box_from_eyes({120, 50}, {100, 50}, centre, box, angle);
  // The computed angle is -0, which compares equal to 0.
  EXPECT_EQ(angle, 0);
  // The distance is 20: the centre drops by 0.12 * 20 = 2.4, and the sides are 3.1 * 20 and 3.8 *
  // 20.
  EXPECT_FLOAT_EQ(centre.x, 110);
  EXPECT_FLOAT_EQ(centre.y, 52.4f);
  EXPECT_FLOAT_EQ(box.width, 62);
  EXPECT_FLOAT_EQ(box.height, 76);
  // Turned eye line: the angle follows it.
  zvr::face_box_from_eyes({110, 40}, {100, 50}, centre, box, angle);
  // atan2(-10, 10) is -45 degrees, and the function turns the sign because y points down.
  EXPECT_FLOAT_EQ(angle, 45);

  // The list only points at this array, so the scaled values are read back from `entries`. They
  // are exact in single precision, which allows plain equality.
  zvr_landmark_type entries[2] = {{0, 2, 3}, {1, 4, 5}};
  zvr_landmark_list_type list{2, entries};
  zvr::scale_landmarks(list, 2.5f);
  EXPECT_EQ(entries[1].x, 10);
  EXPECT_EQ(entries[1].y, 12.5f);
  EXPECT_EQ(entries[0].category, 0);
}

}  // namespace zvr_images_test
