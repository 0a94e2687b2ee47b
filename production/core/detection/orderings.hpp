// Sorted copies of detection lists and face arrays, and the joining of detection lists.
//
// None of these changes its input: each copies the elements into a new list or array and sorts
// the copy. Sorts are stable, and a NaN key sorts after every number (keys come from stored
// files, and a comparison sort over NaN keys has no defined result).
#pragma once

#include <cmath>

#include "production/core/detection/detected_object.hpp"
#include "production/core/detection/object.hpp"
#include "production/core/general/array.hpp"
#include "production/core/general/array_list.hpp"

// The strict orderings, NaN last.
inline bool ascending_nan_last(float a, float b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}
inline bool descending_nan_last(float a, float b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || b < a;
}

// By scale_factor, smallest first.
Array_List<Detected_Object> sort_detected_objects_by_scale(const Array_List<Detected_Object>& list);
// By confidence, highest first.
Array_List<Detected_Object> sort_detected_objects(const Array_List<Detected_Object>& list);
// By detection.confidence, highest first.
Array<Object> sort_objects_by_confidence(const Array<Object>& objects);
// Copies of every detection of every list, lists in array order.
Array_List<Detected_Object> copy_detected_objects(Array<Array_List<Detected_Object>> lists);

namespace object_array_manipulation {

struct object_with_quality_t {
  Object object;
  float quality = -1.0f;
};

// Best quality first: each face is scored by its tracked detection when it belongs to a track
// (track_id != -1), else by its detection, with Detected_Object::quality_score(yaw_limit, true,
// 2.0, 0.8, 1.0, 0.2, 0.0). Rejected faces (-1) keep their place after every accepted one.
Array<Object> sort_objects_by_quality(const Array<Object>& objects, float yaw_limit);

}  // namespace object_array_manipulation
