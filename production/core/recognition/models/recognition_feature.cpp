/*
 * Scores a pair of templates on one feature and prepares trees that answer the same lookup faster
 * when one template is fixed. score_pair interleaves both templates' bytes into stack buffers and
 * hands them to lookup, which walks the flat node array. rebuild runs the same walk ahead of time
 * with only one template's bytes, writing the undecided branches to linked_, which
 * lookup_specialized then reads. The branch rules of lookup and rebuild must therefore change
 * together.
 */
#include "production/core/recognition/models/recognition_feature.hpp"

std::uint16_t Integer_Tree_6::lookup(const std::uint8_t* y, const std::uint8_t* x) const {
  const node_t* all = nodes.data();
  int current = 0;
  int position = 0;
  for (;;) {
    const node_t& node = all[current];
    // Only the low two bits choose the case; kinds 0 and 3 both end in default.
    switch (node.kind & 3) {
      case kSymbolBranch: {
        const std::uint8_t symbol = x[position++];
        const node_t* child = all + current + node.child_offset;
        int k = 0;
        while (k < node.count && child[k].symbol != symbol) ++k;
        // No child carries the symbol: the walk ends here with the branch's own value.
        if (k == node.count) return node.value;
        current += node.child_offset + k;
        break;
      }
      case kThresholdBranch:
        // position does not advance, so consecutive threshold branches test the same byte. A
        // symbol must have been read first, or the index would be -1.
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
  // Narrowed to a byte because the sum below wraps modulo 256: symbol 10 with offset 250 gives
  // 260, stored as 4.
  const auto k = static_cast<std::uint8_t>(side.symbol_offset);
  alignas(32) std::uint8_t x[2 * kMaxCodeLength];
  alignas(32) std::uint8_t y[2 * kMaxCodeLength];
  // Fixed-length loops over the whole buffers vectorise; bytes past the lengths are never read
  // by a checked tree.
  std::uint8_t a_ord[kMaxCodeLength] = {}, b_ord[kMaxCodeLength] = {};
  std::uint8_t a_mag[kMaxCodeLength] = {}, b_mag[kMaxCodeLength] = {};
  // u and m must not exceed kMaxCodeLength, the size of these buffers.
  for (int i = 0; i < u; ++i) {
    a_ord[i] = a_ordering[i];
    b_ord[i] = b_ordering[i];
  }
  for (int i = 0; i < m; ++i) {
    a_mag[i] = a_magnitude[i];
    b_mag[i] = b_magnitude[i];
  }
  // Byte 3 of a lands at index 6 and byte 3 of b at index 7, in x and y alike, so the position of
  // a symbol also finds its magnitude.
  for (int i = 0; i < kMaxCodeLength; ++i) {
    x[2 * i] = a_ord[i];
    x[2 * i + 1] = static_cast<std::uint8_t>(b_ord[i] + k);
    y[2 * i] = a_mag[i];
    y[2 * i + 1] = b_mag[i];
  }
  const float v = tree.lookup(y, x);
  return v * value_scale + value_offset;
}

void Integer_Tree_6::specialize(const Integer_Tree_6& source, const std::uint8_t* magnitude,
                                const std::uint8_t* ordering, std::uint8_t symbol_shift) {
  rebuild(source, magnitude, ordering, 0, symbol_shift);
}

void Integer_Tree_6::specialize_second(const Integer_Tree_6& source,
                                       const std::uint8_t* magnitude,
                                       const std::uint8_t* ordering) {
  rebuild(source, magnitude, ordering, 1, 0);
}

// Works depth first from a stack whose tasks pair a source node with a slot already allocated in
// linked_. Decided branches add no node: the task moves on to the chosen child and keeps its
// target.
void Integer_Tree_6::rebuild(const Integer_Tree_6& source, const std::uint8_t* magnitude,
                             const std::uint8_t* ordering, int resolved_parity,
                             std::uint8_t symbol_shift) {
  const node_t* all = source.nodes.data();
  // Slot 0 is the root, where lookup_specialized starts. Clearing keeps the vectors' capacity, so
  // a tree reused for many rows or columns seldom allocates.
  linked_.clear();
  linked_.emplace_back();
  work_.clear();
  work_.push_back({0, 0, 0});
  // The walk reads one symbol per position, the templates taking turns (even: the first);
  // a threshold branch tests the magnitude of the position last read.
  const auto resolved = [resolved_parity](int position) {
    // The lower bound matters for a threshold at position 0: -1 & 1 is 1, which would pass for the
    // second template's turn.
    return position >= 0 && (position & 1) == resolved_parity;
  };
  // Keeps the symbol branch at n_index as the target's node: default children carrying its
  // children's symbols, each to be rebuilt from position.
  const auto keep_symbol_branch = [&](int n_index, int target, int position) {
    const node_t& n = all[n_index];
    const int first = static_cast<int>(linked_.size());
    for (int i = 0; i < n.count; ++i) {
      linked_node_t child;
      child.symbol =
          static_cast<std::uint8_t>(all[n_index + n.child_offset + i].symbol - symbol_shift);
      linked_.push_back(child);
    }
    // Taken only after the children are appended, since growing linked_ can move its elements and
    // leave an earlier reference dangling.
    linked_node_t& o = linked_[target];
    o.kind = kSymbolBranch;
    o.count = n.count;
    o.value = n.value;
    o.first_child = first;
    // Pushed in reverse so that the first child is popped first.
    for (int i = n.count - 1; i >= 0; --i) {
      work_.push_back({position, n_index + n.child_offset + i, first + i});
    }
  };
  const auto leaf = [&](int target, std::uint16_t value) {
    // The slot's symbol stays as the parent set it; the parent's branch still selects by it.
    linked_[target].kind = kLeaf;
    linked_[target].value = value;
  };
  while (!work_.empty()) {
    rebuild_t task = work_.back();
    work_.pop_back();
    // Branches on the resolved template are followed in place.
    for (;;) {
      const node_t& n = all[task.source];
      const int kind = n.kind & 3;
      if (kind == kLeaf || kind == kEmptyLeaf) {
        leaf(task.target, n.value);
        break;
      }
      if (kind == kThresholdBranch) {
        if (resolved(task.position - 1)) {
          // At position 5 the last symbol read was position 4, the first template's byte 2.
          const bool second = magnitude[(task.position - 1) / 2] >= n.count;
          task.source += n.child_offset + (second ? 1 : 0);
          continue;
        }
        // Tests the other template's byte: kept, both children rebuilt.
        const int first = static_cast<int>(linked_.size());
        linked_.resize(linked_.size() + 2);
        // As above, the reference must follow the resize.
        linked_node_t& o = linked_[task.target];
        o.kind = kThresholdBranch;
        o.count = n.count;
        o.value = n.value;
        o.first_child = first;
        const int child = task.source + n.child_offset;
        // The source position is kept for parity. In the rebuilt walk only the other template's
        // symbols count: at position 6 with the first template resolved, positions 1, 3 and 5 were
        // consumed, so y[2] is tested, the same byte as before.
        work_.push_back({task.position, child + 1, first + 1});
        work_.push_back({task.position, child, first});
        break;
      }
      if (!resolved(task.position)) {  // the other template's symbol: kept, children rebuilt
        keep_symbol_branch(task.source, task.target, task.position + 1);
        break;
      }
      // Positions 6 and 7 both map to byte 3, each of its own template.
      const std::uint8_t symbol = ordering[task.position / 2];
      const node_t* children = all + task.source + n.child_offset;
      int k = 0;
      while (k < n.count && children[k].symbol != symbol) ++k;
      // Mirrors lookup's unmatched case: the outcome is already known, so the target becomes a
      // leaf.
      if (k == n.count) {
        leaf(task.target, n.value);
        break;
      }
      task.source += n.child_offset + k;
      ++task.position;
    }
  }
}
