// Tests and benchmarks only: random features of every kernel, candidate lists and lighting, and
// the plain per-candidate definition of what a feature adds (coefficients read one by one and
// quantised by the quantizers' own reference evaluation).
#pragma once

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "production/core/detection/candidate_list.hpp"
#include "production/core/detection/feature_kernels.hpp"
#include "production/core/detection/models/model_files_test_support.hpp"
#include "production/core/image_transformation/wavelets.hpp"

namespace kernel_testing {

using feature_kernels::Lighting;
using Extraction = Detection_Feature::wavelet_extraction_t;

// Entry k of every table holds k: a score tells which entry was added.
inline model_io::likelihood_table_t self_indexing_table(int last) {
  model_io::likelihood_table_t t;
  t.allocate(0, 0, 1, 1);
  t(0, 0).allocate(0, last);
  for (int k = 0; k <= last; ++k) t(0, 0)[k] = static_cast<float>(k);
  return t;
}

inline Detection_Feature feature_of(std::vector<Extraction> extractions,
                                    boost::shared_ptr<Quantizer> quantizer, int table_last) {
  Detection_Feature f;
  f.extractions = Array<Extraction>(static_cast<int>(extractions.size()));
  std::copy(extractions.begin(), extractions.end(), f.extractions.begin());
  f.quantizer = std::move(quantizer);
  f.tables = self_indexing_table(table_last);
  // table_bounds is a separate record of the grid's extent, so it has to be taken after the tables
  // are in place; first_stage_of takes it again when it replaces them.
  f.table_bounds = f.tables.bounds();
  return f;
}

// Sorted uniform draws from -spread up to spread. Every call moves the caller's generator on, so
// adding or reordering calls changes all the random cases drawn after it.
inline Array<float> ascending(std::mt19937& rng, int n, float spread) {
  std::uniform_real_distribution<float> u(-spread, spread);
  Array<float> t(n);
  for (int k = 0; k < n; ++k) t[k] = u(rng);
  std::sort(t.begin(), t.end());
  return t;
}

// Keeps the given order, so index i means the same candidate in the list, in its Lighting and in
// the result of plain_scores.
inline Candidate_List candidates(std::vector<Candidate> cs, int resolution) {
  Array_List<Candidate> list(static_cast<int>(cs.size()));
  for (const Candidate& c : cs) list.append(c);
  return Candidate_List(list, resolution);
}

// The two gains drift apart along the list, so a gain taken from the wrong candidate or the wrong
// side shows up: with g0 = g1 = 1, candidate 5 gets about 1.05 and 0.95.
inline Lighting lighting_of(int n, float g0, float g1) {
  Lighting l(n);
  for (int i = 0; i < n; ++i) l[i] = {g0 + 0.01f * i, g1 - 0.01f * i};
  return l;
}

// ---------------------------------------------------------------------------------------------
// The plain definitions: coefficient values read one by one, quantised by the quantizers' own
// reference evaluation, the table entry added.

inline float plain_value(const Wavelet_Transform& t, const Extraction& e, int x, int y, int shift) {
  // Extraction levels count from 1, the transform's levels from 0.
  const Float_Matrix& band = t.band(e.level - 1, e.band);
  // The shift carries a candidate's position to the finer grid of the band before the offset is
  // added: x = 5 with shift 1 and offset -2 reads column 8. A negative shift is not allowed.
  return band((x << shift) + e.x, (y << shift) + e.y);
}

inline std::vector<float> plain_scores(const Candidate_List& list, const Detection_Feature& f,
                                       const Wavelet_Transform& t, const Lighting& lighting) {
  const int n = f.extractions.size();
  const int type = f.quantizer->get_type();
  const int r = list.resolution(), kind = t.transform_kind();
  // Three coefficients whose first weight is exactly 1 take a path that applies neither weights
  // nor gains; the other two weights are not looked at.
  const bool unweighted = type == 1 && n == 3 && f.extractions[0].weight == 1.0f;
  std::vector<float> scores;
  for (int i = 0; i < list.count(); ++i) {
    const Candidate& c = list[i];
    // The first coefficient's correction_index picks the gain for all of them, which is why
    // extractions() gives every coefficient the same index.
    const float light =
        f.extractions[0].correction_index == 0 ? lighting[i].gain0 : lighting[i].gain1;
    std::vector<float> v(n);
    for (int j = 0; j < n; ++j) {
      const Extraction& e = f.extractions[j];
      if (type == 0) {
        v[j] = light * e.weight * plain_value(t, e, c.x, c.y, 0);
      } else if (unweighted) {
        // Here the shift follows each coefficient's own level, so the three may be read on grids
        // of different fineness.
        v[j] = plain_value(t, e, c.x, c.y, r - wavelets::get_resolution(kind, e.level));
      } else {
        // Weight and gain are multiplied first and the coefficient last; another grouping could
        // round differently and carry a value across a threshold. Type 1 uses one shift whatever
        // the level, the remaining types read at the candidate's own coordinates.
        v[j] = e.weight * light * plain_value(t, e, c.x, c.y, type == 1 ? r + kind - 3 : 0);
      }
    }
    // Adds to the score the candidate already holds but leaves the list unchanged, so the expected
    // scores must be taken before a kernel accumulates into the same list.
    scores.push_back(c.score + f.table()[quantize(*f.quantizer, v.data(), n)]);
  }
  return scores;
}

// Draws every part of a feature from one generator, so the same seed and the same order of calls
// give the same features. max_level is inclusive, must be at least 1 and must exist in the
// transform that is read.
struct random_case_t {
  std::mt19937 rng;
  int max_level;

  Extraction extraction(float weight) {
    std::uniform_int_distribution<int> level(1, max_level), band(0, 3), offset(-3, 3), bit(0, 1);
    std::uniform_real_distribution<float> w(-1.5f, 1.5f);
    // A weight of 0 asks for a random one. Braced initialisers are evaluated left to right, which
    // fixes the order of the draws. plain_value does not read the step of -1000, and the dense
    // first stage would refuse it, as it accepts steps 1 and 2.
    return Extraction{weight == 0 ? w(rng) : weight,
                      bit(rng),
                      offset(rng),
                      offset(rng),
                      -1000,
                      level(rng),
                      band(rng)};
  }
  std::vector<Extraction> extractions(int n, float first_weight = 0) {
    std::vector<Extraction> e;
    for (int j = 0; j < n; ++j) e.push_back(extraction(j == 0 ? first_weight : 0));
    for (Extraction& x : e) x.correction_index = e[0].correction_index;
    return e;
  }
  Detection_Feature scalar() {
    model_io::scalar_quantizer_t q;
    q.thresholds = model_testing::array_of({ascending(rng, 12, 600)});
    return feature_of(extractions(1), boost::shared_ptr<Quantizer>(new Scalar_Quantizer(q)), 13);
  }
  Detection_Feature projected(int n, float first_weight = 0, int residual = 5) {
    model_io::projected_quantizer_t q;
    const int m = n == 3 ? 4 : 6;
    q.thresholds = Array<Array<float>>(n == 3 ? 3 : 4);
    q.projections = Array<Array<float>>(3);
    for (int k = 0; k < 3; ++k) {
      q.thresholds[k] = ascending(rng, m, 900);
      q.projections[k] = ascending(rng, n, 1);
      // The shuffle undoes the sorting, so the factors of a projection need not rise with the
      // coefficient index.
      std::shuffle(q.projections[k].begin(), q.projections[k].end(), rng);
    }
    if (n > 3) q.thresholds[3] = ascending(rng, residual, 4e5f);
    for (float& t : q.thresholds[3 % q.thresholds.size()]) t = std::abs(t);
    // Taking absolute values can break the order, so the list is sorted again: -5, -2, 1 becomes
    // 5, 2, 1 and then 1, 2, 5.
    if (n > 3) std::sort(q.thresholds[3].begin(), q.thresholds[3].end());
    // Codes count from 1, one per combination of bins. Four thresholds cut 5 bins, and 5 x 5 x 5 =
    // 125; six cut 7 bins, and 7 x 7 x 7 = 343 for each of the residual + 1 bins, 2058 for the
    // default of 5.
    const int last = n == 3 ? 125 : 343 * (residual + 1);
    return feature_of(extractions(n, first_weight),
                      boost::shared_ptr<Quantizer>(new Projected_Scalar_Quantizer(q)), last);
  }
  // A rank node on rank 0 with a child per code of the even projections, each a threshold node
  // on rank 1 or a rank node on rank 2 over leaves.
  Detection_Feature tree(int n, bool normalize) {
    model_io::tree_quantizer_t q;
    std::vector<quantization::it2_node_t> nodes;
    std::uniform_real_distribution<float> u(-1, 1);
    const int children = n;
    nodes.push_back({0, 1, 0, static_cast<std::uint8_t>(children), 1, 1, 0});
    for (int c = 0; c < children; ++c) {
      // All children are placed side by side before any grandchild, because the root reaches them
      // through one offset and a count.
      nodes.push_back({static_cast<std::uint8_t>(2 * c), 0, 0, 0, 0, 0, 0});  // filled below
    }
    // The root has taken bin 1, so numbering goes on from 2 and no two nodes share a bin.
    int bin = 2;
    for (int c = 0; c < children; ++c) {
      const int at = 1 + c;
      const int first = static_cast<int>(nodes.size());
      if (c % 2 == 0) {
        nodes[at].kind = 2;
        nodes[at].rank = 1;
        nodes[at].threshold = std::abs(u(rng)) * 400;
        // Offsets count from the node itself, not from the start of the array: with five children
        // the first one sits at 1 and its leaves begin at 6, so it stores 5.
        nodes[at].child_offset = static_cast<std::uint16_t>(first - at);
        nodes.push_back({0, 0, 0, 0, static_cast<std::uint16_t>(bin++), 0, 0});
        nodes.push_back({0, 0, 0, 0, static_cast<std::uint16_t>(bin++), 0, 0});
      } else {
        nodes[at].kind = 1;
        nodes[at].rank = static_cast<std::uint8_t>(n - 1);
        nodes[at].child_count = 3;
        nodes[at].bin = static_cast<std::uint16_t>(bin++);
        nodes[at].child_offset = static_cast<std::uint16_t>(first - at);
        for (int k = 0; k < 3; ++k) {
          nodes.push_back(
              {static_cast<std::uint8_t>(k * 3), 0, 0, 0, static_cast<std::uint16_t>(bin++), 0, 0});
        }
      }
    }
    q.nodes = Array<quantization::it2_node_t>(static_cast<int>(nodes.size()));
    std::copy(nodes.begin(), nodes.end(), q.nodes.begin());
    q.normalize = normalize;
    q.means = ascending(rng, n, 200);
    q.scales = ascending(rng, n, 2);
    q.projection.allocate(0, 0, n + 2, n + 1);  // wider and taller than the kernel reads
    // The ends are inclusive, and the unused margin is filled too, so a kernel that strays into it
    // picks up random values.
    for (int y = 0; y <= q.projection.y_end(); ++y)
      for (int x = 0; x <= q.projection.x_end(); ++x) q.projection(x, y) = u(rng);
    // bin is now one past the last bin handed out, so a table ending there has an entry for each
    // of them.
    return feature_of(extractions(n), boost::shared_ptr<Quantizer>(new Integer_Tree_2_Quantizer(q)),
                      bin);
  }
};

// A scalar feature on the approximation band of wavelet level 2 under the cell itself, its
// value cut by the twelve thresholds threshold(0) .. threshold(11) into codes 1 to 13; no table.
inline Detection_Feature low_band_feature(const std::function<float(int)>& threshold) {
  Detection_Feature f;
  f.extractions = Array<Extraction>(1);
  f.extractions[0] = Extraction{1.0f, 0, 0, 0, 1, 2, 3};
  model_io::scalar_quantizer_t q;
  q.thresholds = Array<Array<float>>(1);
  q.thresholds[0] = Array<float>(12);
  // The thresholds keep the order given; nothing sorts them, so a caller who wants rising cuts
  // must supply them rising.
  for (int k = 0; k < 12; ++k) q.thresholds[0][k] = threshold(k);
  f.quantizer.reset(new Scalar_Quantizer(q));
  return f;
}

// A first stage of feature f (a 32 x 40 window) whose columns x rows table cells hold random
// entries in [low, high) for every code 0 to 125.
inline Stage_Model first_stage_of(Detection_Feature f, int columns, int rows, std::mt19937& rng,
                                  float low, float high, float threshold) {
  // Passing 0 for both bounds gives tables of zeros, which the planted test then fills in by hand.
  std::uniform_real_distribution<float> entry(low, high);
  f.tables.allocate(0, 0, columns, rows);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      // Sized for three coefficients, which also covers the 13 codes of a single one. Codes start
      // at 1, so entry 0 is not reached by the dense evaluation.
      f.tables(x, y).allocate(0, 125);
      for (int c = 0; c <= 125; ++c) f.tables(x, y)[c] = entry(rng);
    }
  }
  f.table_bounds = f.tables.bounds();
  Stage_Model s;
  s.features = Array<Detection_Feature>(1);
  s.features[0] = f;
  // Quartered, this window spans 8 x 10 cells, the largest table allowed, so the cells of a
  // smaller table also stay within the level at every anchor. A caller may set another window
  // afterwards.
  s.window = Rect_Generic<int>(0, 0, 32, 40);
  s.threshold = threshold;
  return s;
}

}  // namespace kernel_testing
