#include "production/core/detection/models/detection_model_manager.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "production/core/detection/models/model_category.hpp"
#include "production/core/general/exception_test_support.hpp"

namespace {

using Manager = Detection_Model_Manager;

TEST(ModelCategories, NameToCategoryReadsThePartBeforeTheFirstDash) {
  const struct {
    const char* name;
    int category;
  } cases[] = {
      {"head-y0-yi45-p0-pi45-r0-ri30", 2},
      {"face-y0-yi60-p0-pi45-r0-ri30.3", 2},
      {"unspecified-x", 1},
      {"left_eye-y0", 3},
      {"right_eye-y0", 4},
      {"nose_base-y0", 5},
      {"left_upper_cheek-y0", 6},
      {"left_lower_cheek-y0", 7},
      {"right_upper_cheek-yp90-yi45-p0-pi45-rn7-ri20", 8},
      {"right_lower_cheek-y0", 9},
      {"nose_bridge-yp90-yi45-p0-pi45-rn7-ri20", 10},
      {"eye_nose-yn90-yi45-p0-pi45-r0-ri20.2d_n2", 11},
      {"left_eye-", 3},
      {"left_eye--anything at all", 3},
      {"pose-y-r", 0},
      {"invalid-y0", 0},  // "invalid" is a text, not a name prefix
      {"Face-y0", 0},
      {"LEFT_EYE-y0", 0},
      {"face", 0},  // no dash
      {"left_eye", 0},
      {"", 0},
      {"-face", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Manager::model_name_to_category(c.name), c.category) << c.name;
  }
}

TEST(ModelCategories, CategoryTextsConvertBothWays) {
  const char* texts[] = {"invalid",           "unspecified",      "face",
                         "left_eye",          "right_eye",        "nose_base",
                         "left_upper_cheek",  "left_lower_cheek", "right_upper_cheek",
                         "right_lower_cheek", "nose_bridge",      "eye_nose"};
  for (int c = 0; c < 12; ++c) {
    EXPECT_EQ(Manager::model_category_to_string(c), texts[c]);
    EXPECT_EQ(Manager::string_to_model_category(texts[c]), c);
  }
  for (int c : {-1, 12, 1000, -2147483647 - 1}) {
    EXPECT_EQ(Manager::model_category_to_string(c), "invalid") << c;
  }
  for (const char* text : {"head", "Face", "face ", "", "pose"}) {
    SCOPED_TRACE(text);
    exception_testing::expect_unimplemented_at([&] { Manager::string_to_model_category(text); },
                                               "Detection_Model_Manager::string_to_model_category",
                                               118);
  }
}

TEST(ModelCategories, LandmarksPerYawSector) {
  const int expected[] = {5, 3, 3, 3, 5};
  for (int sector = 0; sector < 5; ++sector) {
    EXPECT_EQ(Manager::get_num_landmarks_for_yaw_sector(sector), expected[sector]);
  }
}

TEST(ModelCategoriesDeathTest, LandmarksOfAnUnknownSectorEndTheProcess) {
  for (int sector : {-1, 5}) {
    EXPECT_DEATH(Manager::get_num_landmarks_for_yaw_sector(sector),
                 "FATAL: error 'ERR_FATAL' \\(code=9\\) occured in function "
                 "Detection_Model_Manager::get_num_landmarks_for_yaw_sector\\(\\)");
  }
}

struct Landmark {
  int model_category;
};

TEST(ModelCategories, EyesAndNoseNeedBothEyesAndTheNoseBase) {
  const struct {
    std::vector<int> categories;
    bool complete;
  } cases[] = {
      {{}, false},        {{3, 4, 5}, true},
      {{5, 3, 4}, true},  {{6, 3, 7, 4, 8, 9, 10, 11, 5}, true},
      {{3, 3, 5}, false}, {{4, 5, 3, 3}, true},
      {{3, 4}, false},    {{2, 6, 7, 8, 9, 10, 11}, false},
  };
  for (const auto& c : cases) {
    std::vector<Landmark> landmarks;
    for (int category : c.categories) landmarks.push_back({category});
    EXPECT_EQ(model_category::has_eyes_and_nose(landmarks), c.complete)
        << ::testing::PrintToString(c.categories);
  }
}

}  // namespace
