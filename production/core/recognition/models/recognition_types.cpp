/*
 * Translates between recognizer kinds, yaw categories, yaw masks and their meanings through fixed
 * tables and a switch. Both text directions use one table whose index is the kind's value, so its
 * order has to follow the constants in the header.
 */
#include "production/core/recognition/models/recognition_types.hpp"

#include "production/core/general/exception.hpp"

namespace recognition {

namespace {

constexpr const char* kTypeTexts[] = {"none", "custom", "frontal_22_b", "multi_pose4",
                                      "fast_multi_pose4"};
constexpr unsigned kTypeCount = sizeof(kTypeTexts) / sizeof(kTypeTexts[0]);

constexpr float kYawBounds[][2] = {
    {-36.0f, -24.0f}, {-24.0f, -12.0f}, {-12.0f, 12.0f}, {12.0f, 24.0f}, {24.0f, 36.0f}};

}  // namespace

std::string to_string(Recognizer_Type type) {
  // Tested as unsigned so that every negative value fails too.
  if (static_cast<unsigned>(type) >= kTypeCount) {
    ZVR_RAISE(ERR_UNIMPLEMENTED, "recognition::to_string", 72);
  }
  return kTypeTexts[type];
}

Recognizer_Type from_string(const std::string& text) {
  for (unsigned type = 0; type < kTypeCount; ++type) {
    if (text == kTypeTexts[type]) return static_cast<Recognizer_Type>(type);
  }
  ZVR_RAISE(ERR_UNIMPLEMENTED, "recognition::from_string", 83);
}

std::pair<float, float> yaw_range_from_category(int category) {
  // As unsigned, -1 becomes 4294967295, so one comparison refuses negative categories as well as
  // those from 5 up, before the table is indexed.
  if (static_cast<unsigned>(category) >= 5) {
    ZVR_RAISE(ERR_UNIMPLEMENTED, "recognition::yaw_range_from_category", 58);
  }
  return {kYawBounds[category][0], kYawBounds[category][1]};
}

int to_index(int yaw_mask) {
  switch (yaw_mask) {
    case 1:
    case 3:
      // Mask 3 has both bits set and shares the result of mask 1, so side 0 wins.
      return 0;
    case 2:
      return 1;
    default:
      ZVR_RAISE(ERR_UNIMPLEMENTED, "recognition::to_index", 110);
  }
}

}  // namespace recognition
