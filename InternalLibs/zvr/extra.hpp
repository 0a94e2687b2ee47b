// Engine-side algorithms over the face library's similarity scores: the correction of a score
// against a person's gallery for the gallery's size, and the split of a gallery into clusters of
// similar faces with at most 20 representatives each.
//
// Pure functions; any thread. cluster_and_trim_gallery follows the layer's rule for contexts
// (one thread at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "zvr/internal.hpp"

namespace zvr {

// `raw` (a subject score against a gallery of `n` faces) standardised for n and, for n > 1, with
// the advantage of the best of n comparisons taken off; every step is stored in single precision.
// The special functions' domain errors raise Boost.Math's exceptions (not reached for raw scores
// of -1.4 and more).
float correct_score(unsigned n, float raw);

// Clusters of a gallery. Every cluster's ids are one run of `ids`; the runs follow each other in
// cluster order. A cluster of more than 20 faces starts with its 20 representatives.
class trimmed_cluster_list_record {
 public:
  static constexpr int kRepresentatives = 20;

  int num_clusters = 0;
  // num_clusters entries each: the whole cluster, and the same run cut to its representatives.
  const zvr_id_list_type* clusters() const { return full_.data(); }
  const zvr_id_list_type* trimmed() const { return trimmed_.data(); }
  const std::vector<int>& ids() const { return ids_; }

  trimmed_cluster_list_record() = default;
  trimmed_cluster_list_record(const trimmed_cluster_list_record&) = delete;
  trimmed_cluster_list_record& operator=(const trimmed_cluster_list_record&) = delete;

 private:
  friend class cluster_builder;
  std::vector<zvr_id_list_type> full_, trimmed_;
  std::vector<int> ids_;
};
using trimmed_cluster_list_ptr = std::shared_ptr<trimmed_cluster_list_record>;

// Fills `out` with the scores of face i (an index into the face id list) against the faces
// after it: out[k] is the score of the pair (i, i + 1 + k). Called once per i, ascending.
using row_scores = std::function<void(std::uint32_t i, std::span<float> out)>;

// A row reader over a function of one pair (i, j), i < j.
template <class PairScore>
row_scores rows_of(PairScore score) {
  return [score](std::uint32_t i, std::span<float> out) mutable {
    for (std::size_t k = 0; k < out.size(); ++k)
      out[k] = score(i, i + 1 + static_cast<std::uint32_t>(k));
  };
}

// Single-linkage clusters of `face_ids` over pairs scoring at least `threshold` (a maximum
// spanning forest; equal scores link in pair order), each cluster of more than 20 faces with 20
// representatives spread over its tree. No faces: an empty record.
trimmed_cluster_list_ptr cluster_and_trim(std::span<const int> face_ids, const row_scores& scores,
                                          float threshold);

// The same over a gallery's own similarity matrix (brought up to date by the library). Throws
// zvr::error for a failing library call.
trimmed_cluster_list_ptr cluster_and_trim_gallery(const context_ptr& context,
                                                  const gallery_ptr& gallery, float threshold);

}  // namespace zvr
