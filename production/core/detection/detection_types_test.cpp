/*
 * Checks how a search range is fitted to an image, how ranges are edited and merged, and what each
 * pruning preset sets. The fitting tests use a 24 x 32 window and compare levels worked out from
 * the image size. Others cover regions partly or wholly outside the image and a window of negative
 * size.
 */
#include "production/core/detection/detection_types.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "production/core/general/exception_test_support.hpp"

namespace {

using exception_testing::expect_unimplemented_at;
using Rect = Rect_Generic<int>;

TEST(DetectionParametersTest, FitsTheImage) {
  struct Case {
    int image_width, image_height;
    float adaptive_min, adaptive_max;
    int min_size, max_size;
  } cases[] = {
      {640, 480, 0.0f, 1.0f, 0, 17},   {640, 480, 0.1f, 1.0f, 6, 17}, {640, 480, 0.0f, 0.5f, 0, 15},
      {1920, 1080, 0.0f, 1.0f, 0, 22}, {384, 512, 0.0f, 1.0f, 0, 18}, {24, 32, 0.0f, 1.0f, 0, 2},
  };
  // The tighter dimension decides: 1920 x 1080 fits 25 levels across but 20 down, so the maximum
  // is 22. An image the size of the window fits level 0 and still gets the two extra levels.
  for (const Case& c : cases) {
    detection_parameters_t p(0, 4);
    p.region_at_scale(Rect(0, 0, c.image_width, c.image_height), 24, 32, c.adaptive_min,
                      c.adaptive_max);
    EXPECT_EQ(p.min_size, c.min_size) << c.image_width << "x" << c.image_height;
    EXPECT_EQ(p.max_size, c.max_size) << c.image_width << "x" << c.image_height;
    EXPECT_EQ(p.search_region, (Pyramid_Search_Region{0, 0, c.image_width, c.image_height, 0, 4}));
    EXPECT_TRUE(p.has_search_region());
  }

  detection_parameters_t outside(0, 4);
  outside.set_search_region(1000, 1000, 50, 50);
  outside.region_at_scale(Rect(0, 0, 640, 480), 24, 32, 0.0f, 1.0f);
  // The clipped width is 639 - 1000 + 1 = -360; the contract is only that it is not positive.
  EXPECT_LE(outside.search_region.width, 0);

  detection_parameters_t inside(0, 3);
  inside.set_search_region(-10, 100, 100, 1000);
  inside.region_at_scale(Rect(0, 0, 640, 480), 24, 32, 0.0f, 1.0f);
  // Columns -10..89 clip to 0..89, 90 wide; rows 100..1099 clip to 100..479, 380 high.
  EXPECT_EQ(inside.search_region, (Pyramid_Search_Region{0, 100, 90, 380, 0, 3}));

  // A set without models has window (-1, -1): no level fits, without undefined conversions.
  detection_parameters_t no_models(0, 4);
  no_models.region_at_scale(Rect(0, 0, 640, 480), -1, -1, 0.5f, 0.5f);
  // Negative ratios make log2 return NaN. Only the order of the limits is checked, since it is
  // what leaves no level to search.
  EXPECT_LT(no_models.max_size, no_models.min_size);
}

TEST(DetectionParametersTest, RangeOperations) {
  detection_parameters_t p(0, 4);
  EXPECT_FALSE(p.has_search_region());
  p.set_search_region(1, 2, 3, 4);
  // A region alone is not enough while there is no maximum size.
  EXPECT_FALSE(p.has_search_region());
  p.set_step(3);
  p.set_max_size(12);
  EXPECT_EQ(p.get_step(), 3);
  EXPECT_EQ(p.max_size_levels_per_octave, 3);
  EXPECT_TRUE(p.has_search_region());

  search_range_t smaller(2, 4);
  smaller.set_max_size(5);
  smaller.set_search_region(100, 100, 10, 10);
  detection_parameters_t q = p;
  // An odd marker value that shows whether include rewrites this field.
  q.max_size_levels_per_octave = 7;
  q.include(smaller);
  EXPECT_EQ(q.min_size, 0);
  EXPECT_EQ(q.max_size, 12);
  EXPECT_EQ(q.max_size_levels_per_octave, 7);  // unchanged: the other maximum is smaller
  // The union runs from (1, 2) to the inclusive corner (109, 109), hence 109 x 108.
  EXPECT_EQ(q.search_region, (Pyramid_Search_Region{1, 2, 109, 108, 0, 3}));
  smaller.set_max_size(20);
  q.include(smaller);
  EXPECT_EQ(q.max_size, 20);
  // With a larger maximum the field takes q's own step 3, not the 4 of the other range.
  EXPECT_EQ(q.max_size_levels_per_octave, 3);
}

TEST(DetectionParametersTest, PruningPresets) {
  // A separate copy of the expected values, so an accidental edit of the preset table fails here.
  struct Row {
    int step;
    bool early_stop, two_pass;
    float confidence;
    int levels, radius, half_size;
  } rows[] = {{4, false, false, 3, 5, 1, 8}, {4, false, true, 3, 5, 1, 8},
              {4, true, true, 3, 5, 1, 8},   {4, true, true, 3, 4, 1, 8},
              {4, true, true, 2, 4, 1, 8},   {3, true, true, 2, 3, 3, 12},
              {3, true, true, 2, 3, 1, 8},   {2, true, true, 2, 2, 1, 8}};
  for (int level = 0; level < 8; ++level) {
    detection_parameters_t p(0, 4);
    p.set_search_pruning_aggressiveness(level);
    const Row& r = rows[level];
    EXPECT_EQ(p.get_step(), r.step);
    EXPECT_EQ(p.search_region.levels_per_octave, r.step);
    EXPECT_EQ(p.early_stop, r.early_stop);
    EXPECT_EQ(p.two_pass, r.two_pass);
    EXPECT_EQ(p.early_stop_confidence, r.confidence);
    EXPECT_EQ(p.early_stop_levels, r.levels);
    EXPECT_EQ(p.refine_level_radius, r.radius);
    EXPECT_EQ(p.refine_half_size, r.half_size);
    EXPECT_TRUE(p.arbitrate_per_model);
  }
  // The nearest invalid level on each side of 0..7.
  for (int bad : {-1, 8}) {
    detection_parameters_t p(0, 4);
    expect_unimplemented_at([&] { p.set_search_pruning_aggressiveness(bad); },
                            "detection_parameters_t::set_search_pruning_aggressiveness", 242);
  }
}

}  // namespace
