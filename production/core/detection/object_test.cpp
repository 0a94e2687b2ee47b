/*
 * Checks what copies of a face share, the template lock on gallery copies, the dictionary round
 * trip with its error order, and thumbnail extraction. Many tests start from full_face, a filled
 * record with three landmarks, two templates, one attribute score and a gallery id, and change
 * what the case needs. raised runs a callable and returns the exception it threw, so tests can
 * compare its code or search its text. Sharing is proved by equal addresses, and equal content by
 * comparing bytes.
 */
#include "production/core/detection/object.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "production/core/detection/object_test_support.hpp"
#include "production/core/general/exception_test_support.hpp"

namespace {

using detection_testing::expect_same_detection;
using detection_testing::full_face;
using exception_testing::raised;

// Copies the bytes, so the result compares by value and also serves as a snapshot that later
// changes to the array cannot reach.
std::vector<unsigned char> contents(const Array<unsigned char>& a) {
  return std::vector<unsigned char>(a.begin(), a.end());
}

// Equal as the dictionary form sees them: everything but attribute_scores and models.
void expect_same_face(const Object& a, const Object& b) {
  expect_same_detection(a.detection, b.detection);
  for (int i = 0; i < Object::kYawSectors; ++i) {
    expect_same_detection(a.detection_by_yaw[i], b.detection_by_yaw[i]);
  }
  // A fatal assertion leaves this helper before the loop can index past the shorter list. It does
  // not stop the calling test.
  ASSERT_EQ(a.landmarks.count(), b.landmarks.count());
  for (int i = 0; i < a.landmarks.count(); ++i)
    expect_same_detection(a.landmarks[i], b.landmarks[i]);
  EXPECT_EQ(a.used_landmark_pose_determination, b.used_landmark_pose_determination);
  // The detection part goes through the common helper, and the four tracking fields are compared
  // one by one after it.
  expect_same_detection(a.tracked_object, b.tracked_object);
  EXPECT_EQ(a.tracked_object.track_id, b.tracked_object.track_id);
  EXPECT_EQ(a.tracked_object.track_confidence, b.tracked_object.track_confidence);
  EXPECT_EQ(a.tracked_object.confidence_level, b.tracked_object.confidence_level);
  EXPECT_EQ(a.tracked_object.frame_number, b.tracked_object.frame_number);
  EXPECT_EQ(contents(a.thumbnail.bytes()), contents(b.thumbnail.bytes()));
  EXPECT_EQ(a.template_type, b.template_type);
  ASSERT_EQ(a.templates.count(), b.templates.count());
  for (int i = 0; i < a.templates.count(); ++i) {
    EXPECT_EQ(a.templates[i].model, b.templates[i].model);
    EXPECT_EQ(a.templates[i].argument, b.templates[i].argument);
    EXPECT_EQ(a.templates[i].is_reflected, b.templates[i].is_reflected);
    // Guards the loop below in the same way as the count checks above.
    ASSERT_EQ(a.templates[i].precodes.size(), b.templates[i].precodes.size());
    for (int p = 0; p < a.templates[i].precodes.size(); ++p) {
      EXPECT_EQ(contents(a.templates[i].precodes[p].ordering),
                contents(b.templates[i].precodes[p].ordering));
      EXPECT_EQ(contents(a.templates[i].precodes[p].magnitude),
                contents(b.templates[i].precodes[p].magnitude));
    }
  }
  EXPECT_EQ(a.string, b.string);
  EXPECT_EQ(a.id, b.id);
}

TEST(ObjectTest, DefaultsAndSharingOnCopy) {
  Object face;
  EXPECT_EQ(face.id, -1);
  EXPECT_EQ(face.template_type, 0);
  EXPECT_FALSE(face.has_thumbnail());
  EXPECT_EQ(face.landmarks.count(), 0);
  EXPECT_EQ(face.templates.count(), 0);
  EXPECT_TRUE(face.attribute_scores.empty());
  EXPECT_EQ(face.tracked_object.track_id, -1);
  // Index 4 is the last yaw sector, which shows that the whole array is default-built.
  EXPECT_EQ(face.detection_by_yaw[4].width, -1);

  Object source = full_face();
  // full_face carries a gallery id, and with it the clear_templates call below would raise.
  source.id = -1;
  Object copy = source;
  // Equal addresses show that both objects use one list; equal values would also pass for a deep
  // copy.
  EXPECT_EQ(&copy.templates[0], &source.templates[0]);
  EXPECT_EQ(copy.thumbnail.bytes().data(), source.thumbnail.bytes().data());
  copy.landmarks.append(Detected_Object());  // appending is seen by every copy
  // The three landmarks of full_face plus the one appended through the copy.
  EXPECT_EQ(source.landmarks.count(), 4);
  copy.attribute_scores["x"] = 1.0f;  // the map is deep-copied
  EXPECT_EQ(source.attribute_scores.size(), 1u);

  // Replaces the copy's list instead of emptying the shared one, so the source still has its two
  // templates.
  copy.clear_templates();
  EXPECT_EQ(copy.templates.count(), 0);
  EXPECT_EQ(copy.template_type, 0);
  EXPECT_EQ(source.templates.count(), 2);
  copy.remove_thumbnail();
  EXPECT_FALSE(copy.has_thumbnail());
  EXPECT_TRUE(source.has_thumbnail());
  copy.remove_thumbnail();  // no thumbnail: nothing fails

  // Assigning through a reference avoids the warning some compilers give for a plain
  // self-assignment.
  Object& alias = source;
  source = alias;  // self-assignment keeps every member
  EXPECT_EQ(source.templates.count(), 2);
  EXPECT_EQ(source.attribute_scores.size(), 1u);
  EXPECT_TRUE(source.has_eyes_and_nose_landmarks());
  EXPECT_FALSE(Object().has_eyes_and_nose_landmarks());
}

TEST(ObjectTest, TemplatesOfAGalleryCopyCannotChange) {
  Object face = full_face();
  face.id = 7;
  Array_List<Recognition_Template> other;
  // The unary plus turns each lambda into a function pointer. Both then have one type, which the
  // braced list needs for its element type to be deduced.
  for (auto change : {+[](Object&f, Array_List<Recognition_Template>&l) { f.set_templates(l, 2); },
                      +[](Object&f, Array_List<Recognition_Template>&) { f.clear_templates(); }}) {
    const Exception e = raised([&] { change(face, other); });
    EXPECT_EQ(e.code(), ERR_CANNOT_MODIFY_TEMPLATES);
    // The refusal comes before any assignment, so the two templates and type 3 of full_face must
    // still be there.
    EXPECT_EQ(face.templates.count(), 2);
    EXPECT_EQ(face.template_type, 3);
  }
  // Code that reports the error may show this text, so the function name and the number after the
  // colon are checked as well as the code.
  EXPECT_NE(std::string(raised([&] { face.set_templates(other, 2); }).what())
                .find("Object::set_templates() at "),
            std::string::npos);
  EXPECT_NE(std::string(raised([&] { face.clear_templates(); }).what()).find(":114"),
            std::string::npos);
  EXPECT_NE(std::string(raised([&] { face.set_templates(other, 2); }).what()).find(":106"),
            std::string::npos);
  // Resetting the id lifts the lock. The empty list and type 2 then show that both arguments were
  // stored.
  face.id = -1;
  face.set_templates(other, 2);
  EXPECT_EQ(face.templates.count(), 0);
  EXPECT_EQ(face.template_type, 2);
}

TEST(ObjectTest, TemplateLookup) {
  const Object face = full_face();
  // Both template names are tried with one part of the key wrong at a time, next to lookups that
  // match in full.
  EXPECT_EQ(face.get_template("face.face.y0-y0-22-b-N", true, 2).argument, 2);
  EXPECT_TRUE(face.get_template("face.face.y0-y0-22-b-N", false, 2).is_empty());  // reflection
  EXPECT_TRUE(face.get_template("face.face.y0-y0-22-b", false, 1).is_empty());    // whole name
  // The lookup returns a copy of the template, yet its precodes are the same array as in the list.
  EXPECT_EQ(face.get_template("face.face.y0-y0-22-b-N", false, 1).precodes.data(),
            face.templates[0].precodes.data());

  Object twice = face;
  Array_List<Recognition_Template> both;
  // The two templates have equal keys and differ only in holding one or two precodes, so the size
  // tells which of them was returned.
  both.append(Recognition_Template(Array<Precode>(1), "m", 1, false));
  both.append(Recognition_Template(Array<Precode>(2), "m", 1, false));
  twice.id = -1;
  twice.set_templates(both, 3);
  EXPECT_EQ(twice.get_template("m", false, 1).precodes.size(), 1);  // the first match
}

TEST(ObjectDictionaryTest, DefaultForm) {
  const Data_Dictionary d = Object().to_data_dictionary();
  // A default face writes the full set of entries, since the reader raises on any that is absent.
  EXPECT_EQ(d.num_entries(), 10);
  Array<Data_Dictionary> list;
  d.get("detection_by_yaw", list);
  // Five sectors are written even when nothing was detected, unlike the landmark and template
  // lists, which are empty here.
  EXPECT_EQ(list.size(), 5);
  d.get("landmarks", list);
  EXPECT_EQ(list.size(), 0);
  d.get("templates", list);
  EXPECT_EQ(list.size(), 0);
  Array<unsigned char> thumbnail;
  d.get("thumbnail", thumbnail);
  EXPECT_EQ(thumbnail.size(), 0);
  // The starting values differ from the expected ones, so a get that left its output untouched
  // would be noticed. The same holds for the "?" in text.
  int used = -1, id = 0;
  std::string type, text = "?";
  d.get("used_landmark_pose_determination", used);
  d.get("template_type", type);
  d.get("string", text);
  d.get("id", id);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(type, "none");
  EXPECT_EQ(text, "");
  EXPECT_EQ(id, -1);
}

TEST(ObjectDictionaryTest, FullFaceThroughADataFile) {
  const Object face = full_face();
  const std::string path = detection_testing::temp_path("face_record") + ".data";
  face.to_data_dictionary().write_file(path.c_str());
  Data_Dictionary read;
  read.read_file(path.c_str());
  // Deleted before the comparisons, so a failed expectation leaves no file behind.
  std::remove(path.c_str());
  const Object back(read);
  expect_same_face(back, face);
  // full_face has one score, but the dictionary form does not carry scores, so none comes back.
  EXPECT_TRUE(back.attribute_scores.empty());
  EXPECT_EQ(back.detection.model, nullptr);

  // A gallery's copy stays one after reading.
  Object copy = back;
  // The id is part of the form, so the template lock survives writing and reading.
  EXPECT_EQ(raised([&] { copy.clear_templates(); }).code(), ERR_CANNOT_MODIFY_TEMPLATES);

  // Lists keep their order.
  Object second = full_face(), third;
  // The changed text makes the second face differ from the first, so a swapped order would show.
  second.string = "second";
  const Object* faces[] = {&face, &second, &third};
  // The array holds pointers to the local faces, which must live until the form is built.
  Data_Dictionary list_form = Object::list_to_data_dictionary(Array<const Object*>(faces, 3));
  EXPECT_EQ(list_form.num_entries(), 1);
  Array_List<Object> list = Object::list_from_data_dictionary(list_form);
  ASSERT_EQ(list.count(), 3);
  expect_same_face(list[0], face);
  expect_same_face(list[1], second);
  expect_same_face(list[2], third);

  // C++ has no arrays of length zero, so one null element supplies the address. With a count of 0
  // it is never dereferenced.
  const Object* none[] = {nullptr};
  EXPECT_EQ(Object::list_from_data_dictionary(
                Object::list_to_data_dictionary(Array<const Object*>(none, 0)))
                .count(),
            0);
  // An empty list is a valid form, but a dictionary without the "objects" entry is not.
  EXPECT_EQ(raised([] { Object::list_from_data_dictionary(Data_Dictionary()); }).code(),
            ERR_KEY_NOT_FOUND);
}

TEST(ObjectDictionaryTest, ReadingRules) {
  const Data_Dictionary good = full_face().to_data_dictionary();
  {
    Data_Dictionary d = good;
    // The flag is stored as a number, and 2 checks that any non-zero value counts as true rather
    // than just 1.
    d.set("used_landmark_pose_determination", 2);
    d.set("template_type", "multi_pose4");
    EXPECT_TRUE(Object(d).used_landmark_pose_determination);
    EXPECT_EQ(Object(d).template_type, 3);
  }
  // The counts lie on either side of the five sectors.
  for (int count : {3, 7}) {  // fewer leaves defaults; more are ignored
    Data_Dictionary d = good;
    Array<Data_Dictionary> by_yaw(count);
    for (int i = 0; i < count; ++i) {
      Detected_Object e;
      // Numbering from 1 keeps a filled sector distinct from the default 0. Three elements give 1,
      // 2, 3, 0, 0 and seven give 1 to 5.
      e.x = static_cast<float>(i + 1);
      by_yaw[i] = e.to_data_dictionary();
    }
    d.set("detection_by_yaw", by_yaw);
    const Object face(d);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(face.detection_by_yaw[i].x, i < count ? i + 1 : 0) << i;
  }
  {
    Data_Dictionary d = good;
    Array<unsigned char> bytes;
    d.get("thumbnail", bytes);
    // Equal addresses again: the face keeps the dictionary's own byte array.
    EXPECT_EQ(Object(d).thumbnail.bytes().data(), bytes.data());  // shared, not copied
  }
}

// A copy of the face form without the given entries (the dictionary has no removal).
Data_Dictionary face_form_without(const Data_Dictionary& form,
                                  const std::vector<std::string>& keys) {
  Data_Dictionary out;
  for (const std::string& key : form.keys()) {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    // Each type needs its own variable for get. A type without a case here is dropped silently, so
    // a face entry of a new type needs a case, or the tests will see it as missing.
    switch (form.type_of(key)) {
      case Data_Dictionary::kDictionary: {
        Data_Dictionary v;
        form.get(key, v);
        out.set(key, v);
        break;
      }
      case Data_Dictionary::kDictionaryArray: {
        Array<Data_Dictionary> v;
        form.get(key, v);
        out.set(key, v);
        break;
      }
      case Data_Dictionary::kInt: {
        int v;
        form.get(key, v);
        out.set(key, v);
        break;
      }
      case Data_Dictionary::kString: {
        std::string v;
        form.get(key, v);
        out.set(key, v);
        break;
      }
      case Data_Dictionary::kByteArray: {
        Array<unsigned char> v;
        form.get(key, v);
        out.set(key, v);
        break;
      }
    }
  }
  return out;
}

TEST(ObjectDictionaryTest, FirstFailingEntryDecides) {
  // A case first removes entries and then may set one to a wrong value. Where two entries are bad
  // with different codes, the code shows which was read first: with id gone and the type text
  // misspelled, the missing id is reported, because template_type is read last.
  struct Case {
    const char* what;
    std::vector<std::string> removed;
    const char* key;  // then set to value
    const char* value;
    int code;
  } cases[] = {
      {"thumbnail before id", {"id", "thumbnail"}, nullptr, nullptr, ERR_KEY_NOT_FOUND},
      {"thumbnail as text", {}, "thumbnail", "jpeg", ERR_INVALID_VALUE_TYPE},
      {"id as text", {}, "id", "12", ERR_INVALID_VALUE_TYPE},
      {"detection first", {"template_type", "detection"}, nullptr, nullptr, ERR_KEY_NOT_FOUND},
      {"capital type text", {}, "template_type", "Multi_pose4", ERR_UNIMPLEMENTED},
      {"type text read last", {"id"}, "template_type", "Multi_pose4", ERR_KEY_NOT_FOUND},
      {"nested detection", {}, "detection", nullptr, ERR_INVALID_VALUE_TYPE},
  };
  const Data_Dictionary good = full_face().to_data_dictionary();
  for (const Case& c : cases) {
    Data_Dictionary d = face_form_without(good, c.removed);
    if (c.key != nullptr && c.value != nullptr) d.set(c.key, c.value);
    // A key without a text value gets a float, which is the wrong type for the nested detection
    // dictionary.
    if (c.key != nullptr && c.value == nullptr) d.set(c.key, 1.5f);
    // The braces matter: Object(d) as a statement would declare a new variable named d instead of
    // reading the dictionary.
    EXPECT_EQ(raised([&] { Object{d}; }).code(), c.code) << c.what;
  }
  // The same rule applies in writing: type 5 has no text, so the conversion raises instead of
  // storing a number.
  Object bad_type;
  bad_type.template_type = 5;
  EXPECT_EQ(raised([&] { bad_type.to_data_dictionary(); }).code(), ERR_UNIMPLEMENTED);
}

// ---- thumbnails --------------------------------------------------------------------------

TEST(ObjectThumbnailTest, AlwaysFortyEightBySixty) {
  using detection_testing::pattern_plane;
  using detection_testing::smooth;
  // The planes vary in different ways, u along x from 100 to 149 and v along y from 90 to 159, so
  // the colour chip is cut from planes with real structure.
  const Byte_Matrix gray = pattern_plane(640, 480, smooth);
  const Byte_Matrix u = pattern_plane(640, 480, [](int x, int) { return 100 + x % 50; });
  const Byte_Matrix v = pattern_plane(640, 480, [](int, int y) { return 90 + y % 70; });
  // pnm is the header mark expected after decoding: P5 for a gray picture, P6 for a colour one.
  struct Case {
    boost::shared_ptr<Image> image;
    const char* pnm;
  } images[] = {{make_byte_image(detection_testing::channels({gray}), Image::GRAY), "P5"},
                {make_byte_image(detection_testing::channels({gray, u, v}), Image::YUV), "P6"}};
  for (const Case& c : images) {
    // The scale spans a factor of 32, and the output size must stay the same throughout.
    for (float scale : {0.25f, 0.5f, 1.0f, 1.19f, 2.0f, 4.0f, 8.0f}) {
      // A new face is needed in each pass, because an existing thumbnail would be kept and the
      // later scales never tried.
      Object face;
      face.detection.x = 320.0f;
      face.detection.y = 200.0f;
      face.detection.scale_factor = scale;
      face.detection.roll = 10.0f;
      face.extract_thumbnail(c.image);
      ASSERT_TRUE(face.has_thumbnail());
      // Filled by the decoder and freed by hand below. The size checks between are non-fatal, so
      // the free is reached even when they fail.
      zvr_raw_image_type raw;
      face.thumbnail.decompress_to_raw_image(&raw);
      EXPECT_EQ(raw.width, 48) << scale;
      EXPECT_EQ(raw.height, 60) << scale;
      zvr_raw_image_free(raw);
      // A second decoder confirms the result where the tool is installed; elsewhere this check is
      // skipped without failing. A gray chip should give "P5 48 60 255".
      if (detection_testing::have_djpeg()) {
        EXPECT_EQ(detection_testing::djpeg_header(face.thumbnail.bytes()),
                  std::string(c.pnm) + " 48 60 255");
      }
    }
  }

  // An existing thumbnail is kept, even when the detection has moved.
  Object face;
  face.detection.x = 100.0f;
  face.detection.y = 100.0f;
  face.detection.scale_factor = 1.0f;
  face.extract_thumbnail(images[0].image);
  // A snapshot of the bytes, so the comparison below would notice a new picture cut at x = 300.
  const std::vector<unsigned char> first = contents(face.thumbnail.bytes());
  face.detection.x = 300.0f;
  face.extract_thumbnail(images[0].image);
  EXPECT_EQ(contents(face.thumbnail.bytes()), first);

  Object nodding;
  nodding.detection.scale_factor = 1.0f;
  nodding.detection.pitch = 3.0f;
  // A detection with pitch cannot be cut into a chip. The error arises before the thumbnail is
  // assigned, so the face still has none.
  EXPECT_EQ(raised([&] { nodding.extract_thumbnail(images[0].image); }).code(), ERR_UNIMPLEMENTED);
  EXPECT_FALSE(nodding.has_thumbnail());
}

TEST(ObjectThumbnailTest, SameBytesForAnyThreadCount) {
  const Byte_Matrix gray = detection_testing::pattern_plane(800, 600, detection_testing::smooth);
  const boost::shared_ptr<Image> image =
      make_byte_image(detection_testing::channels({gray}), Image::GRAY);
  std::vector<std::vector<unsigned char>> results;
  // Remembered and restored below, so that tests running later keep their usual thread count.
  const int before = omp_get_max_threads();
  for (int threads : {1, 2, 4, 8}) {
    omp_set_num_threads(threads);
    Object face;
    face.detection.x = 400.0f;
    face.detection.y = 300.0f;
    face.detection.scale_factor = 6.5f;  // strong reduction: halvings run too
    face.detection.roll = -20.0f;
    face.extract_thumbnail(image);
    // Kept for comparison after the loop, so the thread count is already restored when a mismatch
    // is reported.
    results.push_back(contents(face.thumbnail.bytes()));
  }
  omp_set_num_threads(before);
  // The first entry is the run with one thread. Comparing the JPEG bytes exactly leaves no room
  // for rounding that depends on how the work is divided.
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
}

}  // namespace
