#include "production/core/recognition/models/recognition_feature.hpp"

std::uint16_t Integer_Tree_6::lookup(const std::uint8_t* y, const std::uint8_t* x) const {
  const node_t* all = nodes.data();
  int current = 0;
  int position = 0;
  for (;;) {
    const node_t& node = all[current];
    switch (node.kind & 3) {
      case kSymbolBranch: {
        const std::uint8_t symbol = x[position++];
        const node_t* child = all + current + node.child_offset;
        int k = 0;
        while (k < node.count && child[k].symbol != symbol) ++k;
        if (k == node.count) return node.value;
        current += node.child_offset + k;
        break;
      }
      case kThresholdBranch:
        current += node.child_offset + (y[position - 1] >= node.count ? 1 : 0);
        break;
      default:
        return node.value;
    }
  }
}

float Recognition_Feature::score_pair(const std::uint8_t* a_ordering,
                                      const std::uint8_t* a_magnitude,
                                      const std::uint8_t* b_ordering,
                                      const std::uint8_t* b_magnitude) const {
  const side_t& side = sides[0];
  const int u = side.ordering_length;
  const int m = side.magnitude_length;
  const auto k = static_cast<std::uint8_t>(side.symbol_offset);
  alignas(32) std::uint8_t x[2 * kMaxCodeLength];
  alignas(32) std::uint8_t y[2 * kMaxCodeLength];
  // Fixed-length loops over the whole buffers vectorise; bytes past the lengths are never read
  // by a checked tree.
  std::uint8_t a_ord[kMaxCodeLength] = {}, b_ord[kMaxCodeLength] = {};
  std::uint8_t a_mag[kMaxCodeLength] = {}, b_mag[kMaxCodeLength] = {};
  for (int i = 0; i < u; ++i) {
    a_ord[i] = a_ordering[i];
    b_ord[i] = b_ordering[i];
  }
  for (int i = 0; i < m; ++i) {
    a_mag[i] = a_magnitude[i];
    b_mag[i] = b_magnitude[i];
  }
  for (int i = 0; i < kMaxCodeLength; ++i) {
    x[2 * i] = a_ord[i];
    x[2 * i + 1] = static_cast<std::uint8_t>(b_ord[i] + k);
    y[2 * i] = a_mag[i];
    y[2 * i + 1] = b_mag[i];
  }
  const float v = tree.lookup(y, x);
  return v * value_scale + value_offset;
}
