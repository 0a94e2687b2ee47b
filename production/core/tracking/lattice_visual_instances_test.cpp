/*
 * Feeds one track a face per frame with a chosen score and checks which images it keeps. The
 * fixture begins a frame, starts or extends the track and then offers the image, and the tests
 * compare pairs of score and frame number slot by slot, so the place of an image matters as well
 * as its score. A separate test compares the fraction of a region inside the image with
 * Boost.Geometry on random faces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "production/core/detection/object_test_support.hpp"
#include "production/core/tracking/lattice.hpp"
#include "production/core/tracking/tracking_test_support.hpp"

namespace lattice_visual_instances_test {

using detection_testing::channels;
using detection_testing::pattern_plane;

// Only the first plane carries a pattern. The two chroma planes hold 128, the neutral value, so
// the picture is grey.
boost::shared_ptr<Image> yuv_frame(int width, int height) {
  const auto grey = [](int, int) { return 128; };
  return make_byte_image(
      channels({pattern_plane(width, height, detection_testing::smooth),
                pattern_plane(width, height, grey), pattern_plane(width, height, grey)}),
      Image::YUV);
}

// One confirmed track of a 640 x 240 clip keeping `count` images. Each frame places a face of
// scale 2 whose score is 2 + 0.5 x (1 + confidence + 1): 3 + confidence / 2.
class KeptImages : public ::testing::Test {
 protected:
  KeptImages() : image(yuv_frame(640, 240)) {
    // The tests below count on these parameters leaving room for three images.
    p = make_context_tracker_parameters(0, 3, false, false, 0.0f);
    p.association.extended_motion = false;
  }

  void offer(float confidence, float x = 320.0f) {
    lattice.begin_frame(frame++);
    const Object face = tracking_testing::face(x, 120.0f, 2.0f, confidence);
    if (lattice.tracks.empty()) {
      lattice.start_track(face, p);
      // Set by hand, because a single face does not confirm a track and unconfirmed tracks keep no
      // images.
      lattice.tracks.front().state.confirmed = true;
    } else {
      lattice.extend_track(0, face, p);
      // The face as given rather than fitted, so that its score is exactly the chosen one.
      lattice.tracks.front().objects.back()->object.tracked_object = face.tracked_object;
    }
    lattice.update_visual_instances(image, p);
  }

  // Pairs come in slot order, not sorted by score, which shows where a replacement went.
  std::vector<std::pair<float, int>> kept() const {
    std::vector<std::pair<float, int>> out;
    for (const Visual_Instance& v : lattice.tracks.front().visual_instances)
      out.emplace_back(v.score, v.frame_number);
    return out;
  }

  boost::shared_ptr<Image> image;
  tracker_parameters_t p;
  Lattice lattice;
  int frame = 0;
};

using scores = std::vector<std::pair<float, int>>;


TEST_F(KeptImages, KeptWhileThereIsRoomThenOnlyBetterOnesReplaceTheLowest) {
  // By the formula above, confidences 1, -1 and 5 score 3.5, 2.5 and 5.5.
  offer(1.0f);
  offer(-1.0f);
  offer(5.0f);
  EXPECT_EQ(kept(), (scores{{3.5f, 0}, {2.5f, 1}, {5.5f, 2}}));
  offer(0.0f);  // 3.0 > 2.5: takes that place
  EXPECT_EQ(kept(), (scores{{3.5f, 0}, {3.0f, 3}, {5.5f, 2}}));
  offer(0.0f);   // equal to the lowest: nothing
  offer(-2.0f);  // quality -1
  EXPECT_EQ(kept(), (scores{{3.5f, 0}, {3.0f, 3}, {5.5f, 2}}));
  lattice.tracks.front().visual_instances[2].score = std::numeric_limits<float>::quiet_NaN();
  offer(-1.0f);  // 2.5 beats a NaN score
  // Refused faces use up frame numbers too: the offers in frames 4 and 5 left no image, so this
  // one is from frame 6.
  EXPECT_EQ(kept()[2], std::make_pair(2.5f, 6));
}

TEST_F(KeptImages, TheFirstOfEqualLowestIsReplaced) {
  offer(2.0f);
  offer(0.0f);
  offer(0.0f);
  offer(1.0f);
  // The scores were 4, 3 and 3. The new 3.5 takes the slot of frame 1, the earlier of the two
  // equal ones.
  EXPECT_EQ(kept(), (scores{{4.0f, 0}, {3.5f, 3}, {3.0f, 2}}));
}

TEST_F(KeptImages, FacesOverTheBorderScoreATenth) {
  p.visual_instances.count = 2;
  offer(1.0f, 12.0f);    // the enlarged region leaves the image
  offer(-2.0f, 320.0f);  // offset confidence -1: quality -1 ...
  offer(-2.0f, 630.0f);  // ... and -0.1 at the border
  // 3.5 * 0.1 = 0.35 fills the first slot and -1 the second. The last face scores -1 * 0.1 = -0.1,
  // which is above -1, and so takes the second slot.
  EXPECT_EQ(kept(), (scores{{0.35f, 0}, {-0.1f, 2}}));
}

TEST_F(KeptImages, OnlyConfirmedTracksKeepImages) {
  lattice.begin_frame(0);
  lattice.start_track(tracking_testing::face(320.0f, 120.0f, 2.0f, 2.0f), p);
  lattice.update_visual_instances(image, p);
  EXPECT_TRUE(lattice.tracks.front().visual_instances.empty());
  Lattice empty;
  empty.update_visual_instances(image, p);  // no frame: nothing to do
}

TEST_F(KeptImages, ImagesAreJpegs64PixelsHigh) {
  // The header is read with the external djpeg program, so the test is skipped where that is
  // missing.
  if (!detection_testing::have_djpeg()) GTEST_SKIP() << "djpeg not installed";
  offer(1.0f);
  offer(1.0f, 200.0f);
  for (const Visual_Instance& v : lattice.tracks.front().visual_instances) {
    const std::string header = detection_testing::djpeg_header(v.image.bytes());
    // The header that djpeg writes gives width, height and the largest sample value, so this text
    // fixes the height at 64 and leaves the width open.
    EXPECT_NE(header.find(" 64 255"), std::string::npos) << header;
  }
}

TEST(VisualInstances, BorderFractionAgreesWithBoostGeometry) {
  namespace bg = boost::geometry;
  // The fixed seed gives the same 2000 faces in every run. Their centers reach 40 px past each
  // side of the 640 x 240 image, so many regions are cut by the border.
  std::mt19937 random(99);
  std::uniform_real_distribution<float> x(-40.0f, 680.0f), y(-40.0f, 280.0f), scale(0.5f, 3.0f),
      roll(-30.0f, 30.0f), yaw(-60.0f, 60.0f);
  // The corners lie at the outermost pixel positions, 639 and 239, and not at 640 and 240.
  const auto frame = tracking_testing::to_boost<double>({{0, 0}, {639, 0}, {639, 239}, {0, 239}});
  int partly_outside = 0;
  for (int k = 0; k < 2000; ++k) {
    const Object face = tracking_testing::face(x(random), y(random), scale(random), 1.0f,
                                               yaw(random), roll(random));
    const Polygon region = enlarged_face_region(face.tracked_object);
    const auto boost_region = tracking_testing::to_boost<double>(region);
    std::vector<tracking_testing::boost_polygon<double>> inside;
    bg::intersection(frame, boost_region, inside);
    // The intersection may come in several parts or none; with none the sum stays 0, and so does
    // the expected fraction.
    double area = 0.0;
    for (const auto& part : inside) area += bg::area(part);
    const double expected = area / bg::area(boost_region);
    partly_outside += expected < 0.99;
    ASSERT_NEAR(fraction_inside_image(region, 640, 240), expected, 1e-3) << k;
  }
  // Makes sure that the comparison was not made almost entirely on faces well inside the image,
  // where the fraction is simply 1.
  EXPECT_GT(partly_outside, 200);
}

}  // namespace lattice_visual_instances_test
