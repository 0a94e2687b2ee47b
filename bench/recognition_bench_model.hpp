// The recognition model the comparison benchmarks score with: 3 stages x 200 features, U 4,
// M 3, random trees of up to 64 nodes.
#pragma once

#include <random>
#include <vector>

#include "production/core/recognition/models/recognition_model_compare_test_support.hpp"

namespace bench_models {

inline Recognition_Model cascade_model(std::mt19937& rng) {
  using namespace compare_testing;
  Recognition_Stages stages(3);
  for (int j = 0; j < 3; ++j) {
    std::vector<Recognition_Feature> fs;
    for (int i = 0; i < 200; ++i) {
      std::vector<node_t> tree = random_tree(rng, 4, 3, 64);
      for (node_t& n : tree) n.value = static_cast<std::uint16_t>(rng() % 1000);
      fs.push_back(feature(4, 3, tree, 0.002f, -1.0f, static_cast<int>(rng() % 4)));
    }
    stages[j] = array_of(fs);
  }
  return Recognition_Model(Recognition_Model_Meta_Data::from_name(kCascadeModel), stages);
}

}  // namespace bench_models
