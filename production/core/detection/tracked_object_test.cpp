/*
 * Checks that a tracked detection keeps its detection fields, starts outside any track, survives a
 * trip through its dictionary, and refuses a dictionary with an entry missing. The last test
 * covers the boundary polygon that the type inherits from the plain detection.
 */
#include "production/core/detection/tracked_object.hpp"

#include <gtest/gtest.h>

#include "production/core/general/exception_test_support.hpp"

TEST(TrackedObjectTest, FromDetectionCopiesDetectionAndResetsTrackFields) {
  Detected_Object d;
  d.x = 10.5f;
  d.y = -3.0f;
  d.confidence = 1.5f;
  d.log_likelihood = 7.0f;
  d.width = 24;
  d.height = 32;
  d.scale_factor = 1.75f;
  d.set_model_name("face-y0-yi60-p0-pi45-r0-ri30");
  d.yaw = 12.0f;
  d.pitch = 0.5f;
  d.roll = -4.0f;
  const Tracked_Object t(d);
  EXPECT_EQ(t.x, d.x);
  EXPECT_EQ(t.y, d.y);
  EXPECT_EQ(t.confidence, d.confidence);
  EXPECT_EQ(t.log_likelihood, d.log_likelihood);
  EXPECT_EQ(t.width, 24);
  EXPECT_EQ(t.height, 32);
  EXPECT_EQ(t.scale_factor, d.scale_factor);
  EXPECT_EQ(t.model_name, d.model_name);
  EXPECT_EQ(t.model_category, d.model_category);
  EXPECT_EQ(t.yaw, d.yaw);
  EXPECT_EQ(t.pitch, d.pitch);
  EXPECT_EQ(t.roll, d.roll);
  EXPECT_EQ(t.track_id, -1);
  EXPECT_EQ(t.track_confidence, -1.0f);
  EXPECT_EQ(t.confidence_level, 0);
  EXPECT_EQ(t.frame_number, -1);
}

TEST(TrackedObjectTest, DefaultRoundTripsAndMissingFrameNumberFails) {
  const Data_Dictionary d = Tracked_Object().to_data_dictionary();
  const Tracked_Object back(d);
  EXPECT_EQ(back.track_id, -1);
  EXPECT_EQ(back.track_confidence, -1.0f);
  EXPECT_EQ(back.confidence_level, 0);
  EXPECT_EQ(back.frame_number, -1);
  EXPECT_EQ(back.width, -1);
  EXPECT_EQ(back.height, -1);

  // Copies every entry but frame_number. The value has to be fetched into a variable of the
  // entry's own type, hence one branch per type.
  Data_Dictionary without;
  for (const std::string& key : d.keys()) {
    if (key == "frame_number") continue;
    if (d.type_of(key) == Data_Dictionary::kFloat) {
      float f;
      d.get(key, f);
      without.set(key, f);
    } else if (d.type_of(key) == Data_Dictionary::kInt) {
      int i;
      d.get(key, i);
      without.set(key, i);
    } else {
      std::string s;
      d.get(key, s);
      without.set(key, s);
    }
  }
  // The constructor reads frame_number after all other entries, so those reads succeed and the
  // error can come only from the key left out.
  EXPECT_EQ(exception_testing::raised([&] { Tracked_Object{without}; }).code(), ERR_KEY_NOT_FOUND);
}

TEST(TrackedObjectTest, BoundaryIsTheModelWindowTurnedByRoll) {
  Detected_Object d;
  d.x = 100.0f;
  d.y = 50.0f;
  d.scale_factor = 2.0f;
  d.yaw = 40.0f;  // no profile shape without padding
  const Polygon upright = d.boundary(-1.0f);
  ASSERT_EQ(upright.size(), 4u);
  // At scale 2 the 24 x 32 window spans 48 x 64 around (100, 50): x is 100 - 24 and 100 + 24, y is
  // 50 - 32 and 50 + 32.
  const float expected[4][2] = {{76, 18}, {124, 18}, {124, 82}, {76, 82}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(upright[i].x, expected[i][0], 1e-4) << i;
    EXPECT_NEAR(upright[i].y, expected[i][1], 1e-4) << i;
  }
  d.roll = 90.0f;
  const Polygon turned = d.boundary(-1.0f);
  // The quarter turn takes a corner offset (dx, dy) to (dy, -dx), so (-24, -32) becomes (-32, 24),
  // which is (68, 74).
  EXPECT_NEAR(turned[0].x, 68.0f, 1e-4);
  EXPECT_NEAR(turned[0].y, 74.0f, 1e-4);

  d.pitch = 1.0f;
  EXPECT_EQ(exception_testing::raised([&] { d.boundary(-1.0f); }).code(), ERR_UNIMPLEMENTED);
}
