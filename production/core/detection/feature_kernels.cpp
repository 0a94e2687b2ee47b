/*
 * Scores candidates feature by feature: wavelet coefficients are read around each candidate,
 * quantised to a code, and the table entry at that code is added to the candidate's score.
 * accumulate_feature picks the kernel family from the quantizer type, and the family function
 * picks the template instance from the coefficient count, so that inner loops have constant
 * lengths. Each kernel first finds the extent of the list, resolves its sources against that
 * extent and checks the lighting, and only then enters the loop that writes scores. An error
 * therefore leaves the scores as they were. The order of the float operations is part of the
 * contract, because results must match the reference bit for bit.
 */
#include "production/core/detection/feature_kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstddef>
#include <utility>

#include "production/core/general/exception.hpp"
#include "production/core/image_transformation/wavelets.hpp"

namespace feature_kernels {

namespace {

constexpr int kMaxCoefficients = 20;

// Where one coefficient is read: band sample (x·2^shift + dx, y·2^shift + dy) of a candidate.
struct source_t {
  // Address of band sample (0, 0), so rows and columns are used as band coordinates without
  // subtracting the window's start.
  const float* origin;
  std::ptrdiff_t stride;
  int dx;
  int dy;
  int shift;
  float weight;

  // Does no bounds check; source_of has already covered the whole extent of the list. With shift 1
  // and dx = -2, a candidate at x = 5 reads column 8.
  float at(int x, int y) const {
    const std::ptrdiff_t column = (static_cast<std::ptrdiff_t>(x) << shift) + dx;
    const std::ptrdiff_t row = (static_cast<std::ptrdiff_t>(y) << shift) + dy;
    return origin[row * stride + column];
  }
};

// Starts inverted, so the first candidate sets all four bounds. An empty list would leave it
// inverted, which is why the accumulate functions return on a zero count before asking for it.
struct extent_t {
  int x_min = INT_MAX, x_max = INT_MIN, y_min = INT_MAX, y_max = INT_MIN;
};

extent_t candidate_extent(const Candidate_List& list) {
  extent_t e;
  const Candidate* c = list.candidates().begin();
  for (int i = 0; i < list.count(); ++i) {
    e.x_min = std::min(e.x_min, c[i].x);
    e.x_max = std::max(e.x_max, c[i].x);
    e.y_min = std::min(e.y_min, c[i].y);
    e.y_max = std::max(e.y_max, c[i].y);
  }
  return e;
}

// The coefficient's source; ERR_IO_ERROR when a candidate of the extent would read outside the
// band (or the band does not exist).
source_t source_of(const Detection_Feature::wavelet_extraction_t& e, int shift,
                   const Wavelet_Transform& transform, const extent_t& extent) {
  // Levels are numbered from 1 in the model and from 0 in the transform. The shift is tested here
  // too, since the callers compute it by subtraction and it can come out negative.
  if (e.level < 1 || e.level > Wavelet_Transform::kMaxLevels || e.band < 0 || e.band > 3 ||
      shift < 0 || shift > 8) {
    ZVR_RAISE(ERR_IO_ERROR, "feature_kernels::source_of", 62);
  }
  const Float_Matrix& band = transform.band(e.level - 1, e.band);
  // Widened to 64 bits before shifting, so a large coordinate cannot overflow and slip past the
  // comparison.
  const auto reach = [&](int v) { return (static_cast<std::int64_t>(v) << shift); };
  // Column and row grow with x and y, so testing the extreme candidates covers those between them.
  // The end bounds are inclusive: in a band with columns 0 to 39, x = 5 with an offset of 35 gives
  // 40 and is refused.
  if (reach(extent.x_min) + e.x < band.x_start() || reach(extent.x_max) + e.x > band.x_end() ||
      reach(extent.y_min) + e.y < band.y_start() || reach(extent.y_max) + e.y > band.y_end()) {
    ZVR_RAISE(ERR_IO_ERROR, "feature_kernels::source_of", 68);
  }
  // The source borrows the band's memory, so the transform must stay unchanged while the kernel
  // runs.
  return source_t{band.origin(), band.stride(), e.x, e.y, shift, e.weight};
}

// Entry i belongs to candidate i; surplus entries are ignored.
void check_lighting(const Candidate_List& list, const Lighting& lighting) {
  if (lighting.size() < list.count())
    ZVR_RAISE(ERR_IO_ERROR, "feature_kernels::check_lighting", 75);
}

float gain(const Lighting& lighting, int i, int index) {
  return index == 0 ? lighting[i].gain0 : lighting[i].gain1;
}

// The bin of v in ascending thresholds t[0..m-1]: the first k with v < t[k], m when none (NaN).
int bin_of(float v, const float* t, int m) {
  // Equality does not stop the scan: with thresholds 0, 1, 2, 3, 4 a value of 3 ends at bin 4. The
  // comparison is written negated because NaN must run on to m; v >= t[k] would leave it at bin 0.
  int k = 0;
  while (k < m && !(v < t[k])) ++k;
  return k;
}

// The address of index 0, so a code can be used as an index directly; the scalar and projected
// codes start at 1.
const float* table_origin(const Detection_Feature& feature) { return feature.table().origin(); }

// ---------------------------------------------------------------------------------------------
// Projected kernels

template <int N>
void projected_kernel(const Candidate_List& list, const Detection_Feature& feature,
                      const Wavelet_Transform& transform, const Lighting& lighting) {
  // The cast is unchecked and relies on the quantizer being of type 1, which accumulate_feature
  // ensures and a direct caller must ensure itself.
  const auto& q = static_cast<const Projected_Scalar_Quantizer&>(*feature.quantizer);
  const extent_t extent = candidate_extent(list);
  const int r = list.resolution();
  const int kind = transform.transform_kind();
  // The comparison is exact: the next float above 1 already selects the weighted path.
  const bool unweighted = N == 3 && feature.extractions[0].weight == 1.0f;
  std::array<source_t, N> sources;
  for (int j = 0; j < N; ++j) {
    const Detection_Feature::wavelet_extraction_t& e = feature.extractions[j];
    // The weighted path uses one scale for all coefficients: resolution 2 and kind 3 give a shift
    // of 2, so candidate coordinates are multiplied by 4. The unweighted path has a shift per
    // level. A negative result is rejected by source_of.
    const int shift = unweighted ? r - wavelets::get_resolution(kind, e.level) : r + kind - 3;
    sources[j] = source_of(e, shift, transform, extent);
  }
  // The unweighted path never reads the gains, so it accepts a lighting array of any size.
  if (!unweighted) check_lighting(list, lighting);
  // Bins run from 0 to kBins, which makes kBase values per projection: 5 for three coefficients, 7
  // otherwise.
  constexpr int kBins = N == 3 ? 4 : 6;
  constexpr int kBase = kBins + 1;
  alignas(16) float projection[3][N];
  alignas(16) float thresholds[3][kBins];
  for (int k = 0; k < 3; ++k) {
    // copy_n takes N and kBins entries without looking at the array sizes, so the quantizer must
    // provide at least that many.
    std::copy_n(q.projections[k].data(), N, projection[k]);
    std::copy_n(q.thresholds[k].data(), kBins, thresholds[k]);
  }
  // With more than three coefficients, the last threshold array belongs to the residual energy.
  // With three it is not used as such.
  const Array<float>& residual = q.thresholds[q.thresholds.size() - 1];
  const float* table = table_origin(feature);
  const int lighting_index = feature.extractions[0].correction_index;

  Candidate* candidates = list.candidates().begin();
  for (int i = 0; i < list.count(); ++i) {
    Candidate& c = candidates[i];
    float v[N];
    if (unweighted) {
      for (int j = 0; j < N; ++j) v[j] = sources[j].at(c.x, c.y);
    } else {
      const float light = gain(lighting, i, lighting_index);
      // Evaluated from left to right; grouping light with the sample first could round differently
      // and break the bit equality.
      for (int j = 0; j < N; ++j) v[j] = sources[j].weight * light * sources[j].at(c.x, c.y);
    }
    float p[3];
    for (int k = 0; k < 3; ++k) {
      float sum = 0.0f;
      for (int j = 0; j < N; ++j) sum += projection[k][j] * v[j];
      p[k] = sum;
    }
    // The three bins are digits in base kBase, offset by 1. For N = 3, bins (2, 0, 4) give 1 + 2 +
    // 0 + 100 = 103, and the highest code is 125.
    int code = 1 + bin_of(p[0], thresholds[0], kBins) + kBase * bin_of(p[1], thresholds[1], kBins) +
               kBase * kBase * bin_of(p[2], thresholds[2], kBins);
    if constexpr (N > 3) {
      // The squared length of v minus the part held by the three projections. The first three
      // digits fill codes 1 to 343, that is 7 cubed, so each residual bin shifts the code by a
      // whole block: bin 2 adds 686. An empty threshold array always gives bin 0.
      float energy = 0.0f;
      for (int j = 0; j < N; ++j) energy += v[j] * v[j];
      const float e = energy - (p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      code += 343 * bin_of(e, residual.data(), residual.size());
    }
    c.score += table[code];
  }
}

// ---------------------------------------------------------------------------------------------
// Tree kernels

struct network_t {
  // Positions in the order they must be applied. kNetwork is a compile-time constant, so a size
  // needing more than 160 pairs fails to compile.
  std::array<std::array<std::uint8_t, 2>, 160> pairs{};
  int count = 0;
};

// Batcher's odd-even merge sort on n inputs; comparators that would touch the (virtual) padding
// up to the next power of two are left out, which is exact because padding sorts last.
constexpr network_t odd_even_merge_network(int n) {
  // p is the length of the runs already sorted and k the distance between compared positions. For
  // n = 8, p = 1 compares 0-1, 2-3, 4-5 and 6-7; p = 2 then compares 0-2, 1-3, 4-6 and 5-7 at
  // distance 2, followed by 1-2 and 5-6 at distance 1.
  network_t net;
  for (int p = 1; p < n; p <<= 1) {
    for (int k = p; k >= 1; k >>= 1) {
      for (int j = k % p; j + k < n; j += 2 * k) {
        for (int i = 0; i < k && i + j + k < n; ++i) {
          // Both positions must lie in the same block of 2p, the pair of runs being merged. With p
          // = 2 and k = 1 this drops 3-4, which would cross from one block into the next.
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
            net.pairs[net.count++] = {static_cast<std::uint8_t>(i + j),
                                      static_cast<std::uint8_t>(i + j + k)};
          }
        }
      }
    }
  }
  return net;
}

template <int N>
inline constexpr network_t kNetwork = odd_even_merge_network(N);

inline void compare_exchange(std::uint64_t& a, std::uint64_t& b) {
  const std::uint64_t hi = std::max(a, b);
  const std::uint64_t lo = std::min(a, b);
  a = hi;
  b = lo;
}

// The larger key goes first; no branch on the data. Unrolled with constant positions, so the
// keys stay in registers.
template <int N, std::size_t... E>
inline void sort_network(std::uint64_t* keys, std::index_sequence<E...>) {
  (compare_exchange(keys[kNetwork<N>.pairs[E][0]], keys[kNetwork<N>.pairs[E][1]]), ...);
}

template <int N>
inline void sort_network(std::uint64_t* keys) {
  sort_network<N>(keys, std::make_index_sequence<kNetwork<N>.count>());
}

// Follows offsets relative to the current node through a flat array. A leaf returns its bin, a
// code node looks for the child labelled with the signed index at its rank, and the remaining kind
// compares the magnitude at its rank with a threshold. The walk ends only at a leaf or at a code
// node without a matching child, so the offsets must lead to one of these.
int walk_tree(const quantization::it2_node_t* nodes, const std::uint32_t* sorted, const int* code) {
  int l = 0;
  for (;;) {
    const quantization::it2_node_t& node = nodes[l];
    if (node.kind == 0) return node.bin;
    if (node.kind == 1) {
      const int first = l + node.child_offset;
      const int wanted = code[node.rank];
      int found = -1;
      for (int c = first; c < first + node.child_count; ++c) {
        if (nodes[c].label == wanted) {
          found = c;
          break;
        }
      }
      // A code node carries a bin of its own for codes that none of its children lists.
      if (found < 0) return node.bin;
      l = found;
    } else {
      // The two children are adjacent. A magnitude equal to the threshold takes the second, while
      // NaN fails the comparison and takes the first.
      const float m = std::bit_cast<float>(sorted[node.rank]);
      l += node.child_offset + (node.threshold <= m ? 1 : 0);
    }
  }
}

template <int N>
void tree_kernel(const Candidate_List& list, const Detection_Feature& feature,
                 const Wavelet_Transform& transform, const Lighting& lighting) {
  // Unchecked like the cast in projected_kernel: the quantizer must be of type 6.
  const auto& q = static_cast<const Integer_Tree_2_Quantizer&>(*feature.quantizer);
  const extent_t extent = candidate_extent(list);
  std::array<source_t, N> sources;
  for (int j = 0; j < N; ++j) sources[j] = source_of(feature.extractions[j], 0, transform, extent);
  check_lighting(list, lighting);
  // Transposed, so that all projections advance together by one coefficient at a time; each
  // projection's sum still runs over ascending j.
  alignas(32) float weights_of[N][N];
  for (int k = 0; k < N; ++k) {
    for (int j = 0; j < N; ++j) {
      // Column j of the projection matrix is the coefficient and row k the projection, both
      // counted from the matrix's own start.
      weights_of[j][k] = q.projection(q.projection.x_start() + j, q.projection.y_start() + k);
    }
  }
  alignas(16) float means[N], scales[N];
  // Means and scales stay unset without normalisation, and the loop reads them only under the same
  // flag.
  const bool normalize = q.normalize != 0;
  if (normalize) {
    std::copy_n(q.means.data(), N, means);
    std::copy_n(q.scales.data(), N, scales);
  }
  const quantization::it2_node_t* nodes = q.nodes.data();
  const float* table = table_origin(feature);
  const int lighting_index = feature.extractions[0].correction_index;

  Candidate* candidates = list.candidates().begin();
  for (int i = 0; i < list.count(); ++i) {
    Candidate& c = candidates[i];
    const float light = gain(lighting, i, lighting_index);
    alignas(16) float v[N];
    for (int j = 0; j < N; ++j) v[j] = sources[j].weight * light * sources[j].at(c.x, c.y);
    if (normalize) {
      for (int j = 0; j < N; ++j) v[j] = (v[j] - means[j]) * scales[j];
    }
    alignas(32) float y[N] = {};
    for (int j = 0; j < N; ++j) {
      for (int k = 0; k < N; ++k) y[k] += weights_of[j][k] * v[j];
    }
    std::uint64_t keys[N];
    for (int k = 0; k < N; ++k) {
      // Without the sign bit, the bit patterns of floats order as unsigned integers just as their
      // magnitudes do. NaN patterns lie above infinity and so rank first.
      const std::uint32_t magnitude = std::bit_cast<std::uint32_t>(y[k]) & 0x7FFFFFFFu;
      // The low word falls as k rises, so the smaller index wins among equal magnitudes. It also
      // makes all keys distinct, so the result does not depend on the network being stable.
      keys[k] = (static_cast<std::uint64_t>(magnitude) << 32) | (0xFFFFFFFFu - k);
    }
    sort_network<N>(keys);
    std::uint32_t sorted[N];
    int code[N];
    for (int r = 0; r < N; ++r) {
      // Undoes the low word: projection 3 was stored as 0xFFFFFFFC, which gives 3 again.
      const int index = static_cast<int>(0xFFFFFFFFu - static_cast<std::uint32_t>(keys[r]));
      sorted[r] = static_cast<std::uint32_t>(keys[r] >> 32);
      // Negative projections get codes from N upward: with N = 8, a negative projection 3 has code
      // 11. Negative zero and NaN are not below zero and keep the plain index.
      code[r] = y[index] < 0.0f ? index + N : index;
    }
    // The tree's bin is the table index itself, with no offset of 1 added.
    c.score += table[walk_tree(nodes, sorted, code)];
  }
}

}  // namespace

// Uses only the first extraction and requires a type 0 quantizer with at least 12 thresholds in
// its first array.
void accumulate_scalar_feature(const Candidate_List& list, const Detection_Feature& feature,
                               const Wavelet_Transform& transform, const Lighting& lighting) {
  if (list.count() == 0) return;
  const auto& q = static_cast<const Scalar_Quantizer&>(*feature.quantizer);
  const source_t source = source_of(feature.extractions[0], 0, transform, candidate_extent(list));
  check_lighting(list, lighting);
  alignas(16) float thresholds[12];
  std::copy_n(q.thresholds[0].data(), 12, thresholds);
  const float* table = table_origin(feature);
  const int lighting_index = feature.extractions[0].correction_index;
  Candidate* candidates = list.candidates().begin();
  for (int i = 0; i < list.count(); ++i) {
    Candidate& c = candidates[i];
    const float v = gain(lighting, i, lighting_index) * source.weight * source.at(c.x, c.y);
    // Twelve thresholds give bins 0 to 12, hence codes 1 to 13.
    c.score += table[bin_of(v, thresholds, 12) + 1];
  }
}

// An empty list returns before the coefficient count is looked at, so an unsupported count raises
// only when there is something to score.
void accumulate_projected_feature(const Candidate_List& list, const Detection_Feature& feature,
                                  const Wavelet_Transform& transform, const Lighting& lighting) {
  if (list.count() == 0) return;
  switch (feature.extractions.size()) {
    case 3:
      return projected_kernel<3>(list, feature, transform, lighting);
    case 6:
      return projected_kernel<6>(list, feature, transform, lighting);
    case 7:
      return projected_kernel<7>(list, feature, transform, lighting);
    case 12:
      return projected_kernel<12>(list, feature, transform, lighting);
    case 14:
      return projected_kernel<14>(list, feature, transform, lighting);
    default:
      ZVR_RAISE(ERR_UNIMPLEMENTED, "feature_kernels::accumulate_projected_feature", 262);
  }
}

void accumulate_tree_feature(const Candidate_List& list, const Detection_Feature& feature,
                             const Wavelet_Transform& transform, const Lighting& lighting) {
  if (list.count() == 0) return;
  switch (feature.extractions.size()) {
    case 8:
      return tree_kernel<8>(list, feature, transform, lighting);
    case 10:
      return tree_kernel<10>(list, feature, transform, lighting);
    case 16:
      return tree_kernel<16>(list, feature, transform, lighting);
    case 20:
      return tree_kernel<20>(list, feature, transform, lighting);
    default:
      ZVR_RAISE(ERR_UNIMPLEMENTED, "feature_kernels::accumulate_tree_feature", 279);
  }
}

// The type is examined before the list, so an unknown type raises even for an empty list.
void accumulate_feature(const Candidate_List& list, const Detection_Feature& feature,
                        const Wavelet_Transform& transform, const Lighting& lighting) {
  switch (feature.quantizer->get_type()) {
    case 0:
      return accumulate_scalar_feature(list, feature, transform, lighting);
    case 1:
      return accumulate_projected_feature(list, feature, transform, lighting);
    case 6:
      return accumulate_tree_feature(list, feature, transform, lighting);
    default:
      ZVR_RAISE(ERR_UNIMPLEMENTED, "feature_kernels::accumulate_feature", 292);
  }
}

// Runs the very networks the tree kernels use, which lets them be tested apart from any feature.
void sort_descending(std::uint64_t* keys, int n) {
  switch (n) {
    case 8:
      return sort_network<8>(keys);
    case 10:
      return sort_network<10>(keys);
    case 16:
      return sort_network<16>(keys);
    case 20:
      return sort_network<20>(keys);
    default:
      ZVR_RAISE(ERR_UNIMPLEMENTED, "feature_kernels::sort_descending", 306);
  }
}

}  // namespace feature_kernels
