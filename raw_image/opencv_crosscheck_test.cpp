// Cross-check of the colour formulas against an independent implementation: for every one of
// the 2^24 RGB colours, our YUV and gray agree with OpenCV's within one step. OpenCV rounds
// where we truncate, and it orders the colour differences Cr (our V) before Cb (our U).
#include <gtest/gtest.h>

#include <cstdlib>
#include <opencv2/imgproc.hpp>

#include "raw_image/raw_image.hpp"

namespace {

struct All_Colours {
  zvr_raw_image_type rgb;
  All_Colours() {
    EXPECT_EQ(zvr_raw_image_create(&rgb, 4096, 4096, ZVR_RAW_IMAGE_RGB), 0);
    for (int i = 0; i < 4096 * 4096; ++i) {
      rgb.data[3 * i] = static_cast<unsigned char>(i >> 16);
      rgb.data[3 * i + 1] = static_cast<unsigned char>(i >> 8);
      rgb.data[3 * i + 2] = static_cast<unsigned char>(i);
    }
  }
  ~All_Colours() { zvr_raw_image_empty(&rgb); }
  cv::Mat mat() const { return cv::Mat(rgb.height, rgb.width, CV_8UC3, rgb.data); }
};

int max_difference(const unsigned char* a, int a_step, const unsigned char* b, int b_step,
                   int count) {
  int worst = 0;
  for (int i = 0; i < count; ++i) {
    int d = std::abs(a[i * a_step] - b[i * b_step]);
    if (d > worst) worst = d;
  }
  return worst;
}

TEST(OpenCvCrossCheck, RgbToYuvWithinOne) {
  All_Colours all;
  zvr_raw_image_type yuv = all.rgb;
  ASSERT_EQ(zvr_raw_image_create(&yuv, 4096, 4096, ZVR_RAW_IMAGE_YUV), 0);
  ASSERT_EQ(zvr_raw_image_convert_rgb_to_yuv(&yuv, &all.rgb), 0);
  cv::Mat ycrcb;
  cv::cvtColor(all.mat(), ycrcb, cv::COLOR_RGB2YCrCb);
  ASSERT_TRUE(ycrcb.isContinuous());
  const int n = 4096 * 4096;
  EXPECT_LE(max_difference(yuv.data, 3, ycrcb.data, 3, n), 1);          // Y
  EXPECT_LE(max_difference(yuv.data + 1, 3, ycrcb.data + 2, 3, n), 1);  // U vs Cb
  EXPECT_LE(max_difference(yuv.data + 2, 3, ycrcb.data + 1, 3, n), 1);  // V vs Cr
  zvr_raw_image_empty(&yuv);
}

TEST(OpenCvCrossCheck, BgrToGrayWithinOne) {
  All_Colours all;
  all.rgb.color_space = ZVR_RAW_IMAGE_BGR;  // the same bytes read as B, G, R
  ASSERT_EQ(zvr_raw_image_convert(&all.rgb, ZVR_RAW_IMAGE_GRAY), 0);
  All_Colours source;
  cv::Mat gray;
  cv::cvtColor(source.mat(), gray, cv::COLOR_BGR2GRAY);
  EXPECT_LE(max_difference(all.rgb.data, 1, gray.data, 1, 4096 * 4096), 1);
}

}  // namespace
