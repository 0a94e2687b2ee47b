// Model categories: what a detection model finds. A model's category comes from its name's
// first part (Detection_Model_Manager::model_name_to_category); face and head models share
// `face`, and 3..11 are the landmark categories.
#pragma once

namespace model_category {

enum : int {
  invalid = 0,
  unspecified = 1,
  face = 2,
  left_eye = 3,
  right_eye = 4,
  nose_base = 5,
  left_upper_cheek = 6,
  left_lower_cheek = 7,
  right_upper_cheek = 8,
  right_lower_cheek = 9,
  nose_bridge = 10,
  eye_nose = 11,
};

inline constexpr int kCount = 12;  // categories 0 .. 11

// Whether the landmarks found for a face include a left eye, a right eye and a nose base: the
// last test a face passes to stay in a full detection's result. Landmarks is a range of items
// with an int `model_category`; other categories and repeats change nothing.
template <typename Landmarks>
bool has_eyes_and_nose(const Landmarks& landmarks) {
  bool left = false, right = false, nose = false;
  for (const auto& landmark : landmarks) {
    left = left || landmark.model_category == left_eye;
    right = right || landmark.model_category == right_eye;
    nose = nose || landmark.model_category == nose_base;
  }
  return left && right && nose;
}

}  // namespace model_category
