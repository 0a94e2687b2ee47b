// Recognition_Feature and Integer_Tree_6: one trained feature of a recognition model stage.
//
// WHAT THIS REPRESENTS
//   A feature maps one stretch of two templates' precodes (ordering symbols and magnitude
//   bytes) to a pair score: the symbols and magnitudes of both templates are interleaved and
//   walked down the feature's lookup tree, whose 16-bit leaf value is scaled and offset. Each
//   of the model's two sides carries the parameters with which extraction turns a face into
//   that side's codes; the pair score reads the lengths and symbol offset of side 0 only.
//
// OWNERSHIP
//   Arrays either own shared buffers (older file) or view a model file's mapping (current
//   file); views are kept alive by the model's reader, not by the arrays.
//
// THREADS
//   Read-only after loading; lookup and score_pair write only their own stack buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "production/core/general/array.hpp"
#include "production/core/general/array_list.hpp"
#include "production/core/types/matrix.hpp"

struct Integer_Tree_6 {
  // 8 bytes, the same in memory and in the model file (little-endian).
  struct node_t {
    std::uint8_t kind = 0;    // bits 0-1: 0 leaf, 1 symbol branch, 2 threshold branch, 3 leaf
    std::uint8_t symbol = 0;  // symbol with which the parent's symbol branch selects this node
    std::uint8_t count = 0;   // symbol branch: children; threshold branch: the threshold
    std::uint8_t unused = 0;
    std::uint16_t value = 0;         // leaf value; a symbol branch's value when nothing matches
    std::uint16_t child_offset = 0;  // first child's index minus this node's index
  };

  enum Kind { kLeaf = 0, kSymbolBranch = 1, kThresholdBranch = 2, kEmptyLeaf = 3 };

  Array<node_t> nodes;
  Array_List<node_t> scratch;

  // Walks from the root: a symbol branch consumes the next symbol of x, a threshold branch
  // tests the magnitude y[i - 1] paired with the last symbol consumed (at or above: second
  // child). The tree must have been checked for x and y's lengths (the readers do).
  std::uint16_t lookup(const std::uint8_t* y, const std::uint8_t* x) const;

  // A rebuilt tree keeps absolute 32-bit child indexes: rebuilding can make a tree far larger
  // than a 16-bit offset reaches (source trees may share nodes).
  struct linked_node_t {
    std::uint8_t kind = kLeaf;  // kLeaf, kSymbolBranch or kThresholdBranch
    std::uint8_t symbol = 0;
    std::uint8_t count = 0;
    std::uint16_t value = 0;
    std::int32_t first_child = 0;
  };

  // Makes this (scratch) tree `source` with every branch on the first template of a pair
  // resolved by that template's bytes of one feature: magnitude p and ordering a (the
  // interleaved even positions). Afterwards lookup_specialized(q, b') on the second template's
  // magnitude and symbol-offset ordering bytes equals source.lookup on the interleaved bytes.
  // With symbol_shift k, every kept symbol is stored less k (modulo 256), so that the lookup
  // takes the second template's ordering bytes without their symbol offset: b + k equals a
  // symbol exactly when b equals it less k.
  void specialize(const Integer_Tree_6& source, const std::uint8_t* magnitude,
                  const std::uint8_t* ordering, std::uint8_t symbol_shift = 0);
  // The same with the second template's bytes resolved: magnitude q and symbol-offset
  // ordering b' (the interleaved odd positions). Afterwards lookup_specialized(p, a) on the
  // first template's magnitude and ordering bytes equals source.lookup on the interleaved bytes.
  void specialize_second(const Integer_Tree_6& source, const std::uint8_t* magnitude,
                         const std::uint8_t* ordering);
  std::uint16_t lookup_specialized(const std::uint8_t* y, const std::uint8_t* x) const;

 private:
  struct rebuild_t {
    int position;  // of the next symbol read; even: the first template's turn
    int source;
    int target;
  };
  // specialize (resolved_parity 0) and specialize_second (1).
  void rebuild(const Integer_Tree_6& source, const std::uint8_t* magnitude,
               const std::uint8_t* ordering, int resolved_parity, std::uint8_t symbol_shift);
  std::vector<linked_node_t> linked_;
  std::vector<rebuild_t> work_;
};
static_assert(sizeof(Integer_Tree_6::node_t) == 8);

struct Recognition_Feature {
  struct side_t {
    Array<std::int32_t> first_indices;   // 0-based, into the stage's coefficients
    Array<std::int32_t> second_indices;  // 0-based, into the stage's gains
    std::int32_t symbol_offset = 0;
    Array<float> means;
    Array<float> scales;
    Float_Matrix projection;  // column x: input value x; row y: projected value y
    Array<float> magnitude_offsets;
    Array<float> magnitude_scales;
    std::int32_t quantizer_flag = 0;
    std::int32_t ordering_length = 0;
    std::int32_t magnitude_length = 0;
  };

  // The most ordering symbols or magnitude bytes one feature contributes to a precode.
  static constexpr int kMaxCodeLength = 16;

  std::int32_t aux_0 = 0;
  std::int32_t aux_1 = 0;
  std::uint8_t is_normalized = 0;
  std::uint8_t has_projection = 0;
  float value_offset = 0.0f;
  float value_scale = 0.0f;
  Integer_Tree_6 tree;
  side_t sides[2];

  // Score of templates a and b: each pointer is this feature's first byte in the stage's
  // precode of that template.
  float score_pair(const std::uint8_t* a_ordering, const std::uint8_t* a_magnitude,
                   const std::uint8_t* b_ordering, const std::uint8_t* b_magnitude) const;
};

inline std::uint16_t Integer_Tree_6::lookup_specialized(const std::uint8_t* y,
                                                        const std::uint8_t* x) const {
  const linked_node_t* all = linked_.data();
  int current = 0;
  int position = 0;
  for (;;) {
    const linked_node_t& node = all[current];
    switch (node.kind) {
      case kSymbolBranch: {
        const std::uint8_t symbol = x[position++];
        const linked_node_t* child = all + node.first_child;
        int k = 0;
        while (k < node.count && child[k].symbol != symbol) ++k;
        if (k == node.count) return node.value;
        current = node.first_child + k;
        break;
      }
      case kThresholdBranch:
        current = node.first_child + (y[position - 1] >= node.count ? 1 : 0);
        break;
      default:
        return node.value;
    }
  }
}

// One array of features per stage, in file order.
using Recognition_Stages = Array<Array<Recognition_Feature>>;
