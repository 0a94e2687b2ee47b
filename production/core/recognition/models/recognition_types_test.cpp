/*
 * Checks the recognizer kind texts, yaw bands and yaw masks against literal copies of the expected
 * values, and checks that values outside them raise ERR_UNIMPLEMENTED from the expected function
 * and position.
 */
#include "production/core/recognition/models/recognition_types.hpp"

#include <gtest/gtest.h>

#include "production/core/general/exception_test_support.hpp"

namespace {

using exception_testing::expect_unimplemented_at;

TEST(RecognitionTypesTest, KindTextsRoundTrip) {
  // Written out again rather than taken from the code under test, because stored files hold these
  // texts and a renamed or reordered entry must fail here.
  const char* texts[] = {"none", "custom", "frontal_22_b", "multi_pose4", "fast_multi_pose4"};
  for (int type = 0; type < 5; ++type) {
    EXPECT_EQ(recognition::to_string(type), texts[type]);
    EXPECT_EQ(recognition::from_string(texts[type]), type);
  }
  // Covers the first value past the table, then negatives down to the smallest int, which is spelt
  // as a subtraction because 2147483648 does not fit in an int.
  for (int bad : {5, -1, -2147483647 - 1}) {
    expect_unimplemented_at([bad] { recognition::to_string(bad); }, "recognition::to_string", 72);
  }
  for (const char* bad : {"multi_pose", "", "Multi_pose4", "multi_pose4 ", "none\n"}) {
    expect_unimplemented_at([bad] { recognition::from_string(bad); }, "recognition::from_string",
                            83);
  }
}

TEST(RecognitionTypesTest, YawCategoriesAndMasks) {
  const std::pair<float, float> bands[] = {
      {-36.0f, -24.0f}, {-24.0f, -12.0f}, {-12.0f, 12.0f}, {12.0f, 24.0f}, {24.0f, 36.0f}};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(recognition::yaw_range_from_category(c), bands[c]);
  for (int bad : {-1, 5}) {
    expect_unimplemented_at([bad] { recognition::yaw_range_from_category(bad); },
                            "recognition::yaw_range_from_category", 58);
  }
  EXPECT_EQ(recognition::to_index(1), 0);
  EXPECT_EQ(recognition::to_index(2), 1);
  EXPECT_EQ(recognition::to_index(3), 0);
  for (int bad : {0, 4, -1}) {
    expect_unimplemented_at([bad] { recognition::to_index(bad); }, "recognition::to_index", 110);
  }
}

}  // namespace
