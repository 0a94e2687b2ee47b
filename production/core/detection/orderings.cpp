/*
 * Detections and faces are ordered here by a float key, and detection lists are joined, with each
 * result built in a new container. The two detection sorts share one helper that takes the
 * comparison and the member to compare, while faces sorted by confidence are copied and sorted
 * directly. Ordering by quality first computes a score per face into temporary records, sorts
 * those, and then copies the faces out.
 */
#include "production/core/detection/orderings.hpp"

#include <algorithm>
#include <vector>

namespace {

// The key is a pointer to member, so one stable sort serves both scale_factor and confidence. The
// comparison must be a strict ordering even with NaN keys, or std::stable_sort is undefined.
Array_List<Detected_Object> sorted_copy(const Array_List<Detected_Object>& list,
                                        bool (*before)(float, float), float Detected_Object::*key) {
  Array_List<Detected_Object> copy(list.count());
  for (const Detected_Object& d : list) copy.append(d);
  std::stable_sort(
      copy.begin(), copy.end(),
      [&](const Detected_Object& a, const Detected_Object& b) { return before(a.*key, b.*key); });
  return copy;
}

}  // namespace

Array_List<Detected_Object> sort_detected_objects_by_scale(
    const Array_List<Detected_Object>& list) {
  return sorted_copy(list, ascending_nan_last, &Detected_Object::scale_factor);
}

Array_List<Detected_Object> sort_detected_objects(const Array_List<Detected_Object>& list) {
  return sorted_copy(list, descending_nan_last, &Detected_Object::confidence);
}

Array<Object> sort_objects_by_confidence(const Array<Object>& objects) {
  Array<Object> copy(objects.size());
  std::copy(objects.begin(), objects.end(), copy.begin());
  std::stable_sort(copy.begin(), copy.end(), [](const Object& a, const Object& b) {
    return descending_nan_last(a.detection.confidence, b.detection.confidence);
  });
  return copy;
}

Array_List<Detected_Object> copy_detected_objects(Array<Array_List<Detected_Object>> lists) {
  Array_List<Detected_Object> joined;
  for (const Array_List<Detected_Object>& list : lists) {
    for (const Detected_Object& d : list) joined.append(d);
  }
  return joined;
}

namespace object_array_manipulation {

Array<Object> sort_objects_by_quality(const Array<Object>& objects, float yaw_limit) {
  // The clamp keeps a negative size from turning into a huge unsigned vector length.
  std::vector<object_with_quality_t> records(std::max(objects.size(), 0));
  for (int i = 0; i < objects.size(); ++i) {
    records[i].object = objects[i];
    const Object& face = records[i].object;
    const Detected_Object& scored =
        face.tracked_object.track_id != -1 ? face.tracked_object : face.detection;
    // Scoring once per face up front keeps quality_score out of the comparison, which runs many
    // times per element.
    records[i].quality = scored.quality_score(yaw_limit, true, 2.0f, 0.8f, 1.0f, 0.2f, 0.0f);
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const object_with_quality_t& a, const object_with_quality_t& b) {
                     return descending_nan_last(a.quality, b.quality);
                   });
  Array<Object> sorted(objects.size());
  for (int i = 0; i < objects.size(); ++i) sorted[i] = records[i].object;
  return sorted;
}

}  // namespace object_array_manipulation
