// Detection_Model_Manager: the face library's keeper of loaded detection and pose models.
//
// So far this holds the manager's stateless conversions between model names, model categories
// (model_category.hpp) and category texts, and the number of landmarks per yaw sector. They
// are static, keep no state and may run on any thread.
//
// Model names: category, then "-"-joined pose parts, e.g. "face-y0-yi60-p0-pi45-r0-ri30",
// "right_upper_cheek-yp90-yi45-p0-pi45-rn7-ri20"; a full name adds "." and the version.
#pragma once

#include <string>

class Detection_Model_Manager {
 public:
  // The category of the name's part before its first "-" (whole, case-sensitive): "face" and
  // "head" give face (2), each landmark category text gives its number, "unspecified" 1;
  // any other part, and a name without "-", give invalid (0). A full name works the same.
  static int model_name_to_category(std::string model_name);

  // The category with this text (the texts of model_category_to_string, "invalid" for 0).
  // Raises Exception ERR_UNIMPLEMENTED from "Detection_Model_Manager::string_to_model_category"
  // for any other text, "head" and other letter cases included.
  static int string_to_model_category(const std::string& text);

  // "unspecified", "face", "left_eye", ... "eye_nose" for 1..11; "invalid" for anything else.
  static std::string model_category_to_string(int category);

  // Landmarks a face of yaw sector 0 (yn90) .. 4 (yp90) carries: 5, 3, 3, 3, 5. Any other
  // sector is a broken internal invariant: ERR_FATAL, which ends the process.
  static int get_num_landmarks_for_yaw_sector(int yaw_sector);
};
