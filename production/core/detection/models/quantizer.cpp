/*
 * Turns a vector of coefficients into a table index by one of three rules. make_quantizer copies
 * the block that matches the record's type number into a new object, and the free quantize() later
 * switches on get_type() and downcasts, because the base class declares no quantize of its own.
 * The two switches have to accept the same type numbers. The scalar and projected rules build a
 * one-based index from bin_of, while the tree rule returns the bin stored in the node where its
 * walk ends.
 */
#include "production/core/detection/models/quantizer.hpp"

#include <bit>
#include <boost/make_shared.hpp>
#include <vector>

namespace {

// The number of the first `count` thresholds that are not above value: a value equal to a
// threshold goes to the upper side. Thresholds ascend in trained models; the rule is defined
// (the first threshold above the value) for any order.
int bin_of(float value, const float* thresholds, int count) {
  // A NaN value fails each comparison and lands in the top bin, count. With thresholds 0, 1, 2 the
  // value 1 gives 2.
  for (int i = 0; i < count; ++i) {
    if (value < thresholds[i]) return i;
  }
  return count;
}

}  // namespace

Scalar_Quantizer::Scalar_Quantizer(model_io::scalar_quantizer_t block)
    : thresholds(std::move(block.thresholds)), extra_ints(std::move(block.extra_ints)) {}

int Scalar_Quantizer::quantize(const float* v) const {
  return bin_of(v[0], thresholds[0].data(), 12) + 1;
}

Projected_Scalar_Quantizer::Projected_Scalar_Quantizer(model_io::projected_quantizer_t block)
    : thresholds(std::move(block.thresholds)),
      projections(std::move(block.projections)),
      extra_ints(std::move(block.extra_ints)) {}

int Projected_Scalar_Quantizer::quantize(const float* v, int n) const {
  float p[3];
  for (int d = 0; d < 3; ++d) {
    const float* w = projections[d].data();
    float sum = 0.0f;
    for (int k = 0; k < n; ++k) sum += w[k] * v[k];
    p[d] = sum;
  }
  // Four thresholds make five bins per projection, hence base 5. Bins 4, 4, 4 give 1 + 4 + 20 +
  // 100 = 125, the largest index.
  if (n == 3) {
    return 1 + bin_of(p[0], thresholds[0].data(), 4) + 5 * bin_of(p[1], thresholds[1].data(), 4) +
           25 * bin_of(p[2], thresholds[2].data(), 4);
  }
  float energy = 0.0f;
  for (int k = 0; k < n; ++k) energy += v[k] * v[k];
  // For orthonormal projections this is the energy they leave out. Rounding can push it slightly
  // below zero, which bin_of still places.
  const float residual = energy - (p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  // The residual bin is the most significant digit (343 = 7 * 7 * 7), so this list may have any
  // length without changing the other factors.
  const Array<float>& last = thresholds[thresholds.size() - 1];
  return 1 + bin_of(p[0], thresholds[0].data(), 6) + 7 * bin_of(p[1], thresholds[1].data(), 6) +
         49 * bin_of(p[2], thresholds[2].data(), 6) +
         343 * bin_of(residual, last.data(), last.size());
}

Integer_Tree_2_Quantizer::Integer_Tree_2_Quantizer(model_io::tree_quantizer_t block)
    : nodes(std::move(block.nodes)),
      normalize(block.normalize),
      means(std::move(block.means)),
      scales(std::move(block.scales)),
      extra_byte_1(block.extra_byte_1),
      projection(std::move(block.projection)),
      extra_byte_2(block.extra_byte_2),
      extra_byte_3(block.extra_byte_3),
      extra_int_1(block.extra_int_1),
      extra_int_2(block.extra_int_2) {}

int Integer_Tree_2_Quantizer::quantize(const float* v, int n) const {
  // Per projection its magnitude as an IEEE bit pattern (numeric order for numbers, NaN above
  // infinity) and its code; then the projections by decreasing magnitude.
  struct projected_t {
    std::uint32_t magnitude;
    int code;
  };
  projected_t inline_storage[kMaxInlineCoefficients];
  float inline_x[kMaxInlineCoefficients];
  std::vector<projected_t> heap_storage;
  std::vector<float> heap_x;
  projected_t* sorted = inline_storage;
  float* x = inline_x;
  // The vectors are declared outside this block so that the pointers into them outlive it.
  if (n > kMaxInlineCoefficients) {
    heap_storage.resize(n);
    heap_x.resize(n);
    sorted = heap_storage.data();
    x = heap_x.data();
  }
  // With normalize at 0, means and scales are not read and may be empty.
  for (int k = 0; k < n; ++k) x[k] = normalize != 0 ? (v[k] - means[k]) * scales[k] : v[k];
  for (int r = 0; r < n; ++r) {
    const float* row = projection.row(r);
    float y = 0.0f;
    for (int k = 0; k < n; ++k) y += row[k] * x[k];
    // Clearing the sign bit leaves the magnitude, so the sign survives only in the code: for n =
    // 8, row 0 gives 8 when y is -2 and 0 when y is 2.
    const projected_t p{std::bit_cast<std::uint32_t>(y) & 0x7FFFFFFFu, y < 0.0f ? r + n : r};
    // Insertion keeps equal magnitudes in projection order.
    int j = r;
    while (j > 0 && sorted[j - 1].magnitude < p.magnitude) {
      sorted[j] = sorted[j - 1];
      --j;
    }
    sorted[j] = p;
  }

  int i = 0;
  // The walk ends because children lie after their parent, so i grows with each move.
  for (;;) {
    const quantization::it2_node_t& node = nodes[i];
    // Tested before sorted is read, so a tree whose root is a leaf works even with n = 0.
    if (node.kind == 0) break;
    const projected_t& tested = sorted[node.rank];
    if (node.kind == 1) {
      int next = -1;
      for (int c = 0; c < node.child_count; ++c) {
        const int child = i + node.child_offset + c;
        if (nodes[child].label == tested.code) {
          next = child;
          break;
        }
      }
      // Without a matching child the walk stops here and this inner node's own bin is the result.
      if (next < 0) break;
      i = next;
    } else {
      // A NaN magnitude makes this comparison false and takes the lower child.
      const bool upper = node.threshold <= std::bit_cast<float>(tested.magnitude);
      i += node.child_offset + (upper ? 1 : 0);
    }
  }
  return nodes[i].bin;
}

boost::shared_ptr<Quantizer> make_quantizer(const model_io::detection_feature_t& record) {
  switch (record.quantizer_type) {
    case 0:
      return boost::make_shared<Scalar_Quantizer>(record.scalar);
    case 1:
      return boost::make_shared<Projected_Scalar_Quantizer>(record.projected);
    case 6:
      return boost::make_shared<Integer_Tree_2_Quantizer>(record.tree);
    default:
      return nullptr;
  }
}

int quantize(const Quantizer& q, const float* v, int n) {
  // The casts are unchecked and rely on each class returning its own number from get_type().
  switch (q.get_type()) {
    case 0:
      return static_cast<const Scalar_Quantizer&>(q).quantize(v);
    case 1:
      return static_cast<const Projected_Scalar_Quantizer&>(q).quantize(v, n);
    case 6:
      return static_cast<const Integer_Tree_2_Quantizer&>(q).quantize(v, n);
    default:
      return -1;
  }
}
