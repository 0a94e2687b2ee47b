/*
 * Compares the compiled-in descriptors with facts written out by hand: block order, naming,
 * versions, cascade layout, single values and lookup by full name. These tests only read the one
 * shared registry. Where other content is needed, a test builds its own descriptors on the stack
 * and calls the lookup template or the level maxima on them. One test ties the landmark block to
 * the manager's landmark counts per yaw sector, and the last reruns the table generator and
 * compares its output with the checked-in source.
 */
#include "production/core/detection/models/detection_model_meta_data.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmake/test_tree.hpp"
#include "production/core/detection/models/descriptor_registry.hpp"
#include "production/core/detection/models/detection_model_manager.hpp"
#include "production/core/general/exception_test_support.hpp"

namespace detection_model_meta_data_test {

using Meta = Detection_Model_Meta_Data;

// The set name tells the blocks apart: later tests select face or landmark descriptors by
// comparing set_name with these.
constexpr const char kFaceSet[] = "yaw_roll_face_detectors.2";
constexpr const char kHeadSet[] = "yaw_roll_face_detectors.3";
constexpr const char kLandmarkSet[] = "multi_pose_face_landmark_detectors.3";

// Takes a position in registration order, 0 to 86, and does no check of its own.
const Meta& at(int i) { return *Meta::registry()[i]; }

// The expected 64 is an argument of the raise itself, not a position taken from the source, so it
// stays the same when code moves.
void expect_not_found(const std::string& name) {
  SCOPED_TRACE(name);
  exception_testing::expect_unimplemented_at([&] { Meta::from_object_name(name); },
                                             "Detection_Model_Meta_Data::from_object_name", 64);
}

TEST(DetectionModelMetaData, RegistryHoldsTheThreeBlocksInOrder) {
  const auto& registry = Meta::registry();
  // An ASSERT, because the lines below index up to 86.
  ASSERT_EQ(registry.count(), 87);
  EXPECT_EQ(&Meta::registry(), &registry);  // built once
  EXPECT_EQ(at(0).full_name(), "face-y0-yi60-p0-pi45-r0-ri30.3");
  EXPECT_EQ(at(14).full_name(), "face-yp90-yi45-p0-pi45-rp30-ri30.5");
  EXPECT_EQ(at(15).full_name(), "head-y0-yi45-p0-pi45-r0-ri30.4a");
  // Byte order puts "rn30" before "rp30", since 'n' sorts before 'p', and "r0" before both.
  EXPECT_EQ(at(22).full_name(), "head-yn90-yi45-p0-pi45-rn30-ri30.5");
  EXPECT_EQ(at(23).full_name(), "head-yn90-yi45-p0-pi45-rp30-ri30.5");
  EXPECT_EQ(at(29).full_name(), "head-yp90-yi45-p0-pi45-rp30-ri30.5");
  EXPECT_EQ(at(30).full_name(), "eye_nose-yn90-yi45-p0-pi45-r0-ri20.2d_n2");
  // The same rule orders the yaws: '0' sorts before 'n', so the last y0 model of a landmark (71)
  // is followed by its first yn45 model (72).
  EXPECT_EQ(at(71).full_name(), "right_eye-y0-yi45-p0-pi45-rp7-ri20.2d_n2");
  EXPECT_EQ(at(72).full_name(), "right_eye-yn45-yi45-p0-pi45-r0-ri20.2d_n2");
  EXPECT_EQ(at(86).full_name(), "right_upper_cheek-yp90-yi45-p0-pi45-rp7-ri20.2d_n2");

  std::set<std::string> full_names;
  for (int i = 0; i < registry.count(); ++i) {
    const Meta& d = at(i);
    SCOPED_TRACE(d.full_name());
    const bool face = i < 15, head = i >= 15 && i < 30;
    EXPECT_EQ(d.set_name, face ? kFaceSet : head ? kHeadSet : kLandmarkSet);
    // rfind with position 0 tries the start only, so it acts as a prefix test; the empty prefix
    // used for landmarks matches every name.
    EXPECT_EQ(d.name.rfind(face ? "face-" : head ? "head-" : "", 0), 0u);
    if (head) {
      // Index 15 is the upright y0 head model, the one head model that is not version "5".
      EXPECT_EQ(d.version, i == 15 ? "4a" : "5");
    }
    if (!face && !head) {
      EXPECT_EQ(d.version, "2d_n2");
    }
    // insert reports false in second when the full name was already there.
    EXPECT_TRUE(full_names.insert(d.full_name()).second) << "duplicate";
    // Ascending byte order of the names within a block.
    if (i != 0 && i != 15 && i != 30) {
      // The first entry of a block (0, 15, 30) is skipped because its predecessor belongs to
      // another block, where the order starts afresh.
      EXPECT_LT(at(i - 1).name, d.name);
    }
  }
}

TEST(DetectionModelMetaData, FaceVersionsFollowYawAndRoll) {
  const std::map<std::string, std::string> versions = {
      {"yn90-r0", "6"},   {"yn90-rn30", "4"}, {"yn90-rp30", "4"}, {"yn45-r0", "3"},
      {"yn45-rn30", "4"}, {"yn45-rp30", "4"}, {"y0-r0", "3"},     {"y0-rn30", "4"},
      {"y0-rp30", "4"},   {"yp45-r0", "4"},   {"yp45-rn30", "3"}, {"yp45-rp30", "3"},
      {"yp90-r0", "7"},   {"yp90-rn30", "5"}, {"yp90-rp30", "5"}};
  for (const auto& [pose, version] : versions) {
    // The key splits at its dash: "yn90-r0" gives yaw "yn90" and roll "r0", hence
    // "face-yn90-yi45-p0-pi45-r0-ri30" with version "6". Only y0 takes the wider yi60.
    const std::string yaw = pose.substr(0, pose.find('-')), roll = pose.substr(pose.find('-') + 1);
    const std::string name =
        "face-" + yaw + (yaw == "y0" ? "-yi60" : "-yi45") + "-p0-pi45-" + roll + "-ri30";
    // The lookup is the version check: a wrong version matches no full name and raises.
    EXPECT_EQ(Meta::from_object_name(name + "." + version)->name, name);
  }
}

// Properties every compiled-in descriptor holds; a transcription slip breaks one of them.
TEST(DetectionModelMetaData, EveryDescriptorHasTheCascadeLayoutOfItsBlock) {
  for (const Meta* d : Meta::registry()) {
    SCOPED_TRACE(d->full_name());
    const bool landmark = d->set_name == kLandmarkSet;
    // Face and head cascades have five stages, the first two normalized; landmark cascades have
    // four, the first one normalized.
    const int stage_count = landmark ? 4 : 5;
    const int normalized_stages = landmark ? 1 : 2;
    // An ASSERT, because the stage loop below indexes up to this count.
    ASSERT_EQ(d->stages.count(), stage_count);
    // Both four and five appended stages end with room for eight, so this also pins how Array_List
    // grows.
    EXPECT_EQ(d->stages.capacity(), 8);
    EXPECT_EQ(d->window.x, 0);
    EXPECT_EQ(d->window.y, 0);
    if (landmark) {
      EXPECT_EQ(d->window, Rect_Generic<int>(0, 0, 24, 24));
    }
    EXPECT_GT(d->window.width, 0);
    EXPECT_GT(d->window.height, 0);
    EXPECT_EQ(d->smoothing_filter, 1);
    EXPECT_EQ(d->scaler_filter, 2);
    EXPECT_EQ(d->center_offset_x, 0.0f);
    EXPECT_EQ(d->center_offset_y, 0.0f);
    EXPECT_GT(d->threshold_scale, 0.0f);
    // Each maximum looks at one kind of stage: the normalized ones stop at level 1, the plain ones
    // reach 3 for landmarks and 2 for faces and heads.
    EXPECT_EQ(d->max_stage_extent_flagged(), 1);
    EXPECT_EQ(d->max_stage_extent_plain(), landmark ? 3 : 2);
    for (int s = 0; s < stage_count; ++s) {
      const Stage_Meta_Data& st = d->stages[s];
      SCOPED_TRACE(s);
      // Stage numbers count from 1 while the list counts from 0; SpotValues relies on the same
      // shift.
      EXPECT_EQ(st.stage, s + 1);
      EXPECT_EQ(st.window, d->window);
      // Normalized stages come first and are never mixed in among the plain ones.
      EXPECT_EQ(st.normalized, s < normalized_stages);
      // The flag and the mode must agree: a mode other than 0 exactly where the stage is
      // normalized.
      EXPECT_EQ(st.normalization != 0, st.normalized);
      if (st.normalized) {
        EXPECT_EQ(st.lighting_correction, 0);
      }
      EXPECT_GE(st.lighting_correction, 0);
      EXPECT_LE(st.lighting_correction, 4);
      // Levels never fall along the cascade, and the first stage is at least at level 1.
      EXPECT_GE(st.wavelet_level, s == 0 ? 1 : d->stages[s - 1].wavelet_level);
      EXPECT_EQ(st.reserved_a, 0);
      EXPECT_EQ(st.wavelet_variant, 2);
      EXPECT_EQ(st.wavelet_mode, 0);
      EXPECT_EQ(st.reserved_b, 1);
      // Gives 0, 0, 1, 2 for a landmark cascade and 0, 0, 1, 2, 2 for a face or head one.
      EXPECT_EQ(st.reserved_c, s < 2 ? 0 : s == 2 ? 1 : 2);
      if (landmark) {
        EXPECT_EQ(st.correction_region, d->window);
      }
      EXPECT_FALSE(st.correction_region.is_empty());
    }
    EXPECT_EQ(d->stages[stage_count - 1].score_scale, 1.0f);
  }
}

TEST(DetectionModelMetaData, FaceSetWindowsSpanTwentyFourByThirtyTwoToThirtyTwoByForty) {
  // The minima start far above any window size and the maxima at 0, so the first face descriptor
  // replaces all four. Width and height are tracked apart, so a pair of extremes need not come
  // from one window.
  int min_w = 1 << 30, min_h = 1 << 30, max_w = 0, max_h = 0;
  for (const Meta* d : Meta::registry()) {
    if (d->set_name != kFaceSet) {
      continue;
    }
    min_w = std::min(min_w, d->window.width);
    min_h = std::min(min_h, d->window.height);
    max_w = std::max(max_w, d->window.width);
    max_h = std::max(max_h, d->window.height);
  }
  EXPECT_EQ(min_w, 24);
  EXPECT_EQ(min_h, 32);
  EXPECT_EQ(max_w, 32);
  EXPECT_EQ(max_h, 40);
}

// The landmark models of each yaw sector are the ones the landmark detector counts on.
TEST(DetectionModelMetaData, LandmarkModelsCoverEachYawSector) {
  // The order must be that of the sector numbers, 0 for yn90 up to 4 for yp90, as the index is
  // passed on as the sector.
  const char* yaws[] = {"yn90", "yn45", "y0", "yp45", "yp90"};
  for (int sector = 0; sector < 5; ++sector) {
    std::map<int, int> rolls_per_category;
    for (const Meta* d : Meta::registry()) {
      if (d->set_name != kLandmarkSet) continue;
      // Takes one character more than the yaw text, so the closing dash is compared too. For
      // "left_eye-y0-yi45-..." and "y0" it cuts out "y0-"; a yn45 name gives "yn4" and does not
      // match.
      const std::string yaw = d->name.substr(d->name.find('-') + 1, std::strlen(yaws[sector]) + 1);
      if (yaw == std::string(yaws[sector]) + "-") {
        ++rolls_per_category[Detection_Model_Manager::model_name_to_category(d->name)];
      }
    }
    SCOPED_TRACE(yaws[sector]);
    // The number of distinct categories is the landmark count: yn90 has 15 models, which fall into
    // 5 categories of 3 rolls each.
    EXPECT_EQ(static_cast<int>(rolls_per_category.size()),
              Detection_Model_Manager::get_num_landmarks_for_yaw_sector(sector));
    for (const auto& [category, rolls] : rolls_per_category) {
      // Landmark categories start at 3; a lower number would mean that the name was read as
      // invalid, unspecified or face.
      EXPECT_GE(category, 3);
      EXPECT_EQ(rolls, 3);
    }
  }
}

// Comparing addresses rather than names shows that the lookup returns the registry's own object
// and that no earlier entry shadows it.
TEST(DetectionModelMetaData, EveryFullNameFindsItsOwnDescriptor) {
  for (const Meta* d : Meta::registry()) {
    EXPECT_EQ(Meta::from_object_name(d->full_name()), d);
  }
}

// Several of these names are built from valid parts in a pairing that has no model: left_eye does
// not exist at yp90, eye_nose not at y0 and nose_bridge not at yn45.
TEST(DetectionModelMetaData, NamesThatAreNotFullNamesAreRefused) {
  for (const char* name :
       {"face-y0-yi60-p0-pi45-r0-ri30",     // bare name
        "face-y0-yi60-p0-pi45-r0-ri30.",    // point without version
        "face-y0-yi60-p0-pi45-r0-ri30.4",   // another version
        "FACE-Y0-YI60-P0-PI45-R0-RI30.3",   // another case
        "face-y0-yi60-p0-pi45-r0-ri30.3 ",  // trailing blank
        "face-y0-yi45-p0-pi45-r0-ri30.3",   // yaw-0 face names carry yi60
        "head-y0-yi60-p0-pi45-r0-ri30.4a",  // and head names yi45
        "head-y0-yi45-p0-pi45-r0-ri30.5", "head-y0-yi45-p0-pi45-rn30-ri30.4a",
        "left_eye-yp90-yi45-p0-pi45-r0-ri20.2d_n2", "eye_nose-y0-yi45-p0-pi45-r0-ri20.2d_n2",
        "nose_bridge-yn45-yi45-p0-pi45-r0-ri20.2d_n2",
        "pose-y-r.4",  // pose descriptors have their own registry
        ""}) {
    expect_not_found(name);
  }
}

// One expected stage together with the values of its descriptor. A descriptor listed twice with
// different stages repeats those shared values.
struct Spot {
  const char* full_name;
  float threshold_offset;
  float threshold_scale;
  float spare_value;
  Rect_Generic<int> window;
  int stage;  // 1-based
  float score_scale;
  float threshold;
  Rect_Generic<int> correction_region;
};

// Values read off the descriptor tables, one or two per block.
TEST(DetectionModelMetaData, SpotValues) {
  // A correction region need not lie inside the window: the first row pairs a 24 by 32 window with
  // a 32 by 40 region.
  const Rect_Generic<int> w24(0, 0, 24, 24), w32x40(0, 0, 32, 40);
  const Spot spots[] = {
      {"face-y0-yi60-p0-pi45-r0-ri30.3",
       1.31f,
       0.225734f,
       13,
       {0, 0, 24, 32},
       1,
       1,
       1.61129f,
       w32x40},
      {"face-y0-yi60-p0-pi45-r0-ri30.3",
       1.31f,
       0.225734f,
       13,
       {0, 0, 24, 32},
       3,
       0.1225f,
       2.72625f,
       {9, 11, 12, 22}},
      {"face-yn90-yi45-p0-pi45-rn30-ri30.4",
       3.62f,
       0.353357f,
       32,
       w32x40,
       3,
       0.1225f,
       12.1325f,
       {11, 14, 10, 19}},
      {"face-yp90-yi45-p0-pi45-rp30-ri30.5",
       9.35f,
       0.119048f,
       32,
       w32x40,
       4,
       4,
       2.23375f,
       {9, 11, 14, 22}},
      {"head-y0-yi45-p0-pi45-r0-ri30.4a",
       -1.27f,
       0.20284f,
       14.5f,
       w32x40,
       3,
       0.5f,
       -0.73f,
       {11, 18, 10, 15}},
      {"head-y0-yi45-p0-pi45-rn30-ri30.5",
       -2.31f,
       0.133869f,
       14,
       {0, 0, 32, 32},
       1,
       2,
       -0.77f,
       w32x40},
      {"head-yn45-yi45-p0-pi45-rn30-ri30.5",
       0.36f,
       0.15083f,
       0.195f,
       w32x40,
       3,
       1,
       1.085f,
       {11, 11, 12, 22}},
      {"head-yn45-yi45-p0-pi45-rn30-ri30.5",
       0.36f,
       0.15083f,
       0.195f,
       w32x40,
       4,
       2,
       0.32f,
       {9, 11, 12, 22}},
      {"head-yp45-yi45-p0-pi45-r0-ri30.5",
       -9.87f,
       0.0535046f,
       0.2025f,
       w32x40,
       3,
       4,
       0.00999999f,
       {9, 11, 12, 22}},
      {"head-yp45-yi45-p0-pi45-rn30-ri30.5",
       -0.4f,
       0.454545f,
       0.195f,
       w32x40,
       1,
       0.98f,
       0.72f,
       {13, 11, 12, 22}},
      {"head-yp90-yi45-p0-pi45-rp30-ri30.5", 5.89f, 0.176367f, 33.5f, w32x40, 1, 0.4896f, 2.29f,
       w32x40},
      {"eye_nose-yp90-yi45-p0-pi45-rn7-ri20.2d_n2", 3.84f, 0.0672495f, 68, w24, 1, 3.92f, 0.3275f,
       w24},
      {"left_eye-yn45-yi45-p0-pi45-rp7-ri20.2d_n2", -1.42f, 0.306748f, 0.33f, w24, 2, 0.5f,
       -1.82875f, w24},
      {"left_eye-yn90-yi45-p0-pi45-r0-ri20.2d_n2", -0.15f, 0.241546f, 48, w24, 3, 1, 0.00749999f,
       w24},
      {"left_lower_cheek-yn90-yi45-p0-pi45-rn7-ri20.2d_n2", -0.19f, 0.298507f, 38, w24, 1, 0.001f,
       8.23875f, w24},
      {"left_upper_cheek-yn90-yi45-p0-pi45-rp7-ri20.2d_n2", 75.38f, 0.0122339f, 35, w24, 4, 1,
       37.22f, w24},
      {"nose_base-y0-yi45-p0-pi45-rn7-ri20.2d_n2", 0.75f, 0.444444f, 0.35f, w24, 2, 1, 2.71f, w24},
      {"nose_bridge-yn90-yi45-p0-pi45-rn7-ri20.2d_n2", 2.49f, 0.0965251f, 68, w24, 3, 4, 0.79625f,
       w24},
      {"right_eye-y0-yi45-p0-pi45-rn7-ri20.2d_n2", 0.56f, 0.157978f, 0.38f, w24, 4, 1, -2.71f, w24},
      {"right_eye-yn45-yi45-p0-pi45-r0-ri20.2d_n2", 4.62f, 0.0961538f, 0.33f, w24, 1, 1.9584f,
       0.325f, w24},
      {"right_upper_cheek-yp90-yi45-p0-pi45-rn7-ri20.2d_n2", 0.13f, 0.182482f, 35, w24, 1, 0.0001f,
       1.68625f, w24},
      {"right_upper_cheek-yp90-yi45-p0-pi45-rp7-ri20.2d_n2", 3.4f, 0.275482f, 35, w24, 3, 2, 2.255f,
       w24},
  };
  for (const Spot& spot : spots) {
    SCOPED_TRACE(std::string(spot.full_name) + " stage " + std::to_string(spot.stage));
    const Meta* d = Meta::from_object_name(spot.full_name);
    // Exact float comparison works here because both sides are decimal constants and nothing is
    // calculated between the table and the descriptor.
    EXPECT_EQ(d->threshold_offset, spot.threshold_offset);
    EXPECT_EQ(d->threshold_scale, spot.threshold_scale);
    EXPECT_EQ(d->spare_value, spot.spare_value);
    EXPECT_EQ(d->window, spot.window);
    const Stage_Meta_Data& st = d->stages[spot.stage - 1];
    EXPECT_EQ(st.score_scale, spot.score_scale);
    EXPECT_EQ(st.threshold, spot.threshold);
    EXPECT_EQ(st.correction_region, spot.correction_region);
  }
  // Confidence calibration: (score - threshold_offset) * threshold_scale in single precision.
  const Meta* right_eye = Meta::from_object_name("right_eye-yn45-yi45-p0-pi45-r0-ri20.2d_n2");
  // The offset subtracts from itself to exactly 0. The second score leaves about 10.4, and 10.4 *
  // 0.0961538 stays just short of 1. Its last digits depend on single precision and on subtracting
  // before scaling, so a reordered formula could fail here.
  const float at_offset = (4.62f - right_eye->threshold_offset) * right_eye->threshold_scale;
  const float near_one = (15.02f - right_eye->threshold_offset) * right_eye->threshold_scale;
  EXPECT_EQ(at_offset, 0.0f);
  EXPECT_EQ(near_one, 0.9999996f);
  // Lighting corrections of the plain stages differ by descriptor.
  const Meta* first = Meta::from_object_name("face-y0-yi60-p0-pi45-r0-ri30.3");
  // Index 2 is the first plain stage of a face cascade; the two before it are normalized and carry
  // no correction.
  EXPECT_EQ(first->stages[2].lighting_correction, 1);
  const Meta* landmark = Meta::from_object_name("left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2");
  // The leading 0 belongs to the normalized first stage; the three plain stages each use a
  // different correction.
  const int expected_landmark[] = {0, 3, 2, 4};
  for (int s = 0; s < 4; ++s)
    EXPECT_EQ(landmark->stages[s].lighting_correction, expected_landmark[s]);
}

TEST(DetectionModelMetaData, LookupTakesTheFirstOfEqualFullNames) {
  Meta a, b, c;
  for (Meta* d : {&a, &b}) {
    d->name = "left_eye-y0";
    d->version = "1";
  }
  // With an empty version the full name still gets its point and becomes "left_eye-y0.1.", so this
  // entry, although first in the list, does not answer to "left_eye-y0.1".
  c.name = "left_eye-y0.1";  // same letters, another split
  Array_List<const Meta*> list;
  // The template returns null for a missing name, even on an empty list; raising is left to
  // from_object_name.
  EXPECT_EQ(find_by_full_name(list, "left_eye-y0.1"), nullptr);
  list.append(&c);
  list.append(&a);
  list.append(&b);
  // a and b have equal full names, so list order alone decides; in a registry, a later duplicate
  // could never be reached.
  EXPECT_EQ(find_by_full_name(list, "left_eye-y0.1"), &a);
  EXPECT_EQ(find_by_full_name(list, "left_eye-y0.1."), &c);
  EXPECT_EQ(find_by_full_name(list, "left_eye-y0"), nullptr);
}

TEST(DetectionModelMetaData, DefaultDescriptorIsEmpty) {
  const Meta d;
  EXPECT_TRUE(d.name.empty() && d.version.empty() && d.set_name.empty());
  EXPECT_EQ(d.window, Rect_Generic<int>(0, 0, -1, -1));
  EXPECT_EQ(d.stages.count(), 0);
  // An empty stage list holds no room until the first append.
  EXPECT_EQ(d.stages.capacity(), 0);
  EXPECT_EQ(d.max_stage_extent_plain(), 0);
  EXPECT_EQ(d.max_stage_extent_flagged(), 0);
  // The point is added even between two empty strings.
  EXPECT_EQ(d.full_name(), ".");
}

TEST(DetectionModelMetaData, StageMaximaTakeTheirOwnKindOnly) {
  struct Case {
    std::vector<std::pair<int, bool>> stages;  // wavelet_level, normalized
    int plain, flagged;
  };
  // In the second row both stages are normalized, so the plain maximum stays 0 although a level 3
  // is present. The last row has level 2 in both kinds, and the plain 3 must not leak into the
  // flagged result.
  const Case cases[] = {
      {{{1, true}, {1, true}, {2, false}, {2, false}}, 2, 1},
      {{{3, true}, {1, true}}, 0, 3},
      {{{2, false}, {1, false}}, 2, 0},
      {{{-1, false}, {-3, true}}, 0, 0},  // negative levels never win over 0
      {{{1, false}, {3, false}, {2, false}, {2, true}}, 3, 2},
  };
  for (const Case& c : cases) {
    // A new descriptor for each case, since stages can only pile up in an old one.
    Meta d;
    for (auto [level, normalized] : c.stages) {
      // The braces zero the remaining fields, so the two set below are the only ones that differ
      // between stages.
      Stage_Meta_Data st{};
      st.wavelet_level = level;
      st.normalized = normalized;
      d.stages.append(st);
    }
    EXPECT_EQ(d.max_stage_extent_plain(), c.plain);
    EXPECT_EQ(d.max_stage_extent_flagged(), c.flagged);
  }
}

// The C++ tables are generated from the Markdown tables beside them: regenerating must give
// the checked-in file byte for byte.
TEST(DetectionModelMetaData, GeneratedTablesMatchTheirMarkdownSource) {
  // A nonzero status means that the interpreter could not be run; its output is discarded because
  // only the status counts.
  if (std::system("python3 --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  const std::filesystem::path dir =
      std::filesystem::path(td_tree::source_dir()) / "production/core/detection/models";
  // The process id keeps parallel runs from writing the same file, and the output stays outside
  // the source tree.
  const std::filesystem::path out = std::filesystem::temp_directory_path() /
                                    ("descriptor_tables_" + std::to_string(::getpid()) + ".cpp");
  // Both paths are quoted so that blanks in them do not split the command.
  const std::string command = "python3 '" +
                              (dir / "tables/generate_descriptor_tables.py").string() + "' '" +
                              out.string() + "'";
  // An ASSERT, because without a successful run there is no output to compare.
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto slurp = [](const std::filesystem::path& p) {
    // Binary mode keeps line endings untranslated, as a byte-for-byte comparison needs.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string generated = slurp(out);
  // Removed before the checks, so the temporary file goes away whether they pass or fail.
  std::filesystem::remove(out);
  // slurp gives an empty string for a file it cannot open; without this check, two unreadable
  // files would count as equal.
  EXPECT_FALSE(generated.empty());
  // Comparing inside EXPECT_TRUE keeps a failure short, where EXPECT_EQ would print both files.
  EXPECT_TRUE(generated == slurp(dir / "descriptor_tables.cpp"))
      << "descriptor_tables.cpp is stale: rerun tables/generate_descriptor_tables.py";
}

}  // namespace detection_model_meta_data_test
