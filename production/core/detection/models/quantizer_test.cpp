#include "production/core/detection/models/quantizer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "production/core/detection/models/model_files_test_support.hpp"

namespace {

using model_testing::array_of;

TEST(Quantizer, ScalarIndexIsOnePlusTheThresholdsNotAboveTheFirstValue) {
  const Scalar_Quantizer q(model_testing::scalar_feature().scalar);  // thresholds 0 .. 11
  EXPECT_EQ(q.get_type(), 0);
  const struct {
    float v;
    int index;
  } cases[] = {{-1, 1}, {0, 2}, {0.5f, 2}, {3, 5}, {10.99f, 12}, {11, 13}, {1e30f, 13}};
  for (const auto& c : cases) {
    const float v[3] = {c.v, 100, -100};  // only the first value counts
    EXPECT_EQ(q.quantize(v), c.index) << c.v;
  }
}

TEST(Quantizer, ProjectedIndexCombinesTheProjectionBinsAndTheResidual) {
  const Projected_Scalar_Quantizer three(model_testing::projected_feature().projected);
  EXPECT_EQ(three.get_type(), 1);
  const float all_high[3] = {3, 3, 3};
  EXPECT_EQ(three.quantize(all_high, 3), 125);
  const float mixed[3] = {0.5f, 1.5f, -1};  // bins 1, 2, 0
  EXPECT_EQ(three.quantize(mixed, 3), 1 + 1 + 5 * 2);

  // Six coefficients, projections along the first three: (1, 0, ...) has residual exactly 0,
  // which a first residual threshold of 0 puts in residual bin 1.
  model_io::projected_quantizer_t block;
  const Array<float> t = array_of<float>({0, 1, 2, 3, 4, 5});
  block.thresholds = array_of({t, t, t, array_of<float>({0, 1})});
  block.projections =
      array_of({array_of<float>({1, 0, 0, 0, 0, 0}), array_of<float>({0, 1, 0, 0, 0, 0}),
                array_of<float>({0, 0, 1, 0, 0, 0})});
  const Projected_Scalar_Quantizer six(block);
  const float v[6] = {1, 0, 0, 0, 0, 0};
  EXPECT_EQ(six.quantize(v, 6), 1 + 2 + 7 * 1 + 49 * 1 + 343 * 1);
  const float energetic[6] = {0, 0, 0, 2, 0, 0};  // residual 4: bin 2
  EXPECT_EQ(six.quantize(energetic, 6), 1 + 1 + 7 + 49 + 343 * 2);
}

// The tree of model_testing::tree_feature: code 0 -> bin 1; code 8 -> split of rank 1 at 0.5
// (bins 2, 3); any other code -> the root's bin 4.
TEST(Quantizer, TreeWalksSignsAndSortedMagnitudes) {
  const Integer_Tree_2_Quantizer q(model_testing::tree_feature().tree);
  EXPECT_EQ(q.get_type(), 6);
  const float z = 0;
  const struct {
    std::vector<float> v;
    int bin;
  } cases[] = {
      {{2, 1, z, z, z, z, z, z}, 1},
      {{-2, 1, z, z, z, z, z, z}, 3},     // second magnitude 1 >= 0.5
      {{-2, 0.5f, z, z, z, z, z, z}, 3},  // equal goes up
      {{-2, -0.25f, z, z, z, z, z, z}, 2},
      {{0, 3, z, z, z, z, z, z}, 4},      // largest is projection 1: no child for code 1
      {{-0.0f, z, z, z, z, z, z, z}, 1},  // all equal: projection 0 first; -0 has code 0
      {{z, z, z, z, z, z, z, -5}, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(q.quantize(c.v.data(), 8), c.bin) << c.v[0] << " " << c.v[1];

  // Normalisation: (v - mean) * scale.
  model_io::tree_quantizer_t shifted = model_testing::tree_feature().tree;
  shifted.means[0] = 3;
  const Integer_Tree_2_Quantizer normalized(shifted);
  const float v[8] = {2, 0.75f, z, z, z, z, z, z};  // x0 = -1: code 8, then 0.75 >= 0.5
  EXPECT_EQ(normalized.quantize(v, 8), 3);
}

TEST(Quantizer, TreeMagnitudesOrderAsBitPatternsWithNaNAboveInfinity) {
  // Projection 0 overflows to -inf, projection 1 is inf - inf = NaN, the rest 0.
  model_io::tree_quantizer_t block = model_testing::tree_feature().tree;
  block.normalize = 0;
  block.means = Array<float>();
  block.scales = Array<float>();
  block.projection(0, 0) = -1e10f;
  block.projection(1, 1) = -1e10f;
  block.projection(0, 1) = 1e10f;
  const Integer_Tree_2_Quantizer q(block);
  const float v[8] = {1e30f, 1e30f, 0, 0, 0, 0, 0, 0};
  // NaN first: its code is 1 (not negative), which the root has no child for. Were infinity
  // first, code 8 would lead to the split.
  EXPECT_EQ(q.quantize(v, 8), 4);
  block.projection(0, 1) = 0;
  const Integer_Tree_2_Quantizer finite(block);
  const float w[8] = {1e30f, 1e29f, 0, 0, 0, 0, 0, 0};  // both -inf: projection 0 first (code 8)
  EXPECT_EQ(finite.quantize(w, 8), 3);
}

TEST(Quantizer, LeafRootAndUnknownTypes) {
  model_io::tree_quantizer_t leaf;
  leaf.nodes = array_of<quantization::it2_node_t>({{0, 0, 0, 0, 42, 0, 0}});
  const Integer_Tree_2_Quantizer q(leaf);  // means, scales and projection never read
  const float v[1] = {std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(q.quantize(v, 0), 42);
  model_io::detection_feature_t record = model_testing::scalar_feature();
  EXPECT_EQ(make_quantizer(record)->get_type(), 0);
  record.quantizer_type = 2;
  EXPECT_FALSE(make_quantizer(record));
}

}  // namespace
