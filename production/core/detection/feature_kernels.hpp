// Feature kernels: add one feature's log-likelihood to the score of every candidate of a list.
//
// WHAT THIS REPRESENTS
//   A feature reads n wavelet coefficients around each candidate's window, quantises them and
//   adds the entry of its likelihood table at the code found. One call handles every candidate
//   of one stage for one feature; the per-feature data (band addresses, offsets, weights,
//   thresholds, projections) is resolved once per call. Kernels by quantizer type:
//     0 (scalar): the first coefficient at (x + dx, y + dy), binned by 12 thresholds;
//     1 (projected): n = 3, 6, 7, 12 or 14 coefficients at (x·s + dx, y·s + dy) with
//       s = 2^(r + kind - 3) (r the list's resolution, kind the transform's), three projections
//       binned (and for n ≥ 6 the residual energy); for n = 3 a first weight of exactly 1 reads
//       every coefficient at its own level's scale without weights or lighting;
//     6 (integer tree): n = 8, 10, 16 or 20 coefficients at (x + dx, y + dy), projected, the
//       magnitudes ranked and a decision tree walked over ranks, signs and magnitudes.
//   Every sum runs in the order of the plain definition (ascending coefficient index), so the
//   results equal the quantizers' reference evaluation bit for bit.
//
// ERRORS: before any score changes, every band read of the extreme candidates is checked
//   against the band's window (ERR_IO_ERROR otherwise), so a model cannot read outside a band;
//   a transform kind other than 1 to 3 on the unweighted path raises ERR_UNIMPLEMENTED from
//   wavelets::get_resolution.
//
// THREADS: each call owns its candidate list; feature, transform and lighting are only read.
#pragma once

#include <cstdint>

#include "production/core/detection/candidate_list.hpp"
#include "production/core/detection/models/detection_feature.hpp"
#include "production/core/general/array.hpp"
#include "production/core/image_transformation/lighting_correction.hpp"
#include "production/core/image_transformation/wavelet_transform.hpp"

namespace feature_kernels {

using Lighting = Array<lighting_correction::correction_t>;

// Lighting holds one pair of gains per candidate.
void accumulate_scalar_feature(const Candidate_List& list, const Detection_Feature& feature,
                               const Wavelet_Transform& transform, const Lighting& lighting);
void accumulate_projected_feature(const Candidate_List& list, const Detection_Feature& feature,
                                  const Wavelet_Transform& transform, const Lighting& lighting);
void accumulate_tree_feature(const Candidate_List& list, const Detection_Feature& feature,
                             const Wavelet_Transform& transform, const Lighting& lighting);

// The kernel of the feature's quantizer type and coefficient count; ERR_UNIMPLEMENTED for a
// combination no kernel handles.
void accumulate_feature(const Candidate_List& list, const Detection_Feature& feature,
                        const Wavelet_Transform& transform, const Lighting& lighting);

// Sorts keys of n = 8, 10, 16 or 20 entries into descending order with the fixed
// compare-exchange network of that size. The tree kernels rank (magnitude bits << 32 |
// ~index) keys, which orders magnitudes descending and equal magnitudes by ascending index.
void sort_descending(std::uint64_t* keys, int n);

}  // namespace feature_kernels
