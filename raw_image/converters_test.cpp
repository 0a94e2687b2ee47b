// The fast RGB -> Y, U, V forms against the reference double/float rule, on every colour.
#include "raw_image/converters.hpp"

#include <gtest/gtest.h>

namespace {

using namespace raw_image_detail;

TEST(ConvertersTest, FastFormsEqualTheReferenceForEveryColour) {
  long long mismatches = 0;
  for (int r = 0; r < 256; ++r) {
    for (int g = 0; g < 256; ++g) {
      for (int b = 0; b < 256; ++b) {
        mismatches += rgb_y(r, g, b) != reference_y(r, g, b);
        mismatches += rgb_u(r, g, b) != reference_u(r, g, b);
        mismatches += rgb_v(r, g, b) != reference_v(r, g, b);
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
