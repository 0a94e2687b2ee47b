// Test-side models and templates in memory for the comparison tests: features over given
// trees, models whose features add constants, random models and random fitting templates.
#pragma once

#include <random>
#include <vector>

#include "production/core/recognition/models/recognition_model.hpp"
#include "production/core/recognition/models/recognition_model_files_test_support.hpp"

namespace compare_testing {

using model_files_testing::make_node;
using model_files_testing::node_t;
using model_files_testing::random_tree;

// Three stages, weights 1.0, 0.5, 1.0; thresholds -4.4, -6.0.
constexpr const char* kCascadeModel = "face.face.y0-yp18-25-N";
// The symmetric entry.
constexpr const char* kSymmetricModel = "face.face.y0-y0-22-b-N";

// Copies a vector into the library's array type, which is sized with an int; an empty vector gives
// an array of length 0.
template <typename T>
Array<T> array_of(const std::vector<T>& values) {
  Array<T> a(static_cast<int>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) a[static_cast<int>(i)] = values[i];
  return a;
}

// Both sides get the same lengths and symbol offset, so a template sized from side 0 fits on
// either side of a comparison. The other side fields stay as constructed, because these tests
// compare templates that are already coded.
inline Recognition_Feature feature(int u, int m, const std::vector<node_t>& tree, float scale,
                                   float offset, int symbol_offset) {
  Recognition_Feature f;
  f.tree.nodes = array_of(tree);
  f.value_scale = scale;
  f.value_offset = offset;
  for (auto& side : f.sides) {
    side.ordering_length = u;
    side.magnitude_length = m;
    side.symbol_offset = symbol_offset;
  }
  return f;
}

// A model whose feature (j, i) adds adds[j][i] to every pair.
inline Recognition_Model constant_model(const std::vector<std::vector<float>>& adds,
                                        const char* entry = kCascadeModel) {
  Recognition_Stages stages(static_cast<int>(adds.size()));
  for (std::size_t j = 0; j < adds.size(); ++j) {
    std::vector<Recognition_Feature> fs;
    // A lone leaf of value 0 with scale 0 scores 0 * 0 + a = a, whatever the templates hold.
    // Lengths of 0 mean the feature takes up no bytes of a template.
    for (float a : adds[j]) fs.push_back(feature(0, 0, {make_node(0, 0, 0, 0, 0)}, 0.0f, a, 0));
    stages[static_cast<int>(j)] = array_of(fs);
  }
  return Recognition_Model(Recognition_Model_Meta_Data::from_name(entry), stages);
}

// The features of a stage lie back to back in one precode, so its arrays are as long as the summed
// lengths of side 0: features with (u, m) of (3, 1) and (2, 2) need 5 ordering and 3 magnitude
// bytes.
inline Recognition_Template random_template(const Recognition_Model& model, std::mt19937& rng,
                                            const std::vector<std::uint8_t>& magnitudes = {},
                                            int argument = 3, bool is_reflected = false) {
  Array<Precode> precodes(model.features.size());
  for (int j = 0; j < model.features.size(); ++j) {
    int u = 0, m = 0;
    for (const auto& f : model.features[j]) {
      u += f.sides[0].ordering_length;
      m += f.sides[0].magnitude_length;
    }
    precodes[j].ordering = Array<unsigned char>(u);
    precodes[j].magnitude = Array<unsigned char>(m);
    // random_tree gives branch children the symbols 0 … 3, so an unshifted 4 is a sure miss.
    for (int i = 0; i < u; ++i) precodes[j].ordering[i] = static_cast<unsigned char>(rng() % 5);
    for (int i = 0; i < m; ++i) {
      // With a list given, about half the bytes come from it, so that bytes equal to a threshold
      // turn up often. The empty test also guards the modulo by the list's size.
      precodes[j].magnitude[i] = rng() % 2 && !magnitudes.empty()
                                     ? magnitudes[rng() % magnitudes.size()]
                                     : static_cast<unsigned char>(rng());
    }
  }
  return Recognition_Template(precodes, model.name.data(), argument, is_reflected);
}

inline Array_List<Recognition_Template> templates(
    const Recognition_Model& model, int n, std::mt19937& rng,
    const std::vector<std::uint8_t>& magnitudes = {}) {
  Array_List<Recognition_Template> list;
  for (int i = 0; i < n; ++i) list.append(random_template(model, rng, magnitudes));
  return list;
}

// Symbols and thresholds drawn from small sets, so that matches, misses and bytes equal to a
// threshold all occur.
inline std::vector<node_t> small_alphabet_tree(std::mt19937& rng, int u, int m, int max_nodes) {
  std::vector<node_t> tree = random_tree(rng, u, m, max_nodes);
  for (node_t& n : tree) {
    // For kind 2 the count is the threshold: 0 sends every byte to the second child, while 1 … 3
    // split the small bytes.
    if ((n.kind & 3) == 2) n.count = static_cast<std::uint8_t>(rng() % 4);
  }
  return tree;
}

// A random model of the entry: 1..3 stages of 1..4 features.
inline Recognition_Model random_model(std::mt19937& rng, std::vector<std::uint8_t>& thresholds,
                                      const char* entry = kCascadeModel) {
  const int stage_count = 1 + static_cast<int>(rng() % 3);
  Recognition_Stages stages(stage_count);
  for (int j = 0; j < stage_count; ++j) {
    std::vector<Recognition_Feature> fs;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      const int u = 1 + static_cast<int>(rng() % 4);
      const int m = 1 + static_cast<int>(rng() % u);
      std::vector<node_t> tree = small_alphabet_tree(rng, u, m, 40);
      for (node_t& node : tree) {
        // Thresholds of all features are appended to the caller's list, which is not cleared here;
        // passed on to templates(), it makes bytes hit them exactly.
        if ((node.kind & 3) == 2) thresholds.push_back(node.count);
        node.value = static_cast<std::uint16_t>(rng() % 1000);
      }
      // Offsets reach 299, beyond one byte, so wrapping is exercised too: 299 shifts a symbol as
      // 43 does.
      fs.push_back(feature(u, m, tree, 0.0037f, -1.3f + 0.1f * static_cast<float>(i),
                           static_cast<int>(rng() % 300)));
    }
    stages[j] = array_of(fs);
  }
  return Recognition_Model(Recognition_Model_Meta_Data::from_name(entry), stages);
}

}  // namespace compare_testing
