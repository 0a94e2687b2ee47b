/*
 * Checks the compiled-in model catalogue from outside, through lookup by name and through the
 * registry. One test pins figures of the frontal entry as literals, one feeds names that must
 * raise, and one walks the whole registry for rules that hold across entries. The tests only read
 * the catalogue, so they may run in any order.
 */
#include "production/core/recognition/models/recognition_model_meta_data.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "production/core/general/exception_test_support.hpp"

namespace {

using exception_testing::expect_unimplemented_at;

// Field-by-field comparison; a field added to side_meta_data_t has to be added here too, or a
// difference in it goes unnoticed. Floats compare with ==, except level_scales, which compares by
// bytes, so there 0.0 and -0.0 differ.
bool same_side(const Recognition_Model_Meta_Data::side_meta_data_t& a,
               const Recognition_Model_Meta_Data::side_meta_data_t& b) {
  auto same_list = [](const auto& x, const auto& y) {
    // Counts come first so that indexing y over x's range stays inside y.
    if (x.count() != y.count()) return false;
    for (int i = 0; i < x.count(); ++i) {
      if (!(x[i] == y[i])) return false;
    }
    return true;
  };
  auto same_rect = [](const Rect_Generic<int>& x, const Rect_Generic<int>& y) {
    return x.x == y.x && x.y == y.y && x.width == y.width && x.height == y.height;
  };
  return a.alignment_kind == b.alignment_kind && a.wavelet_parameter == b.wavelet_parameter &&
         a.wavelet_levels == b.wavelet_levels &&
         same_list(a.reference_points, b.reference_points) &&
         same_list(a.centre_weights, b.centre_weights) &&
         same_list(a.scale_weights, b.scale_weights) &&
         same_list(a.rotation_weights, b.rotation_weights) &&
         a.alignment_scale == b.alignment_scale && a.centre_offset_x == b.centre_offset_x &&
         a.centre_offset_y == b.centre_offset_y && a.smoothing_filter == b.smoothing_filter &&
         a.lighting_correction_kind == b.lighting_correction_kind &&
         same_rect(a.lighting_correction_rect, b.lighting_correction_rect) &&
         same_rect(a.warp_rect, b.warp_rect) && same_rect(a.template_rect, b.template_rect) &&
         std::memcmp(a.level_scales, b.level_scales, sizeof a.level_scales) == 0;
}

TEST(RecognitionModelMetaDataTest, FrontalEntry) {
  const auto* m = Recognition_Model_Meta_Data::from_name("face.face.y0-y0-22-b-N");
  EXPECT_EQ(m->side_yaw_categories[0], 2);
  EXPECT_EQ(m->side_yaw_categories[1], 2);
  EXPECT_TRUE(m->symmetric);
  EXPECT_EQ(m->stages[0].prune_threshold, -2.25f);
  EXPECT_EQ(m->stages[1].prune_threshold, -2.64f);
  EXPECT_EQ(m->stages[2].prune_threshold, -100000000.0f);
  EXPECT_EQ(m->pruned_score, -1.5f);
  const auto& side = m->stages[2].sides[1];
  EXPECT_EQ(side.level_scales[2], 3.8147e-06f);
  EXPECT_EQ(side.level_scales[1], 0.000244141f);
  EXPECT_EQ(side.reference_points[2], Point_Generic<float>(581.709f, 930.398f));
  EXPECT_EQ(side.lighting_correction_kind, 5);
  EXPECT_EQ(side.lighting_correction_rect.width, 40);
  EXPECT_EQ(m->stages[1].sides[0].centre_offset_y, 7.0f);
}

// The names are one with its last letter in the wrong case, one with that letter missing and an
// empty one, so neither case folding nor prefix matching would pass.
TEST(RecognitionModelMetaDataTest, UnknownNamesRaise) {
  for (const char* bad : {"face.face.y0-y0-22-b-n", "face.face.y0-y0-22-b-", ""}) {
    expect_unimplemented_at([bad] { Recognition_Model_Meta_Data::from_name(bad); },
                            "Recognition_Model_Meta_Data::from_name", 30);
  }
}

TEST(RecognitionModelMetaDataTest, EveryEntryIsConsistent) {
  const auto& all = Recognition_Model_Meta_Data::registry();
  // ASSERT rather than EXPECT, because all[8] below needs the nine entries.
  ASSERT_EQ(all.count(), 9);
  EXPECT_EQ(all[0]->name, "face.face.y0-y0-22-b-N");
  EXPECT_EQ(all[8]->name, "face.face.yp30-yp30-25-N");
  const auto* first = all[0];
  for (const auto* m : all) {
    EXPECT_EQ(Recognition_Model_Meta_Data::from_name(m->name), m);
    ASSERT_EQ(m->stage_count, 3);
    ASSERT_EQ(m->stages.count(), 3);
    EXPECT_EQ(m->stages[2].prune_threshold, -1e8f);
    EXPECT_EQ(m->symmetric, m->side_yaw_categories[0] == m->side_yaw_categories[1]) << m->name;
    for (int s = 0; s < 2; ++s) {
      // Categories 0 and 1 are reflected, 2 and above are not; the frontal entry has 2 on both
      // sides.
      EXPECT_EQ(m->side_reflected[s], m->side_yaw_categories[s] < 2) << m->name;
    }
    for (int j = 0; j < 3; ++j) {
      // Together the two checks tie both sides of each stage to the first entry, so extraction
      // parameters may vary by stage but not by model or side.
      EXPECT_TRUE(same_side(m->stages[j].sides[0], m->stages[j].sides[1])) << m->name;
      EXPECT_TRUE(same_side(m->stages[j].sides[0], first->stages[j].sides[0])) << m->name;
    }
  }
  int reflected = 0;
  for (const char* name :
       {"face.face.yn18-yp30-25-N", "face.face.yn18-yp18-25-N", "face.face.yn30-yp30-25-N"}) {
    // Each true adds 1. A total of 3 shows that reflected sides do occur, so the rule in the loop
    // above is tested both ways.
    reflected += Recognition_Model_Meta_Data::from_name(name)->side_reflected[0];
  }
  EXPECT_EQ(reflected, 3);
}

}  // namespace
