/*
 * Proves, before a model is used, that no quantizer index can fall outside its likelihood table.
 * For each feature, checked_index_range picks a helper by quantizer type; the helper checks array
 * sizes first and then derives the range of bins from them. check_detection_model_data compares
 * that range with every cell of the table at the same stage and feature position. Nothing is kept
 * between calls, and the first unmet condition raises.
 */
#include "production/core/detection/models/model_data_check.hpp"

#include <algorithm>
#include <bitset>

#include "production/core/general/exception.hpp"

namespace model_io {
namespace {

constexpr const char* kFunction = "model_io::check_detection_model_data";

// The line argument is a fixed number reported with the error, so it does not follow the code when
// lines move.
#define REQUIRE(condition, line) \
  if (!(condition)) ZVR_RAISE(ERR_IO_ERROR, kFunction, line)

// Offsets and positions stay far from overflow when the builders scale and add them.
bool within_bounds(std::int32_t v) { return v >= -kMaxCoordinate && v <= kMaxCoordinate; }

index_range_t scalar_range(const detection_feature_t& f) {
  REQUIRE(f.coefficients.size() >= 1, 25);
  REQUIRE(f.scalar.thresholds.size() >= 1 && f.scalar.thresholds[0].size() >= 12, 26);
  // Twelve thresholds separate 13 intervals, numbered from 1. A longer list passes but does not
  // widen the range.
  return {1, 13};
}

index_range_t projected_range(const detection_feature_t& f) {
  const int n = f.coefficients.size();
  if (n < 3) return {1, 0};  // never evaluated
  const projected_quantizer_t& q = f.projected;
  REQUIRE(q.projections.size() >= 3, 34);
  for (int d = 0; d < 3; ++d) REQUIRE(q.projections[d].size() >= n, 35);
  // Four thresholds give 5 bins on each of three projections, 5 * 5 * 5 = 125; six give 7 bins
  // each, 343 in all.
  const int per_list = n == 3 ? 4 : 6;
  REQUIRE(q.thresholds.size() >= (n == 3 ? 3 : 4), 37);
  for (int d = 0; d < 3; ++d) REQUIRE(q.thresholds[d].size() == per_list, 38);
  if (n == 3) return {1, 125};
  // The last list multiplies the 343 bins: 9 thresholds make 10 residual bins and a range of
  // 1..3430. The product is 64-bit so the limit is tested before narrowing.
  const std::int64_t residual_bins = q.thresholds[q.thresholds.size() - 1].size() + 1;
  REQUIRE(343 * residual_bins <= INT32_MAX, 41);
  return {1, static_cast<int>(343 * residual_bins)};
}

index_range_t tree_range(const detection_feature_t& f) {
  const int n = f.coefficients.size();
  const tree_quantizer_t& q = f.tree;
  const int count = q.nodes.size();
  REQUIRE(count >= 1, 48);
  if (q.normalize != 0) REQUIRE(q.means.size() >= n && q.scales.size() >= n, 49);
  if (n > 0) {
    const Float_Matrix& p = q.projection;
    REQUIRE(p.x_start() <= 0 && p.x_end() >= n - 1 && p.y_start() <= 0 && p.y_end() >= n - 1, 52);
  }
  // Starts reversed so that the first included bin sets both ends.
  index_range_t range{INT32_MAX, INT32_MIN};
  const auto include = [&range](int bin) {
    range.first = std::min(range.first, bin);
    range.last = std::max(range.last, bin);
  };
  // Scans the array rather than walking the tree, so bins of unreachable nodes also widen the
  // range.
  for (int i = 0; i < count; ++i) {
    const quantization::it2_node_t& node = q.nodes[i];
    if (node.kind == 0) {
      include(node.bin);
      continue;
    }
    // Children lie after their parent (so every walk ends) and inside the node array.
    REQUIRE(node.rank < n && node.child_offset >= 1, 67);
    const int children = node.kind == 1 ? node.child_count : 2;
    REQUIRE(static_cast<std::int64_t>(i) + node.child_offset + children <= count, 69);
    if (node.kind == 1) {
      // The walk stops at a sign branch when no child carries the tested code.
      std::bitset<512> codes;
      for (int c = 0; c < node.child_count; ++c)
        codes.set(q.nodes[i + node.child_offset + c].label);
      bool all = true;
      // Codes run from 0 to 2n - 1. With n = 8 and children for codes 0 and 8 only, code 1 is
      // missing, so the branch's own bin counts. Codes from 512 up are treated as missing, which
      // can only widen the range.
      for (int code = 0; code < 2 * n && all; ++code) all = code < 512 && codes.test(code);
      if (!all) include(node.bin);
    }
  }
  return range;
}

}  // namespace

index_range_t checked_index_range(const detection_feature_t& record) {
  switch (record.quantizer_type) {
    case 0:
      return scalar_range(record);
    case 1:
      return projected_range(record);
    case 6:
      return tree_range(record);
    default:
      return {1, 0};  // refused where the feature is built
  }
}

void check_detection_model_data(const detection_model_data_t& data, int stage_count) {
  const int stages = data.features.size();
  REQUIRE(data.likelihood_tables.size() == stages, 96);
  REQUIRE(stage_count < 0 || stages >= stage_count, 97);
  for (int s = 0; s < stages; ++s) {
    const Array<detection_feature_t>& features = data.features[s];
    const Array<likelihood_table_t>& tables = data.likelihood_tables[s];
    // Must precede the loop, which indexes both arrays with f.
    REQUIRE(features.size() == tables.size(), 101);
    for (int f = 0; f < features.size(); ++f) {
      const detection_feature_t& record = features[f];
      REQUIRE(record.coefficient_weights.size() >= record.coefficients.size(), 104);
      REQUIRE(within_bounds(record.correction_dx) && within_bounds(record.correction_dy), 105);
      for (const wavelet_coefficient_t& c : record.coefficients) {
        REQUIRE(within_bounds(c.x) && within_bounds(c.y), 107);
      }
      const index_range_t range = checked_index_range(record);
      // An empty range demands nothing of the table, so its cells are not examined.
      if (range.first > range.last) continue;
      const likelihood_table_t& table = tables[f];
      for (int y = table.y_start(); y <= table.y_end(); ++y) {
        for (int x = table.x_start(); x <= table.x_end(); ++x) {
          const Ranged_Array<float>& cell = table(x, y);
          REQUIRE(cell.size() > 0 && cell.start() <= range.first && cell.end_index() >= range.last,
                  112);
        }
      }
    }
  }
}

#undef REQUIRE

}  // namespace model_io
