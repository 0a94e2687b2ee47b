/*
 * These tests pin down the order of the sorted copies, the treatment of ties and NaN keys, and
 * that inputs stay as they were. Each element carries a label the sorts ignore, x for detections
 * and string for faces, and helpers read the labels back so that an expected order is a plain
 * list.
 */
#include "production/core/detection/orderings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace orderings_test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each pair is scale first, then confidence. Since x holds the input position, it must not be used
// as a sort key in these cases.
Array_List<Detected_Object> detections(std::initializer_list<std::pair<float, float>> scale_conf) {
  Array_List<Detected_Object> l;
  int i = 0;
  for (auto [scale, confidence] : scale_conf) {
    Detected_Object d;
    d.scale_factor = scale;
    d.confidence = confidence;
    d.x = static_cast<float>(i++);  // input position
    l.append(d);
  }
  return l;
}

std::vector<float> xs(const Array_List<Detected_Object>& l) {
  std::vector<float> out;
  for (const Detected_Object& d : l) out.push_back(d.x);
  return out;
}

TEST(OrderingsTest, DetectionLists) {
  const Array_List<Detected_Object> in = detections({{2.0f, 0.5f}, {1.0f, 3.0f}, {1.5f, 1.2f}});
  // Scales 2.0, 1.0, 1.5 ascend as 1.0, 1.5, 2.0, which are input positions 1, 2, 0. Confidences
  // 0.5, 3.0, 1.2 descend to the same positions.
  EXPECT_EQ(xs(sort_detected_objects_by_scale(in)), (std::vector<float>{1, 2, 0}));
  EXPECT_EQ(xs(sort_detected_objects(in)), (std::vector<float>{1, 2, 0}));
  EXPECT_EQ(xs(in), (std::vector<float>{0, 1, 2}));  // input unchanged

  // Equal keys keep their input order; NaN keys go last.
  const Array_List<Detected_Object> ties =
      detections({{kNaN, kNaN}, {1.0f, 1.0f}, {0.5f, 2.0f}, {1.0f, 1.0f}, {kNaN, kNaN}});
  // The 0.5 at position 2 leads, the two 1.0 keys follow as 1, 3, and the NaN keys end the list as
  // 0, 4.
  EXPECT_EQ(xs(sort_detected_objects_by_scale(ties)), (std::vector<float>{2, 1, 3, 0, 4}));
  EXPECT_EQ(xs(sort_detected_objects(ties)), (std::vector<float>{2, 1, 3, 0, 4}));

  EXPECT_EQ(sort_detected_objects(Array_List<Detected_Object>()).count(), 0);

  Array<Array_List<Detected_Object>> lists(2);
  lists[0] = detections({{1, 1}, {2, 2}});
  lists[1] = detections({{3, 3}});
  Array_List<Detected_Object> joined = copy_detected_objects(lists);
  ASSERT_EQ(joined.count(), 3);
  // Index 2 is the first element past the two from lists[0], so it must come from lists[1].
  EXPECT_EQ(joined[2].scale_factor, 3.0f);
  EXPECT_EQ(copy_detected_objects(Array<Array_List<Detected_Object>>(0)).count(), 0);
}

Object face(float scale, float confidence, float yaw, const char* name) {
  Object f;
  f.detection.scale_factor = scale;
  f.detection.confidence = confidence;
  f.detection.yaw = yaw;
  f.string = name;
  return f;
}

std::vector<std::string> names(const Array<Object>& faces) {
  std::vector<std::string> out;
  for (const Object& f : faces) out.push_back(f.string);
  return out;
}

TEST(OrderingsTest, Faces) {
  Array<Object> in(4);
  in[0] = face(8.0f, 3.0f, 40.0f, "turned");  // beyond the yaw limit: -1
  in[1] = face(1.0f, 5.0f, 0.0f, "tiny");     // level 0: -1
  in[2] = face(2.0f, 1.5f, 0.0f, "small");
  in[3] = face(4.0f, 1.5f, 10.0f, "large");
  // With equal confidence, "large" at scale 4 outranks "small" at scale 2 despite its yaw of 10.
  // The two rejected faces tie at -1, so "turned" stays ahead of "tiny" although its confidence is
  // lower.
  EXPECT_EQ(names(object_array_manipulation::sort_objects_by_quality(in, 30.0f)),
            (std::vector<std::string>{"large", "small", "turned", "tiny"}));
  // Here yaw and scale play no part: 5.0, 3.0, then the tie at 1.5 in input order.
  EXPECT_EQ(names(sort_objects_by_confidence(in)),
            (std::vector<std::string>{"tiny", "turned", "small", "large"}));
  EXPECT_EQ(in[0].string, "turned");

  // A face of a track is scored by its tracked detection.
  Array<Object> tracked(2);
  tracked[0] = face(2.0f, 1.5f, 0.0f, "plain");
  // Its own detection has scale 1 and confidence 0, so it can only come first if the tracked
  // detection set below is the one scored.
  tracked[1] = face(1.0f, 0.0f, 0.0f, "tracked");
  tracked[1].tracked_object.track_id = 3;
  tracked[1].tracked_object.scale_factor = 16.0f;
  tracked[1].tracked_object.confidence = 2.0f;
  EXPECT_EQ(names(object_array_manipulation::sort_objects_by_quality(tracked, 30.0f)),
            (std::vector<std::string>{"tracked", "plain"}));
  EXPECT_EQ(object_array_manipulation::sort_objects_by_quality(Array<Object>(0), 30.0f).size(), 0);
}

}  // namespace
}  // namespace orderings_test
