// Test fixtures of the detection core: small images with a recognisable pattern, face records
// with every member set, and JPEG inspection through djpeg.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "production/core/detection/object.hpp"
#include "production/core/general/io/io_test_support.hpp"

namespace detection_testing {

// A plane of width x height at (0, 0) whose pixel (x, y) is pattern(x, y).
template <typename Pattern>
Byte_Matrix pattern_plane(int width, int height, Pattern pattern) {
  Byte_Matrix plane;
  plane.allocate(0, 0, width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) plane(x, y) = static_cast<unsigned char>(pattern(x, y));
  return plane;
}

// A smooth, asymmetric picture: what a chip of it shows depends on position and scale.
inline int smooth(int x, int y) { return (x * 7 + y * 3 + (x * y) / 11) & 0xFF; }

inline Array_List<Byte_Matrix> channels(std::initializer_list<Byte_Matrix> planes) {
  Array_List<Byte_Matrix> list;
  for (const Byte_Matrix& p : planes) list.append(p);
  return list;
}

inline Array<unsigned char> bytes_of(const std::string& text) {
  Array<unsigned char> a(static_cast<int>(text.size()));
  std::copy(text.begin(), text.end(), a.begin());
  return a;
}

// Every dictionary field equal (the model reference is not part of the form).
inline void expect_same_detection(const Detected_Object& a, const Detected_Object& b) {
  EXPECT_EQ(a.model_category, b.model_category);
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.confidence, b.confidence);
  EXPECT_EQ(a.log_likelihood, b.log_likelihood);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.scale_factor, b.scale_factor);
  EXPECT_EQ(a.model_name, b.model_name);
  EXPECT_EQ(a.yaw, b.yaw);
  EXPECT_EQ(a.pitch, b.pitch);
  EXPECT_EQ(a.roll, b.roll);
}

// A detection with every field away from its default.
inline Detected_Object detection(float x, float y, float scale, const char* name) {
  Detected_Object d;
  d.set_model_name(name);
  d.x = x;
  d.y = y;
  d.scale_factor = scale;
  d.confidence = 2.0f;
  d.log_likelihood = 3.25f;
  d.width = 24;
  d.height = 32;
  d.yaw = -7.5f;
  d.pitch = -1.0f;
  d.roll = 3.0f;
  return d;
}

// A face with every member that the dictionary form carries set to a non-default value.
inline Object full_face() {
  Object face;
  face.detection = detection(100, 80, 2.0f, "face-arbitrated");
  for (int i = 0; i < Object::kYawSectors; ++i) {
    face.detection_by_yaw[i] = detection(10.0f * i, 5.0f * i, 1.0f + i, "face-arbitrated");
  }
  face.landmarks.append(detection(90, 70, 0.5f, "left_eye-arbitrated"));
  face.landmarks.append(detection(110, 70, 0.5f, "right_eye-arbitrated"));
  face.landmarks.append(detection(100, 85, 0.5f, "nose_base-arbitrated"));
  face.used_landmark_pose_determination = true;
  static_cast<Detected_Object&>(face.tracked_object) = detection(101, 81, 2.0f, "face-arbitrated");
  face.tracked_object.track_id = 4;
  face.tracked_object.track_confidence = 0.5f;
  face.tracked_object.confidence_level = 2;
  face.tracked_object.frame_number = 17;
  face.thumbnail.set_bytes(bytes_of("\xFF\xD8 not really a jpeg \xFF\xD9"));
  Array<Precode> precodes(1);
  precodes[0].ordering = bytes_of("abc");
  precodes[0].magnitude = bytes_of("de");
  Array_List<Recognition_Template> templates;
  templates.append(Recognition_Template(precodes, "face.face.y0-y0-22-b-N", 1, false));
  templates.append(Recognition_Template(precodes, "face.face.y0-y0-22-b-N", 2, true));
  face.set_templates(templates, 3);
  face.string = "p=1.0,w=0.5";
  face.id = 12;
  face.attribute_scores["classifier_child"] = 0.25f;
  return face;
}

using io_testing::djpeg_header;
using io_testing::have_djpeg;
using io_testing::temp_path;

}  // namespace detection_testing
