#include "production/core/tracking/shot_boundary.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <opencv2/imgproc.hpp>
#include <random>

#include "production/core/detection/object_test_support.hpp"

namespace {

using detection_testing::channels;
using detection_testing::pattern_plane;

// The window rule of the tracker's detector (window 15, factor 6, thresholds 4500 and 500)
// over differences given in advance.
class Scripted_Shot_Boundary : public Shot_Boundary {
 public:
  Scripted_Shot_Boundary() : Shot_Boundary(Image::YUV, 15, 6.0f) {}
  float difference(const boost::shared_ptr<Image>&) override {
    const float d = differences.front();
    differences.pop_front();
    return d;
  }
  void reset() override {}
  float warm_up_offset() const override { return 4500.0f; }
  float minimum_threshold() const override { return 500.0f; }
  void score_range(float& low, float& high) const override { low = 0.0f, high = 1.0f; }

  float next(float d) {
    differences.push_back(d);
    return update(nullptr, true);
  }
  // Fills the window with the first frame's 0 and fifteen copies of d.
  void fill(float d) {
    next(0.0f);
    for (int i = 0; i < 15; ++i) next(d);
  }
  std::deque<float> differences;
};

// A YUV frame whose Y plane is pattern(x, y) and whose U and V are 128.
template <typename Pattern>
boost::shared_ptr<Image> yuv_frame(int width, int height, Pattern pattern) {
  const auto grey = [](int, int) { return 128; };
  return make_byte_image(
      channels({pattern_plane(width, height, pattern), pattern_plane(width, height, grey),
                pattern_plane(width, height, grey)}),
      Image::YUV);
}

boost::shared_ptr<Image> flat_frame(int width, int height, int value) {
  return yuv_frame(width, height, [value](int, int) { return value; });
}

}  // namespace

TEST(ShotBoundary, WarmUpThenScoresAgainstTheWindowMean) {
  Scripted_Shot_Boundary s;
  EXPECT_EQ(s.next(0.0f), -4500.0f);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(s.next(10.0f), 10.0f - 4500.0f);
  // Full: the first frame's 0 leaves, the mean is c, so c scores c - 6c.
  for (int i = 0; i < 20; ++i) EXPECT_FLOAT_EQ(s.next(10.0f), -50.0f) << i;
}

TEST(ShotBoundary, CutsAreSuppressedForHalfAWindow) {
  Scripted_Shot_Boundary s;
  s.fill(100.0f);
  for (int i = 0; i < 9; ++i) s.next(100.0f);
  // A window maximum at or above six times the mean (and above 500) is a cut.
  EXPECT_FLOAT_EQ(s.next(2000.0f), 2000.0f - (14 * 100.0f + 2000.0f + 100.0f) / 16 * 6);
  for (int i = 0; i < 6; ++i) EXPECT_LT(s.next(100.0f), 0.0f);
  // The 7th frame after the cut is again a maximum above h: suppressed.
  EXPECT_EQ(s.next(9000.0f), 0.0f);
  // The 8th scores d - h and counts as a new cut ...
  const float h = (13 * 100.0f + 2000.0f + 9000.0f + 20000.0f) / 16 * 6;
  EXPECT_FLOAT_EQ(s.next(20000.0f), 20000.0f - h);
  // ... so the next maximum is suppressed again.
  EXPECT_EQ(s.next(90000.0f), 0.0f);
}

TEST(ShotBoundary, NoCutInTheFirstHalfWindowAfterItFills) {
  Scripted_Shot_Boundary s;
  s.fill(100.0f);
  for (int i = 0; i < 6; ++i) s.next(100.0f);
  EXPECT_EQ(s.next(5000.0f), 0.0f);
}

TEST(ShotBoundary, QuietWindowNeverCutsButMayScoreAboveZero) {
  Scripted_Shot_Boundary s;
  s.fill(50.0f);
  for (int i = 0; i < 8; ++i) s.next(50.0f);
  // h = (15 x 50 + 480) / 16 x 6 <= 500: a positive score, but no cut is counted ...
  const float score = s.next(480.0f);
  EXPECT_FLOAT_EQ(score, 480.0f - (15 * 50.0f + 480.0f) / 16 * 6);
  EXPECT_GT(score, 0.0f);
  // ... so a real cut two frames later is not suppressed.
  s.next(50.0f);
  EXPECT_GT(s.next(8000.0f), 0.0f);
}

TEST(ShotBoundary, HistogramDifferences) {
  Histogram_Shot_Boundary s(Image::YUV, 15, 6.0f);
  EXPECT_EQ(s.update(flat_frame(8, 6, 0), true), -4500.0f);
  EXPECT_EQ(s.difference(flat_frame(8, 6, 0)), 0.0f);
  // Every Y pixel moves from bin 0 to bin 9: 2 x 48 counts over 3 channels x 10 bins.
  EXPECT_FLOAT_EQ(s.difference(flat_frame(8, 6, 255)), 96.0f / 30.0f);
  // Values 0..25 share bin 0, 26 opens bin 1.
  EXPECT_EQ(s.difference(flat_frame(8, 6, 234)), 0.0f);
  EXPECT_FLOAT_EQ(s.difference(flat_frame(8, 6, 233)), 96.0f / 30.0f);

  // Frames of 1 x 1: the last bands take the pixel.
  Histogram_Shot_Boundary tiny(Image::GRAY, 15, 6.0f);
  tiny.difference(flat_frame(1, 1, 0));
  EXPECT_EQ(tiny.histograms()[3 * 10 + 0], 1);
  EXPECT_FLOAT_EQ(tiny.difference(flat_frame(1, 1, 255)), 2.0f / 10.0f);

  s.reset();
  EXPECT_EQ(s.difference(flat_frame(8, 6, 0)), 0.0f);  // a first frame again
}

TEST(ShotBoundary, NormalizesByTheColourSpacesRange) {
  const struct Case {
    int color_space;
    float high;
  } cases[] = {{Image::GRAY, 1336.53f}, {Image::RGB, 1216.82f}, {Image::YUV, 521.453f}};
  for (const Case& c : cases) {
    Histogram_Shot_Boundary s(c.color_space, 15, 6.0f);
    EXPECT_FLOAT_EQ(s.normalize(c.high), 1.0f);
    EXPECT_FLOAT_EQ(s.normalize(-c.high), -1.0f);
  }
  EXPECT_THROW(Histogram_Shot_Boundary(7, 15, 6.0f), Exception);
}

TEST(ShotBoundary, CellHistogramsEqualOpenCvs) {
  std::mt19937 random(203);
  for (const auto& [width, height] :
       {std::pair{67, 45}, std::pair{64, 48}, std::pair{3, 2}, std::pair{200, 130}}) {
    std::uniform_int_distribution<int> value(0, 255);
    const auto noise = [&](int, int) { return value(random); };
    Array_List<Byte_Matrix> planes =
        channels({pattern_plane(width, height, noise), pattern_plane(width, height, noise),
                  pattern_plane(width, height, noise)});
    Histogram_Shot_Boundary s(Image::YUV, 15, 6.0f);
    s.difference(make_byte_image(planes, Image::YUV));
    const int ch = height / 2, cw = width / 2;
    for (int c = 0; c < 3; ++c) {
      const cv::Mat plane(height, width, CV_8UC1, planes[c].origin(), planes[c].stride());
      for (int cell = 0; cell < 4; ++cell) {
        const int i = cell / 2, j = cell % 2;
        const cv::Rect r(j * cw, i * ch, j == 1 ? width - cw : cw, i == 1 ? height - ch : ch);
        cv::Mat roi = plane(r), hist;
        const int bins = 10;
        const float range[] = {0.0f, 260.0f};
        const float* ranges[] = {range};
        cv::calcHist(&roi, 1, nullptr, cv::Mat(), hist, 1, &bins, ranges);
        for (int b = 0; b < bins; ++b)
          EXPECT_EQ(s.histograms()[(c * 4 + cell) * 10 + b], static_cast<int>(hist.at<float>(b)))
              << width << "x" << height << " channel " << c << " cell " << cell << " bin " << b;
      }
    }
  }
}
