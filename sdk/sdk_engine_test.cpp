// The engine's road through the shared library: images, faces, detection, templates,
// galleries, scores and the face flat forms, as a caller sees them. Faces with chosen
// geometry enter through their flat form, written here with the library's own dictionary
// code; everything else goes through the exports.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmake/test_tree.hpp"
#include "production/core/detection/object.hpp"
#include "production/core/general/io/memory_io.hpp"
#include "sdk/sdk_test_support.hpp"
#include "sdk/zvr.hpp"

namespace {

using sdk_testing::models;

using face_ptr = std::unique_ptr<zvr_face_struct, decltype(&zvr_free_face)>;
using image_ptr = std::unique_ptr<zvr_image_struct, decltype(&zvr_free_image)>;
using gallery_ptr = std::unique_ptr<zvr_gallery_struct, decltype(&zvr_free_gallery)>;
using matrix_ptr =
    std::unique_ptr<zvr_similarity_matrix_struct, decltype(&zvr_free_similarity_matrix)>;

// The writer is told to keep its buffer and free it itself, so the bytes are copied into the
// vector before the writer goes out of scope.
std::vector<unsigned char> bytes_of(const Data_Dictionary& dictionary) {
  Memory_Writer writer(true);
  dictionary.write_dictionary(writer);
  return std::vector<unsigned char>(writer.data(), writer.data() + writer.size());
}

// Reverse of bytes_of. It lets a test look at single keys of a form the library produced, which
// the exports do not offer.
Data_Dictionary dictionary_of(const unsigned char* data, unsigned length) {
  Memory_Reader reader(data, length);
  Data_Dictionary dictionary;
  dictionary.read_dictionary(reader);
  return dictionary;
}

// Lends the vector's memory to an export: the vector must outlive the call, and the result must
// not go to zvr_free_flat_data. The non-const reference keeps temporaries from being passed.
zvr_flat_data_type flat_of(std::vector<unsigned char>& bytes) {
  return zvr_flat_data_type{static_cast<unsigned>(bytes.size()), bytes.data()};
}

// Copies the block so that the library's own can be freed straight afterwards; the caller still
// has to do that. Length 0 with a null block gives an empty vector.
std::vector<unsigned char> copy_of(zvr_flat_data_type flat) {
  return std::vector<unsigned char>(flat.data, flat.data + flat.length);
}

// A frontal face of detection scale `scale` centred at (x, y), with its eyes and nose base
// as landmarks (image pixels), as detection with landmarks gives it.
Object face_record(float x, float y, float scale = 1.0f, bool landmarks = true) {
  Object face;
  face.detection.set_model_name("face-arbitrated");
  face.detection.x = x;
  face.detection.y = y;
  // Width and height are in model units. The size in image pixels is these times scale_factor, so
  // scale 2 means a face of 48 by 64 pixels.
  face.detection.width = 24;
  face.detection.height = 32;
  face.detection.scale_factor = scale;
  face.detection.confidence = 1.5f;
  face.landmarks = Array_List<Detected_Object>();
  if (!landmarks) return face;
  const struct {
    const char* name;
    float dx, dy;
  } points[] = {{"left_eye-x", 8.0f, -4.0f}, {"right_eye-x", -8.0f, -4.0f}, {"nose_base-x", 0, 6}};
  for (const auto& p : points) {
    Detected_Object d;
    d.set_model_name(p.name);
    // Offsets grow with the scale. For a face at (160, 120) with scale 2, left_eye-x lands at
    // (176, 112), right_eye-x at (144, 112) and nose_base-x at (160, 132).
    d.x = x + p.dx * scale;
    d.y = y + p.dy * scale;
    d.scale_factor = scale;
    d.width = 24;
    d.height = 24;
    face.landmarks.append(d);
  }
  return face;
}

// A lit gray plane with dark blobs at the landmarks of the faces: what extraction reads.
struct Picture {
  int width = 320, height = 240;
  std::vector<unsigned char> pixels;
  // Points into pixels, so the Picture must outlive the returned record. Rows are unpadded, hence
  // width given again as the bytes per line, and the last 0 is the gray colour space.
  zvr_raw_image_type raw() { return zvr_raw_image_type{pixels.data(), width, height, width, 0}; }
};

Picture picture_of(const std::vector<Object>& faces, int width = 320, int height = 240) {
  Picture p;
  p.width = width;
  p.height = height;
  p.pixels.resize(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // A gentle ramp: 90 at the top left and about 177.7 at the bottom right of a 320 by 240
      // picture, which leaves room for the blobs below it.
      float v = 90.0f + 0.2f * x + 0.1f * y;
      for (const Object& f : faces) {
        // The blob grows with its face, so a face drawn at another scale shows the same pattern
        // enlarged.
        const float sigma = 2.0f * f.detection.scale_factor;
        for (const Detected_Object& l : f.landmarks) {
          const float d2 = (x - l.x) * (x - l.x) + (y - l.y) * (y - l.y);
          // A Gaussian dip of 70 gray levels at the landmark, fading with distance. Faces without
          // landmarks add nothing, so picture_of({}) is the bare ramp.
          v -= 70.0f * std::exp(-d2 / (2 * sigma * sigma));
        }
      }
      p.pixels[static_cast<std::size_t>(y) * width + x] =
          static_cast<unsigned char>(std::fmin(std::fmax(v, 0.0f), 255.0f));
    }
  }
  return p;
}

// Each test runs between its own initialisation and finalisation of the library. A test that
// finalises the library part-way must initialise it again before it ends. The helpers hand out
// contexts as bare handles, which a test ends itself, and other objects in owning pointers.
class EngineTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp makes gtest skip the test body when the models cannot be loaded, so later
  // failures are not caused by a library that never started.
  void SetUp() override { ASSERT_EQ(zvr_initialize_sdk(models().path().c_str()), 0); }
  void TearDown() override { zvr_finalize_sdk(); }

  // Recognizers 0 and 2 serve as two kinds whose templates and galleries do not mix; several tests
  // rely on that to provoke code 114.
  static zvr_settings_type recognition_settings(int recognizer = 0) {
    zvr_settings_type s = zvr_get_default_settings();
    s.extraction_enabled = 1;
    s.comparison_enabled = 1;
    s.recognizer = recognizer;
    return s;
  }
  // Leaves landmark detection off, which is what makes zvr_detect_face_landmarks answer 95 for
  // such a context. Tracking is added by the tests that need it.
  static zvr_settings_type detection_settings(bool serial) {
    zvr_settings_type s = zvr_get_default_settings();
    s.detection_enabled = 1;
    s.use_serial_face_detection = serial ? 1 : 0;
    return s;
  }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // After a failure the null context is returned, and calls made with it report code 1.
  zvr_context_type context(const zvr_settings_type& s) {
    zvr_context_type made = nullptr;
    EXPECT_EQ(zvr_initialize_context(s, &made), 0);
    return made;
  }
  zvr_context_type plain() { return context(zvr_get_default_settings()); }
  // A context without features, ended with the library.
  zvr_context_type plain_context() {
    // Made at the first request and then shared within the test. The tests do not finalise it;
    // zvr_finalize_sdk in TearDown does.
    if (plain_ == nullptr) plain_ = plain();
    return plain_;
  }
  zvr_context_type plain_ = nullptr;

  // Turns a record with chosen geometry into a handle by way of the flat form, so the object the
  // exports see has gone through the library's own reader.
  face_ptr face(zvr_context_type c, const Object& record) {
    std::vector<unsigned char> bytes = bytes_of(record.to_data_dictionary());
    zvr_face_type made = nullptr;
    EXPECT_EQ(zvr_unflatten_face(c, flat_of(bytes), &made), 0);
    return face_ptr(made, zvr_free_face);
  }
  // The face's record as its flat form carries it.
  Object record(zvr_context_type c, zvr_face_type f) {
    // Reads through zvr_flatten_face, so it shows what the form stores, such as ids, template type
    // and templates that have no getter among the exports used here.
    zvr_flat_data_type flat{};
    EXPECT_EQ(zvr_flatten_face(c, f, &flat), 0);
    Object read(dictionary_of(flat.data, flat.length));
    zvr_free_flat_data(flat);
    return read;
  }
  // The pixels are only lent for the call; the tests keep their buffers alive in any case. The
  // returned pointer frees the handle at the end of its scope.
  image_ptr image(zvr_raw_image_type raw) {
    zvr_image_type made = nullptr;
    EXPECT_EQ(zvr_create_image(raw, &made), 0);
    return image_ptr(made, zvr_free_image);
  }
  // The gallery gets the recognizer of the context it was made under, which later decides whether
  // another context may work with it.
  gallery_ptr gallery(zvr_context_type c) {
    zvr_gallery_type made = nullptr;
    EXPECT_EQ(zvr_create_gallery(c, &made), 0);
    return gallery_ptr(made, zvr_free_gallery);
  }
};

// One row of a table of expected codes. The call is a stored function, so nothing runs while the
// table is being built.
struct code_case {
  const char* name;
  std::function<int()> call;
  int code;
};

// Runs the rows from top to bottom with EXPECT, so one wrong code does not hide the rest. Rows may
// share output variables, and checks after the table then see what the last row using them left
// behind.
void expect_codes(const std::vector<code_case>& cases) {
  for (const code_case& c : cases) EXPECT_EQ(c.call(), c.code) << c.name;
}

// ---- Images ---------------------------------------------------------------------------------

TEST_F(EngineTest, ImagesComeBackGrayOrYuvWithUnpaddedRows) {
  // 4 by 3 pixels of three bytes, so 36 bytes. The largest value is 35 * 7 = 245, which still fits
  // in a byte and keeps the pixels distinct.
  std::vector<unsigned char> bgr(4 * 3 * 3);
  for (std::size_t i = 0; i < bgr.size(); ++i) bgr[i] = static_cast<unsigned char>(i * 7);
  image_ptr colour = image(zvr_raw_image_type{bgr.data(), 4, 3, 12, 2});
  zvr_raw_image_type out{};
  ASSERT_EQ(zvr_image_to_raw_image(colour.get(), &out), 0);
  // Colour goes in as space 2 and comes back as space 4: the image is kept as YUV and not
  // converted back. Only gray keeps its number.
  EXPECT_EQ(out.color_space, 4);
  EXPECT_EQ(out.bytes_per_line, 12);
  EXPECT_EQ(out.width, 4);
  EXPECT_EQ(out.height, 3);
  zvr_raw_image_free(out);

  // Rows 8 bytes apart, 5 of them pixels; the padding must not come back.
  std::vector<unsigned char> gray(8 * 3, 0xEE);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) gray[y * 8 + x] = static_cast<unsigned char>(10 * y + x);
  image_ptr padded = image(zvr_raw_image_type{gray.data(), 5, 3, 8, 0});
  ASSERT_EQ(zvr_image_to_raw_image(padded.get(), &out), 0);
  EXPECT_EQ(out.color_space, 0);
  EXPECT_EQ(out.bytes_per_line, 5);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(out.data[y * 5 + x], 10 * y + x);
  zvr_raw_image_free(out);

  zvr_image_type none = nullptr;
  // Rows with two bad arguments pin the order of the checks: null pixels beat a null destination
  // in zvr_create_image, while zvr_image_to_raw_image looks at the destination before the image.
  expect_codes({
      {"colour space 5",
       [&] {
         return zvr_create_image({gray.data(), 5, 3, 8, 5}, &none);
       },
       72},
      {"null data before the destination",
       [&] {
         return zvr_create_image({nullptr, 5, 3, 8, 0}, nullptr);
       },
       73},
      {"null destination",
       [&] {
         return zvr_create_image({gray.data(), 5, 3, 8, 0}, nullptr);
       },
       11},
      {"to raw: null destination before the image",
       [&] { return zvr_image_to_raw_image(nullptr, nullptr); }, 11},
      {"to raw: null image", [&] { return zvr_image_to_raw_image(nullptr, &out); }, 6},
  });
  EXPECT_EQ(none, nullptr);
  // The image freed above left a stale pointer in out. The failing call in the last row must have
  // cleared it, or a caller's clean-up would free it twice.
  EXPECT_EQ(out.data, nullptr);
}

// A plain TEST and not TEST_F: this export does its arithmetic without an initialised library.
TEST(EngineSizeTest, SizeFromPixels) {
  float size = 0;
  ASSERT_EQ(zvr_get_size_from_pixels(32, &size), 0);
  EXPECT_NEAR(size, 5.7105f, 1e-4f);
  ASSERT_EQ(zvr_get_size_from_pixels(100, &size), 0);
  EXPECT_NEAR(size, 12.2861f, 1e-4f);
  ASSERT_EQ(zvr_get_size_from_pixels(0, &size), 0);
  // log10 of 0 is minus infinity, and the export passes that on as a valid answer, so callers have
  // to expect it for an empty region.
  EXPECT_EQ(size, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(zvr_get_size_from_pixels(-1, &size), 70);
  // With both arguments bad, the pixel count is judged before the destination.
  EXPECT_EQ(zvr_get_size_from_pixels(-1, nullptr), 70);
  EXPECT_EQ(zvr_get_size_from_pixels(5, nullptr), 11);
}

TEST_F(EngineTest, CropCases) {
  zvr_context_type c = plain();
  Picture p = picture_of({}, 320, 240);
  image_ptr img = image(p.raw());
  face_ptr f = face(c, face_record(160, 120, 2.0f));
  Object pitched = face_record(160, 120);
  // Ten degrees of pitch is enough for the crop to be refused with 130, even though the size and
  // padding are acceptable.
  pitched.detection.pitch = 10;
  face_ptr tilted = face(c, pitched);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  zvr_raw_image_type out{};
  // Frees the image whenever a call succeeds, so a row that wrongly passes does not leak. The
  // record is cleared first, which keeps one row from seeing the output of the row before.
  auto crop = [&](zvr_face_type which, int w, int h, float padding) {
    out = zvr_raw_image_type{};
    const int code = zvr_crop_face_from_image(c, img.get(), which, w, h, padding, 1, &out);
    if (code == 0) zvr_raw_image_free(out);
    return code;
  };
  // The last rows fix the order of the checks: context, then image, then face, then sizes and
  // padding, with the destination after them. A side of 40000 passes the argument checks and fails
  // later, in the cutting itself, with 130.
  expect_codes({
      {"both sides", [&] { return crop(f.get(), 100, 100, 0); }, 67},
      {"width -2", [&] { return crop(f.get(), -2, 0, 0); }, 65},
      {"height -2", [&] { return crop(f.get(), 0, -2, 0); }, 66},
      {"padding -1", [&] { return crop(f.get(), 100, 0, -1.0f); }, 68},
      {"padding NaN", [&] { return crop(f.get(), 100, 0, nan); }, 68},
      {"pitched face", [&] { return crop(tilted.get(), 100, 0, 0); }, 130},
      {"beyond the chip limits", [&] { return crop(f.get(), 40000, 0, 0); }, 130},
      {"null face", [&] { return crop(nullptr, 100, 0, 0); }, 7},
      {"null image first",
       [&] { return zvr_crop_face_from_image(c, nullptr, nullptr, 0, 0, 0, 1, &out); }, 6},
      {"null context first",
       [&] { return zvr_crop_face_from_image(nullptr, nullptr, nullptr, 0, 0, 0, 1, &out); }, 1},
      {"null destination",
       [&] { return zvr_crop_face_from_image(c, img.get(), f.get(), 0, 0, 0, 1, nullptr); }, 11},
  });
  // Both -1 and 0 leave the height open, so the width is met exactly and the height follows. The
  // padding of -0.5 is valid, since it lies above -1.
  for (int h : {-1, 0}) {
    ASSERT_EQ(zvr_crop_face_from_image(c, img.get(), f.get(), 100, h, -0.5f, 1, &out), 0);
    EXPECT_EQ(out.width, 100);
    EXPECT_EQ(out.color_space, 0);
    zvr_raw_image_free(out);
  }
  // The mirror case: the width is open and the height is exactly 50, this time without turning the
  // face upright.
  ASSERT_EQ(zvr_crop_face_from_image(c, img.get(), f.get(), 0, 50, 0.0f, 0, &out), 0);
  EXPECT_EQ(out.height, 50);
  zvr_raw_image_free(out);
  EXPECT_EQ(zvr_finalize_context(c), 0);
}

// ---- Face accessors -------------------------------------------------------------------------

TEST_F(EngineTest, AttributesFollowPoseScaleAndTrack) {
  zvr_context_type c = plain();
  // Expected shifts are written as formulas on a face 32 units high. For yaw 45 the shift is
  // -45/90 * 0.6 * 32 = -9.6; for yaw 55 the factor falls to 0.4333, giving about -8.47, and for
  // yaw 70 to 0.3, giving about -7.47.
  const struct {
    const char* name;
    float yaw, roll, scale;
    float dx, size;
  } rows[] = {
      {"frontal", 0, 0, 1, 0, 0},
      {"yaw 45", 45, 0, 1, -9.6f, 0},
      {"yaw 55, roll -10", 55, -10, 1, -55.0f / 90.0f * (0.6f - 5.0f / 30.0f) * 32.0f, 0},
      {"yaw 70, roll 5", 70, 5, 1, -70.0f / 90.0f * 0.3f * 32.0f, 0},
      {"scale 2", 0, 0, 2, 0, 4},
  };
  for (const auto& r : rows) {
    // No landmarks here, so the count must come back as 0 and the figures can only depend on the
    // detection.
    Object rec = face_record(100, 80, r.scale, false);
    rec.detection.yaw = r.yaw;
    rec.detection.roll = r.roll;
    face_ptr f = face(c, rec);
    zvr_face_attributes_type a{};
    ASSERT_EQ(zvr_get_face_attributes(f.get(), &a), 0) << r.name;
    EXPECT_NEAR(a.x, 100 + r.dx, 1e-4f) << r.name;
    // The vertical shift is 2 units times the scale for these rows, whatever the yaw: a face
    // stored at y = 80 reports 82 at scale 1 and 84 at scale 2.
    EXPECT_NEAR(a.y, 80 + 2 * r.scale, 1e-4f) << r.name;
    EXPECT_FLOAT_EQ(a.width, 24 * r.scale) << r.name;
    EXPECT_FLOAT_EQ(a.height, 32 * r.scale) << r.name;
    // Size is 4 * log2(scale), so the row with scale 2 expects 4 and the others 0.
    EXPECT_FLOAT_EQ(a.size, r.size) << r.name;
    EXPECT_EQ(a.yaw, r.yaw);
    EXPECT_EQ(a.roll, r.roll);
    EXPECT_EQ(a.num_landmarks, 0);
    EXPECT_EQ(a.has_thumbnail, 0);
    EXPECT_EQ(a.frame_number, -1);
    EXPECT_EQ(a.track_id, -1);
    EXPECT_EQ(a.track_confidence_level, -1);
  }
  // A tracked face reports its tracked detection.
  Object tracked = face_record(100, 80);
  // Starts as a copy of the detection and is then moved to x = 140 and doubled in scale. The
  // values now differ, so the test can tell which of the two the export reports.
  tracked.tracked_object = Tracked_Object(tracked.detection);
  tracked.tracked_object.x = 140;
  tracked.tracked_object.scale_factor = 2;
  tracked.tracked_object.track_id = 3;
  tracked.tracked_object.frame_number = 7;
  tracked.tracked_object.confidence_level = 2;
  face_ptr f = face(c, tracked);
  zvr_face_attributes_type a{};
  ASSERT_EQ(zvr_get_face_attributes(f.get(), &a), 0);
  EXPECT_FLOAT_EQ(a.x, 140);
  EXPECT_FLOAT_EQ(a.size, 4);
  // The landmarks still come from the face, not from the tracked object.
  EXPECT_EQ(a.num_landmarks, 3);
  EXPECT_EQ(a.track_id, 3);
  EXPECT_EQ(a.frame_number, 7);
  EXPECT_EQ(a.track_confidence_level, 2);
  expect_codes(
      {{"null destination first", [] { return zvr_get_face_attributes(nullptr, nullptr); }, 11},
       {"null face", [&] { return zvr_get_face_attributes(nullptr, &a); }, 7}});
  EXPECT_EQ(zvr_finalize_context(c), 0);
}

TEST_F(EngineTest, LandmarksBoundaryAndStrings) {
  zvr_context_type c = plain();
  Object rec = face_record(100, 80);
  // Together with the three landmarks of face_record these make nine, listed in the order of their
  // public categories, which is why the loop below can compare each category with its index.
  const char* extra[] = {"nose_bridge-x",      "eye_nose-x",          "left_upper_cheek-x",
                         "left_lower_cheek-x", "right_upper_cheek-x", "right_lower_cheek-x"};
  for (const char* name : extra) {
    // Copies the first landmark for its geometry; only the model name matters, as the category is
    // derived from it.
    Detected_Object d = rec.landmarks[0];
    d.set_model_name(name);
    rec.landmarks.append(d);
  }
  face_ptr f = face(c, rec);
  zvr_landmark_list_type list{};
  ASSERT_EQ(zvr_get_face_landmarks(f.get(), &list), 0);
  ASSERT_EQ(list.length, 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(list.landmarks[i].category, i);
  EXPECT_FLOAT_EQ(list.landmarks[2].x, 100);
  // nose_base-x sits 6 below the centre at scale 1, so 80 + 6 = 86. Landmarks are returned as
  // stored, without the shift applied to the face centre.
  EXPECT_FLOAT_EQ(list.landmarks[2].y, 86);
  zvr_free_landmark_list(list);

  Object odd = face_record(100, 80);
  // A face model among the landmarks has no landmark category, so the whole list is refused with
  // 82 and not returned with a gap.
  odd.landmarks[1].set_model_name("face-y0-r0");
  face_ptr bad = face(c, odd);
  // A pointer that must not be freed: if the export freed the old value instead of clearing it
  // first, the program would crash here.
  list.landmarks = reinterpret_cast<zvr_landmark_type*>(8);
  EXPECT_EQ(zvr_get_face_landmarks(bad.get(), &list), 82);
  EXPECT_EQ(list.landmarks, nullptr);

  // Editing exports take the address of a handle. A copy is passed because f must stay the owner.
  zvr_face_type handle = f.get();
  ASSERT_EQ(zvr_remove_face_landmarks(c, &handle), 0);
  ASSERT_EQ(zvr_get_face_landmarks(f.get(), &list), 0);
  EXPECT_EQ(list.length, 0);
  EXPECT_EQ(list.landmarks, nullptr);

  // The tight style lies inside the standard one.
  auto area = [](const zvr_polygon_type& p) {
    float twice = 0;
    for (int i = 0; i < p.length; ++i) {
      const zvr_vertex_type& a = p.vertices[i];
      const zvr_vertex_type& b = p.vertices[(i + 1) % p.length];
      twice += a.x * b.y - b.x * a.y;
    }
    return std::fabs(twice / 2);
  };
  zvr_polygon_type standard{}, tight{};
  ASSERT_EQ(zvr_get_face_boundary(f.get(), 0, &standard), 0);
  ASSERT_EQ(zvr_get_face_boundary(f.get(), 1, &tight), 0);
  EXPECT_GE(standard.length, 3);
  EXPECT_GE(tight.length, 3);
  // Compares areas only, so it shows that the tight outline is smaller, not where it lies.
  EXPECT_LT(area(tight), area(standard));
  zvr_free_polygon(standard);
  zvr_free_polygon(tight);

  zvr_string_type text{};
  zvr_polygon_type polygon{};
  // Order matters in these rows: a null destination beats a null face, and a null face beats a bad
  // style. Setting a string looks at the context first, whereas getting one looks at the
  // destination first.
  expect_codes({
      {"boundary style 2", [&] { return zvr_get_face_boundary(f.get(), 2, &polygon); }, 64},
      {"boundary null face before style",
       [&] { return zvr_get_face_boundary(nullptr, 2, &polygon); }, 7},
      {"boundary null destination", [&] { return zvr_get_face_boundary(nullptr, 2, nullptr); }, 11},
      {"set string null text", [&] { return zvr_set_face_string(c, &handle, nullptr); }, 16},
      {"set string null face pointer", [&] { return zvr_set_face_string(c, nullptr, "x"); }, 11},
      {"set string null context", [&] { return zvr_set_face_string(nullptr, nullptr, "x"); }, 1},
      {"get string null destination first",
       [&] { return zvr_get_face_string(nullptr, nullptr, nullptr); }, 11},
      {"remove landmarks null pointer", [&] { return zvr_remove_face_landmarks(c, nullptr); }, 11},
  });
  ASSERT_EQ(zvr_set_face_string(c, &handle, "Ada"), 0);
  ASSERT_EQ(zvr_get_face_string(c, f.get(), &text), 0);
  // The length leaves out the terminating zero byte, although that byte is part of the block.
  EXPECT_EQ(text.length, 3);
  EXPECT_STREQ(text.string, "Ada");
  zvr_free_string(text);
  ASSERT_EQ(zvr_set_face_string(c, &handle, ""), 0);
  ASSERT_EQ(zvr_get_face_string(c, f.get(), &text), 0);
  EXPECT_EQ(text.length, 0);
  // An empty string is still an allocated block holding one zero byte, so C callers can print it
  // without a null test.
  ASSERT_NE(text.string, nullptr);
  EXPECT_EQ(text.string[0], '\0');
  zvr_free_string(text);
  EXPECT_EQ(zvr_finalize_context(c), 0);
}

// The size of a JPEG as djpeg decodes it.
std::pair<int, int> djpeg_size(const Array<unsigned char>& jpeg) {
  // mkstemp writes the chosen name back into this array, so it has to be a writable buffer and not
  // a string literal.
  char path[] = "/tmp/sdk_thumbnail_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {-1, -1};
  if (write(fd, jpeg.data(), static_cast<std::size_t>(jpeg.size())) != jpeg.size()) return {-1, -1};
  close(fd);
  // Decodes with an outside program, so the stored bytes are shown to be a JPEG that other
  // software reads, not merely one the library can read back.
  const std::string command = std::string("djpeg -pnm ") + path;
  FILE* pipe = popen(command.c_str(), "r");
  int w = -1, h = -1;
  char magic[3] = {};
  if (pipe != nullptr) {
    // The PNM header holds the kind, the width and the height. If fewer than three items can be
    // read, both sizes become -1 and the comparison in the test fails.
    if (std::fscanf(pipe, "%2s %d %d", magic, &w, &h) != 3) w = h = -1;
    std::vector<char> rest(1 << 16);
    // Drains the pixel data so that djpeg can finish writing; closing the pipe early would end it
    // with a broken-pipe signal.
    while (std::fread(rest.data(), 1, rest.size(), pipe) > 0) {
    }
    pclose(pipe);
  }
  unlink(path);
  return {w, h};
}

TEST_F(EngineTest, ThumbnailsAreSixtyPixelsHigh) {
  zvr_context_type c = plain();
  Picture p = picture_of({}, 320, 240);
  image_ptr img = image(p.raw());
  face_ptr f = face(c, face_record(160, 120, 1.5f));
  zvr_face_type handle = f.get();
  zvr_raw_image_type thumb{};
  // Garbage on purpose: the failing call must reset data without trying to free this address.
  thumb.data = reinterpret_cast<unsigned char*>(8);
  EXPECT_EQ(zvr_get_face_thumbnail(c, f.get(), &thumb), 85);
  EXPECT_EQ(thumb.data, nullptr);
  EXPECT_EQ(zvr_remove_face_thumbnail(c, &handle), 85);
  ASSERT_EQ(zvr_extract_face_thumbnail(c, img.get(), &handle), 0);
  // The second extraction succeeds and changes nothing, since a thumbnail is already there.
  ASSERT_EQ(zvr_extract_face_thumbnail(c, img.get(), &handle), 0);  // kept
  ASSERT_EQ(zvr_get_face_thumbnail(c, f.get(), &thumb), 0);
  EXPECT_EQ(thumb.height, 60);
  EXPECT_EQ(thumb.color_space, 0);
  EXPECT_EQ(thumb.bytes_per_line, thumb.width);
  // Saved now, because thumb is freed and then used again by later calls.
  const int width = thumb.width;
  zvr_raw_image_free(thumb);
  // The JPEG stored in the flat form must have the size that the decompressed image reported, so
  // both routes describe one thumbnail.
  EXPECT_EQ(djpeg_size(record(c, f.get()).thumbnail.bytes()), std::make_pair(width, 60));
  zvr_face_attributes_type a{};
  ASSERT_EQ(zvr_get_face_attributes(f.get(), &a), 0);
  EXPECT_EQ(a.has_thumbnail, 1);

  // Thumbnail bytes that do not decode (flat data is outside input).
  Object broken = record(c, f.get());
  // 64 equal bytes are no JPEG. They can be stored and read back as part of the face; the error
  // appears only when the thumbnail is asked for, as 93.
  Array<unsigned char> junk(64);
  std::memset(junk.data(), 0x5A, 64);
  broken.thumbnail.set_bytes(junk);
  face_ptr g = face(c, broken);
  EXPECT_EQ(zvr_get_face_thumbnail(c, g.get(), &thumb), 93);
  EXPECT_EQ(thumb.data, nullptr);

  zvr_face_type null_face = nullptr;
  expect_codes({
      {"extract: null handle", [&] { return zvr_extract_face_thumbnail(c, img.get(), &null_face); },
       7},
      {"extract: null pointer", [&] { return zvr_extract_face_thumbnail(c, img.get(), nullptr); },
       11},
      {"extract: null image", [&] { return zvr_extract_face_thumbnail(c, nullptr, nullptr); }, 6},
      {"get: null destination first",
       [&] { return zvr_get_face_thumbnail(nullptr, nullptr, nullptr); }, 11},
  });
  // Once removed, the thumbnail can be asked for again only to get 85, as before the first
  // extraction.
  ASSERT_EQ(zvr_remove_face_thumbnail(c, &handle), 0);
  EXPECT_EQ(zvr_get_face_thumbnail(c, f.get(), &thumb), 85);
  EXPECT_EQ(zvr_finalize_context(c), 0);
}

// ---- Detection ------------------------------------------------------------------------------

TEST_F(EngineTest, DetectionChecksAndModes) {
  // Four contexts cover the ways a call can be refused: the wrong detector mode, tracking switched
  // on, and no detection at all.
  zvr_context_type serial = context(detection_settings(true));
  zvr_context_type batch = context(detection_settings(false));
  zvr_settings_type tracked_settings = detection_settings(true);
  tracked_settings.tracking_enabled = 1;
  zvr_context_type tracked = context(tracked_settings);
  zvr_context_type none = plain();
  // A bare ramp of 24 by 20 pixels: valid input that contains no face and keeps the detector runs
  // short.
  Picture p = picture_of({}, 24, 20);
  image_ptr img = image(p.raw());
  // The record starts as garbage, with a length of 7 and an invalid pointer, so the checks after
  // the table show that the failing calls overwrote it.
  zvr_face_list_type faces{7, reinterpret_cast<zvr_face_type*>(8), 9, nullptr};
  zvr_image_results_list_type results{};
  zvr_face_type null_face = nullptr;
  face_ptr f = face(none, face_record(30, 20));
  zvr_face_type handle = f.get();
  // Detection looks at the destination, the context, the image and then the mode. Landmark
  // detection differs by looking at the face before the context. Tracking is reported before the
  // mode, which is why the serial tracking context gives 100 and not 102.
  expect_codes({
      {"detect: null destination", [&] { return zvr_detect_faces(nullptr, nullptr, nullptr); }, 11},
      {"detect: null context", [&] { return zvr_detect_faces(nullptr, img.get(), &faces); }, 1},
      {"detect: no detection", [&] { return zvr_detect_faces(none, img.get(), &faces); }, 94},
      {"detect: null image", [&] { return zvr_detect_faces(serial, nullptr, &faces); }, 6},
      {"detect: batch context", [&] { return zvr_detect_faces(batch, img.get(), &faces); }, 101},
      {"landmarks: null face pointer",
       [&] { return zvr_detect_face_landmarks(nullptr, nullptr, nullptr); }, 11},
      {"landmarks: null face before null context",
       [&] { return zvr_detect_face_landmarks(nullptr, nullptr, &null_face); }, 7},
      {"landmarks: context needs landmarks",
       [&] { return zvr_detect_face_landmarks(serial, img.get(), &handle); }, 95},
      {"queue: null image", [&] { return zvr_add_image_to_detection_queue(batch, nullptr); }, 6},
      {"queue: serial context", [&] { return zvr_add_image_to_detection_queue(serial, img.get()); },
       102},
      {"results: null destination", [&] { return zvr_get_detection_results(nullptr, nullptr); },
       11},
      {"results: tracking, even serial",
       [&] { return zvr_get_detection_results(tracked, &results); }, 100},
      {"results: serial", [&] { return zvr_get_detection_results(serial, &results); }, 102},
  });
  // A failed call leaves length -1 and null pointers, which tells it apart from a successful call
  // that found nothing and gives length 0.
  EXPECT_EQ(faces.length, -1);
  EXPECT_EQ(faces.faces, nullptr);
  EXPECT_EQ(results.length, -1);
  EXPECT_EQ(results.results, nullptr);

  // A plain picture holds no face.
  ASSERT_EQ(zvr_detect_faces(serial, img.get(), &faces), 0);
  EXPECT_EQ(faces.length, 0);
  EXPECT_EQ(faces.faces, nullptr);
  EXPECT_EQ(faces.source_name_length, 0);
  EXPECT_EQ(faces.source_name, nullptr);

  // Batch: one list per image in add order, then an empty collection.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(zvr_add_image_to_detection_queue(batch, img.get()), 0);
  ASSERT_EQ(zvr_get_detection_results(batch, &results), 0);
  ASSERT_EQ(results.length, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(results.results[i].length, 0);
  zvr_free_image_results_list(results);
  // Nothing was queued since the last call, so the collection is empty, yet the call succeeds.
  ASSERT_EQ(zvr_get_detection_results(batch, &results), 0);
  EXPECT_EQ(results.length, 0);
  zvr_free_image_results_list(results);

  // Source names.
  EXPECT_EQ(zvr_add_source_to_face_list(nullptr, nullptr), 11);
  EXPECT_EQ(zvr_add_source_to_face_list(&faces, nullptr), 16);
  ASSERT_EQ(zvr_add_source_to_face_list(&faces, "first"), 0);
  // Naming the list again replaces the first name and its length; zvr_free_face_list later frees
  // the one still held.
  ASSERT_EQ(zvr_add_source_to_face_list(&faces, "second"), 0);
  EXPECT_EQ(faces.source_name_length, 6);
  EXPECT_STREQ(faces.source_name, "second");
  ASSERT_EQ(zvr_add_source_to_face_list(&faces, ""), 0);
  EXPECT_EQ(faces.source_name_length, 0);
  // An empty name is stored as a block with one zero byte and is therefore not null, unlike a list
  // that was never named.
  EXPECT_STREQ(faces.source_name, "");
  zvr_free_face_list(faces);
  for (zvr_context_type c : {serial, batch, tracked, none}) EXPECT_EQ(zvr_finalize_context(c), 0);
}

// What the results callback of the batch tests does and sees; one test at a time.
struct callback_state_t {
  std::mutex mutex;
  // Wakes the test once the callback has begun to poll, so that finalisation really happens during
  // a callback.
  std::condition_variable changed;
  zvr_context_type context = nullptr;
  int mode = 0;  // 0 return result, 1 call into the own context, 2 poll until finalized
  int result = 0;
  // Image indexes in the order the callback saw them.
  std::vector<int> indexes;
  // Three codes for each call in mode 1: reading the settings, queuing an image and finalising the
  // context.
  std::vector<int> codes;
  bool polling = false;
  // The code that ended the polling loop; the test expects 3.
  int seen_after_finalize = 0;
};
// Global, because the callback signature has no parameter through which a test could hand in its
// own state.
callback_state_t callback_state;

int results_callback(int index, zvr_image_type image, zvr_face_list_type faces) {
  callback_state_t& s = callback_state;
  // Unexpected input is reported by returning non-zero, which makes the batch call fail and so
  // becomes visible in the test.
  if (image == nullptr || faces.length != 0) return 1;
  if (s.mode == 2) {
    {
      // The lock covers only this assignment. Holding it through the polling below would keep the
      // waiting test from ever seeing the flag.
      std::lock_guard lock(s.mutex);
      s.polling = true;
    }
    s.changed.notify_all();
    // A successful read means the context still exists. The loop ends with the first other code,
    // so the callback cannot return before finalisation has begun.
    zvr_settings_type read{};
    int code = 0;
    while ((code = zvr_get_settings(s.context, &read)) == 0) std::this_thread::yield();
    std::lock_guard lock(s.mutex);
    s.seen_after_finalize = code;
    return 0;
  }
  std::lock_guard lock(s.mutex);
  s.indexes.push_back(index);
  if (s.mode == 1) {
    zvr_settings_type read{};
    // Reading settings is allowed from inside the callback, while using the own detector or ending
    // the own context is not.
    s.codes.push_back(zvr_get_settings(s.context, &read));
    s.codes.push_back(zvr_add_image_to_detection_queue(s.context, image));
    s.codes.push_back(zvr_finalize_context(s.context));
  }
  return s.result;
}

TEST_F(EngineTest, ResultsCallbackRows) {
  zvr_settings_type s = detection_settings(false);
  // The callback belongs to the settings, so it has to be set before the context is made.
  s.results_callback = results_callback;
  callback_state_t& state = callback_state;
  state.context = context(s);
  Picture p = picture_of({}, 24, 20);
  image_ptr img = image(p.raw());
  zvr_image_results_list_type results{};

  state.mode = 1;
  // Two images lead to two callback runs, with indexes 0 and 1, and so to six recorded codes.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(zvr_add_image_to_detection_queue(state.context, img.get()), 0);
  ASSERT_EQ(zvr_get_detection_results(state.context, &results), 0);
  zvr_free_image_results_list(results);
  EXPECT_EQ(state.indexes, (std::vector<int>{0, 1}));
  // Reading works; the own detector and the own context's end are refused.
  EXPECT_EQ(state.codes, (std::vector<int>{0, 131, 131, 0, 131, 131}));

  state.mode = 0;
  // Any non-zero result counts as a failure. The caller sees the library's own code 120 and not
  // this 5.
  state.result = 5;
  // The failure comes back from the next batch call, which is the queuing call itself when
  // the job has already failed by the time it returns.
  const int queued = zvr_add_image_to_detection_queue(state.context, img.get());
  const int collected = zvr_get_detection_results(state.context, &results);
  // The error is reported exactly once: if the queuing call returned it, collecting succeeds, and
  // the other way round.
  EXPECT_TRUE((queued == 0 && collected == 120) || (queued == 120 && collected == 0))
      << queued << " " << collected;
  zvr_free_image_results_list(results);
  state.result = 0;
  // A failed callback does not spoil the context: once the error has been reported, queuing and
  // collecting work again.
  ASSERT_EQ(zvr_add_image_to_detection_queue(state.context, img.get()), 0);
  EXPECT_EQ(zvr_get_detection_results(state.context, &results), 0);
  zvr_free_image_results_list(results);

  // Finalising the library while a callback polls its context: the callback sees 3 and ends.
  state.mode = 2;
  ASSERT_EQ(zvr_add_image_to_detection_queue(state.context, img.get()), 0);
  {
    std::unique_lock lock(state.mutex);
    // The time limit only keeps a broken build from hanging. The predicate also covers a callback
    // that set the flag before the wait began.
    ASSERT_TRUE(
        state.changed.wait_for(lock, std::chrono::seconds(60), [&] { return state.polling; }));
  }
  zvr_finalize_sdk();
  // Read without the lock: finalisation waits for the running callback to end, so the value has
  // been written by now.
  EXPECT_EQ(state.seen_after_finalize, 3);
  // TearDown finalises the library once more, and it expects one that is initialised.
  ASSERT_EQ(zvr_initialize_sdk(models().path().c_str()), 0);
}

// ---- Templates ------------------------------------------------------------------------------

TEST_F(EngineTest, TemplateExtraction) {
  zvr_context_type c = context(recognition_settings());
  // May compare but not extract. It can say whether a face has templates of its recognizer, but it
  // is refused with 97 when asked to make them.
  zvr_settings_type compare_only = zvr_get_default_settings();
  compare_only.comparison_enabled = 1;
  compare_only.recognizer = 0;
  zvr_context_type comparison = context(compare_only);
  // Another recognizer, whose templates do not count for the first one and the other way round.
  zvr_settings_type other_kind = recognition_settings(2);
  zvr_context_type fast = context(other_kind);
  zvr_context_type none = plain();
  const Object rec = face_record(160, 120, 2.0f);
  // The picture is drawn from the same record that the face is made from, so the dark blobs lie
  // exactly at the landmarks.
  Picture p = picture_of({rec});
  image_ptr img = image(p.raw());
  face_ptr f = face(c, rec);
  face_ptr bare = face(c, face_record(160, 120, 2.0f, false));
  zvr_face_type handle = f.get();
  zvr_face_type bare_handle = bare.get();
  int result = -1;

  ASSERT_EQ(zvr_face_has_template(c, f.get(), &result), 0);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(zvr_is_template_extractable(c, f.get(), &result), 0);
  EXPECT_EQ(result, 1);
  ASSERT_EQ(zvr_is_template_extractable(c, bare.get(), &result), 0);
  EXPECT_EQ(result, 0);

  // Without landmarks: success, and no template.
  ASSERT_EQ(zvr_extract_face_template(c, img.get(), &bare_handle), 0);
  ASSERT_EQ(zvr_face_has_template(c, bare.get(), &result), 0);
  EXPECT_EQ(result, 0);
  // Once it has landmarks (here given through its flat form) it gets templates.
  Object later = record(c, bare.get());
  // The failed attempt still left its mark: the face carries the template type of recognizer 0,
  // but no templates. The extraction below shows that this does not prevent a later one.
  EXPECT_EQ(later.template_type, 2);
  later.landmarks = rec.landmarks;
  face_ptr landmarked = face(c, later);
  zvr_face_type landmarked_handle = landmarked.get();
  ASSERT_EQ(zvr_extract_face_template(c, img.get(), &landmarked_handle), 0);
  ASSERT_EQ(zvr_face_has_template(c, landmarked.get(), &result), 0);
  EXPECT_EQ(result, 1);

  ASSERT_EQ(zvr_extract_face_template(c, img.get(), &handle), 0);
  ASSERT_EQ(zvr_face_has_template(c, f.get(), &result), 0);
  EXPECT_EQ(result, 1);
  // The number of templates depends on the models, so it is compared with itself after a second
  // extraction and not with a constant.
  const int templates = record(c, f.get()).templates.count();
  EXPECT_GT(templates, 0);
  ASSERT_EQ(zvr_extract_face_template(c, img.get(), &handle), 0);  // unchanged
  EXPECT_EQ(record(c, f.get()).templates.count(), templates);
  // A comparison-only context answers by its recognizer; another kind sees none.
  ASSERT_EQ(zvr_face_has_template(comparison, f.get(), &result), 0);
  EXPECT_EQ(result, 1);
  ASSERT_EQ(zvr_face_has_template(fast, f.get(), &result), 0);
  EXPECT_EQ(result, 0);

  zvr_face_type null_face = nullptr;
  // Pins the order of the checks: the feature test comes before the arguments, and a null face
  // beats a null destination in zvr_face_has_template.
  expect_codes({
      {"extractable: comparison only",
       [&] { return zvr_is_template_extractable(comparison, f.get(), &result); }, 97},
      {"extract: comparison only",
       [&] { return zvr_extract_face_template(comparison, img.get(), &handle); }, 97},
      {"extract: null image", [&] { return zvr_extract_face_template(c, nullptr, &handle); }, 6},
      {"extract: null pointer", [&] { return zvr_extract_face_template(c, img.get(), nullptr); },
       11},
      {"extract: null handle", [&] { return zvr_extract_face_template(c, img.get(), &null_face); },
       7},
      {"remove: no recognition", [&] { return zvr_remove_face_template(none, &handle); }, 99},
      {"remove: null pointer", [&] { return zvr_remove_face_template(c, nullptr); }, 11},
      {"remove: null handle", [&] { return zvr_remove_face_template(c, &null_face); }, 7},
      {"has: null destination", [&] { return zvr_face_has_template(c, f.get(), nullptr); }, 11},
      {"has: null face first", [&] { return zvr_face_has_template(c, nullptr, nullptr); }, 7},
  });

  // The other kind's templates are replaced by this context's.
  zvr_face_type h = f.get();
  // The face already holds templates of the first recognizer. Extracting under the other context
  // replaces them, and the stored type changes from 2 to 4.
  ASSERT_EQ(zvr_extract_face_template(fast, img.get(), &h), 0);
  EXPECT_EQ(record(c, f.get()).template_type, 4);
  ASSERT_EQ(zvr_remove_face_template(c, &h), 0);
  // Type 0 means no templates. Removal works under a context whose recognizer is not the one that
  // made them.
  EXPECT_EQ(record(c, f.get()).template_type, 0);
  ASSERT_EQ(zvr_face_has_template(c, f.get(), &result), 0);
  EXPECT_EQ(result, 0);
  for (zvr_context_type x : {c, comparison, fast, none}) EXPECT_EQ(zvr_finalize_context(x), 0);
}

// ---- Galleries ------------------------------------------------------------------------------

std::vector<int> ids_of(zvr_id_list_type list) {
  std::vector<int> ids(list.ids, list.ids + list.length);
  zvr_free_id_list(list);
  return ids;
}

TEST_F(EngineTest, GalleryExportsAnswerNinetyEightWithoutComparison) {
  zvr_context_type none = plain();
  zvr_gallery_type g = nullptr;
  zvr_similarity_matrix_type m = nullptr;
  zvr_id_list_type ids{};
  zvr_string_type text{};
  zvr_face_reference_type ref = nullptr;
  zvr_similarity_matrix_reference_type mref = nullptr;
  zvr_gallery_reference_type a = nullptr, b = nullptr;
  int n = 0;
  float score = 0;
  // The handles are null and the ids made up. Code 98 must win over these faults, so the
  // comparison feature has to be tested before the arguments.
  const std::vector<std::function<int()>> calls = {
      [&] { return zvr_create_gallery(none, &g); },
      [&] { return zvr_add_face(none, &g, nullptr, 1, 1); },
      [&] { return zvr_remove_face(none, &g, 1); },
      [&] { return zvr_remove_subject(none, &g, 1); },
      [&] { return zvr_merge_subjects(none, &g, 1, 2); },
      [&] { return zvr_change_face_subject_id(none, &g, 1, 2); },
      [&] { return zvr_change_subject_id(none, &g, 1, 2); },
      [&] { return zvr_set_subject_diff(none, &g, 1, 2); },
      [&] { return zvr_clear_subject_diff(none, &g, 1, 2); },
      [&] { return zvr_clear_all_subject_diffs(none, &g); },
      [&] { return zvr_set_subject_string(none, &g, 1, "x"); },
      [&] { return zvr_set_gallery_string(none, &g, "x"); },
      [&] { return zvr_get_num_faces(none, g, &n); },
      [&] { return zvr_get_face_id_list(none, g, &ids); },
      [&] { return zvr_get_face_reference(none, g, 1, &ref); },
      [&] { return zvr_get_face_subject_id(none, g, 1, &n); },
      [&] { return zvr_get_subject_id_list(none, g, &ids); },
      [&] { return zvr_get_face_id_list_for_subject(none, g, 1, &ids); },
      [&] { return zvr_get_subject_string(none, g, 1, &text); },
      [&] { return zvr_get_gallery_string(none, g, &text); },
      [&] { return zvr_get_subject_diffs(none, g, 1, &ids); },
      [&] { return zvr_compare_galleries(none, g, g, &m); },
      [&] { return zvr_update_similarity_scores(none, &m); },
      [&] { return zvr_get_self_similarity_matrix_reference(none, g, &mref); },
      [&] { return zvr_get_gallery_references(none, m, &a, &b); },
      [&] { return zvr_get_face_similarity_score(none, m, 1, 1, &score); },
      [&] { return zvr_get_subject_similarity_score(none, m, 1, 1, &score); },
  };
  // The index is the only label, so a failure is found by counting the rows of the list above from
  // 0.
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i](), 98) << i;
  EXPECT_EQ(zvr_finalize_context(none), 0);
}

TEST_F(EngineTest, GalleryCheckOrders) {
  zvr_context_type c = context(recognition_settings());
  gallery_ptr owned = gallery(c);
  zvr_gallery_type null_gallery = nullptr;
  zvr_id_list_type ids{};
  int n = 0;
  // Editing calls test the pointer before the handle. Plain reads test the gallery before the
  // output, while zvr_get_face_reference tests its output first. Face ids that are not there give
  // 104 and subject ids 105.
  expect_codes({
      {"edit: null pointer before null handle", [&] { return zvr_remove_face(c, nullptr, 1); }, 11},
      {"edit: null handle", [&] { return zvr_remove_face(c, &null_gallery, 1); }, 8},
      {"add: null face",
       [&] {
         zvr_gallery_type g = owned.get();
         return zvr_add_face(c, &g, nullptr, 1, 1);
       },
       7},
      {"subject string: null text",
       [&] {
         zvr_gallery_type g = owned.get();
         return zvr_set_subject_string(c, &g, 1, nullptr);
       },
       16},
      {"gallery string: null text",
       [&] {
         zvr_gallery_type g = owned.get();
         return zvr_set_gallery_string(c, &g, nullptr);
       },
       16},
      {"read: null handle before null output",
       [&] { return zvr_get_num_faces(c, nullptr, nullptr); }, 8},
      {"read: null output", [&] { return zvr_get_num_faces(c, owned.get(), nullptr); }, 11},
      {"reference: null output before null handle",
       [&] { return zvr_get_face_reference(c, nullptr, 1, nullptr); }, 11},
      {"reference: unknown face",
       [&] {
         zvr_face_reference_type r = nullptr;
         return zvr_get_face_reference(c, owned.get(), 1, &r);
       },
       104},
      {"subject of unknown face", [&] { return zvr_get_face_subject_id(c, owned.get(), 1, &n); },
       104},
      {"faces of unknown subject",
       [&] { return zvr_get_face_id_list_for_subject(c, owned.get(), 1, &ids); }, 105},
      {"create: null output", [&] { return zvr_create_gallery(c, nullptr); }, 11},
      {"null context", [&] { return zvr_create_gallery(nullptr, nullptr); }, 1},
  });
  // An empty gallery gives an id list with length 0 and a real block, unlike the null array of an
  // empty face list.
  ASSERT_EQ(zvr_get_face_id_list(c, owned.get(), &ids), 0);
  EXPECT_EQ(ids.length, 0);
  EXPECT_NE(ids.ids, nullptr);  // allocated, also when empty
  zvr_free_id_list(ids);
  EXPECT_EQ(zvr_finalize_context(c), 0);
}

TEST_F(EngineTest, GalleryEdits) {
  zvr_context_type c = context(recognition_settings());
  gallery_ptr owned = gallery(c);
  zvr_gallery_type g = owned.get();
  {
    face_ptr f = face(c, face_record(50, 50));
    // The pairs are subject and then face id. Subject and face numbers are separate, and each
    // subject gets one face, so removing that face empties the subject.
    for (const auto& [subject, id] : {std::pair{1, 5}, {2, 3}, {7, 9}, {8, 11}}) {
      ASSERT_EQ(zvr_add_face(c, &g, f.get(), subject, id), 0);
    }
    // Face id 5 is taken, so the call fails even though subject 4 would be new. The count of 4
    // below confirms that nothing was added.
    EXPECT_EQ(zvr_add_face(c, &g, f.get(), 4, 5), 107);
    zvr_face_type h = f.get();
    // Changes the caller's face after it was added. The stored copy is read through a reference
    // further down and must still have an empty string.
    ASSERT_EQ(zvr_set_face_string(c, &h, "changed after adding"), 0);
  }  // the caller's face goes; the gallery keeps its copies
  int n = 0;
  ASSERT_EQ(zvr_get_num_faces(c, g, &n), 0);
  EXPECT_EQ(n, 4);
  zvr_id_list_type ids{};
  // Face 3 was the only one of subject 2, so that subject disappears as well; a second removal
  // finds nothing and gives 104.
  ASSERT_EQ(zvr_remove_face(c, &g, 3), 0);
  EXPECT_EQ(zvr_remove_face(c, &g, 3), 104);
  ASSERT_EQ(zvr_get_face_id_list(c, g, &ids), 0);
  EXPECT_EQ(ids_of(ids), (std::vector<int>{5, 9, 11}));

  // The last face of subject 7 takes its marks with it.
  ASSERT_EQ(zvr_set_subject_diff(c, &g, 7, 8), 0);
  // The mark was set as 7 against 8 and is read from the side of 8, so a difference holds in both
  // directions.
  ASSERT_EQ(zvr_get_subject_diffs(c, g, 8, &ids), 0);
  EXPECT_EQ(ids_of(ids), std::vector<int>{7});
  // Face 9 was the last of subject 7. The subject goes, and with it the mark that subject 8 held
  // against it.
  ASSERT_EQ(zvr_remove_face(c, &g, 9), 0);
  ASSERT_EQ(zvr_get_subject_id_list(c, g, &ids), 0);
  EXPECT_EQ(ids_of(ids), (std::vector<int>{1, 8}));
  ASSERT_EQ(zvr_get_subject_diffs(c, g, 8, &ids), 0);
  EXPECT_TRUE(ids_of(ids).empty());

  // Merges.
  EXPECT_EQ(zvr_merge_subjects(c, &g, 1, 1), 0);
  EXPECT_EQ(zvr_merge_subjects(c, &g, 1, 99), 105);
  EXPECT_EQ(zvr_merge_subjects(c, &g, 4, 4), 105);

  // Strings, renames and moves.
  zvr_string_type text{};
  ASSERT_EQ(zvr_get_subject_string(c, g, 8, &text), 0);
  EXPECT_EQ(text.length, 0);
  EXPECT_EQ(text.string[0], '\0');
  zvr_free_string(text);
  ASSERT_EQ(zvr_set_subject_string(c, &g, 8, "Grace"), 0);
  // This mark and the name given above must follow the subject through the rename below.
  ASSERT_EQ(zvr_set_subject_diff(c, &g, 1, 8), 0);
  // Renaming onto a subject in use is refused, so it cannot serve as a merge.
  EXPECT_EQ(zvr_change_subject_id(c, &g, 8, 1), 107);
  ASSERT_EQ(zvr_change_subject_id(c, &g, 8, 80), 0);
  ASSERT_EQ(zvr_get_subject_string(c, g, 80, &text), 0);
  EXPECT_STREQ(text.string, "Grace");
  zvr_free_string(text);
  ASSERT_EQ(zvr_get_subject_diffs(c, g, 1, &ids), 0);
  EXPECT_EQ(ids_of(ids), std::vector<int>{80});
  // Face 11 is the only face of subject 80. Once it has moved to subject 1, subject 80 ceases to
  // exist, and asking for its string gives 105.
  ASSERT_EQ(zvr_change_face_subject_id(c, &g, 11, 1), 0);
  ASSERT_EQ(zvr_get_face_id_list_for_subject(c, g, 1, &ids), 0);
  EXPECT_EQ(ids_of(ids), (std::vector<int>{5, 11}));
  EXPECT_EQ(zvr_get_subject_string(c, g, 80, &text), 105);
  ASSERT_EQ(zvr_get_face_subject_id(c, g, 11, &n), 0);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(zvr_set_gallery_string(c, &g, "family"), 0);
  ASSERT_EQ(zvr_get_gallery_string(c, g, &text), 0);
  EXPECT_STREQ(text.string, "family");
  zvr_free_string(text);

  // A reference is the gallery's own face: its templates cannot change, and its flat form
  // keeps the id the gallery gave it.
  zvr_face_reference_type ref = nullptr;
  // A reference gives access to the gallery's own object and is not a copy. It is released
  // separately with zvr_release_face_reference.
  ASSERT_EQ(zvr_get_face_reference(c, g, 5, &ref), 0);
  zvr_face_type inside = ref->face;
  EXPECT_EQ(zvr_remove_face_template(c, &inside), 118);
  const Object stored = record(c, inside);
  // Inside a gallery a face has an internal id, whereas a face outside one is stored with -1.
  // Reading the stored form back keeps the number.
  EXPECT_NE(stored.id, -1);
  EXPECT_EQ(stored.string, "");
  face_ptr again = face(c, stored);
  EXPECT_EQ(record(c, again.get()).id, stored.id);
  zvr_release_face_reference(ref);
  // Removes subject 1 together with its faces 5 and 11, which leaves the gallery empty.
  ASSERT_EQ(zvr_remove_subject(c, &g, 1), 0);
  EXPECT_EQ(zvr_remove_subject(c, &g, 1), 105);
  ASSERT_EQ(zvr_get_num_faces(c, g, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(zvr_finalize_context(c), 0);
}

// ---- Scores ---------------------------------------------------------------------------------

// Two faces with textures of their own, the second picture the first moved by 7 pixels and
// scaled 1.2 times.
struct Scene {
  std::vector<Object> faces;
  Picture picture;
};

// With shift 0 and zoom 1 the faces lie at (100, 120) and (220, 120) with scale 2. With shift 7
// and zoom 1.2 they move to (127, 151) and (271, 151) with scale 2.4.
Scene scene(float shift, float zoom) {
  Scene s;
  s.faces = {face_record(100 * zoom + shift, 120 * zoom + shift, 2 * zoom),
             face_record(220 * zoom + shift, 120 * zoom + shift, 2 * zoom)};
  s.picture = picture_of(s.faces);
  for (int k = 0; k < 2; ++k) {
    const Object& f = s.faces[k];
    // The wavelength grows with the scale: 10 pixels for the first face and 18 for the second at
    // zoom 1. A face therefore keeps its texture when the picture is enlarged.
    const float period = (k == 0 ? 5.0f : 9.0f) * f.detection.scale_factor;
    for (int y = 0; y < s.picture.height; ++y) {
      for (int x = 0; x < s.picture.width; ++x) {
        const float dx = x - f.detection.x, dy = y - f.detection.y;
        const float r = 24 * f.detection.scale_factor;
        // Texture stays inside a disc of radius 48 at zoom 1. The centres are 120 pixels apart, so
        // the two discs do not touch.
        if (dx * dx + dy * dy > r * r) continue;
        unsigned char& px = s.picture.pixels[static_cast<std::size_t>(y) * s.picture.width + x];
        // The first face gets upright stripes and the second slanted ones; with different
        // wavelengths as well, the two are clearly distinct. 6.2832 is two pi.
        const float wave = 25.0f * std::sin((k == 0 ? dx : dx + dy) / period * 6.2832f);
        // The wave is added to a pixel that is already drawn, so the sum is clamped again before
        // it goes back into a byte.
        px = static_cast<unsigned char>(std::fmin(std::fmax(px + wave, 0.0f), 255.0f));
      }
    }
  }
  return s;
}

// Adds the steps the score tests share: faces with templates, galleries filled from them, and
// reading a score that must exist.
class ScoreTest : public EngineTest {
 protected:
  // The faces of the scene with templates, through their flat form.
  std::vector<face_ptr> extracted(zvr_context_type c, Scene& s) {
    image_ptr img = image(s.picture.raw());
    std::vector<face_ptr> out;
    for (const Object& rec : s.faces) {
      face_ptr f = face(c, rec);
      zvr_face_type h = f.get();
      EXPECT_EQ(zvr_extract_face_template(c, img.get(), &h), 0);
      int has = 0;
      EXPECT_EQ(zvr_face_has_template(c, f.get(), &has), 0);
      // Checked here because extraction also succeeds without making a template; the score tests
      // would otherwise compare empty faces.
      EXPECT_EQ(has, 1);
      zvr_flat_data_type flat{};
      EXPECT_EQ(zvr_flatten_face(c, f.get(), &flat), 0);
      zvr_face_type back = nullptr;
      // The face that is returned is the one read back, so the tests also show that templates
      // survive the flat form.
      EXPECT_EQ(zvr_unflatten_face(c, flat, &back), 0);
      zvr_free_flat_data(flat);
      out.emplace_back(back, zvr_free_face);
    }
    return out;
  }
  // Uses one number for both the subject and the face, so each subject holds a single face and its
  // face and subject scores can be compared directly.
  gallery_ptr gallery_of(zvr_context_type c, const std::vector<face_ptr>& faces,
                         std::vector<int> ids) {
    gallery_ptr g = gallery(c);
    zvr_gallery_type h = g.get();
    for (std::size_t i = 0; i < faces.size(); ++i) {
      EXPECT_EQ(zvr_add_face(c, &h, faces[i].get(), ids[i], ids[i]), 0);
    }
    return g;
  }
  static float score(zvr_context_type c, zvr_similarity_matrix_type m, int q, int t,
                     bool subjects = false) {
    // Starts as NaN, which equals nothing. If the call fails to write a score, comparisons made
    // with the result fail too.
    float value = std::numeric_limits<float>::quiet_NaN();
    const int code = subjects ? zvr_get_subject_similarity_score(c, m, q, t, &value)
                              : zvr_get_face_similarity_score(c, m, q, t, &value);
    EXPECT_EQ(code, 0) << q << " " << t;
    return value;
  }
};

TEST_F(ScoreTest, EndToEndScoresOutliveTheirContextAndLibrary) {
  zvr_context_type c = context(recognition_settings());
  Scene a = scene(0, 1), b = scene(7, 1.2f);
  std::vector<face_ptr> fa = extracted(c, a), fb = extracted(c, b);
  gallery_ptr ga = gallery_of(c, fa, {1, 2});
  // Ids differ from those of the first gallery, so a query id mixed up with a target id would not
  // be found.
  gallery_ptr gb = gallery_of(c, fb, {10, 20});
  zvr_similarity_matrix_type m = nullptr;
  ASSERT_EQ(zvr_compare_galleries(c, ga.get(), gb.get(), &m), 0);
  matrix_ptr owned(m, zvr_free_similarity_matrix);
  float raw[2][2];
  for (int q = 0; q < 2; ++q)
    for (int t = 0; t < 2; ++t) {
      // Loop indexes become ids: q = 1 and t = 1 stand for query face 2 and target face 20.
      raw[q][t] = score(c, m, q + 1, 10 * (t + 1));
      EXPECT_EQ(score(c, m, q + 1, 10 * (t + 1), true), raw[q][t]);  // one face per subject
      // Ordinary scores stay between -32 and 32. The values 100, -100 and -500 lie outside and can
      // be told apart as special answers.
      EXPECT_GT(raw[q][t], -32.0f);
      EXPECT_LT(raw[q][t], 32.0f);
    }
  // The tiny test models score every usable pair alike, so which counterpart scores best is a
  // matter of trained models; the scale and its reserved values are what is checked here.

  zvr_similarity_matrix_reference_type self = nullptr;
  // The self matrix belongs to its gallery and is reached through a reference; matrices from
  // zvr_compare_galleries belong to the caller.
  ASSERT_EQ(zvr_get_self_similarity_matrix_reference(c, ga.get(), &self), 0);
  for (int f : {1, 2}) {
    // A face compared with itself gets the fixed value 100, and so does its subject.
    EXPECT_EQ(score(c, self->matrix, f, f), 100.0f);
    EXPECT_EQ(score(c, self->matrix, f, f, true), 100.0f);
  }
  const float across = score(c, self->matrix, 1, 2);
  zvr_release_similarity_matrix_reference(self);

  // Galleries and matrices keep their recognizer past the context and the library.
  EXPECT_EQ(zvr_finalize_context(c), 0);
  // Ends the library while the galleries and the matrix are still alive, then starts it anew. The
  // scores read afterwards must equal those stored in raw.
  zvr_finalize_sdk();
  ASSERT_EQ(zvr_initialize_sdk(models().path().c_str()), 0);
  zvr_context_type later = context(recognition_settings());
  zvr_similarity_matrix_type mm = m;
  // Works under a context of the new library session because its recognizer is of the same kind as
  // the one the matrix was made with.
  ASSERT_EQ(zvr_update_similarity_scores(later, &mm), 0);
  for (int q = 0; q < 2; ++q)
    for (int t = 0; t < 2; ++t) EXPECT_EQ(score(later, m, q + 1, 10 * (t + 1)), raw[q][t]);
  ASSERT_EQ(zvr_get_self_similarity_matrix_reference(later, ga.get(), &self), 0);
  // Compared exactly and not within a tolerance: the score must not change by even a rounding
  // step.
  EXPECT_EQ(score(later, self->matrix, 1, 2), across);
  zvr_release_similarity_matrix_reference(self);
  owned.reset();
  EXPECT_EQ(zvr_finalize_context(later), 0);
}

TEST_F(ScoreTest, MarksStalenessAndReservedScores) {
  zvr_context_type c = context(recognition_settings());
  Scene a = scene(0, 1);
  std::vector<face_ptr> fa = extracted(c, a);
  // Both galleries are filled with the same faces and the same ids, so the marks are the only
  // thing that could make a subject score differ from its face score.
  gallery_ptr ga = gallery_of(c, fa, {1, 2});
  gallery_ptr gb = gallery_of(c, fa, {1, 2});
  zvr_gallery_type h = ga.get();
  zvr_gallery_type hb = gb.get();
  ASSERT_EQ(zvr_set_subject_diff(c, &h, 1, 2), 0);
  ASSERT_EQ(zvr_set_subject_diff(c, &hb, 1, 2), 0);
  zvr_similarity_matrix_reference_type self = nullptr;
  ASSERT_EQ(zvr_get_self_similarity_matrix_reference(c, ga.get(), &self), 0);
  // The mark replaces the subject score by -100, while the score of the faces themselves stays as
  // computed. Setting it did not make the matrix stale.
  EXPECT_EQ(score(c, self->matrix, 1, 2, true), -100.0f);
  const float plain_pair = score(c, self->matrix, 1, 2);
  EXPECT_NE(plain_pair, -100.0f);
  zvr_similarity_matrix_type m = nullptr;
  ASSERT_EQ(zvr_compare_galleries(c, ga.get(), gb.get(), &m), 0);
  matrix_ptr owned(m, zvr_free_similarity_matrix);
  // Marks are per gallery: a query-target matrix gives the mean.
  EXPECT_EQ(score(c, m, 1, 2, true), score(c, m, 1, 2));

  // A face without templates scores -500; adding it makes the matrices stale.
  face_ptr bare = face(c, face_record(10, 10, 1, false));
  ASSERT_EQ(zvr_add_face(c, &h, bare.get(), 3, 3), 0);
  float value = 0;
  // Adding one face makes both kinds of matrix stale, and even the score of an old pair is refused
  // with 108 until the matrix is updated.
  EXPECT_EQ(zvr_get_face_similarity_score(c, m, 1, 1, &value), 108);
  EXPECT_EQ(zvr_get_face_similarity_score(c, self->matrix, 1, 1, &value), 108);
  zvr_similarity_matrix_type mm = m;
  ASSERT_EQ(zvr_update_similarity_scores(c, &mm), 0);
  // -500 stands for a face that cannot be compared. The subject score takes the same value,
  // because subject 3 has no other face.
  EXPECT_EQ(score(c, m, 3, 1), -500.0f);
  EXPECT_EQ(score(c, m, 3, 1, true), -500.0f);
  // Renaming a subject keeps the matrix current.
  ASSERT_EQ(zvr_change_subject_id(c, &h, 3, 30), 0);
  // Asked for by face id, which the rename of the subject leaves unchanged.
  EXPECT_EQ(score(c, m, 3, 1), -500.0f);
  zvr_release_similarity_matrix_reference(self);

  zvr_gallery_reference_type qr = nullptr, tr = nullptr;
  // Covers the rules for two handles in one call: a gallery cannot be compared with itself through
  // zvr_compare_galleries, and two outputs must not be the same variable.
  expect_codes({
      {"same gallery twice",
       [&] {
         zvr_similarity_matrix_type x = nullptr;
         return zvr_compare_galleries(c, ga.get(), ga.get(), &x);
       },
       111},
      {"compare: null output first",
       [&] { return zvr_compare_galleries(c, nullptr, nullptr, nullptr); }, 11},
      {"compare: null target",
       [&] {
         zvr_similarity_matrix_type x = nullptr;
         return zvr_compare_galleries(c, ga.get(), nullptr, &x);
       },
       8},
      {"references: same destination", [&] { return zvr_get_gallery_references(c, m, &qr, &qr); },
       112},
      {"references: null destination",
       [&] { return zvr_get_gallery_references(c, m, &qr, nullptr); }, 11},
      {"references: null matrix",
       [&] { return zvr_get_gallery_references(c, nullptr, nullptr, nullptr); }, 9},
      {"update: null pointer", [&] { return zvr_update_similarity_scores(c, nullptr); }, 11},
      {"score: unknown face", [&] { return zvr_get_face_similarity_score(c, m, 99, 1, &value); },
       104},
      {"score: unknown subject",
       [&] { return zvr_get_subject_similarity_score(c, m, 99, 1, &value); }, 105},
      {"score: null output", [&] { return zvr_get_face_similarity_score(c, m, 1, 1, nullptr); },
       11},
  });
  // The failing calls above named qr as an output and must not have left a reference in it that
  // nobody would release.
  EXPECT_EQ(qr, nullptr);
  ASSERT_EQ(zvr_get_gallery_references(c, m, &qr, &tr), 0);
  // The references lead to the very galleries that were compared, query first, and not to copies.
  EXPECT_EQ(qr->gallery, ga.get());
  EXPECT_EQ(tr->gallery, gb.get());
  zvr_release_gallery_reference(qr);
  zvr_release_gallery_reference(tr);

  // Another recognizer type.
  zvr_context_type fast = context(recognition_settings(2));
  zvr_similarity_matrix_reference_type other = nullptr;
  EXPECT_EQ(zvr_get_self_similarity_matrix_reference(fast, ga.get(), &other), 114);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(zvr_update_similarity_scores(fast, &mm), 114);
  zvr_similarity_matrix_type x = nullptr;
  EXPECT_EQ(zvr_compare_galleries(fast, ga.get(), gb.get(), &x), 114);
  EXPECT_EQ(zvr_finalize_context(fast), 0);
  owned.reset();
  EXPECT_EQ(zvr_finalize_context(c), 0);
}

// ---- Flat data ------------------------------------------------------------------------------

// length bytes placed so that they end where an unreadable page begins.
class Guarded_Bytes {
 public:
  // For 5000 bytes and pages of 4096 this gives 2 data pages plus the guard page, 3 in all.
  explicit Guarded_Bytes(std::size_t length)
      : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    pages_ = (length + page_ - 1) / page_ + 1;
    base_ = static_cast<unsigned char*>(
        mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // The last page becomes unreadable, so a read of even one byte past the data stops the program
    // at once and does not go unnoticed.
    mprotect(base_ + (pages_ - 1) * page_, page_, PROT_NONE);
  }
  ~Guarded_Bytes() { munmap(base_, pages_ * page_); }
  // Puts the bytes so that the last one touches the guard page. length must not exceed the size
  // given to the constructor. Each call may overwrite what the one before placed.
  unsigned char* place(const unsigned char* bytes, std::size_t length) {
    unsigned char* start = base_ + (pages_ - 1) * page_ - length;
    std::memcpy(start, bytes, length);
    return start;
  }

 private:
  // pages_ counts the guard page too, so pages_ - 1 pages hold data.
  std::size_t page_, pages_;
  unsigned char* base_;
};

TEST_F(EngineTest, FaceFlatForms) {
  zvr_context_type c = plain();
  Object rec = face_record(60, 50, 1.5f);
  rec.string = "Ada";
  face_ptr f = face(c, rec);
  zvr_flat_data_type flat{};
  ASSERT_EQ(zvr_flatten_face(c, f.get(), &flat), 0);
  std::vector<unsigned char> bytes = copy_of(flat);
  zvr_free_flat_data(flat);
  // A flat form starts with these four letters; a reader that finds something else treats the
  // bytes as damaged.
  EXPECT_EQ(std::memcmp(bytes.data(), "DATA", 4), 0);
  std::string version;
  dictionary_of(bytes.data(), static_cast<unsigned>(bytes.size())).get("sdk_version", version);
  EXPECT_EQ(version, "5.2.2");

  // Without "sdk_version", or with another one, the same face comes back.
  Data_Dictionary other = rec.to_data_dictionary();
  // Any version text will do, since the reader is expected to pay no attention to it.
  other.set("sdk_version", "0.0.1");
  for (std::vector<unsigned char> variant : {bytes_of(rec.to_data_dictionary()), bytes_of(other)}) {
    zvr_face_type back = nullptr;
    ASSERT_EQ(zvr_unflatten_face(c, flat_of(variant), &back), 0);
    face_ptr owned(back, zvr_free_face);
    ASSERT_EQ(zvr_flatten_face(c, back, &flat), 0);
    // The bytes agree although the inputs had no version or another one: the version is written
    // afresh when flattening and not carried along with the face.
    EXPECT_EQ(copy_of(flat), bytes);
    zvr_free_flat_data(flat);
    EXPECT_EQ(record(c, back).id, -1);
  }

  // Damage: a changed first byte, every truncation (ending at an unreadable page).
  zvr_face_type none = nullptr;
  std::vector<unsigned char> damaged = bytes;
  // Turns the first letter D into d, so the form no longer starts as it should while the rest
  // stays intact.
  damaged[0] ^= 0x20;
  EXPECT_EQ(zvr_unflatten_face(c, flat_of(damaged), &none), 86);
  Guarded_Bytes guard(bytes.size());
  // Every shorter length from 1 up is tried. Length 0 is left out because empty data is refused
  // earlier, with 81.
  for (std::size_t length = 1; length < bytes.size(); ++length) {
    zvr_flat_data_type cut{static_cast<unsigned>(length), guard.place(bytes.data(), length)};
    ASSERT_EQ(zvr_unflatten_face(c, cut, &none), 86) << length;
    zvr_face_list_type list{};
    // The same damage gives 93 from the list reader, which has no code of its own for corrupt
    // data.
    ASSERT_EQ(zvr_unflatten_face_list(c, cut, &list), 93) << length;
    EXPECT_EQ(list.length, 0);
    EXPECT_EQ(list.faces, nullptr);
  }
  EXPECT_EQ(none, nullptr);

  // A face is no list and a list is no face.
  zvr_face_type handles[] = {f.get(), f.get()};
  zvr_face_list_type two{2, handles, 0, nullptr};
  ASSERT_EQ(zvr_flatten_face_list(c, two, &flat), 0);
  std::vector<unsigned char> list_bytes = copy_of(flat);
  zvr_free_flat_data(flat);
  EXPECT_EQ(zvr_unflatten_face(c, flat_of(list_bytes), &none), 86);
  // Filled with garbage to show that the failing call replaces each field and does not leave the
  // old pointer to be freed.
  zvr_face_list_type list{5, reinterpret_cast<zvr_face_type*>(8), 1, nullptr};
  // A face is a well-formed dictionary without the keys of a list, so the answer is 103 and not
  // the 93 of damaged bytes.
  EXPECT_EQ(zvr_unflatten_face_list(c, flat_of(bytes), &list), 103);
  EXPECT_EQ(list.length, 0);
  EXPECT_EQ(list.faces, nullptr);
  EXPECT_EQ(list.source_name, nullptr);
  damaged = list_bytes;
  damaged[0] ^= 0x20;
  EXPECT_EQ(zvr_unflatten_face_list(c, flat_of(damaged), &list), 93);

  ASSERT_EQ(zvr_unflatten_face_list(c, flat_of(list_bytes), &list), 0);
  ASSERT_EQ(list.length, 2);
  EXPECT_EQ(list.source_name_length, 0);
  EXPECT_EQ(list.source_name, nullptr);
  // The list holds two separate face objects now, and each gives back exactly the bytes of the
  // single face that went in twice.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(zvr_flatten_face(c, list.faces[i], &flat), 0);
    EXPECT_EQ(copy_of(flat), bytes);
    zvr_free_flat_data(flat);
  }
  zvr_free_face_list(list);

  zvr_flat_data_type empty{};
  // For a single face the destination is judged last, while the list exports look at it before
  // anything else. An inconsistent list, such as a name length without a name, gives 75.
  expect_codes({
      {"flatten: null context", [&] { return zvr_flatten_face(nullptr, nullptr, nullptr); }, 1},
      {"flatten: null face", [&] { return zvr_flatten_face(c, nullptr, nullptr); }, 7},
      {"flatten: null destination", [&] { return zvr_flatten_face(c, f.get(), nullptr); }, 11},
      {"unflatten: empty data", [&] { return zvr_unflatten_face(c, empty, nullptr); }, 81},
      {"unflatten: null destination",
       [&] { return zvr_unflatten_face(c, flat_of(bytes), nullptr); }, 11},
      {"list: null destination beats the context",
       [&] { return zvr_flatten_face_list(nullptr, two, nullptr); }, 11},
      {"list: null face",
       [&] {
         zvr_face_type h[] = {nullptr};
         return zvr_flatten_face_list(c, {1, h, 0, nullptr}, &flat);
       },
       7},
      {"list: negative length",
       [&] {
         return zvr_flatten_face_list(c, {-1, nullptr, 0, nullptr}, &flat);
       },
       75},
      {"list: named length without a name",
       [&] {
         return zvr_flatten_face_list(c, {0, nullptr, 3, nullptr}, &flat);
       },
       75},
      {"unflatten list: null destination",
       [&] { return zvr_unflatten_face_list(nullptr, empty, nullptr); }, 11},
      {"unflatten list: empty data", [&] { return zvr_unflatten_face_list(c, empty, &list); }, 81},
  });
  // The failed list calls left zero and null in the record, so a free after an error would have
  // nothing to release.
  EXPECT_EQ(flat.length, 0u);
  EXPECT_EQ(flat.data, nullptr);
  EXPECT_EQ(zvr_finalize_context(c), 0);
}

TEST_F(EngineTest, FaceListSourceNames) {
  zvr_context_type c = plain();
  char name[] = "album";
  // The stored length only decides whether there is a name. A length of 3 still writes all of
  // "album", and a length of 0 writes no name although the pointer is set.
  const struct {
    const char* case_name;
    int stored_length;
    const char* expected;
  } rows[] = {{"whole name", 5, "album"}, {"length says 3", 3, "album"}, {"length 0", 0, nullptr}};
  for (const auto& r : rows) {
    zvr_flat_data_type flat{};
    ASSERT_EQ(zvr_flatten_face_list(c, {0, nullptr, r.stored_length, name}, &flat), 0);
    const Data_Dictionary d = dictionary_of(flat.data, flat.length);
    Array<Data_Dictionary> objects;
    // The "objects" entry is written even for a list without faces, so a reader can tell an empty
    // list from another kind of form.
    d.get("objects", objects);
    EXPECT_EQ(objects.size(), 0) << r.case_name;
    EXPECT_EQ(d.has_key("source_name"), r.expected != nullptr) << r.case_name;
    zvr_face_list_type list{};
    ASSERT_EQ(zvr_unflatten_face_list(c, flat, &list), 0);
    zvr_free_flat_data(flat);
    EXPECT_EQ(list.length, 0);
    EXPECT_EQ(list.faces, nullptr);
    if (r.expected == nullptr) {
      EXPECT_EQ(list.source_name, nullptr) << r.case_name;
      EXPECT_EQ(list.source_name_length, 0) << r.case_name;
    } else {
      EXPECT_STREQ(list.source_name, r.expected) << r.case_name;
      // The reader takes the length from the text itself, so the wrong 3 does not survive the
      // round trip.
      EXPECT_EQ(list.source_name_length, 5) << r.case_name;
    }
    zvr_free_face_list(list);
  }
  // "source_name" of another type.
  Data_Dictionary wrong;
  wrong.set("objects", Array<Data_Dictionary>());
  // A number where text is expected gives 117. The list had already been started by then, and the
  // failure must hand back an empty one.
  wrong.set("source_name", 3);
  std::vector<unsigned char> bytes = bytes_of(wrong);
  zvr_face_list_type list{};
  EXPECT_EQ(zvr_unflatten_face_list(c, flat_of(bytes), &list), 117);
  EXPECT_EQ(list.source_name, nullptr);

  // The old pointer is not freed by zvr_create_flat_data, only overwritten, so a record with
  // garbage in it is acceptable input.
  zvr_flat_data_type made{9, reinterpret_cast<unsigned char*>(8)};
  ASSERT_EQ(zvr_create_flat_data(0, &made), 0);
  EXPECT_EQ(made.length, 0u);
  EXPECT_EQ(made.data, nullptr);
  zvr_free_flat_data(made);
  ASSERT_EQ(zvr_create_flat_data(100, &made), 0);
  EXPECT_EQ(made.length, 100u);
  ASSERT_NE(made.data, nullptr);
  // Writes through the whole block, so memory-checking tools would notice one that is too short.
  std::memset(made.data, 0, 100);
  zvr_free_flat_data(made);
  EXPECT_EQ(zvr_create_flat_data(1, nullptr), 11);
  EXPECT_EQ(zvr_finalize_context(c), 0);
}

// ---- Golden bytes ---------------------------------------------------------------------------

std::vector<unsigned char> read_file(const std::string& path) {
  // Gives an empty vector when the file cannot be opened, so a golden file that is not there shows
  // up as a failed comparison.
  std::vector<unsigned char> bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  unsigned char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  std::fclose(file);
  return bytes;
}

// face_in.flat comes from an encoder written from the byte layout alone (face_flat.py); the
// library's own form of the same face is face_out.flat, which that script decodes to the same
// values. TD_WRITE_GOLDEN=1 rewrites face_out.flat.
TEST_F(EngineTest, GoldenFaceBytes) {
  const std::string dir = td_tree::source_dir() + "/sdk/testdata";
  std::vector<unsigned char> in = read_file(dir + "/face_in.flat");
  ASSERT_FALSE(in.empty());
  zvr_context_type c = plain();
  zvr_face_type f = nullptr;
  ASSERT_EQ(zvr_unflatten_face(c, flat_of(in), &f), 0);
  face_ptr owned(f, zvr_free_face);
  zvr_flat_data_type flat{};
  ASSERT_EQ(zvr_flatten_face(c, f, &flat), 0);
  const std::vector<unsigned char> out = copy_of(flat);
  zvr_free_flat_data(flat);
  // In rewrite mode the file is replaced just before it is compared, so the comparison passes by
  // itself; only the script below still judges the bytes.
  if (std::getenv("TD_WRITE_GOLDEN") != nullptr) {
    FILE* file = std::fopen((dir + "/face_out.flat").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(out.data(), 1, out.size(), file);
    std::fclose(file);
  }
  EXPECT_EQ(out, read_file(dir + "/face_out.flat"));
  const std::string check = "python3 " + dir + "/face_flat.py check " + dir + "/face_out.flat";
  // The script decodes the file by its own reading of the layout, so a mistake made equally by the
  // library's writer and reader would still be noticed.
  EXPECT_EQ(std::system(check.c_str()), 0);

  zvr_face_attributes_type a{};
  ASSERT_EQ(zvr_get_face_attributes(f, &a), 0);
  // These values are stored in face_in.flat; reading them through the exports shows that its
  // fields end up in the right places.
  EXPECT_EQ(a.track_id, 7);
  EXPECT_EQ(a.frame_number, 12);
  EXPECT_EQ(a.num_landmarks, 3);
  EXPECT_EQ(a.has_thumbnail, 1);
  zvr_string_type text{};
  ASSERT_EQ(zvr_get_face_string(c, f, &text), 0);
  EXPECT_STREQ(text.string, "Ada Lovelace");
  zvr_free_string(text);

  // The same face twice in a named list.
  std::vector<unsigned char> list_in = read_file(dir + "/face_list_in.flat");
  zvr_face_list_type list{};
  ASSERT_EQ(zvr_unflatten_face_list(c, flat_of(list_in), &list), 0);
  ASSERT_EQ(list.length, 2);
  EXPECT_EQ(list.source_name_length, 5);
  EXPECT_STREQ(list.source_name, "album");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(zvr_flatten_face(c, list.faces[i], &flat), 0);
    // Each face of the list flattens to the same bytes as the single face, so being stored in a
    // list changes nothing about it.
    EXPECT_EQ(copy_of(flat), out);
    zvr_free_flat_data(flat);
  }
  zvr_free_face_list(list);

  // Repeats the truncation test on a face with thumbnail, track and landmarks, whose longer form
  // has more places where a reader could run past the end.
  Guarded_Bytes guard(in.size());
  for (std::size_t length = 1; length < in.size(); ++length) {
    zvr_face_type none = nullptr;
    zvr_flat_data_type cut{static_cast<unsigned>(length), guard.place(in.data(), length)};
    ASSERT_EQ(zvr_unflatten_face(c, cut, &none), 86) << length;
  }
  EXPECT_EQ(zvr_finalize_context(c), 0);
}

// ---- Ranking, matching, representatives and clustering ---------------------------------------

std::vector<std::pair<int, float>> entries_of(zvr_score_list_type list) {
  // Pairs each id with its score in list order and frees the list. The pairs let the tests compare
  // id and score in one step.
  std::vector<std::pair<int, float>> out;
  for (int i = 0; i < list.length; ++i) out.emplace_back(list.ids[i], list.scores[i]);
  zvr_free_score_list(list);
  return out;
}

TEST_F(ScoreTest, RankingMatchingRepresentativesAndClusters) {
  zvr_context_type c = context(recognition_settings());
  Scene a = scene(0, 1);
  std::vector<face_ptr> fa = extracted(c, a);
  face_ptr bare = face(c, face_record(10, 10, 1, false));
  // Subjects 1 (faces 1, 2, 3), 2 (face 4), 3 (face 5), 4 (face 6, no templates).
  gallery_ptr g = gallery(c);
  zvr_gallery_type h = g.get();
  // The same two extracted faces are used several times. Faces 1, 3 and 5 are equal, as are 2 and
  // 4, which gives ties on purpose.
  const struct {
    int face, subject;
    zvr_face_type handle;
  } members[] = {{1, 1, fa[0].get()}, {2, 1, fa[1].get()}, {3, 1, fa[0].get()},
                 {4, 2, fa[1].get()}, {5, 3, fa[0].get()}, {6, 4, bare.get()}};
  for (const auto& m : members) ASSERT_EQ(zvr_add_face(c, &h, m.handle, m.subject, m.face), 0);
  zvr_similarity_matrix_reference_type self = nullptr;
  ASSERT_EQ(zvr_get_self_similarity_matrix_reference(c, g.get(), &self), 0);
  zvr_score_list_type list{};
  // Asks for up to 10 subjects similar to subject 1 with a lowest score of -100. Subject 1 itself
  // is part of the answer and comes first with 100.
  ASSERT_EQ(zvr_get_ranked_subject_list(c, self->matrix, 1, 10, -100.0f, &list), 0);
  const auto ranked = entries_of(list);
  ASSERT_EQ(ranked.size(), 3u);  // subject 4 has no comparable templates
  EXPECT_EQ(ranked[0], std::make_pair(1, 100.0f));
  EXPECT_EQ(ranked[1].first, 2);  // equal scores: subject-table order
  EXPECT_EQ(ranked[2].first, 3);
  ASSERT_EQ(zvr_set_subject_diff(c, &h, 1, 3), 0);
  ASSERT_EQ(zvr_get_ranked_subject_list(c, self->matrix, 1, 10, -100.0f, &list), 0);
  // The mark sets the score of subject 3 to -100. It stays in the list, since the limit of -100 is
  // inclusive, but moves to the end.
  EXPECT_EQ(entries_of(list).back(), std::make_pair(3, -100.0f));
  // A limit of 31 empties the list. Even subject 1 drops out, although it is shown with 100, so
  // the limit is not applied to that value. The two arrays are allocated all the same.
  ASSERT_EQ(zvr_get_ranked_subject_list(c, self->matrix, 1, 10, 31.0f, &list), 0);
  EXPECT_EQ(list.length, 0);
  EXPECT_NE(list.scores, nullptr);
  EXPECT_NE(list.ids, nullptr);
  zvr_free_score_list(list);

  // Best matches: query subjects 1 and 2 against a gallery of one subject.
  gallery_ptr one = gallery(c);
  zvr_gallery_type ho = one.get();
  ASSERT_EQ(zvr_add_face(c, &ho, fa[0].get(), 9, 9), 0);
  zvr_similarity_matrix_type m = nullptr;
  ASSERT_EQ(zvr_compare_galleries(c, g.get(), one.get(), &m), 0);
  matrix_ptr owned(m, zvr_free_similarity_matrix);
  int ids[] = {1, 2};
  // With the flag set, a target subject is given to one query only. Two queries compete for
  // subject 9, and the loser gets id -1 with score -100.
  ASSERT_EQ(zvr_get_best_matching_subjects(c, m, {2, ids}, 1, &list), 0);
  auto best = entries_of(list);
  ASSERT_EQ(best.size(), 2u);
  // The comparisons count as 0 or 1, so the sum says that exactly one of the two won, without
  // fixing which.
  EXPECT_EQ((best[0].first == 9) + (best[1].first == 9), 1);
  EXPECT_TRUE(best[0] == std::make_pair(-1, -100.0f) || best[1] == std::make_pair(-1, -100.0f));
  // Without the flag, both queries may name the same target.
  ASSERT_EQ(zvr_get_best_matching_subjects(c, m, {2, ids}, 0, &list), 0);
  best = entries_of(list);
  EXPECT_EQ(best[0].first, 9);
  EXPECT_EQ(best[1].first, 9);
  // Both subjects form one cluster, which is treated as a single query and so gets a single
  // answer.
  zvr_id_list_type members_of[] = {{2, ids}};
  ASSERT_EQ(zvr_get_best_matching_subjects_for_clusters(c, m, {1, members_of}, 1, &list), 0);
  EXPECT_EQ(entries_of(list).at(0).first, 9);

  // Representatives and trimming.
  zvr_id_list_type faces{};
  ASSERT_EQ(zvr_get_representative_faces_for_subjects(c, g.get(), 3, &faces), 0);
  // No subject has more than 3 faces, so the limit of 3 leaves nobody out, not even face 6, which
  // has no templates.
  EXPECT_EQ(ids_of(faces), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // Unlike the call above, this changes the gallery: subject 1 keeps one of its three faces. Which
  // one is up to the models, so only the count is checked. The subjects themselves stay.
  ASSERT_EQ(zvr_trim_subjects_to_representative_faces(c, &h, 1), 0);
  ASSERT_EQ(zvr_get_face_id_list_for_subject(c, g.get(), 1, &faces), 0);
  EXPECT_EQ(ids_of(faces).size(), 1u);
  ASSERT_EQ(zvr_get_subject_id_list(c, g.get(), &faces), 0);
  EXPECT_EQ(ids_of(faces), (std::vector<int>{1, 2, 3, 4}));

  // Clusters.
  zvr_cluster_list_type clusters{};
  // At aggressiveness 0 the four subjects stay apart. The ids in a cluster are subject ids, not
  // face ids.
  ASSERT_EQ(zvr_cluster_gallery(c, &h, 0, &clusters), 0);
  ASSERT_EQ(clusters.length, 4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(clusters.clusters[i].length, 1);
    EXPECT_EQ(clusters.clusters[i].ids[0], i + 1);
  }
  zvr_free_cluster_list(clusters);
  ASSERT_EQ(zvr_cluster_gallery(c, &h, 10, &clusters), 0);
  int total = 0;
  for (int i = 0; i < clusters.length; ++i) total += clusters.clusters[i].length;
  // How the subjects are grouped at 10 depends on the models, but each of the four has to turn up
  // once, so the total is still 4.
  EXPECT_EQ(total, 4);
  zvr_free_cluster_list(clusters);

  // Transitive matching makes the matrix stale until the next update.
  zvr_similarity_matrix_type mm = m;
  int enabled = -1;
  ASSERT_EQ(zvr_enable_transitive_matching(c, &mm), 0);
  // Enabling twice is allowed and has no further effect.
  ASSERT_EQ(zvr_enable_transitive_matching(c, &mm), 0);
  ASSERT_EQ(zvr_is_transitive_matching_enabled(c, m, &enabled), 0);
  EXPECT_EQ(enabled, 1);
  float value = 0;
  // The setting changed how scores are made, so the old ones are refused with 108 until the update
  // below.
  EXPECT_EQ(zvr_get_face_similarity_score(c, m, 1, 9, &value), 108);
  ASSERT_EQ(zvr_update_similarity_scores(c, &mm), 0);
  EXPECT_EQ(zvr_get_face_similarity_score(c, m, 1, 9, &value), 0);
  ASSERT_EQ(zvr_disable_transitive_matching(c, &mm), 0);
  ASSERT_EQ(zvr_is_transitive_matching_enabled(c, m, &enabled), 0);
  EXPECT_EQ(enabled, 0);

  // The pointer is valid and the length 0, so this is a well-formed id list. It is refused as a
  // cluster, with 51, for being empty.
  zvr_id_list_type empty_member{0, ids};
  // zvr_cluster_gallery looks at its output before the context, so that it can put the failure
  // values there. A best-match search needs a matrix of two galleries, so the self matrix is
  // refused with 110.
  expect_codes({
      {"ranked: max 0", [&] { return zvr_get_ranked_subject_list(c, m, 1, 0, 0, &list); }, 84},
      {"ranked: null output", [&] { return zvr_get_ranked_subject_list(c, m, 1, 0, 0, nullptr); },
       11},
      {"ranked: unknown subject",
       [&] { return zvr_get_ranked_subject_list(c, m, 77, 3, 0, &list); }, 105},
      {"best: self matrix",
       [&] {
         return zvr_get_best_matching_subjects(c, self->matrix, {2, ids}, 1, &list);
       },
       110},
      {"best: bad id list",
       [&] {
         return zvr_get_best_matching_subjects(c, m, {2, nullptr}, 1, &list);
       },
       47},
      {"clusters: an empty cluster",
       [&] {
         return zvr_get_best_matching_subjects_for_clusters(c, m, {1, &empty_member}, 1, &list);
       },
       51},
      {"representatives: max 0",
       [&] { return zvr_get_representative_faces_for_subjects(c, g.get(), 0, &faces); }, 71},
      {"trim: max 0", [&] { return zvr_trim_subjects_to_representative_faces(c, &h, 0); }, 71},
      {"trim: null pointer",
       [&] { return zvr_trim_subjects_to_representative_faces(c, nullptr, 1); }, 11},
      {"cluster: null output beats a null context",
       [&] { return zvr_cluster_gallery(nullptr, nullptr, 0, nullptr); }, 11},
      {"cluster: aggressiveness 11", [&] { return zvr_cluster_gallery(c, &h, 11, &clusters); }, 61},
      {"transitive: null pointer", [&] { return zvr_enable_transitive_matching(c, nullptr); }, 11},
      {"transitive: null output", [&] { return zvr_is_transitive_matching_enabled(c, m, nullptr); },
       11},
  });
  EXPECT_EQ(clusters.length, -1);
  EXPECT_EQ(clusters.clusters, nullptr);
  // Another face in the query gallery makes the matrix stale, and a search in it is refused just
  // as a single score is.
  ASSERT_EQ(zvr_add_face(c, &h, fa[0].get(), 1, 100), 0);
  EXPECT_EQ(zvr_get_best_matching_subjects(c, m, {2, ids}, 1, &list), 108);
  zvr_release_similarity_matrix_reference(self);
  owned.reset();
  EXPECT_EQ(zvr_finalize_context(c), 0);
}

// ---- Gallery groups -------------------------------------------------------------------------

using group_ptr = std::unique_ptr<zvr_gallery_group_struct, decltype(&zvr_free_gallery_group)>;

TEST_F(ScoreTest, GalleryGroups) {
  zvr_context_type c = context(recognition_settings());
  Scene a = scene(0, 1);
  std::vector<face_ptr> fa = extracted(c, a);
  zvr_gallery_group_type made = nullptr;
  ASSERT_EQ(zvr_create_gallery_group(c, &made), 0);
  group_ptr group(made, zvr_free_gallery_group);
  zvr_gallery_group_type h = made;

  int n = 0;
  zvr_id_list_type ids{}, second{};
  ASSERT_EQ(zvr_get_num_galleries_in_gallery_group(c, made, &n), 0);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(zvr_get_gallery_id_list_from_gallery_group(c, made, &ids), 0);
  EXPECT_TRUE(ids_of(ids).empty());
  // The values of a new group: one representative face per subject and a straggler cutoff of 1.
  ASSERT_EQ(zvr_get_num_representative_faces(c, made, &n), 0);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(zvr_get_straggler_cutoff(c, made, &n), 0);
  EXPECT_EQ(n, 1);

  // Two galleries sharing subject 1; the second id 7 is refused and stays the caller's.
  gallery_ptr first = gallery_of(c, fa, {1, 2});
  gallery_ptr second_gallery = gallery_of(c, fa, {1, 3});
  gallery_ptr third = gallery_of(c, fa, {4, 5});
  // A move takes the gallery over. The smart pointer gives it up first, because the group frees it
  // from now on, and the export sets g1 to null as a sign of that.
  zvr_gallery_type g1 = first.release();
  ASSERT_EQ(zvr_move_gallery_to_gallery_group(c, &h, &g1, 7), 0);
  EXPECT_EQ(g1, nullptr);
  zvr_gallery_type g3 = third.get();
  // Id 7 is in use, so the gallery is refused. g3 is left as it was, and third still owns the
  // gallery.
  EXPECT_EQ(zvr_move_gallery_to_gallery_group(c, &h, &g3, 7), 107);
  EXPECT_EQ(g3, third.get());
  zvr_gallery_reference_type ref = nullptr;
  ASSERT_EQ(zvr_get_gallery_reference_from_gallery_group(c, made, 7, &ref), 0);
  // A gallery that is already in a group cannot be moved again, not even under the free id 8,
  // since it would then have two owners.
  zvr_gallery_type member = ref->gallery;
  EXPECT_EQ(zvr_move_gallery_to_gallery_group(c, &h, &member, 8), 115);
  zvr_release_gallery_reference(ref);
  zvr_gallery_type g2 = second_gallery.release();
  ASSERT_EQ(zvr_move_gallery_to_gallery_group(c, &h, &g2, 9), 0);
  ASSERT_EQ(zvr_get_gallery_id_list_from_gallery_group(c, made, &ids), 0);
  EXPECT_EQ(ids_of(ids), (std::vector<int>{7, 9}));

  // Differences: one pair per two subjects, none for a subject with itself.
  ASSERT_EQ(zvr_set_subject_diff_in_gallery_group(c, &h, 5, 3), 0);
  ASSERT_EQ(zvr_set_subject_diff_in_gallery_group(c, &h, 3, 5), 0);
  ASSERT_EQ(zvr_set_subject_diff_in_gallery_group(c, &h, 4, 4), 0);
  // The two lists run in parallel: entry i of the first and entry i of the second form one pair.
  ASSERT_EQ(zvr_get_subject_diff_pairs_from_gallery_group(c, made, &ids, &second), 0);
  EXPECT_EQ(ids_of(ids), std::vector<int>{3});
  EXPECT_EQ(ids_of(second), std::vector<int>{5});
  ASSERT_EQ(zvr_get_subject_diffs_from_gallery_group(c, made, 5, &ids), 0);
  EXPECT_EQ(ids_of(ids), std::vector<int>{3});
  // Clearing finds the pair whichever way round it is named.
  ASSERT_EQ(zvr_clear_subject_diff_in_gallery_group(c, &h, 3, 5), 0);
  ASSERT_EQ(zvr_get_subject_diffs_from_gallery_group(c, made, 5, &ids), 0);
  EXPECT_TRUE(ids_of(ids).empty());
  ASSERT_EQ(zvr_set_subject_diff_in_gallery_group(c, &h, 2, 3), 0);
  ASSERT_EQ(zvr_clear_all_subject_diffs_in_gallery_group(c, &h), 0);
  ASSERT_EQ(zvr_get_subject_diff_pairs_from_gallery_group(c, made, &ids, &second), 0);
  EXPECT_TRUE(ids_of(ids).empty());
  EXPECT_TRUE(ids_of(second).empty());

  ASSERT_EQ(zvr_set_num_representative_faces(c, &h, 2), 0);
  ASSERT_EQ(zvr_get_num_representative_faces(c, made, &n), 0);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(zvr_set_straggler_cutoff(c, &h, 0), 0);
  ASSERT_EQ(zvr_get_straggler_cutoff(c, made, &n), 0);
  // A cutoff of 0 is allowed; the table below shows that -1 is not. The number of representative
  // faces must be at least 1.
  EXPECT_EQ(n, 0);

  // Clusters cover the subjects 1, 2, 3 once; asked again they are the same.
  zvr_cluster_list_type clusters{};
  // Copies each cluster into a vector of its own and frees the list, so two results can be
  // compared as plain values.
  auto subjects_of = [](zvr_cluster_list_type list) {
    std::vector<std::vector<int>> out;
    for (int i = 0; i < list.length; ++i) {
      out.emplace_back(list.clusters[i].ids, list.clusters[i].ids + list.clusters[i].length);
    }
    zvr_free_cluster_list(list);
    return out;
  };
  ASSERT_EQ(zvr_cluster_gallery_group(c, &h, 0, &clusters), 0);
  const auto at_zero = subjects_of(clusters);
  int count = 0;
  for (const auto& cluster : at_zero) count += static_cast<int>(cluster.size());
  // Subject 1 is in both galleries and counts once, which gives 1, 2 and 3.
  EXPECT_EQ(count, 3);
  ASSERT_EQ(zvr_cluster_gallery_group(c, &h, 0, &clusters), 0);
  EXPECT_EQ(subjects_of(clusters), at_zero);

  // Ranked lists keep raw scores: the subject itself shows +30.
  zvr_score_list_type ranked{};
  ASSERT_EQ(zvr_get_ranked_subject_list_from_gallery_group(c, made, 1, 10, -100.0f, &ranked), 0);
  ASSERT_GE(ranked.length, 1);
  EXPECT_EQ(ranked.ids[0], 1);
  // A group shows 30 for the subject itself, where the ranked list of a self matrix showed 100.
  EXPECT_EQ(ranked.scores[0], 30.0f);
  zvr_free_score_list(ranked);

  // Its gallery is of another recognizer, so the group refuses to take it in, and other keeps the
  // ownership.
  zvr_context_type fast = context(recognition_settings(2));
  gallery_ptr other = gallery(fast);
  zvr_gallery_type go = other.get();
  zvr_gallery_group_type null_group = nullptr;
  // In a move the group is judged before the gallery, and each side has two codes: one for a null
  // pointer and one for a null handle behind it. Reading calls look at their outputs first.
  expect_codes({
      {"move: other recognizer", [&] { return zvr_move_gallery_to_gallery_group(c, &h, &go, 20); },
       114},
      {"move: null gallery pointer",
       [&] { return zvr_move_gallery_to_gallery_group(c, &h, nullptr, 20); }, 12},
      {"move: null gallery",
       [&] {
         zvr_gallery_type none = nullptr;
         return zvr_move_gallery_to_gallery_group(c, &h, &none, 20);
       },
       8},
      {"move: null group",
       [&] { return zvr_move_gallery_to_gallery_group(c, &null_group, &go, 20); }, 10},
      {"move: null group pointer",
       [&] { return zvr_move_gallery_to_gallery_group(c, nullptr, &go, 20); }, 11},
      {"remove: unknown id", [&] { return zvr_remove_gallery_from_gallery_group(c, &h, 99); }, 106},
      {"reference: unknown id",
       [&] { return zvr_get_gallery_reference_from_gallery_group(c, made, 99, &ref); }, 106},
      {"representatives 0", [&] { return zvr_set_num_representative_faces(c, &h, 0); }, 62},
      {"straggler -1", [&] { return zvr_set_straggler_cutoff(c, &h, -1); }, 63},
      {"read: null output beats a null context",
       [&] { return zvr_get_num_galleries_in_gallery_group(nullptr, nullptr, nullptr); }, 11},
      {"read: null group", [&] { return zvr_get_num_galleries_in_gallery_group(c, nullptr, &n); },
       10},
      {"pairs: second output null",
       [&] { return zvr_get_subject_diff_pairs_from_gallery_group(c, made, &ids, nullptr); }, 11},
      {"cluster: aggressiveness 11",
       [&] { return zvr_cluster_gallery_group(c, &h, 11, &clusters); }, 61},
      {"cluster: aggressiveness -1",
       [&] { return zvr_cluster_gallery_group(c, &h, -1, &clusters); }, 61},
      {"cluster: other recognizer",
       [&] { return zvr_cluster_gallery_group(fast, &h, 3, &clusters); }, 114},
      {"ranked: other recognizer",
       [&] { return zvr_get_ranked_subject_list_from_gallery_group(fast, made, 1, 3, 0, &ranked); },
       114},
      {"ranked: max 0",
       [&] { return zvr_get_ranked_subject_list_from_gallery_group(c, made, 1, 0, 0, &ranked); },
       84},
      {"ranked: unknown subject",
       [&] { return zvr_get_ranked_subject_list_from_gallery_group(c, made, 99, 3, 0, &ranked); },
       105},
      {"no comparison", [&] { return zvr_create_gallery_group(plain_context(), &made); }, 98},
  });
  // Failed reads overwrite their outputs: -1 for numbers and lengths, null for pointers. The
  // earlier values of n, ref, ids, clusters and ranked are gone.
  EXPECT_EQ(n, -1);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(ids.length, -1);
  EXPECT_EQ(clusters.length, -1);
  EXPECT_EQ(clusters.clusters, nullptr);
  EXPECT_EQ(ranked.length, -1);
  EXPECT_EQ(go, other.get());

  ASSERT_EQ(zvr_remove_gallery_from_gallery_group(c, &h, 9), 0);
  // made was also the destination of the last row above. It is still usable, so the refused
  // zvr_create_gallery_group did not write to it.
  ASSERT_EQ(zvr_get_num_galleries_in_gallery_group(c, made, &n), 0);
  EXPECT_EQ(n, 1);
  other.reset();
  group.reset();  // frees the member galleries too
  EXPECT_EQ(zvr_finalize_context(fast), 0);
  EXPECT_EQ(zvr_finalize_context(c), 0);
}

// ---- Gallery, matrix and group flat forms ----------------------------------------------------

TEST_F(ScoreTest, GalleryMatrixAndGroupFlatForms) {
  zvr_context_type c = context(recognition_settings());
  // A second context of the same recognizer reads back what the first one wrote.
  zvr_context_type later = context(recognition_settings());
  Scene a = scene(0, 1);
  std::vector<face_ptr> fa = extracted(c, a);
  gallery_ptr ga = gallery_of(c, fa, {1, 2});
  gallery_ptr gb = gallery_of(c, fa, {3, 4});
  zvr_gallery_type h = ga.get();
  ASSERT_EQ(zvr_set_subject_diff(c, &h, 1, 2), 0);
  ASSERT_EQ(zvr_set_subject_string(c, &h, 2, "Grace"), 0);
  ASSERT_EQ(zvr_set_gallery_string(c, &h, "family"), 0);
  auto flat_bytes = [](int code, zvr_flat_data_type flat) {
    EXPECT_EQ(code, 0);
    std::vector<unsigned char> bytes = copy_of(flat);
    zvr_free_flat_data(flat);
    return bytes;
  };
  zvr_flat_data_type flat{};
  std::vector<unsigned char> gallery_bytes =
      flat_bytes(zvr_flatten_gallery(c, ga.get(), &flat), flat);

  // Read back under another context: the same faces, subjects, strings and marks.
  zvr_gallery_type read = nullptr;
  ASSERT_EQ(zvr_unflatten_gallery(later, flat_of(gallery_bytes), &read), 0);
  gallery_ptr back(read, zvr_free_gallery);
  zvr_id_list_type ids{};
  ASSERT_EQ(zvr_get_face_id_list(later, read, &ids), 0);
  EXPECT_EQ(ids_of(ids), (std::vector<int>{1, 2}));
  ASSERT_EQ(zvr_get_subject_diffs(later, read, 1, &ids), 0);
  EXPECT_EQ(ids_of(ids), std::vector<int>{2});
  zvr_string_type text{};
  ASSERT_EQ(zvr_get_subject_string(later, read, 2, &text), 0);
  EXPECT_STREQ(text.string, "Grace");
  zvr_free_string(text);
  // Flattening the copy gives the same bytes, so nothing the form holds was lost or put in another
  // order.
  EXPECT_EQ(flat_bytes(zvr_flatten_gallery(later, read, &flat), flat), gallery_bytes);

  // Matrices: a self matrix is refused; a query-target one comes back as three objects.
  zvr_similarity_matrix_reference_type self = nullptr;
  ASSERT_EQ(zvr_get_self_similarity_matrix_reference(c, ga.get(), &self), 0);
  // A self matrix belongs to its gallery and is stored along with it, so it has no form of its own
  // and is refused with 113.
  EXPECT_EQ(zvr_flatten_similarity_matrix(c, self->matrix, &flat), 113);
  zvr_release_similarity_matrix_reference(self);
  zvr_similarity_matrix_type m = nullptr;
  ASSERT_EQ(zvr_compare_galleries(c, ga.get(), gb.get(), &m), 0);
  matrix_ptr owned(m, zvr_free_similarity_matrix);
  std::vector<unsigned char> matrix_bytes =
      flat_bytes(zvr_flatten_similarity_matrix(c, m, &flat), flat);
  zvr_gallery_type q = nullptr, t = nullptr;
  zvr_similarity_matrix_type mr = nullptr;
  // The two galleries would be written to one variable and one of them lost. The call is refused
  // before anything is stored, so q is still null.
  EXPECT_EQ(zvr_unflatten_similarity_matrix(later, flat_of(matrix_bytes), &q, &q, &mr), 112);
  EXPECT_EQ(q, nullptr);
  // The form contains both galleries as well as the scores, so reading it gives three handles,
  // each to be freed by the caller.
  ASSERT_EQ(zvr_unflatten_similarity_matrix(later, flat_of(matrix_bytes), &q, &t, &mr), 0);
  // The score can be read at once; a matrix that was read back does not need an update first.
  EXPECT_EQ(score(later, mr, 1, 3), score(c, m, 1, 3));
  EXPECT_EQ(flat_bytes(zvr_flatten_similarity_matrix(later, mr, &flat), flat), matrix_bytes);
  zvr_free_similarity_matrix(mr);
  zvr_free_gallery(q);
  zvr_free_gallery(t);

  // Groups.
  zvr_gallery_group_type group = nullptr;
  ASSERT_EQ(zvr_create_gallery_group(c, &group), 0);
  // Gives the gallery up before the move, because the group frees it together with itself.
  zvr_gallery_type moved = back.release();
  ASSERT_EQ(zvr_move_gallery_to_gallery_group(c, &group, &moved, 5), 0);
  std::vector<unsigned char> group_bytes =
      flat_bytes(zvr_flatten_gallery_group(c, group, &flat), flat);
  zvr_free_gallery_group(group);
  ASSERT_EQ(zvr_unflatten_gallery_group(later, flat_of(group_bytes), &group), 0);
  int n = 0;
  ASSERT_EQ(zvr_get_num_galleries_in_gallery_group(later, group, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(flat_bytes(zvr_flatten_gallery_group(later, group, &flat), flat), group_bytes);
  zvr_free_gallery_group(group);

  // Every form through every reader.
  std::vector<unsigned char> face_bytes = flat_bytes(zvr_flatten_face(c, fa[0].get(), &flat), flat);
  Data_Dictionary no_query =
      dictionary_of(matrix_bytes.data(), static_cast<unsigned>(matrix_bytes.size()));
  // Puts a number where the query gallery belongs. The rest is still a matrix form, so the reader
  // gets as far as that gallery and reports a null gallery, 8.
  no_query.set("query_gallery", 5);
  std::vector<unsigned char> matrix_without_query = bytes_of(no_query);
  // Each form is given to the three readers, and the numbers are the codes expected from them: 0
  // for the reader of its own kind, otherwise 87, 88 or 89 depending on the reader and not on the
  // form.
  struct form {
    const char* name;
    std::vector<unsigned char>* bytes;
    int as_gallery, as_matrix, as_group;
  } forms[] = {{"face", &face_bytes, 87, 88, 89},
               {"gallery", &gallery_bytes, 0, 88, 89},
               {"matrix", &matrix_bytes, 87, 0, 89},
               {"group", &group_bytes, 87, 88, 0},
               {"matrix without its query gallery", &matrix_without_query, 87, 8, 89}};
  for (form& f : forms) {
    zvr_gallery_type g = nullptr;
    EXPECT_EQ(zvr_unflatten_gallery(later, flat_of(*f.bytes), &g), f.as_gallery) << f.name;
    // Runs after failures as well, when g is still null, so the free functions have to accept
    // null.
    zvr_free_gallery(g);
    q = t = nullptr;
    mr = nullptr;
    EXPECT_EQ(zvr_unflatten_similarity_matrix(later, flat_of(*f.bytes), &q, &t, &mr), f.as_matrix)
        << f.name;
    zvr_free_similarity_matrix(mr);
    zvr_free_gallery(q);
    zvr_free_gallery(t);
    zvr_gallery_group_type gg = nullptr;
    EXPECT_EQ(zvr_unflatten_gallery_group(later, flat_of(*f.bytes), &gg), f.as_group) << f.name;
    zvr_free_gallery_group(gg);
    std::vector<unsigned char> damaged = *f.bytes;
    // With its first letter changed no form is recognised, and each reader answers with its own
    // corrupt code, even for the kind it normally accepts.
    damaged[0] ^= 0x20;
    EXPECT_EQ(zvr_unflatten_gallery(later, flat_of(damaged), &g), 87) << f.name;
    EXPECT_EQ(zvr_unflatten_similarity_matrix(later, flat_of(damaged), &q, &t, &mr), 88) << f.name;
    EXPECT_EQ(zvr_unflatten_gallery_group(later, flat_of(damaged), &gg), 89) << f.name;
    // Half a form starts correctly and ends too early, which the memory readers report with the
    // same corrupt codes.
    std::vector<unsigned char> cut(f.bytes->begin(), f.bytes->begin() + f.bytes->size() / 2);
    EXPECT_EQ(zvr_unflatten_gallery(later, flat_of(cut), &g), 87) << f.name;
    EXPECT_EQ(zvr_unflatten_gallery_group(later, flat_of(cut), &gg), 89) << f.name;
  }

  // A group of another recognizer type.
  zvr_context_type fast = context(recognition_settings(2));
  ASSERT_EQ(zvr_create_gallery_group(fast, &group), 0);
  std::vector<unsigned char> fast_group =
      flat_bytes(zvr_flatten_gallery_group(fast, group, &flat), flat);
  zvr_free_gallery_group(group);
  group = nullptr;
  // The form itself is sound, but it was made with recognizer 2 and the reading context uses 0, so
  // the answer is 114 and not a corrupt code.
  EXPECT_EQ(zvr_unflatten_gallery_group(c, flat_of(fast_group), &group), 114);
  EXPECT_EQ(group, nullptr);
  zvr_context_type none = plain();
  EXPECT_EQ(zvr_flatten_gallery(none, ga.get(), &flat), 98);
  EXPECT_EQ(zvr_unflatten_gallery_group(none, flat_of(group_bytes), &group), 98);
  owned.reset();
  for (zvr_context_type x : {c, later, fast, none}) EXPECT_EQ(zvr_finalize_context(x), 0);
}

// ---- Files ----------------------------------------------------------------------------------

// A temporary folder, removed with its files.
class Temp_Folder {
 public:
  Temp_Folder() {
    // mkdtemp fills in the last six letters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/sdk_files_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  // Deletes whatever is in the folder, so files left by a test that stopped early go too.
  ~Temp_Folder() { std::system(("rm -rf " + path_).c_str()); }
  // Only joins the names. The file need not exist, which the tests use to build paths that cannot
  // be opened.
  std::string operator/(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST_F(ScoreTest, FilesOfFlatDataGalleriesMatricesAndGroups) {
  zvr_context_type c = context(recognition_settings());
  Scene a = scene(0, 1);
  std::vector<face_ptr> fa = extracted(c, a);
  gallery_ptr ga = gallery_of(c, fa, {1, 2});
  gallery_ptr gb = gallery_of(c, fa, {3, 4});
  Temp_Folder dir;
  const std::string gallery_file = dir / "gallery.bin", flat_file = dir / "flat.bin";
  zvr_flat_data_type flat{};
  ASSERT_EQ(zvr_flatten_gallery(c, ga.get(), &flat), 0);
  const std::vector<unsigned char> gallery_bytes = copy_of(flat);

  // Crosswise: flat data written is a gallery file, a gallery file is flat data.
  ASSERT_EQ(zvr_write_flat_data(c, flat_file.c_str(), flat), 0);
  zvr_free_flat_data(flat);
  zvr_gallery_type read = nullptr;
  ASSERT_EQ(zvr_read_gallery(c, flat_file.c_str(), &read), 0);
  zvr_free_gallery(read);
  ASSERT_EQ(zvr_write_gallery(c, gallery_file.c_str(), ga.get()), 0);
  ASSERT_EQ(zvr_read_flat_data(c, gallery_file.c_str(), &flat), 0);
  EXPECT_EQ(copy_of(flat), gallery_bytes);
  ASSERT_EQ(zvr_unflatten_gallery(c, flat, &read), 0);
  zvr_free_gallery(read);
  zvr_free_flat_data(flat);

  // A longer file is cut to the new length; extra bytes after a gallery are not read.
  std::vector<unsigned char> three = {1, 2, 3};
  // The gallery file is overwritten with three bytes. If the old content were not cut off, its
  // remains would be read back after them.
  ASSERT_EQ(zvr_write_flat_data(c, gallery_file.c_str(), flat_of(three)), 0);
  ASSERT_EQ(zvr_read_flat_data(c, gallery_file.c_str(), &flat), 0);
  EXPECT_EQ(copy_of(flat), three);
  zvr_free_flat_data(flat);
  std::vector<unsigned char> longer = gallery_bytes;
  // Four bytes follow the complete form. The gallery reader stops where its dictionary ends and
  // does not see them.
  longer.insert(longer.end(), {9, 9, 9, 9});
  ASSERT_EQ(zvr_write_flat_data(c, gallery_file.c_str(), flat_of(longer)), 0);
  ASSERT_EQ(zvr_read_gallery(c, gallery_file.c_str(), &read), 0);
  zvr_free_gallery(read);

  // Empty and foreign files.
  const std::string empty_file = dir / "empty.bin", face_file = dir / "face.bin";
  std::fclose(std::fopen(empty_file.c_str(), "wb"));
  // Reading an empty file succeeds with length 0. It is the later use of the empty record, in
  // reading a gallery or writing a file, that is refused with 81.
  ASSERT_EQ(zvr_read_flat_data(c, empty_file.c_str(), &flat), 0);
  EXPECT_EQ(flat.length, 0u);
  EXPECT_EQ(zvr_unflatten_gallery(c, flat, &read), 81);
  EXPECT_EQ(zvr_write_flat_data(c, flat_file.c_str(), flat), 81);
  zvr_free_flat_data(flat);
  // A sound file of the wrong kind, needed below for the gallery reader.
  ASSERT_EQ(zvr_flatten_face(c, fa[0].get(), &flat), 0);
  ASSERT_EQ(zvr_write_flat_data(c, face_file.c_str(), flat), 0);
  zvr_free_flat_data(flat);

  // Matrices and groups.
  zvr_similarity_matrix_type m = nullptr;
  ASSERT_EQ(zvr_compare_galleries(c, ga.get(), gb.get(), &m), 0);
  matrix_ptr owned(m, zvr_free_similarity_matrix);
  const std::string matrix_file = dir / "matrix.bin", group_file = dir / "group.bin";
  ASSERT_EQ(zvr_write_similarity_matrix(c, matrix_file.c_str(), m), 0);
  zvr_gallery_type q = nullptr, t = nullptr;
  zvr_similarity_matrix_type mr = nullptr;
  ASSERT_EQ(zvr_read_similarity_matrix(c, matrix_file.c_str(), &q, &t, &mr), 0);
  EXPECT_EQ(score(c, mr, 2, 4), score(c, m, 2, 4));
  zvr_free_similarity_matrix(mr);
  zvr_free_gallery(q);
  zvr_free_gallery(t);
  zvr_gallery_group_type group = nullptr;
  ASSERT_EQ(zvr_create_gallery_group(c, &group), 0);
  // An empty group can be written and read like one with members.
  ASSERT_EQ(zvr_write_gallery_group(c, group_file.c_str(), group), 0);
  zvr_gallery_group_type group_read = nullptr;
  ASSERT_EQ(zvr_read_gallery_group(c, group_file.c_str(), &group_read), 0);
  zvr_free_gallery_group(group_read);

  zvr_similarity_matrix_reference_type self = nullptr;
  ASSERT_EQ(zvr_get_self_similarity_matrix_reference(c, ga.get(), &self), 0);
  // This file must never come into being; its absence is checked after the table.
  const std::string self_file = dir / "self.bin";
  const std::string missing = dir / "missing.bin", no_dir = dir / "no/such/dir.bin";
  // Failures must leave these as they are.
  read = nullptr;
  q = t = nullptr;
  mr = nullptr;
  group_read = nullptr;
  flat = zvr_flat_data_type{};
  // Files answer differently from memory in places: a cut-off form gives 91 and not a corrupt
  // code, a gallery read as a matrix gives 87 where memory gives 88, and a self matrix gives 110
  // where flattening gives 113. The Linux device /dev/full opens normally but fails when written,
  // which yields 90.
  expect_codes({
      {"read gallery: missing file", [&] { return zvr_read_gallery(c, missing.c_str(), &read); },
       91},
      {"read gallery: empty file", [&] { return zvr_read_gallery(c, empty_file.c_str(), &read); },
       91},
      {"read gallery: a face", [&] { return zvr_read_gallery(c, face_file.c_str(), &read); }, 87},
      {"read matrix: a gallery",
       [&] { return zvr_read_similarity_matrix(c, gallery_file.c_str(), &q, &t, &mr); }, 87},
      {"read matrix: equal destinations",
       [&] {
         // The third output is made to point at the first, so the check for equal destinations has
         // to compare all three.
         return zvr_read_similarity_matrix(c, matrix_file.c_str(), &q, &t,
                                           reinterpret_cast<zvr_similarity_matrix_type*>(&q));
       },
       112},
      {"read group: a gallery",
       [&] { return zvr_read_gallery_group(c, gallery_file.c_str(), &group_read); }, 89},
      {"read group: cut short",
       [&] { return zvr_read_gallery_group(c, empty_file.c_str(), &group_read); }, 91},
      {"read flat data: missing file",
       [&] { return zvr_read_flat_data(c, missing.c_str(), &flat); }, 91},
      {"write gallery: no folder", [&] { return zvr_write_gallery(c, no_dir.c_str(), ga.get()); },
       92},
      {"write self matrix",
       [&] { return zvr_write_similarity_matrix(c, self_file.c_str(), self->matrix); }, 110},
      {"null file name", [&] { return zvr_write_gallery(c, nullptr, ga.get()); }, 13},
      {"null file name, read", [&] { return zvr_read_flat_data(c, nullptr, &flat); }, 13},
      {"full device: flat data",
       [&] { return zvr_write_flat_data(c, "/dev/full", flat_of(longer)); }, 90},
      {"full device: gallery", [&] { return zvr_write_gallery(c, "/dev/full", ga.get()); }, 90},
      {"full device: matrix", [&] { return zvr_write_similarity_matrix(c, "/dev/full", m); }, 90},
      {"full device: group", [&] { return zvr_write_gallery_group(c, "/dev/full", group); }, 90},
      {"no comparison",
       [&] { return zvr_write_gallery(plain_context(), gallery_file.c_str(), ga.get()); }, 98},
  });
  // The matrix is refused before the file is opened, so not even an empty file is left behind.
  EXPECT_EQ(std::fopen(self_file.c_str(), "rb"), nullptr);  // a refused object writes nothing
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(mr, nullptr);
  EXPECT_EQ(group_read, nullptr);
  EXPECT_EQ(flat.data, nullptr);
  zvr_release_similarity_matrix_reference(self);
  zvr_free_gallery_group(group);
  owned.reset();
  EXPECT_EQ(zvr_finalize_context(c), 0);
}

// ---- Private exports --------------------------------------------------------------------------

TEST_F(ScoreTest, PrivateExports) {
  zvr_context_type c = context(recognition_settings());
  Scene a = scene(0, 1);
  std::vector<face_ptr> fa = extracted(c, a);
  face_ptr bare = face(c, face_record(10, 10, 1, false));
  int n = -1;
  ASSERT_EQ(zvr_private_get_num_templates(c, bare.get(), &n), 0);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(zvr_private_get_num_templates(c, fa[0].get(), &n), 0);
  // The private count must match the templates that the flat form of the same face contains.
  EXPECT_EQ(n, record(c, fa[0].get()).templates.count());
  EXPECT_GT(n, 0);

  // Level-1 aggressiveness travels in the group's form.
  zvr_gallery_group_type group = nullptr;
  ASSERT_EQ(zvr_create_gallery_group(c, &group), 0);
  group_ptr owned(group, zvr_free_gallery_group);
  // Takes the level out of the group's flat form, which shows what is stored and not merely what
  // was last accepted.
  auto stored_level = [&] {
    zvr_flat_data_type flat{};
    EXPECT_EQ(zvr_flatten_gallery_group(c, group, &flat), 0);
    int level = -1;
    dictionary_of(flat.data, flat.length).get("level_1_clustering_aggressiveness", level);
    zvr_free_flat_data(flat);
    return level;
  };
  // The value a new group starts with.
  EXPECT_EQ(stored_level(), 5);
  // The lowest and the highest level allowed; -1 and 11 just outside are refused below.
  for (int level : {0, 10}) {
    ASSERT_EQ(zvr_set_level_1_clustering_aggressiveness(c, &group, level), 0);
    EXPECT_EQ(stored_level(), level);
  }
  EXPECT_EQ(zvr_set_level_1_clustering_aggressiveness(c, &group, -1), 61);
  EXPECT_EQ(zvr_set_level_1_clustering_aggressiveness(c, &group, 11), 61);
  // The refused values must not have replaced the last good one.
  EXPECT_EQ(stored_level(), 10);
  EXPECT_EQ(zvr_set_level_1_clustering_aggressiveness(c, nullptr, 3), 11);

  // Unshifted attributes differ only in x and y.
  Object turned = face_record(100, 80, 1, false);
  // A yaw of 45 makes the shift in x clearly different from zero, so shifted and unshifted values
  // cannot agree by chance.
  turned.detection.yaw = 45;
  Object tracked = turned;
  tracked.tracked_object = Tracked_Object(turned.detection);
  tracked.tracked_object.x = 140;
  tracked.tracked_object.y = 90;
  tracked.tracked_object.track_id = 2;
  for (const Object& rec : {turned, tracked}) {
    face_ptr f = face(c, rec);
    zvr_face_attributes_type shifted{}, plain_attributes{};
    ASSERT_EQ(zvr_get_face_attributes(f.get(), &shifted), 0);
    ASSERT_EQ(zvr_get_unshifted_face_attributes(f.get(), &plain_attributes), 0);
    // Mirrors the rule of the exports: a face with a track is described by its tracked object,
    // otherwise by its detection.
    const Detected_Object& d =
        rec.tracked_object.track_id != -1 ? rec.tracked_object : rec.detection;
    EXPECT_EQ(plain_attributes.x, d.x);
    EXPECT_EQ(plain_attributes.y, d.y);
    EXPECT_NE(shifted.x, plain_attributes.x);
    // Compares everything from width to the end of the record at once. The 8 bytes left out are
    // the two floats x and y in front of it.
    EXPECT_EQ(std::memcmp(&shifted.width, &plain_attributes.width, sizeof shifted - 8), 0);
  }
  zvr_face_attributes_type attributes{};
  EXPECT_EQ(zvr_get_unshifted_face_attributes(nullptr, nullptr), 11);
  EXPECT_EQ(zvr_get_unshifted_face_attributes(nullptr, &attributes), 7);

  // Latest frame results of batch tracking.
  zvr_settings_type batch = detection_settings(false);
  // Latest results need batch mode and tracking together; the two other contexts each lack one of
  // these.
  batch.tracking_enabled = 1;
  zvr_context_type tracking = context(batch);
  zvr_settings_type serial = detection_settings(true);
  serial.tracking_enabled = 1;
  zvr_context_type serial_tracking = context(serial);
  zvr_context_type untracked = context(detection_settings(false));
  zvr_face_list_type faces{7, reinterpret_cast<zvr_face_type*>(8), 3, nullptr};
  int frame = 5;
  EXPECT_EQ(zvr_get_latest_frame_results(tracking, &faces, nullptr), 11);
  // With one output null, the other is not touched: both are checked before either is written.
  EXPECT_EQ(faces.length, 7);
  EXPECT_EQ(frame, 5);
  ASSERT_EQ(zvr_get_latest_frame_results(tracking, &faces, &frame), 0);
  // No frame has been processed yet. That is a success with frame number -1 and an empty list, and
  // not an error.
  EXPECT_EQ(frame, -1);
  EXPECT_EQ(faces.length, 0);
  EXPECT_EQ(faces.faces, nullptr);
  EXPECT_EQ(faces.source_name, nullptr);
  zvr_free_face_list(faces);
  // Tracking in serial mode gives the mode error 102, and batch mode without tracking gives 96.
  EXPECT_EQ(zvr_get_latest_frame_results(serial_tracking, &faces, &frame), 102);
  EXPECT_EQ(zvr_get_latest_frame_results(untracked, &faces, &frame), 96);
  EXPECT_EQ(frame, -1);
  // After a failed call the list has length -1, while a successful one without faces has 0.
  EXPECT_EQ(faces.length, -1);
  EXPECT_EQ(faces.faces, nullptr);
  for (zvr_context_type x : {c, tracking, serial_tracking, untracked}) {
    EXPECT_EQ(zvr_finalize_context(x), 0);
  }
}

// ---- Streams --------------------------------------------------------------------------------

TEST_F(ScoreTest, StreamsOfRawBytesAndGalleryGroups) {
  zvr_context_type c = context(recognition_settings());
  Scene a = scene(0, 1);
  std::vector<face_ptr> fa = extracted(c, a);
  zvr_gallery_group_type groups[2] = {nullptr, nullptr};
  std::vector<unsigned char> forms[2];
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(zvr_create_gallery_group(c, &groups[k]), 0);
    // Subjects 1 and 2 go into the first group, 11 and 12 into the second, so the two forms differ
    // and a mix-up when reading would show.
    gallery_ptr g = gallery_of(c, fa, {10 * k + 1, 10 * k + 2});
    zvr_gallery_type moved = g.release();
    ASSERT_EQ(zvr_move_gallery_to_gallery_group(c, &groups[k], &moved, k), 0);
    zvr_flat_data_type flat{};
    ASSERT_EQ(zvr_flatten_gallery_group(c, groups[k], &flat), 0);
    forms[k] = copy_of(flat);
    zvr_free_flat_data(flat);
  }
  // Flattens a group that was read and then frees it, so each handle may be passed once.
  auto form_of = [&](zvr_gallery_group_type group) {
    zvr_flat_data_type flat{};
    EXPECT_EQ(zvr_flatten_gallery_group(c, group, &flat), 0);
    std::vector<unsigned char> bytes = copy_of(flat);
    zvr_free_flat_data(flat);
    zvr_free_gallery_group(group);
    return bytes;
  };
  Temp_Folder dir;
  const std::string stream = dir / "stream.bin";
  zvr_file_writer_type writer = nullptr;
  // Raw bytes and groups are written in turn through one writer. Nothing marks the borders, so a
  // reader has to ask for the same pieces in the same order.
  ASSERT_EQ(zvr_open_file_writer(stream.c_str(), &writer), 0);
  ASSERT_EQ(zvr_raw_write(writer, "abc", 3), 0);
  ASSERT_EQ(zvr_write_gallery_group_to_writer(c, writer, groups[0]), 0);
  ASSERT_EQ(zvr_raw_write(writer, "between", 7), 0);
  // Writing nothing is allowed and leaves no trace in the stream.
  ASSERT_EQ(zvr_raw_write(writer, "", 0), 0);
  ASSERT_EQ(zvr_write_gallery_group_to_writer(c, writer, groups[1]), 0);
  zvr_close_file_writer(writer);

  zvr_file_reader_type reader = nullptr;
  ASSERT_EQ(zvr_open_file_reader(stream.c_str(), &reader), 0);
  // Eight zero bytes: after 3 bytes are read a terminator follows, and the 7 bytes read later
  // leave room for one.
  char text[8] = {};
  ASSERT_EQ(zvr_raw_read(reader, text, 3), 0);
  EXPECT_STREQ(text, "abc");
  zvr_gallery_group_type read = nullptr;
  ASSERT_EQ(zvr_read_gallery_group_from_reader(c, reader, &read), 0);
  // The group was found at the right place after "abc", and reading it consumed exactly its own
  // bytes, as the raw read that follows confirms.
  EXPECT_EQ(form_of(read), forms[0]);
  ASSERT_EQ(zvr_raw_read(reader, text, 0), 0);
  ASSERT_EQ(zvr_raw_read(reader, text, 7), 0);
  EXPECT_EQ(std::string(text, 7), "between");
  ASSERT_EQ(zvr_read_gallery_group_from_reader(c, reader, &read), 0);
  EXPECT_EQ(form_of(read), forms[1]);
  read = nullptr;
  // At the end of the stream a group and a single raw byte give the same read error, 91, and not
  // the corrupt code.
  EXPECT_EQ(zvr_read_gallery_group_from_reader(c, reader, &read), 91);
  EXPECT_EQ(zvr_raw_read(reader, text, 1), 91);
  EXPECT_EQ(read, nullptr);
  zvr_close_file_reader(reader);

  // A group file is a stream of one group; raw bytes where a group should begin are damage.
  const std::string group_file = dir / "group.bin";
  ASSERT_EQ(zvr_write_gallery_group(c, group_file.c_str(), groups[1]), 0);
  ASSERT_EQ(zvr_open_file_reader(group_file.c_str(), &reader), 0);
  ASSERT_EQ(zvr_read_gallery_group_from_reader(c, reader, &read), 0);
  EXPECT_EQ(form_of(read), forms[1]);
  zvr_close_file_reader(reader);
  ASSERT_EQ(zvr_open_file_reader(stream.c_str(), &reader), 0);
  read = nullptr;
  // The stream begins with "abc", so there are bytes to read but no group, which is damage, 89,
  // and not the end of the file.
  EXPECT_EQ(zvr_read_gallery_group_from_reader(c, reader, &read), 89);
  EXPECT_EQ(read, nullptr);
  // The bytes before the end stay in the buffer.
  const std::string short_file = dir / "short.bin";
  ASSERT_EQ(zvr_open_file_writer(short_file.c_str(), &writer), 0);
  ASSERT_EQ(zvr_raw_write(writer, "xy", 2), 0);
  zvr_close_file_writer(writer);
  zvr_file_reader_type short_reader = nullptr;
  ASSERT_EQ(zvr_open_file_reader(short_file.c_str(), &short_reader), 0);
  char three[3] = {0, 0, 0};
  // Three bytes are asked of a file with two. The call fails, and yet the two that exist have been
  // delivered.
  EXPECT_EQ(zvr_raw_read(short_reader, three, 3), 91);
  EXPECT_EQ(std::string(three, 2), "xy");
  zvr_close_file_reader(short_reader);

  zvr_file_writer_type full = nullptr;
  // Opening the full device succeeds; errors can only show when something is written.
  ASSERT_EQ(zvr_open_file_writer("/dev/full", &full), 0);
  std::vector<unsigned char> big(1 << 16, 7);
  const std::string no_dir = dir / "no/such/file.bin", missing = dir / "missing.bin";
  zvr_file_reader_type none_reader = nullptr;
  zvr_file_writer_type none_writer = nullptr;
  // A raw write of 3 bytes already reports the full device, so the export does not leave small
  // writes waiting in a buffer until the file is closed. Negative lengths give 83.
  expect_codes({
      {"full device: raw", [&] { return zvr_raw_write(full, big.data(), 3); }, 90},
      {"full device: group", [&] { return zvr_write_gallery_group_to_writer(c, full, groups[0]); },
       90},
      {"open reader: missing", [&] { return zvr_open_file_reader(missing.c_str(), &none_reader); },
       91},
      {"open writer: no folder", [&] { return zvr_open_file_writer(no_dir.c_str(), &none_writer); },
       92},
      {"open: null name", [&] { return zvr_open_file_reader(nullptr, &none_reader); }, 13},
      {"open: null destination", [&] { return zvr_open_file_writer(no_dir.c_str(), nullptr); }, 11},
      {"raw read: null reader", [&] { return zvr_raw_read(nullptr, text, 1); }, 11},
      {"raw read: null buffer", [&] { return zvr_raw_read(reader, nullptr, 1); }, 11},
      {"raw read: negative length", [&] { return zvr_raw_read(reader, text, -1); }, 83},
      {"raw write: negative length", [&] { return zvr_raw_write(full, text, -1); }, 83},
      {"group read: null reader",
       [&] { return zvr_read_gallery_group_from_reader(c, nullptr, &read); }, 11},
      {"group read: null output",
       [&] { return zvr_read_gallery_group_from_reader(c, reader, nullptr); }, 11},
      {"group write: null group",
       [&] { return zvr_write_gallery_group_to_writer(c, full, nullptr); }, 10},
      {"group write: no comparison",
       [&] { return zvr_write_gallery_group_to_writer(plain_context(), full, groups[0]); }, 98},
      {"group read: no comparison",
       [&] { return zvr_read_gallery_group_from_reader(plain_context(), reader, &read); }, 98},
  });
  EXPECT_EQ(none_reader, nullptr);
  EXPECT_EQ(none_writer, nullptr);
  // Closing null is allowed, so clean-up code need not test whether opening worked.
  zvr_close_file_reader(nullptr);
  zvr_close_file_writer(nullptr);
  zvr_close_file_writer(full);
  zvr_close_file_reader(reader);
  for (zvr_gallery_group_type g : groups) zvr_free_gallery_group(g);
  EXPECT_EQ(zvr_finalize_context(c), 0);
}

// ---- XML face files ---------------------------------------------------------------------------

std::string file_text(const std::string& path) {
  const std::vector<unsigned char> bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(EngineTest, XmlFaceFiles) {
  zvr_context_type c = plain();
  // Quarter and half coordinates have exact decimal forms, so the text expected below does not
  // depend on rounding.
  Object rec = face_record(100.5f, 80.25f, 2.0f);
  rec.landmarks = Array_List<Detected_Object>();
  for (const char* name : {"left_eye-x", "right_eye-x"}) {
    Detected_Object d;
    d.set_model_name(name);
    d.x = 90;
    d.y = 75;
    d.confidence = 0.5f;
    d.scale_factor = 1;
    rec.landmarks.append(d);
  }
  face_ptr f = face(c, rec);
  zvr_face_type one[] = {f.get()};
  // The second image has no faces and still gets its entry in the file.
  zvr_face_list_type lists[] = {{1, one, 0, nullptr}, {0, nullptr, 0, nullptr}};
  const zvr_image_results_list_type results{2, lists};
  // The second name holds the five characters that XML must escape, a control character and a byte
  // that is not valid UTF-8. The last two cannot be written in XML, and each is replaced by
  // U+FFFD.
  const char* names[] = {"a.jpg", "b \"&<>' \x01\xFF.jpg"};
  Temp_Folder dir;
  const std::string path = dir / "faces.xml";
  ASSERT_EQ(zvr_private_faces_to_xml_file(c, path.c_str(), names, results), 0);
  // Kept apart only because the line is long; it is the entry of the first landmark.
  const std::string native =
      "              <native identifier=\"left_eye-x\" position=\"x=90,y=75\" "
      "rotation=\"yaw=0,pitch=0,roll=0\" size=\"0\"/>\n";
  // unique_id counts through the face and its landmarks, 1 to 3. Positions are the stored ones,
  // without the shift of the face attributes. Sizes follow 4 * log2(scale): 4 for the face at
  // scale 2 and 0 for the landmarks at scale 1.
  const std::string expected =
      "<xml>\n"
      "  <rich_meta_data>\n"
      "  <input_source category=\"image_list\"/>\n"
      "    <input_source index=\"1\" name=\"a.jpg\" />\n"
      "    <frame>\n"
      "      <data index=\"1\">\n"
      "      </data>\n"
      "      <object>\n"
      "        <data>\n"
      "          <confidence detection_confidence=\"1.5\"/>\n"
      "          <geometry>\n"
      "            <native identifier=\"face-arbitrated\" position=\"x=100.5,y=80.25\" "
      "rotation=\"yaw=0,pitch=0,roll=0\" size=\"4\"/>\n"
      "          </geometry>\n"
      "          <tag frame_index=\"1\" unique_id=\"1\"/>\n"
      "        </data>\n"
      "        <object_2>\n"
      "          <data>\n"
      "            <confidence detection_confidence=\"0.5\"/>\n"
      "            <geometry>\n" +
      native +
      "            </geometry>\n"
      "            <tag frame_index=\"1\" unique_id=\"2\"/>\n"
      "          </data>\n"
      "        </object_2>\n"
      "        <object_2>\n"
      "          <data>\n"
      "            <confidence detection_confidence=\"0.5\"/>\n"
      "            <geometry>\n"
      "              <native identifier=\"right_eye-x\" position=\"x=90,y=75\" "
      "rotation=\"yaw=0,pitch=0,roll=0\" size=\"0\"/>\n"
      "            </geometry>\n"
      "            <tag frame_index=\"1\" unique_id=\"3\"/>\n"
      "          </data>\n"
      "        </object_2>\n"
      "      </object>\n"
      "    </frame>\n"
      "    <input_source index=\"2\" name=\"b &quot;&amp;&lt;&gt;&apos; "
      "\xEF\xBF\xBD\xEF\xBF\xBD.jpg\" />\n"
      "    <frame>\n"
      "      <data index=\"2\">\n"
      "      </data>\n"
      "    </frame>\n"
      "  </rich_meta_data>\n"
      "</xml>\n";
  EXPECT_EQ(file_text(path), expected);
  // An XML parser reads it and gives the names back whole.
  const std::string check =
      "python3 -c \"import sys, xml.dom.minidom as m; d = m.parse(sys.argv[1]); "
      "n = [e.getAttribute('name') for e in d.getElementsByTagName('input_source')]; "
      "sys.exit(0 if n[2] == 'b \\\"&<>\\' \\ufffd\\ufffd.jpg' else 1)\" " +
      path;
  // The script looks at entry 2, because the first input_source element carries the category and
  // the image names follow it.
  EXPECT_EQ(std::system(check.c_str()), 0);

  // U+FFFE and U+FFFF are well-formed UTF-8 but no XML characters: replaced as well.
  const char* odd_names[] = {"x\xEF\xBF\xBEy\xEF\xBF\xBF", "\xEF\xBF\xBD"};
  zvr_face_list_type no_faces[] = {{0, nullptr, 0, nullptr}, {0, nullptr, 0, nullptr}};
  ASSERT_EQ(zvr_private_faces_to_xml_file(c, path.c_str(), odd_names, {2, no_faces}), 0);
  // Both characters turn into U+FFFD, while the ordinary letters around them are kept.
  EXPECT_NE(file_text(path).find("name=\"x\xEF\xBF\xBDy\xEF\xBF\xBD\""), std::string::npos);

  // By index: the chosen face, or none; an empty list gives the five lines.
  int indices[] = {-1, -1};
  ASSERT_EQ(zvr_private_faces_to_xml_file_by_index(c, path.c_str(), names, results, indices), 0);
  EXPECT_EQ(file_text(path).find("<object>"), std::string::npos);
  indices[0] = 0;
  ASSERT_EQ(zvr_private_faces_to_xml_file_by_index(c, path.c_str(), names, results, indices), 0);
  // The first list has a single face, so choosing index 0 gives the same file as writing all
  // faces.
  EXPECT_EQ(file_text(path), expected);
  ASSERT_EQ(zvr_private_faces_to_xml_file(c, path.c_str(), names, {0, nullptr}), 0);
  EXPECT_EQ(file_text(path),
            "<xml>\n  <rich_meta_data>\n  <input_source category=\"image_list\"/>\n"
            "  </rich_meta_data>\n</xml>\n");

  const char* null_entry[] = {"a.jpg", nullptr};
  // Index 1 lies just past a list of one face.
  int past[] = {1, -1};
  const std::string no_dir = dir / "no/such/faces.xml", untouched = dir / "untouched.xml";
  expect_codes({
      {"null names",
       [&] { return zvr_private_faces_to_xml_file(c, untouched.c_str(), nullptr, results); }, 16},
      {"null name",
       [&] { return zvr_private_faces_to_xml_file(c, untouched.c_str(), null_entry, results); },
       16},
      {"null indices",
       [&] {
         return zvr_private_faces_to_xml_file_by_index(c, untouched.c_str(), names, results,
                                                       nullptr);
       },
       47},
      {"index past the list",
       [&] {
         return zvr_private_faces_to_xml_file_by_index(c, untouched.c_str(), names, results, past);
       },
       47},
      {"bad results",
       [&] {
         return zvr_private_faces_to_xml_file(c, untouched.c_str(), names, {-1, nullptr});
       },
       76},
      {"null file name", [&] { return zvr_private_faces_to_xml_file(c, nullptr, names, results); },
       13},
      {"cannot open",
       [&] { return zvr_private_faces_to_xml_file(c, no_dir.c_str(), names, results); }, 92},
      {"full device", [&] { return zvr_private_faces_to_xml_file(c, "/dev/full", names, results); },
       90},
      {"null context",
       [&] { return zvr_private_faces_to_xml_file(nullptr, path.c_str(), names, results); }, 1},
  });
  // Names, indices and results are checked before the file is opened, so the refused calls did not
  // create it.
  EXPECT_EQ(std::fopen(untouched.c_str(), "rb"), nullptr);
  EXPECT_EQ(zvr_finalize_context(c), 0);
}

// ---- Tracks -----------------------------------------------------------------------------------

// A stored track list: track 3 over frames 10-12, track 4 over 12-15, one 2 x 2 gray image.
struct Track_List_Form {
  // The dictionary as a track list would be stored. Building it by hand lets a test fix the frames
  // and then spoil single values.
  Data_Dictionary dictionary;
  Track_List_Form() {
    Array<Data_Dictionary> tracks(2);
    // First and last frame of each track, both included: 3 faces for track 3 and 4 for track 4.
    // The tracks meet in frame 12.
    const int spans[2][2] = {{10, 12}, {12, 15}};
    for (int i = 0; i < 2; ++i) {
      std::vector<Object> records;
      for (int f = spans[i][0]; f <= spans[i][1]; ++f) {
        // x grows with the frame number, so faces of different frames can be told apart.
        Object face = face_record(50.0f + f, 40, 1, false);
        face.tracked_object = Tracked_Object(face.detection);
        face.tracked_object.track_id = 3 + i;
        face.tracked_object.frame_number = f;
        records.push_back(face);
      }
      Array<const Object*> faces(static_cast<int>(records.size()));
      // Pointers are taken once the vector is complete, since push_back may move its elements.
      for (std::size_t k = 0; k < records.size(); ++k) faces[static_cast<int>(k)] = &records[k];
      Data_Dictionary summary;
      summary.set("track_id", 3 + i);
      summary.set("start_frame_number", spans[i][0]);
      summary.set("stop_frame_number", spans[i][1]);
      for (const char* key :
           {"start_position_x", "start_position_y", "stop_position_x", "stop_position_y",
            "min_dim_width", "min_dim_height", "max_dim_width", "max_dim_height", "avg_dim_width",
            "avg_dim_height", "min_confidence", "max_confidence", "avg_confidence"}) {
        // One value for all of them; the tests check that the summary is carried through, not that
        // it fits the faces.
        summary.set(key, 1.5f);
      }
      // Only the first track gets an image, so a track without one is covered as well.
      Array<Data_Dictionary> instances(i == 0 ? 1 : 0);
      if (i == 0) {
        Data_Dictionary image;
        Array<unsigned char> pixels(4);
        // The pixels are 0, 10, 20 and 30; the test looks for the last one.
        for (int k = 0; k < 4; ++k) pixels[k] = static_cast<unsigned char>(10 * k);
        image.set("data", pixels);
        image.set("width", 2);
        image.set("height", 2);
        image.set("bytes_per_line", 2);
        image.set("color_space", 0);
        instances[0].set("frame_number", 11);
        instances[0].set("image", image);
      }
      tracks[i].set("summary", summary);
      tracks[i].set("tracked_faces", Object::list_to_data_dictionary(faces));
      tracks[i].set("visual_instances", instances);
    }
    dictionary.set("track_list", tracks);
    dictionary.set("start_frame", 10);
    Array<int> counts(6);
    // Frames 10 to 15, one count each. Index 2 is frame 12, where both tracks have a face, so the
    // counts add up to 7, the number of stored faces.
    for (int k = 0; k < 6; ++k) counts[k] = k == 2 ? 2 : 1;
    dictionary.set("faces_per_frame", counts);
  }
};

// Changes one value of the first track's stored image (arrays share their dictionaries).
void set_stored_image_value(Data_Dictionary& d, const char* key, int value) {
  Array<Data_Dictionary> tracks;
  d.get("track_list", tracks);
  Array<Data_Dictionary> instances;
  tracks[0].get("visual_instances", instances);
  Data_Dictionary image;
  instances[0].get("image", image);
  // image is taken out, changed and stored again, because the value returned by get is not a view
  // into the instance.
  image.set(key, value);
  instances[0].set("image", image);
}

TEST_F(EngineTest, TrackListsAndTrackExports) {
  zvr_settings_type s = detection_settings(true);
  s.tracking_enabled = 1;
  zvr_context_type c = context(s);
  zvr_settings_type discarding = s;
  discarding.discard_completed_tracks = 1;
  zvr_context_type discard = context(discarding);
  zvr_context_type none = plain();

  // No frames yet: an empty list.
  zvr_track_list_type list{};
  // Ending the tracks before a single frame was seen is allowed.
  ASSERT_EQ(zvr_finalize_tracks(c), 0);
  ASSERT_EQ(zvr_get_completed_tracks(c, &list), 0);
  EXPECT_EQ(list.length, 0);
  EXPECT_EQ(list.tracks, nullptr);
  EXPECT_EQ(list.start_frame, 0);
  EXPECT_EQ(list.num_frames, 0);
  EXPECT_EQ(list.faces_per_frame, nullptr);
  zvr_flat_data_type flat{};
  // The empty list makes the round trip too, so a list without tracks is a valid form.
  ASSERT_EQ(zvr_flatten_track_list(c, list, &flat), 0);
  zvr_free_track_list(list);
  ASSERT_EQ(zvr_unflatten_track_list(c, flat, &list), 0);
  EXPECT_EQ(list.length, 0);
  EXPECT_EQ(list.tracks, nullptr);
  zvr_free_flat_data(flat);

  // A stored list: frames 10 to 15, frame 12 holding track 3's face before track 4's.
  Track_List_Form form;
  std::vector<unsigned char> bytes = bytes_of(form.dictionary);
  ASSERT_EQ(zvr_unflatten_track_list(c, flat_of(bytes), &list), 0);
  ASSERT_EQ(list.length, 2);
  EXPECT_EQ(list.start_frame, 10);
  ASSERT_EQ(list.num_frames, 6);
  ASSERT_EQ(list.faces_per_frame[2].length, 2);
  // The frame view lends the same handles that the tracks own: frame 12 is the third face of track
  // 3 and the first of track 4. Freeing them from both sides would free them twice.
  EXPECT_EQ(list.faces_per_frame[2].faces[0], list.tracks[0].tracked_faces.faces[2]);
  EXPECT_EQ(list.faces_per_frame[2].faces[1], list.tracks[1].tracked_faces.faces[0]);
  ASSERT_EQ(list.tracks[0].num_visual_instances, 1);
  const zvr_raw_image_type& image = list.tracks[0].visual_instances[0].image;
  EXPECT_EQ(image.bytes_per_line, 2);
  // The last of the four pixels, 10 * 3.
  EXPECT_EQ(image.data[3], 30);
  EXPECT_EQ(list.tracks[0].summary.track_id, 3);
  ASSERT_EQ(zvr_add_source_to_track_list(&list, "clips"), 0);
  ASSERT_EQ(zvr_flatten_track_list(c, list, &flat), 0);
  const std::vector<unsigned char> named = copy_of(flat);
  zvr_free_flat_data(flat);
  zvr_track_list_type again{};
  // The const is cast away because flat_of takes a plain vector; the reader only reads the bytes.
  ASSERT_EQ(
      zvr_unflatten_track_list(c, flat_of(const_cast<std::vector<unsigned char>&>(named)), &again),
      0);
  EXPECT_EQ(again.source_name_length, 5);
  EXPECT_STREQ(again.source_name, "clips");
  // Compares the summary byte for byte, so each of its numbers must come back unchanged.
  EXPECT_EQ(std::memcmp(&again.tracks[1].summary, &list.tracks[1].summary,
                        sizeof(zvr_track_summary_type)),
            0);
  ASSERT_EQ(zvr_flatten_track_list(c, again, &flat), 0);
  EXPECT_EQ(copy_of(flat), named);
  zvr_free_flat_data(flat);
  zvr_free_track_list(again);

  // Dispersed faces: these faces have no landmarks, so none is recognisable.
  zvr_settings_type extracting = s;
  // The dispersed-face calls need template extraction, which the first context does not have; it
  // is refused with 97 in the table below.
  extracting.extraction_enabled = 1;
  extracting.recognizer = 0;
  zvr_context_type x = context(extracting);
  zvr_dispersed_results_type dispersed{};
  ASSERT_EQ(zvr_get_dispersed_faces_from_track_list(x, list, 2, &dispersed), 0);
  EXPECT_EQ(dispersed.length, 0);
  zvr_free_dispersed_results(dispersed);
  // The output record holds garbage, as a C caller's stack would: every member must be written,
  // or the free below frees a stale pointer.
  zvr_face_list_type picked;
  // Sets each byte to 0xA5, so a field that the call forgets to write has a non-zero value the
  // checks can see.
  std::memset(&picked, 0xA5, sizeof picked);
  ASSERT_EQ(zvr_get_dispersed_faces_from_track(x, list.tracks[0], 2, &picked), 0);
  EXPECT_EQ(picked.length, 0);
  ASSERT_EQ(picked.source_name_length, 0);
  ASSERT_EQ(picked.source_name, nullptr);
  zvr_free_face_list(picked);
  std::memset(&picked, 0xA5, sizeof picked);
  // A limit of 0 is refused, and the record again starts as garbage, so the failure path has to
  // fill in every field as well.
  ASSERT_EQ(zvr_get_dispersed_faces_from_track(x, list.tracks[0], 0, &picked), 71);
  EXPECT_EQ(picked.length, -1);
  EXPECT_EQ(picked.faces, nullptr);
  ASSERT_EQ(picked.source_name, nullptr);
  zvr_free_face_list(picked);

  // Doctored forms are refused before anything is placed.
  struct doctor {
    const char* name;
    std::function<void(Data_Dictionary&)> change;
    int code;
  };
  // Start frame 11 puts the first face, of frame 10, before the run. Six counts of 1 add up to 6
  // for 7 faces. A width of 3 does not fit in rows of 2 bytes. The last row takes out the start
  // frame by clearing the dictionary and putting the other two entries back.
  const std::vector<doctor> doctored = {
      {"a face outside the run", [](Data_Dictionary& d) { d.set("start_frame", 11); }, 80},
      {"counts that do not add up",
       [](Data_Dictionary& d) {
         Array<int> counts(6);
         for (int k = 0; k < 6; ++k) counts[k] = 1;
         d.set("faces_per_frame", counts);
       },
       80},
      {"image bytes short", [](Data_Dictionary& d) { set_stored_image_value(d, "width", 3); }, 73},
      {"colour space 7", [](Data_Dictionary& d) { set_stored_image_value(d, "color_space", 7); },
       72},
      {"no start frame",
       [](Data_Dictionary& d) {
         Array<Data_Dictionary> tracks;
         d.get("track_list", tracks);
         Array<int> counts;
         d.get("faces_per_frame", counts);
         d.clear();
         d.set("track_list", tracks);
         d.set("faces_per_frame", counts);
       },
       103},
  };
  for (const doctor& row : doctored) {
    // Built anew for each row, because the changes reach into shared arrays and would otherwise
    // pile up.
    Track_List_Form changed;
    row.change(changed.dictionary);
    std::vector<unsigned char> b = bytes_of(changed.dictionary);
    zvr_track_list_type out{};
    EXPECT_EQ(zvr_unflatten_track_list(c, flat_of(b), &out), row.code) << row.name;
    // After a refusal the list has length -1 and no arrays, so none of the faces already decoded
    // is left for the caller to free.
    EXPECT_EQ(out.length, -1) << row.name;
    EXPECT_EQ(out.tracks, nullptr) << row.name;
    EXPECT_EQ(out.faces_per_frame, nullptr) << row.name;
  }
  std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + bytes.size() / 2);
  zvr_track_list_type out{};
  EXPECT_EQ(zvr_unflatten_track_list(c, flat_of(cut), &out), 93);

  // A shallow copy that shares all pointers with list, so only list may be freed.
  zvr_track_list_type bad = list;
  bad.num_frames = -1;
  // A context that discards completed tracks cannot return them and answers 30. The outputs are
  // again tested before the context.
  expect_codes({
      {"completed: discarding", [&] { return zvr_get_completed_tracks(discard, &out); }, 30},
      {"completed: no detection", [&] { return zvr_get_completed_tracks(none, &out); }, 94},
      {"completed: null destination", [&] { return zvr_get_completed_tracks(nullptr, nullptr); },
       11},
      {"finalize: no detection", [&] { return zvr_finalize_tracks(none); }, 94},
      {"flatten: no tracking", [&] { return zvr_flatten_track_list(none, list, &flat); }, 96},
      {"flatten: null destination", [&] { return zvr_flatten_track_list(nullptr, list, nullptr); },
       11},
      {"flatten: negative frame count", [&] { return zvr_flatten_track_list(c, bad, &flat); }, 80},
      {"unflatten: no tracking",
       [&] { return zvr_unflatten_track_list(none, flat_of(bytes), &out); }, 96},
      {"dispersed: max 0",
       [&] { return zvr_get_dispersed_faces_from_track_list(x, list, 0, &dispersed); }, 71},
      {"dispersed: no extraction",
       [&] { return zvr_get_dispersed_faces_from_track_list(c, list, 1, &dispersed); }, 97},
      {"dispersed track: null destination",
       [&] { return zvr_get_dispersed_faces_from_track(x, list.tracks[0], 1, nullptr); }, 11},
      {"source: null name", [&] { return zvr_add_source_to_track_list(&list, nullptr); }, 16},
  });
  EXPECT_EQ(flat.data, nullptr);
  zvr_free_track_list(list);
  for (zvr_context_type ctx : {c, discard, none, x}) EXPECT_EQ(zvr_finalize_context(ctx), 0);
}

// ---- Golden gallery, matrix, group and track-list forms -----------------------------------------

// The library's forms of a small gallery, matrix, group and track list, byte for byte as checked
// in (TD_WRITE_GOLDEN=1 rewrites them), each decoded whole by the independent script. A matrix
// without transitive data stores no transitive table; a group stores no "gallery".
TEST_F(ScoreTest, GoldenStoredForms) {
  zvr_context_type c = context(recognition_settings());
  zvr_settings_type tracking = detection_settings(true);
  tracking.tracking_enabled = 1;
  // Track lists need a context with tracking, and the recognition context has none.
  zvr_context_type t = context(tracking);
  Scene a = scene(0, 1);
  std::vector<face_ptr> fa = extracted(c, a);
  gallery_ptr ga = gallery_of(c, fa, {1, 2});
  gallery_ptr gb = gallery_of(c, fa, {3, 4});
  zvr_gallery_type h = ga.get();
  ASSERT_EQ(zvr_set_subject_diff(c, &h, 1, 2), 0);
  zvr_similarity_matrix_type m = nullptr;
  ASSERT_EQ(zvr_compare_galleries(c, ga.get(), gb.get(), &m), 0);
  matrix_ptr owned(m, zvr_free_similarity_matrix);
  zvr_gallery_group_type group = nullptr;
  ASSERT_EQ(zvr_create_gallery_group(c, &group), 0);
  group_ptr owned_group(group, zvr_free_gallery_group);
  // The group takes the gallery over after the matrix was computed from it. The matrix can still
  // be flattened below, because the gallery has only changed its owner.
  zvr_gallery_type moved = gb.release();
  ASSERT_EQ(zvr_move_gallery_to_gallery_group(c, &group, &moved, 7), 0);
  Track_List_Form form;
  std::vector<unsigned char> track_bytes = bytes_of(form.dictionary);
  zvr_track_list_type tracks{};
  ASSERT_EQ(zvr_unflatten_track_list(t, flat_of(track_bytes), &tracks), 0);

  // The keys the stored gallery must have; the script receives them together with sdk_version,
  // which each form carries.
  const std::string gallery_keys =
      "object_list object_ids next_internal_id subjects subject_diffs string "
      "self_similarity_matrix clusters clusters_current multi_gallery_clustering_dirty";
  const struct {
    // Each row has a file, the call that makes its form and the keys expected in it. The output is
    // a parameter, so one loop can serve four different exports.
    const char* file;
    std::function<int(zvr_flat_data_type*)> flatten;
    std::string keys;
  } forms[] = {
      {"gallery.flat", [&](zvr_flat_data_type* f) { return zvr_flatten_gallery(c, ga.get(), f); },
       gallery_keys},
      {"matrix.flat", [&](zvr_flat_data_type* f) { return zvr_flatten_similarity_matrix(c, m, f); },
       "recognizer_name self_similarity_matrix score_matrix query_row_internal_id_list "
       "target_col_internal_id_list use_trans_matching has_trans_data "
       "clusterer_n_log_levels clusterer_min_cost query_gallery target_gallery"},
      {"group.flat", [&](zvr_flat_data_type* f) { return zvr_flatten_gallery_group(c, group, f); },
       "child_adjustment recognizer_name num_representative_faces straggler_cutoff "
       "level_1_clustering_aggressiveness level_1_galleries level_2_gallery subject_diffs "
       "combined_clusters result_clusters need_to_recluster prev_level_2_aggressiveness"},
      {"track_list.flat",
       [&](zvr_flat_data_type* f) { return zvr_flatten_track_list(t, tracks, f); },
       "track_list start_frame faces_per_frame"},
  };
  const std::string dir = td_tree::source_dir() + "/sdk/testdata";
  for (const auto& f : forms) {
    zvr_flat_data_type flat{};
    ASSERT_EQ(f.flatten(&flat), 0) << f.file;
    const std::vector<unsigned char> bytes = copy_of(flat);
    zvr_free_flat_data(flat);
    const std::string path = dir + "/" + f.file;
    // Rewriting happens before the comparison, which then passes by itself; the script's check of
    // the keys still applies to the new file.
    if (std::getenv("TD_WRITE_GOLDEN") != nullptr) {
      FILE* file = std::fopen(path.c_str(), "wb");
      ASSERT_NE(file, nullptr);
      std::fwrite(bytes.data(), 1, bytes.size(), file);
      std::fclose(file);
    }
    EXPECT_EQ(bytes, read_file(path)) << f.file;
    const std::string check =
        "python3 " + dir + "/face_flat.py keys " + path + " sdk_version " + f.keys;
    EXPECT_EQ(std::system(check.c_str()), 0) << f.file;
  }
  zvr_free_track_list(tracks);
  // Matrix and group are freed by hand while the contexts still exist; ga is freed at the end of
  // the test.
  owned.reset();
  owned_group.reset();
  EXPECT_EQ(zvr_finalize_context(t), 0);
  EXPECT_EQ(zvr_finalize_context(c), 0);
}

}  // namespace
