// Recognizer kinds, yaw categories and yaw masks: the small closed vocabularies of recognition.
//
// A recognizer kind says which family of recognition models made a face's templates; stored
// files hold it as text ("template_type" of a face, "recognizer_name" of galleries). A yaw
// category (0..4) names a closed band of head yaw in degrees; neighbouring bands share their end
// points. A yaw mask says which of a model's two sides apply to a face: bit 0 side 0, bit 1
// side 1.
//
// Stateless; every function may run on any thread. Failures raise ERR_UNIMPLEMENTED.
#pragma once

#include <string>
#include <utility>

namespace recognition {

using Recognizer_Type = int;

constexpr Recognizer_Type kNone = 0;
constexpr Recognizer_Type kCustom = 1;
constexpr Recognizer_Type kFrontal22B = 2;
constexpr Recognizer_Type kMultiPose4 = 3;
constexpr Recognizer_Type kFastMultiPose4 = 4;

// "none", "custom", "frontal_22_b", "multi_pose4", "fast_multi_pose4"; any other value,
// negative ones included, raises.
std::string to_string(Recognizer_Type type);

// The kind whose text equals text exactly (case and length included); any other text raises.
Recognizer_Type from_string(const std::string& text);

// (low, high) of a yaw category in degrees: -36..-24, -24..-12, -12..12, 12..24, 24..36.
std::pair<float, float> yaw_range_from_category(int category);

// The model side to use for a yaw mask: 1 -> 0, 2 -> 1, 3 (both apply) -> 0; others raise.
int to_index(int yaw_mask);

}  // namespace recognition
