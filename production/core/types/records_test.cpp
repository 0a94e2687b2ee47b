/*
 * Checks the rounding of regions carried between pyramid levels and the sharing of precodes
 * between recognition templates. The region test is a table of inputs and exact results. The
 * template tests write through one handle and read through another, then drop handles to see that
 * the precodes remain.
 */
#include <gtest/gtest.h>

#include "production/core/general/array_list.hpp"
#include "production/core/types/pyramid_search_region.hpp"
#include "production/core/types/recognition_template.hpp"

namespace {

// At scale 0.5 the columns 10..39 become 5..19.5, so the width is 16 outward and 15 inward.
// Carrying the outward result back doubles 5..20 to 10..40, width 31: a round trip does not
// restore the original 30.
TEST(PyramidSearchRegionTest, RescaleToLevel) {
  struct Case {
    Pyramid_Search_Region in;
    int target;
    bool inward;
    Pyramid_Search_Region out;
  } cases[] = {
      {{10, 20, 30, 40, 0, 4}, 4, false, {5, 10, 16, 21, 4, 4}},
      {{10, 20, 30, 40, 0, 4}, 4, true, {5, 10, 15, 20, 4, 4}},
      {{10, 20, 30, 40, 0, 4}, 0, true, {10, 20, 30, 40, 0, 4}},
      {{10, 20, 30, 40, 0, 4}, 0, false, {10, 20, 30, 40, 0, 4}},
      {{5, 10, 16, 21, 4, 4}, 0, false, {10, 20, 31, 41, 0, 4}},
      {{1, 1, 1, 1, 0, 4}, 4, true, {1, 1, 0, 0, 4, 4}},
  };
  for (const Case& c : cases) {
    Pyramid_Search_Region got = c.in.rescale_to_level(c.target, c.inward);
    EXPECT_EQ(got, c.out) << got.x << "," << got.y << "," << got.width << "," << got.height;
  }
  EXPECT_EQ(kUnboundedRect, Rect_Generic<int>(-99999999, -99999999, 199999999, 199999999));
}

TEST(RecognitionTemplateTest, PrecodesAreSharedNamesAreNot) {
  Array<Precode> empty_precodes(0);
  EXPECT_EQ(empty_precodes.size(), 0);
  Array<Precode> p(3);
  ASSERT_EQ(p.size(), 3);
  EXPECT_EQ(p[2].ordering.size(), 0);
  EXPECT_EQ(p[2].magnitude.size(), 0);

  Recognition_Template t(p, "face.face.y0-y0-22-b-N", 1, false);
  EXPECT_EQ(t.precodes.size(), 3);
  Precode fresh;
  fresh.ordering = Array<unsigned char>(4);
  // The element is replaced in the storage that p and t share, so t sees it without being touched.
  p[0] = fresh;
  EXPECT_EQ(t.precodes[0].ordering.size(), 4);
  t.precodes[1].magnitude = Array<unsigned char>(2);
  EXPECT_EQ(p[1].magnitude.size(), 2);

  Recognition_Template copy = t;
  copy.model = "other";
  EXPECT_EQ(t.model, "face.face.y0-y0-22-b-N");
  EXPECT_EQ(copy.precodes.data(), t.precodes.data());

  {
    Recognition_Template gone = copy;
    // This drops p's share, and gone drops its own at the end of the block; t and copy still hold
    // the precodes.
    p = Array<Precode>();
  }
  EXPECT_EQ(copy.precodes[0].ordering.size(), 4);  // outlives its source array

  Recognition_Template none;
  EXPECT_TRUE(none.is_empty());
  EXPECT_TRUE(none.model.empty());
}

TEST(RecognitionTemplateTest, SurvivesListGrowth) {
  Array_List<Recognition_Template> list;
  // Each name ends in its index, so an element that was lost, moved or mixed up shows in its text.
  // Entry 33 has argument 33 % 3 + 1 = 1.
  for (int i = 0; i < 40; ++i) {
    list.append(Recognition_Template(Array<Precode>(1),
                                     "a model name longer than inline " + std::to_string(i),
                                     i % 3 + 1, i % 2 == 0));
  }
  EXPECT_EQ(list[33].model, "a model name longer than inline 33");
  EXPECT_EQ(list[33].argument, 1);
  EXPECT_EQ(list[0].precodes.size(), 1);
}

}  // namespace
