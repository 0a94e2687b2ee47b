/*
 * Checks detections in two groups: their dictionary form, naming and quality score, then the
 * geometry that turns a pose into a position and an outline. The dictionary tests write a filled
 * detection, read it back and spoil single entries to see which error is raised. The geometry
 * tests start from one face at (100, 50) or from plain boxes, with expected corners worked out by
 * hand. Points are compared in order, so the tests also fix where the profile tip is inserted.
 */
#include "production/core/detection/detected_object.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "production/core/detection/object_test_support.hpp"
#include "production/core/detection/tracked_object.hpp"
#include "production/core/general/exception_test_support.hpp"

namespace {

using exception_testing::expect_unimplemented_at;
using exception_testing::raised;
using Point = Point_Generic<float>;

// NaN makes every ordered comparison false but != true, so it shows whether a check rejects by
// accident of its form.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Its category is 3, which the mixed-name check in DictionaryForm relies on.
Detected_Object every_field_set() {
  return detection_testing::detection(10.5f, -3.25f, 1.5f, "left_eye-y0-yi60");
}

// Goes from a default detection's entries, through a full round trip, to the form of a derived
// track.
TEST(DetectedObjectTest, DictionaryForm) {
  Data_Dictionary empty = Detected_Object().to_data_dictionary();
  EXPECT_EQ(empty.num_entries(), 12);
  // The start values differ from the expected ones, so a read that stored nothing would fail the
  // checks.
  int width = 0;
  std::string category = "?", name = "?";
  float roll = 1.0f;
  empty.get("width", width);
  empty.get("model_category", category);
  empty.get("model_name", name);
  empty.get("roll", roll);
  EXPECT_EQ(width, -1);
  EXPECT_EQ(category, "invalid");
  EXPECT_EQ(name, "");
  EXPECT_EQ(roll, 0.0f);

  Detected_Object in = every_field_set();
  // The address serves only as a non-null marker; the null check after the round trip then proves
  // that the pointer did not travel.
  in.model = reinterpret_cast<const Detection_Model*>(&in);  // never written
  Detected_Object out(in.to_data_dictionary());
  detection_testing::expect_same_detection(out, in);
  EXPECT_EQ(out.model, nullptr);

  // The category comes from its own entry, not from the name.
  Data_Dictionary mixed = in.to_data_dictionary();
  mixed.set("model_name", "face-y0-yi60-p0-pi45-r0-ri30");
  EXPECT_EQ(Detected_Object(mixed).model_category, 3);

  Tracked_Object track;
  static_cast<Detected_Object&>(track) = in;
  track.track_id = 3;
  track.track_confidence = 0.75f;
  track.confidence_level = 2;
  track.frame_number = 41;
  // Calling through the base reference must still reach the track's version: 12 entries of the
  // detection plus the track's 4.
  const Detected_Object& as_base = track;
  Data_Dictionary tracked_form = as_base.to_data_dictionary();  // virtual
  EXPECT_EQ(tracked_form.num_entries(), 16);
  Tracked_Object back(tracked_form);
  detection_testing::expect_same_detection(back, in);
  EXPECT_EQ(back.track_id, 3);
  EXPECT_EQ(back.track_confidence, 0.75f);
  EXPECT_EQ(back.confidence_level, 2);
  EXPECT_EQ(back.frame_number, 41);
  EXPECT_EQ(Tracked_Object().track_id, -1);
}

// Each case damages one entry of a valid dictionary and expects the constructor to raise the
// matching code.
TEST(DetectedObjectTest, DictionaryErrors) {
  struct Case {
    const char* key;
    int as_int;  // 0: remove, 1: store an int, 2: store a float, 3: store a text
    int code;
  } cases[] = {
      {"width", 2, ERR_INVALID_VALUE_TYPE},      {"roll", 0, ERR_KEY_NOT_FOUND},
      {"x", 1, ERR_INVALID_VALUE_TYPE},          {"model_category", 0, ERR_KEY_NOT_FOUND},
      {"model_name", 1, ERR_INVALID_VALUE_TYPE},
  };
  for (const Case& c : cases) {
    Data_Dictionary d = every_field_set().to_data_dictionary();
    Data_Dictionary spoilt;
    // Rebuilds the dictionary without the tested key, so a case of 0 needs no further step and the
    // others can store a value of a different type.
    for (const std::string& key : d.keys()) {
      if (key == c.key) continue;
      float f;
      int i;
      std::string s;
      // Entries are typed, so each is read into a variable of its own type; the comma puts read
      // and write under the one condition.
      if (d.type_of(key) == Data_Dictionary::kFloat) d.get(key, f), spoilt.set(key, f);
      if (d.type_of(key) == Data_Dictionary::kInt) d.get(key, i), spoilt.set(key, i);
      if (d.type_of(key) == Data_Dictionary::kString) d.get(key, s), spoilt.set(key, s);
    }
    if (c.as_int == 1) spoilt.set(c.key, 1);
    if (c.as_int == 2) spoilt.set(c.key, 1.0f);
    // The braces matter: with parentheses this statement would declare a new variable named spoilt
    // and never read the dictionary.
    EXPECT_EQ(raised([&] { Detected_Object{spoilt}; }).code(), c.code) << c.key;
  }
  Data_Dictionary capital = every_field_set().to_data_dictionary();
  // Category texts are case sensitive, and an unknown one raises from the category lookup instead
  // of as a dictionary error.
  capital.set("model_category", "Face");
  expect_unimplemented_at([&] { Detected_Object{capital}; },
                          "Detection_Model_Manager::string_to_model_category", 118);
}

// A head model gets category 2, yet its dictionary text is "face", so name prefix and category
// text are not interchangeable.
TEST(DetectedObjectTest, SetModelName) {
  Detected_Object d;
  d.set_model_name("head-y0-yi60-p0-pi45-r0-ri30");
  EXPECT_EQ(d.model_category, 2);
  std::string category;
  d.to_data_dictionary().get("model_category", category);
  EXPECT_EQ(category, "face");
  // The argument refers to the very field being set, so the setter must cope with its source
  // changing under it.
  d.set_model_name(d.model_name);  // its own name
  EXPECT_EQ(d.model_name, "head-y0-yi60-p0-pi45-r0-ri30");
  // An unrecognised name yields category 0 without raising.
  d.set_model_name("nonsense");
  EXPECT_EQ(d.model_category, 0);
}

// A score of -1 marks a rejected detection. Scale 4 is level 2 and contributes 0.8 * 2^1.5; one
// level more doubles that size term, while confidence adds 0.2 times its value.
TEST(DetectedObjectTest, QualityScore) {
  struct Case {
    float scale, confidence, yaw, max_abs_yaw;
    // When false, the yaw limit is ignored, so -30 passes a limit of 30.
    bool check_yaw;
    float expected;
  } cases[] = {
      {4.0f, 1.5f, 0.0f, 30.0f, true, 0.8f * std::pow(2.0f, 1.5f) + 0.2f * 1.5f},
      {1.0f, 1.5f, 0.0f, 30.0f, true, -1.0f},   // level 0 below 2
      {4.0f, 0.5f, 0.0f, 30.0f, true, -1.0f},   // confidence below 1
      {4.0f, 1.5f, 30.0f, 30.0f, true, -1.0f},  // |yaw| at the limit
      {4.0f, 1.5f, -30.0f, 30.0f, false, 0.8f * std::pow(2.0f, 1.5f) + 0.2f * 1.5f},
      {0.0f, 1.5f, 0.0f, 30.0f, true, -1.0f},   // level -inf
      {-1.0f, 1.5f, 0.0f, 30.0f, true, -1.0f},  // NaN level
      {4.0f, kNaN, 0.0f, 30.0f, true, -1.0f},
      {4.0f, 1.5f, kNaN, 30.0f, true, -1.0f},
      {4.0f, 1.5f, 0.0f, kNaN, true, -1.0f},
      {8.0f, 1.0f, 0.0f, 30.0f, true, 0.8f * std::pow(2.0f, 2.5f) + 0.2f},  // size doubles
  };
  for (const Case& c : cases) {
    Detected_Object d;
    d.scale_factor = c.scale;
    d.confidence = c.confidence;
    d.yaw = c.yaw;
    EXPECT_NEAR(d.quality_score(c.max_abs_yaw, c.check_yaw, 2.0f, 0.8f, 1.0f, 0.2f, 0.0f),
                c.expected, 1e-5f)
        << c.scale << " " << c.confidence << " " << c.yaw;
  }
  Detected_Object d;
  d.scale_factor = 4.0f;
  d.confidence = 1.5f;
  // A literal result, 2.263 + 0.3, guards against the table's formula and the code sharing a
  // mistake.
  EXPECT_NEAR(d.quality_score(30.0f, true, 2.0f, 0.8f, 1.0f, 0.2f, 0.0f), 2.563f, 5e-4f);
}

// ---- face position and boundary polygon -------------------------------------------------

void expect_points(const Polygon& got, std::initializer_list<Point> expected, float tolerance) {
  // Stops this helper before it indexes past a shorter polygon; the calling test continues.
  ASSERT_EQ(got.size(), expected.size());
  int i = 0;
  for (const Point& e : expected) {
    EXPECT_NEAR(got[i].x, e.x, tolerance) << "point " << i;
    EXPECT_NEAR(got[i].y, e.y, tolerance) << "point " << i;
    ++i;
  }
}

// At scale 2 a 32 x 40 box becomes 64 x 80, reaching 32 and 40 pixels from the centre.
Detected_Object face_at_100_50() {
  Detected_Object d;
  d.x = 100.0f;
  d.y = 50.0f;
  d.scale_factor = 2.0f;
  return d;
}

TEST(FaceGeometryTest, UprightBox) {
  const Detected_Object d = face_at_100_50();
  expect_points(d.to_vertices(32, 40), {{68, 10}, {132, 10}, {132, 90}, {68, 90}}, 1e-4f);
  EXPECT_EQ(d.shifted_position().x, 100.0f);
  EXPECT_EQ(d.shifted_position().y, 54.0f);
  // Shrinking by 0.95 gives x 69.6..130.4 and y 12..88; 5 percent of the new height 76 then moves
  // it down 3.8, to 15.8..91.8. The negative amount switches the profile off.
  expect_points(d.get_boundary(false, -1.0f),
                {{69.6f, 15.8f}, {130.4f, 15.8f}, {130.4f, 91.8f}, {69.6f, 91.8f}}, 1e-3f);
  // The 80 pixel height shrinks to 64, is scaled to 51.2 and moves down by 0.15 * 51.2 = 7.68, so
  // the top is 24.4 + 7.68 = 32.08.
  expect_points(d.get_boundary(true, -1.0f),
                {{74.4f, 32.08f}, {125.6f, 32.08f}, {125.6f, 83.28f}, {74.4f, 83.28f}}, 1e-3f);
  expect_points(d.get_boundary(true, 0.5f),
                {{74.4f, 32.08f}, {125.6f, 32.08f}, {125.6f, 83.28f}, {74.4f, 83.28f}},
                1e-3f);  // yaw 0: no profile

  Detected_Object turned = d;
  // A positive roll turns the box counterclockwise on screen: the top left offset (-32, -40)
  // becomes (-40, 32), hence (60, 82).
  turned.roll = 90.0f;
  const Polygon corners = turned.to_vertices(32, 40);
  EXPECT_NEAR(corners[0].x, 60.0f, 1e-4f);
  EXPECT_NEAR(corners[0].y, 82.0f, 1e-4f);

  for (float pitch : {5.0f, kNaN}) {
    Detected_Object nodding = d;
    nodding.pitch = pitch;
    expect_unimplemented_at([&] { nodding.to_vertices(32, 40); }, "Detected_Object::to_vertices",
                            72);
    // The outline starts from to_vertices, so the error names that function.
    expect_unimplemented_at([&] { nodding.get_boundary(false, 0.5f); },
                            "Detected_Object::to_vertices", 72);
  }
}

// The rows cover each rule, the order between them and the sign condition on roll.
TEST(FaceGeometryTest, PoseShiftFactor) {
  struct Case {
    float yaw, roll, expected;
  } cases[] = {
      {0.0f, 0.0f, 0.0f},
      {45.0f, 0.0f, (45.0f / -90.0f) * 0.6f},
      {70.0f, -10.0f, (70.0f / -90.0f) * 0.3f},  // rule 1 wins
      {55.0f, -20.0f, (55.0f / -90.0f) * (0.6f - 9.0f / 30.0f)},
      {-55.0f, 2.0f, (-55.0f / -90.0f) * 0.6f},  // t = 7: u = 0
      {55.0f, 20.0f, (55.0f / -90.0f) * 0.6f},   // roll of the other sign
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(pose_shift_factor(c.yaw, c.roll), c.expected, 1e-6f) << c.yaw << " " << c.roll;
  }
}

// The box is 40 wide with its centre at (20, 25), so a full-weight tip at c = 1 lies at 20 + 1.5 *
// 40 = 80, while the right corners fall onto the left ones.
TEST(FaceGeometryTest, ProfilePolygon) {
  const Polygon box = {{0, 0}, {40, 0}, {40, 50}, {0, 50}};
  // Below 5 degrees, or with an amount clamped to 0, the four corners come back with no tip.
  EXPECT_EQ(Detected_Object::vertex_geometry(box, 4.9f, 0.5f).size(), 4u);
  EXPECT_EQ(Detected_Object::vertex_geometry(box, 60.0f, -1.0f).size(), 4u);

  // Yaw 5: weight 0, the tip on the middle of the right side, corners unchanged.
  expect_points(Detected_Object::vertex_geometry(box, 5.0f, 0.5f),
                {{0, 0}, {40, 0}, {40, 25}, {40, 50}, {0, 50}}, 1e-4f);
  expect_points(Detected_Object::vertex_geometry(box, -5.0f, 0.5f),
                {{0, 0}, {40, 0}, {40, 50}, {0, 50}, {0, 25}}, 1e-4f);
  // Yaw 75 or more, c = 0.25: corners a quarter of the top edge in, tip a quarter out.
  expect_points(Detected_Object::vertex_geometry(box, 80.0f, 0.5f),
                {{0, 0}, {30, 0}, {50, 25}, {30, 50}, {0, 50}}, 1e-4f);
  expect_points(Detected_Object::vertex_geometry(box, -75.0f, 0.5f),
                {{10, 0}, {40, 0}, {40, 50}, {10, 50}, {-10, 25}}, 1e-4f);
  // Amounts above 2 saturate at c = 1.
  expect_points(Detected_Object::vertex_geometry(box, 90.0f, 7.0f),
                {{0, 0}, {0, 0}, {80, 25}, {0, 50}, {0, 50}}, 1e-4f);

  // Runs the whole chain with a turned face; the fifth point shows that the profile step was
  // applied.
  Detected_Object turned = face_at_100_50();
  turned.yaw = 40.0f;
  EXPECT_EQ(turned.get_boundary(true, 0.5f).size(), 5u);
}

TEST(FaceGeometryTest, OrientedShiftFollowsTheBox) {
  Polygon upright = {{0, 0}, {10, 0}, {10, 20}, {0, 20}};
  // Half the width 10 and a quarter of the height 20 both give a shift of 5.
  oriented_box_from_vertices(upright, 0.5f, 0.25f);
  EXPECT_NEAR(upright[0].x, 5.0f, 1e-5f);
  EXPECT_NEAR(upright[0].y, 5.0f, 1e-5f);
  // The same box turned a quarter: "right" is now downward, "down" is now to the left.
  Polygon quarter = {{0, 0}, {0, 10}, {-20, 10}, {-20, 0}};
  oriented_box_from_vertices(quarter, 0.5f, 0.25f);
  EXPECT_NEAR(quarter[0].x, -5.0f, 1e-5f);
  EXPECT_NEAR(quarter[0].y, 5.0f, 1e-5f);

  const Rect_Generic<float> r = points_bounding_rect({{3.5f, 4.0f}});
  EXPECT_EQ(r.x, 3.5f);
  EXPECT_EQ(r.y, 4.0f);
  EXPECT_EQ(r.width, 1.0f);
  EXPECT_EQ(r.height, 1.0f);
  // An empty list gives the default rectangle, whose width of -1 marks it as empty.
  EXPECT_EQ(points_bounding_rect({}).width, -1.0f);
}

}  // namespace
