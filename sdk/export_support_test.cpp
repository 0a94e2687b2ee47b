/*
 * Pins two helpers at their edges: the score mapping around its reserved values, and the id list
 * made from no ids.
 */
#include "sdk/export_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(PublicScoreTest, OnlyTheReservedValuesMapAndOnlyExactly) {
  const struct {
    float raw, shown;
  } rows[] = {{-31.0f, -500.0f},    {30.0f, 100.0f},
              {-30.0f, -100.0f},    {29.999f, 29.999f},
              {-30.001f, -30.001f}, {std::nextafter(30.0f, 0.0f), std::nextafter(30.0f, 0.0f)},
              {0.5f, 0.5f},         {32.0f, 32.0f}};
  for (const auto& r : rows) EXPECT_EQ(shared_internals::public_score(r.raw), r.shown) << r.raw;
  // NaN equals nothing, so it passes every comparison in public_score and comes back unchanged;
  // EXPECT_EQ could not check that.
  EXPECT_TRUE(std::isnan(shared_internals::public_score(std::numeric_limits<float>::quiet_NaN())));
}

TEST(IdListTest, EmptyListsStillHaveAnArray) {
  const zvr_id_list_type empty = shared_internals::make_id_list(Array<int>());
  EXPECT_EQ(empty.length, 0);
  EXPECT_NE(empty.ids, nullptr);
  zvr_free_id_list(empty);
}

}  // namespace
