/*
 * Tests landmark detection from its parts up to the whole call. The static helpers for regions,
 * crop, mapping, masks and bonus are checked against values worked out by hand or by OpenCV, then
 * detect_landmarks runs on a drawn face whose dots stand for eyes and nose. Faces are compared
 * through their serialized bytes wherever a call must leave them alone or give the same result
 * twice. The last test drives search_landmarks directly, with flags and ranges set by hand.
 */
#include "production/core/detection/landmark_detector.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "production/core/detection/landmark_test_support.hpp"
#include "production/core/general/error_codes.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/general/io/memory_io.hpp"

namespace {

using namespace landmark_testing;
using exception_testing::expect_unimplemented_at;
using exception_testing::raised;
using extent_t = Landmark_Parameters::landmark_extent_t;

// The flags are cleared one by one, so the helper does not depend on what a new Array holds.
// Listed sectors must lie in 0..4, as they are used as indices unchecked.
Array<bool> sectors_of(std::initializer_list<int> set) {
  Array<bool> mask(5);
  for (int s = 0; s < 5; ++s) mask[s] = false;
  for (int s : set) mask[s] = true;
  return mask;
}

// The face's dictionary bytes: every field that landmark detection may write.
std::string bytes_of(const Object& face) {
  Memory_Writer writer(true);
  face.to_data_dictionary().write_dictionary(writer);
  // The size is passed along because the bytes are binary and may contain zeros, at which a plain
  // C string would end.
  return std::string(reinterpret_cast<const char*>(writer.data()), writer.size());
}

// ---------------------------------------------------------------------------------------------
// Geometry

TEST(Landmark_Geometry, SearchRegionsOfTheExtentTable) {
  const Landmark_Parameters table;
  ASSERT_EQ(table.extents.size(), 5);
  // These are 19 slots in all; with three roll models per slot they account for the 57 models.
  const int slots[] = {5, 3, 3, 3, 5};
  for (int s = 0; s < 5; ++s) EXPECT_EQ(table.extents[s].count(), slots[s]);
  const extent_t& left_eye = table.extents[2][0];
  EXPECT_EQ(left_eye.region.x, 3.855f);
  // A region counts its last coordinate as covered, so its right end is x - 1 + width. Here the
  // width is 3.375 and the end 6.230.
  EXPECT_FLOAT_EQ(left_eye.region.x - 1.0f + left_eye.region.width, 6.230f);

  // Both ends are scaled, offset, rounded and then moved out by one pixel. At scale 2 the left end
  // 7.71 becomes 8 and then 7, the right end 12.46 becomes 12 and then 13, which makes a width of
  // 7. With offset 10.4 the ends 14.255 and 16.63 become 13 and 18, a width of 6.
  struct Case {
    float scale, ox, oy;
    int x, y, width, height, min_size, max_size;
  } cases[] = {
      {1.0f, 0, 0, 3, -1, 5, 5, -4, -2},   // the left eye of a frontal face
      {2.0f, 0, 0, 7, -2, 7, 8, -2, 2},    // twice as large: from R(7.71) = 8, grown by one
      {0.1f, 0, 0, -1, -1, 4, 3, -4, -4},  // tiny: both bounds held at -4
      {1.0f, 10.4f, -3.6f, 13, -5, 6, 5, -4, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    const search_range_t r = Landmark_Detector::search_region(c.scale, c.ox, c.oy, left_eye);
    EXPECT_EQ(r.search_region, (Pyramid_Search_Region{c.x, c.y, c.width, c.height, 0, 4}));
    // Four levels make an octave, so doubling the scale adds four. The maximum goes from -2 to 2,
    // but the minimum only from -4 to -2, because at scale 1 it was being held at -4.
    EXPECT_EQ(r.min_size, c.min_size);
    EXPECT_EQ(r.max_size, c.max_size);
    EXPECT_EQ(r.get_step(), 4);
  }
  // No table entry ever asks for a size below -4.
  for (const Array_List<extent_t>& sector : table.extents) {
    for (const extent_t& e : sector) {
      // A scale of 0.01 pushes the sizes far down, so the lower bound has to do the work for every
      // entry of the table.
      EXPECT_GE(Landmark_Detector::search_region(0.01f, 0, 0, e).min_size, -4);
      EXPECT_GE(Landmark_Detector::search_region(0.01f, 0, 0, e).max_size, -4);
    }
  }
}

TEST(Landmark_Geometry, RegionsOfTwoSectorsInOrderThreeCopiesEach) {
  const Landmark_Parameters table;
  Object face = face_at(100, 80, 1.0f, 0, 0, {1, 2});
  // Sector 1 gets a position and scale of its own, 4 pixels left of and 3 below the face centre.
  // Regions computed from the face's detection instead of the sector's would then show up as
  // wrong.
  face.detection_by_yaw[1].x = 96;
  face.detection_by_yaw[1].y = 83;
  face.detection_by_yaw[1].scale_factor = 1.5f;
  const Array<search_range_t> ranges =
      Landmark_Detector::search_regions(table, sectors_of({1, 2, 4}), face);
  // Sector 4 has no per-yaw detection here but is in the mask: regions follow the mask alone.
  ASSERT_EQ(ranges.size(), 9 + 9 + 15);
  // Sectors 1 and 2 fill 3 * 3 = 9 ranges each, so the three searched sectors start at 0, 9 and
  // 18.
  const int first[] = {0, 9, 18};
  const int sector_of[] = {1, 2, 4};
  for (int part = 0; part < 3; ++part) {
    const int s = sector_of[part];
    const Detected_Object& d = face.detection_by_yaw[s];
    for (int k = 0; k < table.extents[s].count(); ++k) {
      // The offset is the sector detection's position relative to the face centre (100, 80),
      // because the crop has its origin there.
      const search_range_t expected = Landmark_Detector::search_region(
          d.scale_factor, d.x - 100.0f, d.y - 80.0f, table.extents[s][k]);
      for (int roll = 0; roll < 3; ++roll) {
        // The roll models vary fastest. Slot 2 of sector 4 with the middle roll model is range 18
        // + 6 + 1 = 25.
        const search_range_t& r = ranges[first[part] + 3 * k + roll];
        EXPECT_EQ(r.search_region, expected.search_region) << s << " " << k;
        EXPECT_EQ(r.min_size, expected.min_size);
        EXPECT_EQ(r.max_size, expected.max_size);
      }
    }
  }
  EXPECT_EQ(Landmark_Detector::search_regions(table, sectors_of({}), face).size(), 0);
}

TEST(Landmark_Geometry, CropWindowSamplesAndBorder) {
  // Every pixel encodes its own position as x + 1000 * y, so a wrong sample shows where it came
  // from. The largest value, 159199, is still exact in a float.
  Float_Matrix plane;
  plane.allocate(0, 0, 200, 160);
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 200; ++x) plane(x, y) = static_cast<float>(x + 1000 * y);
  const boost::shared_ptr<Image> image = image_of(plane);

  const Object face = face_at(100, 80, 1.0f, 0, 0, {2});
  const boost::shared_ptr<Image> crop =
      Landmark_Detector::face_crop(image, face, sectors_of({2}), 0);
  const Float_Matrix c = crop->get_float_channels(Image::GRAY)[0];
  // Both ends count: -30..30 makes 61 columns and -13..35 makes 49 rows.
  EXPECT_EQ(c.bounds(), Rect_Generic<int>(-30, -13, 61, 49));
  EXPECT_EQ(c(0, 0), plane(100, 80));
  EXPECT_EQ(c(-30, 35), plane(70, 115));

  // The largest scale of the searched sectors sets the window; unsearched sectors do not count.
  Object two = face_at(100, 80, 1.0f, 0, 0, {1, 2, 3});
  // Scale 2 gives columns -60..60 and rows -26..70, hence 121 by 97. Sector 3 has the larger scale
  // 4 but is left out of the mask.
  two.detection_by_yaw[1].scale_factor = 2.0f;
  two.detection_by_yaw[3].scale_factor = 4.0f;
  EXPECT_EQ(Landmark_Detector::face_crop(image, two, sectors_of({1, 2}), 0)->bounds(),
            Rect_Generic<int>(-60, -26, 121, 97));

  // Near the border the crop reaches past the image: 127 there.
  const Object corner = face_at(10, 5, 1.0f, 0, 0, {2});
  const Float_Matrix e =
      Landmark_Detector::face_crop(image, corner, sectors_of({2}), 0)->get_float_channels(0)[0];
  // Crop position (-30, -13) falls on image position (-20, -8), which is outside, while (-5, 10)
  // falls on (5, 15), which is inside.
  EXPECT_EQ(e(-30, -13), 127.0f);
  EXPECT_EQ(e(-5, 10), plane(5, 15));
}

// The crop is the plain bilinear rotation about the face centre: cv::warpAffine with the same
// inverse map agrees within one grey level away from the image border.
TEST(Landmark_Geometry, CropAgreesWithWarpAffine) {
  Float_Matrix plane;
  plane.allocate(0, 0, 240, 200);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 240; ++x)
      plane(x, y) = static_cast<float>(128.0 + 100.0 * std::sin(x * 0.05) * std::cos(y * 0.07));
  const boost::shared_ptr<Image> image = image_of(plane);
  // The Mat only wraps the plane's memory, so the plane has to outlive it. OpenCV wants the stride
  // in bytes, not in floats.
  const cv::Mat src(200, 240, CV_32F, plane.data(), plane.stride() * sizeof(float));
  struct Case {
    float x, y, scale, roll;
  } cases[] = {{120, 90, 1.0f, 0}, {117.3f, 95.6f, 1.3f, 30}, {100, 100, 1.7f, -65}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.roll);
    const Object face = face_at(k.x, k.y, k.scale, 0, k.roll, {2});
    const Float_Matrix c = Landmark_Detector::face_crop(image, face, sectors_of({2}), -k.roll)
                               ->get_float_channels(0)[0];
    const double a = -k.roll * CV_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
    const double x0 = c.x_start(), y0 = c.y_start();
    // OpenCV counts output pixels from 0, whereas the crop starts at (x0, y0). The translation
    // column therefore holds the face centre plus the rotated crop corner.
    const cv::Matx23d m(ca, -sa, k.x + ca * x0 - sa * y0, sa, ca, k.y + sa * x0 + ca * y0);
    cv::Mat dst;
    // WARP_INVERSE_MAP makes OpenCV take the matrix as leading from output to input, the direction
    // in which the crop is sampled too.
    cv::warpAffine(src, dst, cv::Mat(m), cv::Size(c.width(), c.height()),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(127));
    int compared = 0;
    for (int v = c.y_start(); v <= c.y_end(); ++v) {
      for (int u = c.x_start(); u <= c.x_end(); ++u) {
        const double sx = k.x + ca * u - sa * v, sy = k.y + sa * u + ca * v;
        // Samples within two pixels of the image edge are left out, since the two may blend the
        // outside value differently there. The limits 237 and 197 are the last column and row less
        // two.
        if (sx < 2 || sy < 2 || sx > 237 || sy > 197) continue;
        // The reference Mat is indexed row first and from zero, the crop by (u, v) around the face
        // centre.
        ASSERT_NEAR(c(u, v), dst.at<float>(v - c.y_start(), u - c.x_start()), 1.0) << u << "," << v;
        ++compared;
      }
    }
    // Keeps the case meaningful: with too many skipped samples the comparison above would pass
    // without having shown much.
    EXPECT_GT(compared, c.width() * c.height() / 2);
  }
}

// A dark dot beside a face rolled by 30 degrees appears in the crop at its unrotated offset,
// and a candidate found there maps back onto the dot.
TEST(Landmark_Geometry, RollIsUndoneAndMappedBack) {
  const float roll = 30.0f, fx = 100, fy = 80;
  // The negative angle is the one detect_landmarks passes to face_crop, so the dot is placed by
  // the same turn that the crop samples with.
  const float a = -roll * 3.14159265f / 180.0f;
  const float u = 10, v = 5;
  // For the offset (10, 5) and -30 degrees this puts the dot at about (111.16, 79.33).
  const float dot_x = fx + u * std::cos(a) - v * std::sin(a);
  const float dot_y = fy + u * std::sin(a) + v * std::cos(a);
  // A smooth dark blob, so that its darkest crop sample is unique.
  Float_Matrix plane;
  plane.allocate(0, 0, 200, 160);
  for (int y = 0; y < 160; ++y) {
    for (int x = 0; x < 200; ++x) {
      const float r2 = (x - dot_x) * (x - dot_x) + (y - dot_y) * (y - dot_y);
      // The grey level is 30 at the centre of the blob and rises smoothly to 230 away from it.
      plane(x, y) = 230.0f - 200.0f * std::exp(-r2 / 8.0f);
    }
  }
  const Object face = face_at(fx, fy, 1.0f, 0, roll, {2});
  const Float_Matrix c = Landmark_Detector::face_crop(image_of(plane), face, sectors_of({2}), -roll)
                             ->get_float_channels(0)[0];
  int best_u = 0, best_v = 0;
  for (int y = c.y_start(); y <= c.y_end(); ++y)
    for (int x = c.x_start(); x <= c.x_end(); ++x)
      if (c(x, y) < c(best_u, best_v)) best_u = x, best_v = y;
  EXPECT_EQ(best_u, 10);
  EXPECT_EQ(best_v, 5);

  // The first list stays empty on purpose, so the mapping also has to get past a list without
  // candidates.
  Array<Array_List<Detected_Object>> results(3);
  Detected_Object d;
  d.x = 10;
  d.y = 0;
  d.scale_factor = 0.75f;
  d.confidence = 2.5f;
  results[1].append(d);
  d.x = u;
  d.y = v;
  results[2].append(d);
  Landmark_Detector::map_to_image(results, roll, fx, fy);
  // The offset (10, 0) turned by -30 degrees is (8.66, -5), which is then added to the face
  // centre. Scale and confidence must come through untouched.
  EXPECT_NEAR(results[1][0].x, fx + 8.660254f, 1e-4f);
  EXPECT_NEAR(results[1][0].y, fy - 5.0f, 1e-4f);
  EXPECT_EQ(results[1][0].scale_factor, 0.75f);
  EXPECT_EQ(results[1][0].confidence, 2.5f);
  EXPECT_NEAR(results[2][0].x, dot_x, 1e-4f);
  EXPECT_NEAR(results[2][0].y, dot_y, 1e-4f);
}

// ---------------------------------------------------------------------------------------------
// Combination

Detected_Object candidate(const char* name, float x, float y, float scale, float confidence) {
  // log_likelihood, size and yaw get values that a combined landmark does not have. The checks can
  // then tell a copied candidate from a newly built one.
  Detected_Object d;
  d.set_model_name(name);
  d.x = x;
  d.y = y;
  d.scale_factor = scale;
  d.confidence = confidence;
  d.log_likelihood = confidence + 3.0f;
  d.width = d.height = 24;
  d.yaw = 5;
  return d;
}

// Mode 1 keeps only what stands before the first '-'. The names also carry the category: these two
// give 3 and 5.
constexpr const char* kLeftEyeModel = "left_eye-yn90-yi45-p0-pi45-rn7-ri20.2d_n2";
constexpr const char* kNoseModel = "nose_base-y0-yi45-p0-pi45-r0-ri20.2d_n2";

TEST(Landmark_Combination, CasesOfBothModes) {
  Landmark_Models models;
  const Landmark_Detector detector(models.set());
  // In the weighted mean the weights are 1 and 3, so x = (10 + 60) / 4 = 17.5, y = (4 + 24) / 4 =
  // 7 and the scale is 4 to the power 0.75. In the negative case both candidates pass the
  // threshold of -1, but their weights sum to -1.2 and the slot stays empty.
  struct Case {
    const char* what;
    std::vector<Detected_Object> candidates;
    float threshold;
    int mode;
    int category;  // 0: nothing found
    float x, y, scale, confidence;
    const char* name;
  } cases[] = {
      {"one candidate",
       {candidate(kLeftEyeModel, 12, 7, 0.6f, 2.0f)},
       0,
       1,
       3,
       12,
       7,
       0.6f,
       2.0f,
       "left_eye-arbitrated"},
      {"weighted mean",
       {candidate(kNoseModel, 10, 4, 1.0f, 1.0f), candidate(kNoseModel, 20, 8, 4.0f, 3.0f)},
       0,
       1,
       5,
       17.5f,
       7.0f,
       std::pow(4.0f, 0.75f),
       3.0f,
       "nose_base-arbitrated"},
      {"equal to the threshold is ignored",
       {candidate(kNoseModel, 10, 4, 1.0f, 0.5f), candidate(kNoseModel, 30, 8, 2.0f, 1.0f)},
       0.5f,
       1,
       5,
       30,
       8,
       2.0f,
       1.0f,
       "nose_base-arbitrated"},
      {"first not counted still names",
       {candidate(kLeftEyeModel, 0, 0, 1.0f, -1.0f), candidate(kNoseModel, 5, 6, 1.0f, 1.0f)},
       0,
       1,
       3,
       5,
       6,
       1.0f,
       1.0f,
       "left_eye-arbitrated"},
      {"all at or below", {candidate(kNoseModel, 5, 6, 1.0f, 0.0f)}, 0, 1, 0, 0, 0, 0, 0, ""},
      {"empty", {}, 0, 1, 0, 0, 0, 0, 0, ""},
      {"negative weights locate nothing",
       {candidate(kNoseModel, 5, 6, 1.0f, -0.5f), candidate(kNoseModel, 9, 6, 1.0f, -0.7f)},
       -1.0f,
       1,
       0,
       0,
       0,
       0,
       0,
       ""},
      {"mode 0 copies the best",
       {candidate(kNoseModel, 1, 2, 1.0f, 0.5f), candidate(kLeftEyeModel, 3, 4, 0.8f, 2.0f)},
       0,
       0,
       3,
       3,
       4,
       0.8f,
       2.0f,
       kLeftEyeModel},
      {"mode 0 keeps the first of equals",
       {candidate(kNoseModel, 1, 2, 1.0f, 2.0f), candidate(kLeftEyeModel, 3, 4, 0.8f, 2.0f)},
       0,
       0,
       5,
       1,
       2,
       1.0f,
       2.0f,
       kNoseModel},
      {"mode 0 ignores the threshold itself",
       {candidate(kNoseModel, 1, 2, 1.0f, 0.5f)},
       0.5f,
       0,
       0,
       0,
       0,
       0,
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The candidates go into the second slot and the first stays empty. An empty slot must keep
    // its place, because a slot's position says which landmark it is.
    Array<Array_List<Detected_Object>> slots(2);
    for (const Detected_Object& d : c.candidates) slots[1].append(d);
    const Array<Detected_Object> out = detector.combine_landmarks(slots, c.threshold, c.mode);
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[0].model_category, 0);
    const Detected_Object& r = out[1];
    EXPECT_EQ(r.model_category, c.category);
    EXPECT_FLOAT_EQ(r.x, c.x);
    EXPECT_FLOAT_EQ(r.y, c.y);
    EXPECT_FLOAT_EQ(r.scale_factor, c.scale);
    // Compared exactly, unlike the position and scale, because the confidence is copied from a
    // candidate and not averaged.
    EXPECT_EQ(r.confidence, c.confidence);
    EXPECT_EQ(r.model_name, c.name);
    if (c.mode == 1) {
      // The combination keeps only position, scale and the best confidence.
      EXPECT_EQ(r.log_likelihood, c.confidence);
      EXPECT_EQ(r.width, -1);
      EXPECT_EQ(r.yaw, 0.0f);
    } else if (c.category != 0) {
      EXPECT_EQ(r.log_likelihood, c.confidence + 3.0f);
      EXPECT_EQ(r.yaw, 5.0f);
    }
  }
  // The place and number are the ones given to ZVR_RAISE in combine_landmarks, so a change there
  // has to be made here as well.
  expect_unimplemented_at(
      [&] { detector.combine_landmarks(Array<Array_List<Detected_Object>>(1), 0, 2); },
      "Landmark_Detector::combine_landmarks", 571);
}

// ---------------------------------------------------------------------------------------------
// Masks and result lists

TEST(Landmark_Masks, ModelsAndResultIndicesFollowTheSearchedSectors) {
  const Array<bool> frontal = Landmark_Detector::model_mask(sectors_of({2}));
  ASSERT_EQ(frontal.size(), 57);
  for (int i = 0; i < 57; ++i) EXPECT_EQ(frontal[i], i >= 24 && i <= 32) << i;
  // Sector 0 takes the first 15 flags. Sector 4 starts after 15 + 9 + 9 + 9 = 42 and runs to 56.
  const Array<bool> sides = Landmark_Detector::model_mask(sectors_of({0, 4}));
  for (int i = 0; i < 57; ++i) EXPECT_EQ(sides[i], i <= 14 || i >= 42) << i;

  // Only searched sectors have result lists: slot 1 of sector 2 after sector 1 is 9 + 3.
  const Array_List<int> indices = Landmark_Detector::result_indices(2, 1, sectors_of({1, 2}));
  ASSERT_EQ(indices.count(), 3);
  EXPECT_EQ(indices[0], 12);
  EXPECT_EQ(indices[2], 14);
  // Sectors 1 to 3 are not searched and take no room, so slot 4 of sector 4 follows the 15 lists
  // of sector 0 and the 12 of its own earlier slots.
  EXPECT_EQ(Landmark_Detector::result_indices(4, 4, sectors_of({0, 4}))[0], 15 + 12);

  // The 18 lists are nine for sector 1 and nine for sector 2. Each candidate's x is the index of
  // its list, so the slots below reveal which lists they were filled from.
  Array<Array_List<Detected_Object>> results(18);
  for (int i = 0; i < 18; ++i) results[i].append(candidate(kNoseModel, i, 0, 1, 1));
  const Array<Array_List<Detected_Object>> slots =
      Landmark_Detector::sector_candidates(results, sectors_of({1, 2}), 2);
  ASSERT_EQ(slots.size(), 3);
  ASSERT_EQ(slots[1].count(), 3);
  EXPECT_EQ(slots[1][0].x, 12);
  EXPECT_EQ(slots[1][2].x, 14);
  // No lists at all (the search area missed the crop): every slot is empty.
  const Array<Array_List<Detected_Object>> none = Landmark_Detector::sector_candidates(
      Array<Array_List<Detected_Object>>(), sectors_of({2}), 2);
  ASSERT_EQ(none.size(), 3);
  for (const Array_List<Detected_Object>& l : none) EXPECT_EQ(l.count(), 0);
}

TEST(Landmark_Masks, TheSetMustBeTheLandmarkModelsInOrder) {
  Landmark_Models models;
  Detection_Model_Set set = models.set();
  // Swapping two models keeps the count right, so the refusal can only come from comparing the
  // names by position.
  std::swap(set.models[3], set.models[4]);
  expect_unimplemented_at([&] { Landmark_Detector d(set); }, "Landmark_Detector::Landmark_Detector",
                          41);
  Detection_Model_Set short_set = models.set();
  // Here the remaining 56 models are in their right places and the count alone is wrong.
  short_set.models.resize(56);
  expect_unimplemented_at([&] { Landmark_Detector d(short_set); },
                          "Landmark_Detector::Landmark_Detector", 41);
}

// ---------------------------------------------------------------------------------------------
// Landmark detection on cartoon faces

class Landmark_Detection : public testing::Test {
 protected:
  Landmark_Detection() : plane_(grey_plane(240, 200, kBackgroundGrey)) {
    draw_cartoon(kFace);
    image_ = image_of(plane_);
  }

  // The face is drawn first and the dots on top of it; the other way round the face would be
  // painted over them.
  void draw_cartoon(const dot_t& centre) {
    draw_face(plane_, centre.x, centre.y, 14, 18);
    for (const dot_t& d : kFrontalDots)
      draw_dot(plane_, centre.x + d.x, centre.y + d.y, kDotRadius);
  }

  static Object frontal(std::initializer_list<int> sectors = {2}) {
    return face_at(kFace.x, kFace.y, kFaceScale, 0, 0, sectors);
  }

  static void expect_at_the_dots(const Object& face) {
    // A failed ASSERT leaves just this helper, not the test that called it, but it does keep the
    // loop below from reading landmarks that are not there.
    ASSERT_EQ(face.landmarks.count(), 3);
    const char* names[] = {"left_eye-arbitrated", "right_eye-arbitrated", "nose_base-arbitrated"};
    for (int i = 0; i < 3; ++i) {
      const Detected_Object& l = face.landmarks[i];
      EXPECT_EQ(l.model_name, names[i]);
      // Left eye, right eye and nose base have the consecutive categories 3, 4 and 5, in slot
      // order.
      EXPECT_EQ(l.model_category, 3 + i);
      EXPECT_NEAR(l.x, kFace.x + kFrontalDots[i].x, 0.5f) << names[i];
      EXPECT_NEAR(l.y, kFace.y + kFrontalDots[i].y, 0.5f) << names[i];
      EXPECT_EQ(l.confidence, kDotConfidence);
      EXPECT_EQ(l.width, -1);
    }
  }

  static constexpr dot_t kFace{100, 80};
  Landmark_Models models_;
  Float_Matrix plane_;
  boost::shared_ptr<Image> image_;
};

TEST_F(Landmark_Detection, FrontalFaceGetsItsEyesAndNose) {
  Landmark_Detector detector(models_.set());
  Object plain = frontal();
  landmark_settings_t settings;
  detector.detect_landmarks(image_, settings, plain);
  // The flags are left as the call set them, so the nine models of sector 2 can still be read off
  // afterwards.
  for (int i = 0; i < 57; ++i) EXPECT_EQ(detector.model_set.enabled[i], i >= 24 && i <= 32) << i;
  expect_at_the_dots(plain);
  EXPECT_FALSE(plain.used_landmark_pose_determination);
  // Three landmarks of mean confidence 1: the bonus, and the roll of the level eye line.
  EXPECT_FLOAT_EQ(plain.detection.confidence, 2.0f + 1.21f);
  EXPECT_FLOAT_EQ(plain.detection.log_likelihood, 2.0f + 1.21f);
  // The eye line is level, so atan2 gives zero. The negative factor may turn that into minus zero,
  // which still compares equal to 0.0f.
  EXPECT_EQ(plain.detection.roll, 0.0f);
  EXPECT_EQ(plain.detection.yaw, 0.0f);
  // The fixture holds the one remaining reference, which shows that the detector did not keep the
  // image.
  EXPECT_EQ(image_.use_count(), 1);
}

TEST_F(Landmark_Detection, EqualForAnyThreadCount) {
  Landmark_Detector detector(models_.set());
  for (bool pose : {false, true}) {
    landmark_settings_t settings;
    settings.use_landmark_pose_determination = pose;
    // The default limit of 18 is widened because, with pose determination, the estimated yaw is
    // what gets compared with it.
    settings.yaw_limit = 36.0f;
    std::string first;
    for (int threads : {1, 2, 4, 8}) {
      SCOPED_TRACE(testing::Message() << pose << " " << threads);
      settings.num_threads = threads;
      Object face = frontal({1, 2, 3});
      detector.detect_landmarks(image_, settings, face);
      expect_at_the_dots(face);
      // The single-threaded run is the reference. Float sums depend on the order of their terms,
      // so equal bytes also require the candidates to arrive in the same order for every thread
      // count.
      if (first.empty()) first = bytes_of(face);
      EXPECT_EQ(bytes_of(face), first);
    }
  }
}

// Each case starts from a fresh frontal face of the cartoon and says what the call must do.
TEST_F(Landmark_Detection, WhichFacesAreSearchedAndWhatTheyKeep) {
  // Yaw 20 belongs to neither sector 1 nor sector 2, so a face holding just those has nothing to
  // search. When sectors 1 to 3 are searched the first enabled model is 15, right after the 15
  // models of sector 0. A face can count as changed without getting landmarks, since the pose
  // flag, the yaw and the enable flags are still written.
  struct Case {
    const char* what;
    std::vector<int> sectors;
    float yaw, yaw_limit;
    bool pose;
    float far_x;        // added to the sector-2 detection's x
    bool changed;       // false: the face must be exactly as before
    int first_enabled;  // the first model enabled (-1: flags untouched)
    int landmarks;
    bool bonus;
  } cases[] = {
      {"yaw equal to the limit is processed", {2}, -10, 10, false, 0, true, 24, 3, true},
      {"negative limit counts by magnitude", {2}, 5, -10, false, 0, true, 24, 3, true},
      {"beyond the limit is skipped", {2}, 10.5f, 10, false, 0, false, -1, 0, false},
      {"own sector without detection", {1, 2}, 20, 36, false, 0, false, -1, 0, false},
      {"pose searches every present sector", {1, 2, 3}, 20, 36, true, 0, true, 15, 3, true},
      {"new yaw beyond the limit stores nothing", {1, 2, 3}, 0, 0.5f, true, 0, true, 15, 0, false},
      {"new yaw in an unsearched sector", {1, 3}, 0, 36, true, 0, true, 15, 0, false},
      {"search area off the crop", {2}, 0, 18, false, 1000, true, 24, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Landmark_Detector detector(models_.set());
    Object face = frontal({});
    // The copies are taken before the face's yaw is set, so the per-yaw detections do not follow
    // the yaw of the case.
    for (int s : c.sectors) face.detection_by_yaw[s] = face.detection;
    face.detection.yaw = c.yaw;
    // An offset of 1000 pixels moves the sector's regions far outside a crop that stays centred on
    // the face. The search then returns no lists, and the slots must come out empty instead of
    // failing.
    face.detection_by_yaw[2].x += c.far_x;
    const std::string before = bytes_of(face);
    landmark_settings_t settings;
    settings.yaw_limit = c.yaw_limit;
    settings.use_landmark_pose_determination = c.pose;
    detector.detect_landmarks(image_, settings, face);
    if (!c.changed) {
      EXPECT_EQ(bytes_of(face), before);
      // A skipped face returns before the mask is written, so the flags are still all true, as the
      // constructor took them over.
      for (bool e : detector.model_set.enabled) EXPECT_TRUE(e);
      continue;
    }
    int first = -1;
    // Stops at the first enabled model; first stays -1 if there is none.
    for (int i = 0; i < 57 && first < 0; ++i) first = detector.model_set.enabled[i] ? i : -1;
    EXPECT_EQ(first, c.first_enabled);
    EXPECT_EQ(face.landmarks.count(), c.landmarks);
    if (c.landmarks == 3) expect_at_the_dots(face);
    EXPECT_EQ(face.used_landmark_pose_determination, c.pose);
    EXPECT_EQ(face.detection.confidence, c.bonus ? 2.0f + 1.21f : 2.0f);
    if (c.pose) {
      // The landmark yaw replaces the face's and that of every present per-yaw detection.
      EXPECT_NE(face.detection.yaw, c.yaw);
      for (int s : c.sectors) EXPECT_EQ(face.detection_by_yaw[s].yaw, face.detection.yaw);
      // Sector 0 holds no detection in any of these cases, so the new yaw must not be written to
      // it.
      EXPECT_EQ(face.detection_by_yaw[0].yaw, 0.0f);
    } else {
      EXPECT_EQ(face.detection.yaw, c.yaw);
    }
  }
}

TEST_F(Landmark_Detection, RefusalsLeaveTheFaceUnchanged) {
  Landmark_Detector detector(models_.set());
  landmark_settings_t settings;
  Object face = frontal();
  detector.detect_landmarks(image_, settings, face);
  ASSERT_EQ(face.landmarks.count(), 3);
  const std::string done = bytes_of(face);
  // A second run on the same face has to be refused, as it would add the landmarks and the bonus
  // twice.
  const Exception again = raised([&] { detector.detect_landmarks(image_, settings, face); });
  EXPECT_EQ(again.code(), ERR_ALREADY_HAS_LANDMARKS);
  EXPECT_NE(std::string(again.what()).find("Landmark_Detector::detect_landmarks() at "),
            std::string::npos);
  // 69 is the number given to ZVR_RAISE for this refusal and appears in the message text.
  EXPECT_NE(std::string(again.what()).find(":69"), std::string::npos);
  EXPECT_EQ(bytes_of(face), done);

  // Values a stored face may carry that the crop and the regions cannot hold.
  struct Case {
    const char* what;
    // The lambdas below capture nothing, so they convert to plain function pointers.
    void (*spoil)(Object&);
  } cases[] = {
      {"centre not a number", [](Object& f) { f.detection.x = NAN; }},
      {"centre too far", [](Object& f) { f.detection.y = 3e7f; }},
      {"roll infinite", [](Object& f) { f.detection.roll = INFINITY; }},
      {"per-yaw position too far", [](Object& f) { f.detection_by_yaw[2].x = -2e7f; }},
      {"scale zero", [](Object& f) { f.detection_by_yaw[2].scale_factor = 0.0f; }},
      {"scale too large", [](Object& f) { f.detection_by_yaw[2].scale_factor = 513.0f; }},
      {"scale not a number", [](Object& f) { f.detection_by_yaw[2].scale_factor = NAN; }},
  };
  // Each value lies just past a rule of can_search: 3e7 and -2e7 exceed 2^24 = 16777216 in
  // magnitude, and 513 exceeds the largest scale of 512.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Object bad = frontal();
    c.spoil(bad);
    // Comparing bytes works even for the faces holding a NaN, which would not equal itself as a
    // float.
    const std::string before = bytes_of(bad);
    expect_unimplemented_at([&] { detector.detect_landmarks(image_, settings, bad); },
                            "Landmark_Detector::detect_landmarks", 88);
    EXPECT_EQ(bytes_of(bad), before);
  }
  // Unsearched sectors may hold anything.
  Object other = frontal();
  // Sector 4 now holds a detection with an unusable scale. Without pose determination a face of
  // yaw 0 searches sector 2 alone, so it must not matter.
  other.detection_by_yaw[4] = other.detection;
  other.detection_by_yaw[4].scale_factor = NAN;
  detector.detect_landmarks(image_, settings, other);
  expect_at_the_dots(other);
}

TEST_F(Landmark_Detection, DetectorsFromOneSetKeepTheirOwnFlags) {
  // Both detectors are built from this one set, whose copies share their flags. Without a buffer
  // of its own, the second detector's mask would overwrite the first one's.
  const Detection_Model_Set set = models_.set();
  Landmark_Detector frontal_detector(set);
  Landmark_Detector side_detector(set);
  landmark_settings_t settings;
  // The second face is turned by 20 degrees, which the default limit of 18 would skip.
  settings.yaw_limit = 90;
  Object a = frontal();
  frontal_detector.detect_landmarks(image_, settings, a);
  Object b = face_at(kFace.x, kFace.y, kFaceScale, -20, 0, {1});
  side_detector.detect_landmarks(image_, settings, b);
  for (int i = 0; i < 57; ++i) {
    EXPECT_EQ(frontal_detector.model_set.enabled[i], i >= 24 && i <= 32) << i;
    // Yaw -20 selects sector 1, whose models follow the 15 of sector 0.
    EXPECT_EQ(side_detector.model_set.enabled[i], i >= 15 && i <= 23) << i;
    EXPECT_TRUE(set.enabled[i]);
  }
  // The frontal detector, used again, searches with its own flags.
  Object c = frontal();
  frontal_detector.detect_landmarks(image_, settings, c);
  expect_at_the_dots(c);
}

// ---------------------------------------------------------------------------------------------
// Bonus

Detected_Object landmark(int category, float x, float y, float confidence) {
  Detected_Object d;
  // Setting the name sets the category as well, which is what the eye check of the bonus reads.
  d.set_model_name(Detection_Model_Manager::model_category_to_string(category) + "-arbitrated");
  d.x = x;
  d.y = y;
  d.confidence = d.log_likelihood = confidence;
  return d;
}

TEST(Landmark_Bonus, ThresholdsCountsAndTheEyeLine) {
  // The next float below 0.88f. One such confidence among three puts the mean a third of a float
  // step too low, a difference that a float mean could not hold.
  const float below = std::nextafter(0.88f, 0.0f);
  // High confidence does not make up for a missing landmark: two of 5.0 earn nothing, and neither
  // do four of 9 in sector 0. The expected roll of the first case is +26.6 degrees, from an eye
  // line rising 10 pixels over 20.
  struct Case {
    const char* what;
    float yaw;
    std::vector<Detected_Object> landmarks;
    float bonus;
    float roll;  // NAN: unchanged
  } cases[] = {
      {"three at exactly 0.88",
       0,
       {landmark(3, 110, 90, 0.88f), landmark(4, 90, 100, 0.88f), landmark(5, 100, 110, 0.88f)},
       1.21f,
       -std::atan2(-10.0f, 20.0f) * 180.0f / 3.1415927f},
      {"one a hair below",
       0,
       {landmark(3, 110, 90, 0.88f), landmark(4, 90, 100, below), landmark(5, 100, 110, 0.88f)},
       0.0f,
       NAN},
      {"eyes not first: no roll",
       20,
       {landmark(5, 110, 90, 1.0f), landmark(4, 90, 100, 1.0f), landmark(3, 100, 110, 1.0f)},
       1.21f,
       NAN},
      {"two landmarks", 0, {landmark(3, 110, 90, 5.0f), landmark(4, 90, 100, 5.0f)}, 0.0f, NAN},
      {"sector 0 with four",
       -50,
       {landmark(3, 1, 1, 9), landmark(6, 1, 1, 9), landmark(7, 1, 1, 9), landmark(10, 1, 1, 9)},
       0.0f,
       NAN},
      {"sector 4 with five at 1.23",
       50,
       {landmark(4, 1, 1, 1.23f), landmark(8, 1, 1, 1.23f), landmark(9, 1, 1, 1.23f),
        landmark(10, 1, 1, 1.23f), landmark(11, 1, 1, 1.23f)},
       1.09f,
       NAN},
      {"none", 0, {}, 0.0f, NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs every case without a track and with one; without a track the tracked values must stay
    // as they are.
    for (int track : {-1, 7}) {
      Object face = face_at(100, 100, 1, c.yaw, 3.0f, {});
      face.tracked_object.track_id = track;
      // Two different start values, both unlike those of the detection, so that mixing up the
      // fields would be noticed.
      face.tracked_object.confidence = 0.5f;
      face.tracked_object.log_likelihood = 0.25f;
      for (const Detected_Object& l : c.landmarks) face.landmarks.append(l);
      Landmark_Detector::adjust_face_from_landmarks(face);
      EXPECT_EQ(face.detection.confidence, 2.0f + c.bonus);
      EXPECT_EQ(face.detection.log_likelihood, 2.0f + c.bonus);
      const float tracked = track == -1 ? 0.0f : c.bonus;
      EXPECT_EQ(face.tracked_object.confidence, 0.5f + tracked);
      EXPECT_EQ(face.tracked_object.log_likelihood, 0.25f + tracked);
      // NAN stands for no new roll and has to be tested with isnan, as no comparison with it
      // holds. The roll then remains the 3.0 the face was made with.
      if (std::isnan(c.roll)) {
        EXPECT_EQ(face.detection.roll, 3.0f);
      } else {
        EXPECT_FLOAT_EQ(face.detection.roll, c.roll);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Region search

// Two models with their own ranges over an image of dots: each finds only the dots inside its
// own region and at its own levels, and the pyramid is prepared once over the union.
TEST(Landmark_Search, EachModelInItsOwnRangeOverOnePyramid) {
  Landmark_Models models;
  Landmark_Detector detector(models.set());
  Detection_Model_Set& set = detector.model_set;
  // Models 24 and 27 are the first roll models of the left eye and right eye slots of sector 2.
  // Two enabled models require exactly two ranges, in the same order.
  for (int i = 0; i < 57; ++i) set.enabled[i] = i == 24 || i == 27;
  // The flags were changed directly, so the list belonging to the old ones is dropped, as
  // detect_landmarks does.
  set.enabled_models = Array<const Detection_Model*>();

  // A dot of radius 3 level pixels centred on a window centre of level 3.
  const float s3 = std::exp2(0.75f);
  const auto at_level_3 = [&](int a) { return (11.5f + 4.0f * a) * s3; };
  Float_Matrix plane = grey_plane(240, 160, kFaceGrey);
  const dot_t in_a{at_level_3(14), at_level_3(15)};    // (113.0, 120.3): in the first region
  const dot_t in_b{at_level_3(20), at_level_3(15)};    // (153.4, 120.3): in the second only
  const dot_t outside{at_level_3(14), at_level_3(4)};  // above both regions
  const dot_t tiny{104, 127};                          // in the first region, a level-0 size
  for (const dot_t& d : {in_a, in_b, outside}) draw_dot(plane, d.x, d.y, 3.0f * s3);
  draw_dot(plane, tiny.x, tiny.y, 1.5f);
  const boost::shared_ptr<Image> image = image_of(plane);

  // The arguments are the smallest size and the levels per octave. The largest sizes are set
  // below, giving levels 2..4 for the first model and 3..6 for the second.
  search_range_t a(2, 4), b(3, 4);
  a.set_max_size(4);
  a.set_search_region(100, 110, 20, 20);
  b.set_max_size(6);
  b.set_search_region(140, 110, 20, 20);
  Array_List<search_range_t> list(3);
  list.append(a);
  list.append(b);
  const Array<Array_List<Detected_Object>> found =
      detector.search_landmarks(image, list.to_array());
  ASSERT_EQ(found.size(), 2);

  const Image_Pyramid& pyramid = detector.wavelet_pyramid.image_pyramid();
  // The union of columns 100..119 and 140..159 is 60 wide, and sizes 2..4 and 3..6 join to 2..6.
  // The gap between the regions is covered by the pyramid but belongs to neither model.
  EXPECT_EQ(pyramid.range().search_region, (Pyramid_Search_Region{100, 110, 60, 20, 0, 4}));
  EXPECT_EQ(pyramid.range().min_size, 2);
  EXPECT_EQ(pyramid.range().max_size, 6);
  EXPECT_EQ(pyramid.level_first(), 0);
  EXPECT_EQ(pyramid.level_last(), 6);
  // The pyramid must have released the image by now, although its range can still be read.
  EXPECT_EQ(image.use_count(), 1);

  // The dots meant for the two models are about 40 pixels apart, so a tolerance of 4 cannot
  // confuse them.
  const auto near = [](const Detected_Object& d, const dot_t& p) {
    return std::abs(d.x - p.x) < 4 && std::abs(d.y - p.y) < 4;
  };
  const struct {
    // Refers to the lists inside found, which therefore has to outlive the expectations.
    const Array_List<Detected_Object>& list;
    dot_t own;
    float min_level, max_level;
    const char* name;
  } expectations[] = {{found[0], in_a, 2, 4, "left_eye-y0-yi45-p0-pi45-rn7-ri20.2d_n2"},
                      {found[1], in_b, 3, 6, "right_eye-y0-yi45-p0-pi45-rn7-ri20.2d_n2"}};
  for (const auto& e : expectations) {
    SCOPED_TRACE(e.name);
    int own = 0;
    for (const Detected_Object& d : e.list) {
      EXPECT_EQ(d.model_name, e.name);
      own += near(d, e.own);
      EXPECT_FALSE(near(d, outside) || near(d, tiny));
      // Turns a scale back into its level, the inverse of 2^(level / 4). The small tolerance below
      // allows for rounding in the logarithm.
      const float level = 4.0f * std::log2(d.scale_factor);
      EXPECT_GE(level, e.min_level - 1e-3f);
      EXPECT_LE(level, e.max_level + 1e-3f);
    }
    // Neighbouring windows may respond to the same dot; after merging per model exactly one
    // candidate may remain.
    EXPECT_EQ(own, 1);
  }
  EXPECT_FALSE(near(found[0][0], in_b));

  // Ranges wholly outside the image: no lists, the pyramid untouched.
  Landmark_Detector fresh(models.set());
  for (int i = 0; i < 57; ++i) fresh.model_set.enabled[i] = i == 24 || i == 27;
  fresh.model_set.enabled_models = Array<const Detection_Model*>();
  // The union of these two regions spans the image's rows but starts at column 1000, beyond its
  // width of 240, so it still misses the image.
  a.set_search_region(1000, 1000, 20, 20);
  b.set_search_region(1200, -500, 20, 20);
  Array_List<search_range_t> off(3);
  off.append(a);
  off.append(b);
  EXPECT_EQ(fresh.search_landmarks(image, off.to_array()).size(), 0);
  // Without a search region the pyramid shows that set_image was not reached.
  EXPECT_FALSE(fresh.wavelet_pyramid.image_pyramid().range().has_search_region());
  EXPECT_EQ(fresh.search_landmarks(image, Array<search_range_t>()).size(), 0);
}

}  // namespace
