#include "production/core/detection/models/detection_model_manager.hpp"

#include <string_view>

#include "production/core/detection/models/model_category.hpp"
#include "production/core/general/exception.hpp"

namespace {

// Category texts, indexed by category number.
constexpr std::string_view kCategoryTexts[model_category::kCount] = {
    "invalid",           "unspecified",      "face",
    "left_eye",          "right_eye",        "nose_base",
    "left_upper_cheek",  "left_lower_cheek", "right_upper_cheek",
    "right_lower_cheek", "nose_bridge",      "eye_nose"};

}  // namespace

int Detection_Model_Manager::model_name_to_category(std::string model_name) {
  const std::size_t dash = model_name.find('-');
  if (dash == std::string::npos) return model_category::invalid;
  const std::string_view prefix = std::string_view(model_name).substr(0, dash);
  if (prefix == "head") return model_category::face;
  // "invalid" is no model name prefix.
  for (int c = model_category::unspecified; c < model_category::kCount; ++c) {
    if (prefix == kCategoryTexts[c]) return c;
  }
  return model_category::invalid;
}

int Detection_Model_Manager::string_to_model_category(const std::string& text) {
  for (int c = 0; c < model_category::kCount; ++c) {
    if (text == kCategoryTexts[c]) return c;
  }
  ZVR_RAISE(ERR_UNIMPLEMENTED, "Detection_Model_Manager::string_to_model_category", 118);
}

std::string Detection_Model_Manager::model_category_to_string(int category) {
  if (category < 0 || category >= model_category::kCount) category = model_category::invalid;
  return std::string(kCategoryTexts[category]);
}

int Detection_Model_Manager::get_num_landmarks_for_yaw_sector(int yaw_sector) {
  switch (yaw_sector) {
    case 0:
    case 4:
      return 5;
    case 1:
    case 2:
    case 3:
      return 3;
    default:
      ZVR_RAISE(ERR_FATAL, "Detection_Model_Manager::get_num_landmarks_for_yaw_sector", 139);
  }
}
