/*
 * Checks the pyramid against planes built directly with the same filter and scaler, and checks its
 * source choice, margins, buffer reuse and error code. The fixture supplies a set with one 24x32
 * model, and each test makes its own pyramid over it, calls set_image and then asks for levels.
 * Expected planes are compared bit for bit, so they must go through the same operations on the
 * same source area as the pyramid does.
 */
#include "production/core/detection/image_pyramid.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>

#include "production/core/detection/pyramid_test_support.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/image_transformation/filter/smoothing_taps.hpp"

namespace {

using pyramid_testing::random_image;
using pyramid_testing::same_bits;

class Image_Pyramid_Test : public testing::Test {
 protected:
  // The one window of 24x32 fixes the margins that the tests expect.
  Image_Pyramid_Test() {
    builder_.add_model(24, 32);
    set_ = builder_.set();
  }
  // Leaves the search region unset, so that set_image fits one to the image.
  static detection_parameters_t range(int min_size, int max_size, int per_octave) {
    detection_parameters_t p(min_size, per_octave);
    p.set_max_size(max_size);
    return p;
  }
  pyramid_testing::Model_Set_Builder builder_;
  Detection_Model_Set set_;
};

TEST_F(Image_Pyramid_Test, EachLevelIsMadeFromTheSourceLevelTheRangeGives) {
  struct row_t {
    int per_octave, min_size, level, source;
  };
  // In the row {3, 4, 5, 3}, level 2 would be below min_size 4, so level 5 falls back to octave
  // level 3. In {2, 3, 5, 3}, level 3 is inside the range and is used directly.
  const row_t rows[] = {
      {4, 0, 1, 0},   {4, 0, 3, 0},   {4, 0, 4, 0},   {4, 0, 5, 1}, {4, 0, 9, 5},
      {4, 5, 5, 4},   {4, 5, 6, 4},   {4, 5, 7, 4},   {4, 5, 8, 4}, {4, 5, 9, 5},
      {4, -2, -1, 0}, {4, -2, -2, 0}, {4, -4, -4, 0}, {3, 0, 3, 0}, {3, 0, 4, 1},
      {3, 4, 5, 3},   {2, 0, 2, 0},   {2, 0, 3, 1},   {2, 3, 3, 2}, {2, 3, 5, 3},
  };
  Image_Pyramid pyramid(&set_);
  for (const row_t& r : rows) {
    // No level is computed here: source_level depends only on the range, so the image's content
    // does not matter.
    pyramid.set_image(random_image(64, 48, 1), range(r.min_size, 12, r.per_octave));
    EXPECT_EQ(pyramid.source_level(r.level), r.source)
        << "L " << r.per_octave << " min " << r.min_size << " level " << r.level;
  }
}

TEST_F(Image_Pyramid_Test, MarginsFollowTheLargestWindow) {
  Image_Pyramid pyramid(&set_);
  const Rect_Generic<int> r(10, 20, 30, 40);
  // Half of 24 and 32 is 12 and 16; adding 13 gives 25 and 29 on the near sides, adding 16 gives
  // 28 and 32 on the far sides.
  EXPECT_EQ(pyramid.grown(r), Rect_Generic<int>(10 - 25, 20 - 29, 30 + 25 + 28, 40 + 29 + 32));
  EXPECT_EQ(pyramid.shrunk(pyramid.grown(r)), r);
}

TEST_F(Image_Pyramid_Test, LevelZeroIsTheSmoothedImageWithEdgeCopiesAround) {
  // The large image's edges are filled by several threads.
  struct case_t {
    int width, height, threads;
  };
  const int saved = omp_get_max_threads();
  for (const case_t c : {case_t{80, 60, 1}, case_t{720, 540, 4}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << ", " << c.threads);
    omp_set_num_threads(c.threads);
    const auto image = random_image(c.width, c.height, 7);
    Image_Pyramid pyramid(&set_);
    pyramid.set_image(image, range(0, 2, 4));
    const Float_Matrix level = pyramid.level(0);
    EXPECT_EQ(level.bounds(), pyramid.grown(image->bounds()));

    Float_Matrix expected;
    expected.allocate(image->bounds());
    // Row 1 has to be the tap row that the builder's model selects, or the bits differ.
    Filter_5(smoothing_taps[1]).apply(image->get_float_channels(Image::GRAY)[0], expected);
    EXPECT_TRUE(same_bits(expected, level));
    for (int y = level.y_start(); y <= level.y_end(); ++y) {
      for (int x = level.x_start(); x <= level.x_end(); ++x) {
        // Clamping both coordinates gives the nearest image sample, also in the corners, where the
        // copy runs in both directions.
        ASSERT_EQ(level(x, y),
                  expected(std::clamp(x, 0, c.width - 1), std::clamp(y, 0, c.height - 1)))
            << x << "," << y;
      }
    }
  }
  omp_set_num_threads(saved);
}

TEST_F(Image_Pyramid_Test, LevelsAreTheHalvingScalingOrDoublingOfTheirSource) {
  const auto image = random_image(120, 90, 3);
  Image_Pyramid pyramid(&set_);
  pyramid.set_image(image, range(-4, 5, 4));
  // These arguments must match the scaler filter of the fixture's model, since the results are
  // compared bit for bit.
  const Image_Scaler scaler(2, 1);
  // Levels 4 and 5 are halvings of 0 and 1, level 1 shrinks level 0 by about 0.84, level -1
  // enlarges it by about 1.19 and level -4 doubles it. Asking for 5 before 1 makes the pyramid
  // compute a source that was not requested yet.
  for (int k : {4, 5, 1, -1, -4}) {
    SCOPED_TRACE(k);
    const int s = pyramid.source_level(k);
    // Computes the level and its source first, because valid_area is meaningful only after that.
    pyramid.level(k);
    const Float_Matrix source = pyramid.level(s).window(pyramid.valid_area(s));
    const Rect_Generic<int> v = pyramid.valid_area(k);
    Float_Matrix expected;
    expected.allocate(v);
    if (k - s == 4) {
      EXPECT_EQ(v, Image_Scaler::downsampled_bounds(source.bounds()));
      scaler.halving_filter()->downsample(source, expected);
    } else if (k == -4) {
      scaler.upsample(source, expected);
    } else {
      const float f = std::pow(2.0f, static_cast<float>(s - k) / 4.0f);
      // Finer levels have their valid area cut to the region, so the plain scaled bounds are
      // expected only for positive levels.
      if (k > 0) {
        EXPECT_EQ(v, source.bounds().scaled(f));
      }
      scaler.scale(source, f, expected);
    }
    EXPECT_TRUE(same_bits(expected, pyramid.level(k)));
    // The level's region: the search region at that level plus the margins.
    const Float_Matrix level = pyramid.level(k);
    EXPECT_TRUE(level.bounds().contains(v.intersection(level.bounds()), false));
  }
}

TEST_F(Image_Pyramid_Test, EnlargementsBeyondOneOctaveAreNotSupported) {
  Image_Pyramid pyramid(&set_);
  // The range must include -5 so that the arrays have an entry for it; the factor from level 0 is
  // then 2^(5/4), about 2.38.
  pyramid.set_image(random_image(64, 48, 1), range(-5, 2, 4));
  try {
    pyramid.level(-5);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED);
  }
}

TEST_F(Image_Pyramid_Test, BuffersAreReusedUntilTheRangeGrows) {
  Image_Pyramid pyramid(&set_);
  pyramid.set_image(random_image(100, 80, 1), range(0, 5, 4));
  const Float_Matrix first = pyramid.level(3);  // keeps the first buffer alive
  // Buffers are compared by address. While the first one is held, its address cannot be given to a
  // new buffer, so a differing address later proves a new allocation.
  const float* level_3 = first.buffer().get();
  pyramid.set_image(random_image(100, 80, 2), range(0, 5, 4));
  EXPECT_EQ(pyramid.level(3).buffer().get(), level_3);

  // Level 6 lies past the end of the 0..5 arrays, so they are allocated anew and the old buffers
  // are dropped.
  pyramid.set_image(random_image(100, 80, 2), range(0, 6, 4));
  EXPECT_NE(pyramid.level(3).buffer().get(), level_3);
  EXPECT_EQ(pyramid.level_last(), 6);

  // A max_size below min_size asks for level 0 alone.
  pyramid.set_image(random_image(100, 80, 2), range(3, 2, 4));
  EXPECT_EQ(pyramid.level_first(), 0);
  EXPECT_EQ(pyramid.level_last(), 6);  // kept: [0, 0] lies inside
  // A new pyramid has no wider arrays to keep, so here the range is exactly level 0.
  Image_Pyramid fresh(&set_);
  fresh.set_image(random_image(100, 80, 2), range(3, 2, 4));
  EXPECT_EQ(fresh.level_first(), 0);
  EXPECT_EQ(fresh.level_last(), 0);
}

TEST_F(Image_Pyramid_Test, ASearchRegionNarrowsLevelZeroToWhatTheSearchNeeds) {
  const auto image = random_image(400, 300, 5);
  Image_Pyramid pyramid(&set_);
  detection_parameters_t p = range(0, 2, 4);
  p.set_search_region(150, 100, 60, 50);
  pyramid.set_image(image, p);
  const Float_Matrix level = pyramid.level(0);
  EXPECT_EQ(level.bounds(), pyramid.grown(Rect_Generic<int>(150, 100, 60, 50)));
  EXPECT_TRUE(image->bounds().contains(pyramid.valid_area(0), true));
  // Level 2 needs its margins at a scale of about 1.41, so 25 samples there reach about 35 at
  // level 0. The smoothed area therefore covers level 0's own margins, and no edge copies are
  // needed this far inside the image.
  EXPECT_TRUE(pyramid.valid_area(0).contains(level.bounds(), false));
}

}  // namespace
