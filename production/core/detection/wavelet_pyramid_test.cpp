/*
 * Checks the lazily built transforms against ones made directly from the same plane and settings,
 * then the reuse of the level arrays from image to image, then that results are bit for bit the
 * same at several OpenMP thread counts. The pyramids hold only a pointer to the fixture's model
 * set. Comparing separate runs needs random_image to give equal pixels for equal arguments.
 */
#include "production/core/detection/wavelet_pyramid.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "production/core/detection/pyramid_test_support.hpp"

namespace {

using pyramid_testing::random_image;
using pyramid_testing::same_bits;

class Wavelet_Pyramid_Test : public testing::Test {
 protected:
  Wavelet_Pyramid_Test() {
    builder_.add_model(24, 32);
    set_ = builder_.set();
  }
  // Levels min_size .. max_size of the whole 160 x 120 image.
  static detection_parameters_t range(int min_size, int max_size) {
    detection_parameters_t p(min_size, 4);
    p.set_max_size(max_size);
    // With a region given, set_image skips fitting the parameters to the image.
    p.set_search_region(0, 0, 160, 120);
    return p;
  }
  pyramid_testing::Model_Set_Builder builder_;
  Detection_Model_Set set_;
};

TEST_F(Wavelet_Pyramid_Test, TransformsAreTheSetsTransformsOfTheLevelComputedOnce) {
  Wavelet_Pyramid pyramid(&set_);
  pyramid.set_image(random_image(160, 120, 1), range(0, 4));
  EXPECT_FALSE(pyramid.is_computed(2));
  const Wavelet_Transform& plain = pyramid.transform(2, false);
  EXPECT_TRUE(pyramid.is_computed(2));
  // Level 2 is already computed, so this call only picks the other stored transform and leaves the
  // reference in plain valid.
  const Wavelet_Transform& normalized = pyramid.transform(2, true);
  EXPECT_NE(&plain, &normalized);

  Wavelet_Transform expected;
  expected.create(pyramid.image_pyramid().level(2), set_.get_wavelet_mode(),
                  set_.get_plain_wavelet_depth(), set_.max_wavelet_variant());
  Normalized_Wavelet_Transform expected_normalized;
  expected_normalized.create_from(expected, set_.get_normalized_wavelet_depth(),
                                  set_.get_normalization());
  EXPECT_EQ(plain.transform_kind(), set_.get_plain_wavelet_depth());
  for (int l = 0; l < 2; ++l) {
    for (int b = 0; b < 4; ++b) {
      EXPECT_EQ(plain.band(l, b).bounds(), expected.band(l, b).bounds());
      EXPECT_TRUE(same_bits(expected.band(l, b), plain.band(l, b)));
      EXPECT_TRUE(same_bits(expected_normalized.band(l, b), normalized.band(l, b)));
    }
  }
  // A level never asked for stays an empty transform.
  EXPECT_FALSE(pyramid.is_computed(3));
  // Computing level 4 must not compute level 3 on the way.
  EXPECT_EQ(pyramid.transform(4, false).transform_kind(), set_.get_plain_wavelet_depth());
  EXPECT_FALSE(pyramid.is_computed(3));
}

TEST_F(Wavelet_Pyramid_Test, ArraysAreKeptWhileTheRangeFitsAndFlagsAlwaysCleared) {
  Wavelet_Pyramid pyramid(&set_);
  pyramid.set_image(random_image(160, 120, 1), range(0, 4));
  // The address serves to detect replacement: it must stay the same for as long as the arrays are
  // kept.
  const Wavelet_Transform* level_1 = &pyramid.transform(1, false);
  pyramid.transform(4, true);
  // A clone, because computing the next image may overwrite the transform's storage.
  const Float_Matrix first_band = level_1->band(0, 3).clone();

  pyramid.set_image(random_image(160, 120, 2), range(0, 4));  // same range
  EXPECT_FALSE(pyramid.is_computed(1));
  EXPECT_FALSE(pyramid.is_computed(4));
  EXPECT_EQ(&pyramid.transform(1, false), level_1);
  EXPECT_FALSE(same_bits(first_band, level_1->band(0, 3)));  // recomputed for the new image

  pyramid.set_image(random_image(160, 120, 3), range(1, 3));  // narrower
  EXPECT_EQ(pyramid.first_level(), 0);
  EXPECT_EQ(pyramid.last_level(), 4);
  // Levels 0 and 4 lie outside the new range 1 .. 3 but remain in the kept arrays, so their flags
  // must be cleared as well.
  for (int k = 0; k <= 4; ++k) EXPECT_FALSE(pyramid.is_computed(k));
  EXPECT_EQ(&pyramid.transform(1, false), level_1);

  // The new arrays span exactly -1 .. 3, not the union with the old 0 .. 4. level_1 must not be
  // used from here on.
  pyramid.set_image(random_image(160, 120, 3), range(-1, 3));  // sticks out below
  EXPECT_EQ(pyramid.first_level(), -1);
  EXPECT_EQ(pyramid.last_level(), 3);
  pyramid.set_image(random_image(160, 120, 3), range(0, 5));  // sticks out above
  EXPECT_EQ(pyramid.first_level(), 0);
  EXPECT_EQ(pyramid.last_level(), 5);
}

}  // namespace

namespace {

// Everything a search reads of one image: every level's plane and both transforms' bands.
std::vector<Float_Matrix> pyramid_planes(const Detection_Model_Set& set, int threads) {
  // The setting outlives this function, so the caller has to restore it.
  omp_set_num_threads(threads);
  Wavelet_Pyramid pyramid(&set);
  detection_parameters_t p(-2, 4);
  p.set_max_size(9);
  p.set_search_region(0, 0, 900, 640);
  pyramid.set_image(random_image(900, 640, 8), p);
  std::vector<Float_Matrix> planes;
  // Twelve levels give 2 x 2 x 4 bands and one image plane each, 204 planes in a fixed order that
  // lets two runs be compared index by index.
  for (int k = -2; k <= 9; ++k) {
    for (bool normalized : {false, true}) {
      const Wavelet_Transform& t = pyramid.transform(k, normalized);
      for (int l = 0; l < 2; ++l)
        for (int b = 0; b < 4; ++b) planes.push_back(t.band(l, b));
    }
    planes.push_back(pyramid.image_pyramid().level(k));
  }
  return planes;
}

TEST_F(Wavelet_Pyramid_Test, LevelsAndTransformsDoNotDependOnTheThreadCount) {
  const int saved = omp_get_max_threads();
  const std::vector<Float_Matrix> one = pyramid_planes(set_, 1);
  for (int threads : {2, 4, 8}) {
    const std::vector<Float_Matrix> many = pyramid_planes(set_, threads);
    ASSERT_EQ(many.size(), one.size());
    for (size_t i = 0; i < one.size(); ++i) {
      // Bounds come first, so that the bit comparison works on planes of equal shape.
      ASSERT_EQ(many[i].bounds(), one[i].bounds()) << threads << " threads, plane " << i;
      ASSERT_TRUE(same_bits(one[i], many[i])) << threads << " threads, plane " << i;
    }
  }
  omp_set_num_threads(saved);
}

}  // namespace
