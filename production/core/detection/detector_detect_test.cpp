#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "production/core/detection/detector.hpp"
#include "production/core/detection/landmark_detector.hpp"
#include "production/core/detection/landmark_test_support.hpp"
#include "production/core/detection/orderings.hpp"

namespace {

using namespace landmark_testing;

// Four marker faces in a row, found in this order: A frontal without its right eye dot, B and C
// frontal with eyes and nose, D a yn45 face without dots. Only B and C qualify. D is the only
// face with a per-yaw detection outside sector 2 (sector 1), so with landmark pose
// determination the landmark detector's flags tell whether D was searched.
class Detector_Detect : public testing::Test {
 protected:
  Detector_Detect() : detector_(face_models_.set()), landmarks_(landmark_models_.set()) {
    Float_Matrix plane = grey_plane(440, 160, kBackgroundGrey);
    const float cy = marker_face_centre(25);
    for (int i = 0; i < 4; ++i) {
      const float cx = marker_face_centre(kColumns[i]);
      draw_face(plane, cx, cy, 14, 18);
      draw_face_markers(plane, cx, cy, i == 3 ? kHalfProfileInset : kFrontalInset);
      if (i == 3) continue;
      for (int k = 0; k < 3; ++k) {
        if (i == 0 && k == 1) continue;
        draw_dot(plane, cx + kFrontalDots[k].x, cy + kFrontalDots[k].y, kDotRadius);
      }
    }
    image_ = image_of(plane);
  }

  // The face search at the markers' level only.
  static detection_parameters_t parameters() {
    detection_parameters_t p(kMarkerLevel, 4);
    p.set_max_size(kMarkerLevel);
    return p;
  }

  std::vector<float> kept(int max_faces, landmark_settings_t settings,
                          detection_parameters_t p = parameters()) {
    const Array_List<Object> faces = detector_.detect(image_, p, settings, &landmarks_, max_faces);
    std::vector<float> xs;
    for (const Object& f : faces) {
      EXPECT_TRUE(f.has_eyes_and_nose_landmarks());
      EXPECT_EQ(f.has_thumbnail(), p.extract_thumbnails);
      xs.push_back(f.detection.x);
    }
    return xs;
  }

  // Whether the landmark detector last searched a sector-2 face (else D's sector 1).
  bool last_searched_frontal() const { return landmarks_.model_set.enabled[24]; }

  static float x_of(int face) { return marker_face_centre(kColumns[face]); }

  static constexpr int kColumns[] = {30, 60, 90, 125};
  Face_Models face_models_;
  Landmark_Models landmark_models_;
  Detector detector_;
  Landmark_Detector landmarks_;
  boost::shared_ptr<Image> image_;
};

TEST_F(Detector_Detect, TheFacesAndTheirQualityOrder) {
  const Array_List<Object> faces = detector_.detect_faces(image_, parameters());
  ASSERT_EQ(faces.count(), 4);
  const Array<Object> ordered =
      object_array_manipulation::sort_objects_by_quality(faces.to_array(), 18.0f);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ordered[i].detection.x, x_of(i));
    EXPECT_EQ(ordered[i].detection.yaw, 0.0f);
    EXPECT_NE(ordered[i].detection_by_yaw[2].model_category, 0);
  }
  EXPECT_NE(ordered[3].detection.yaw, 0.0f);
  EXPECT_NE(ordered[3].detection_by_yaw[1].model_category, 0);
  EXPECT_EQ(ordered[3].detection_by_yaw[2].model_category, 0);
}

TEST_F(Detector_Detect, KeepsQualifyingFacesUpToMaxFaces) {
  landmark_settings_t settings;
  settings.yaw_limit = 90.0f;
  settings.use_landmark_pose_determination = true;
  // One: the first qualifying face (A has no nose); D, later in the order, is never searched.
  EXPECT_EQ(kept(1, settings), (std::vector<float>{x_of(1)}));
  EXPECT_TRUE(last_searched_frontal());
  EXPECT_EQ(kept(2, settings), (std::vector<float>{x_of(1), x_of(2)}));
  EXPECT_TRUE(last_searched_frontal());
  // None or fewer: every qualifying face, in order, after every face was searched.
  for (int max_faces : {0, -1, 3}) {
    SCOPED_TRACE(max_faces);
    EXPECT_EQ(kept(max_faces, settings), (std::vector<float>{x_of(1), x_of(2)}));
    EXPECT_FALSE(last_searched_frontal());
  }
}

TEST_F(Detector_Detect, YawLimitIsStrictAndThumbnailsFollowTheKeptFaces) {
  landmark_settings_t settings;
  settings.yaw_limit = 0.0f;  // |yaw| of B and C exactly: searched but not kept
  EXPECT_EQ(kept(0, settings), std::vector<float>{});
  settings.yaw_limit = std::nextafter(0.0f, 1.0f);
  detection_parameters_t p = parameters();
  p.extract_thumbnails = true;
  EXPECT_EQ(kept(0, settings, p), (std::vector<float>{x_of(1), x_of(2)}));
  EXPECT_EQ(image_.use_count(), 1);
}

}  // namespace
