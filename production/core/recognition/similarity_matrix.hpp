// Similarity_Matrix: recognition scores of the faces of a query gallery (rows, by face
// position) against those of a target gallery (columns), or of one gallery against itself.
//
// Scores are computed lazily: update_scores keeps every score of faces that are still there
// (recognised by their internal ids) and compares templates only for new faces, in at most
// three blocks. Queries refuse a matrix that is not current. update_scores changes the matrix
// only at its end, so a failure leaves it as it was (and still stale).
//
// Scores: 30.0 a face (or subject) with itself, -30.0 subjects marked different, -31.0 no
// score (a face without templates of the recognizer's type), -1.5 a pair holding no value.
//
// Not built yet: transitive matching and child adjustment (both refused with
// ERR_UNIMPLEMENTED), and the gallery's own self-similarity matrix.
//
// No lock: one thread at a time uses a matrix and its galleries.
#pragma once

#include <functional>
#include <memory>

#include "production/core/clustering/clusterer.hpp"
#include "production/core/general/array.hpp"
#include "production/core/general/io/sparse_score_matrix.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/recognizer.hpp"

class Similarity_Matrix {
 public:
  static constexpr float kSelfScore = 30.0f;
  static constexpr float kDifferentScore = -30.0f;
  static constexpr float kNoScore = -31.0f;
  static constexpr float kDefaultScore = -1.5f;

  // Scores rows against columns into block (ranges from 0); symmetric for a block of faces
  // against themselves. Tests may replace the template comparison with one.
  using block_scorer_t = std::function<void(
      const Recognizer& recognizer, const Array<const Object*>& rows,
      const Array<const Object*>& columns, Sparse_Matrix& block, bool symmetric)>;

  Similarity_Matrix();
  // The same gallery twice gives a self-similarity matrix. ERR_NULL_GALLERY,
  // ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT (a gallery's recognizer has another type),
  // ERR_UNIMPLEMENTED (a type without a clustering threshold).
  Similarity_Matrix(const Recognizer& recognizer, Gallery* query, Gallery* target);

  void check_galleries() const;
  bool is_current() const;
  void update_scores();
  float get_score(int query_face_id, int target_face_id) const;
  float get_subject_similarity_matrix_score(int query_subject_id, int target_subject_id) const;
  void set_transitive_matching(bool on);

  bool is_self() const { return is_self_; }
  bool use_trans_matching() const { return use_trans_matching_; }
  Gallery* query_gallery() const { return query_gallery_; }
  Gallery* target_gallery() const { return target_gallery_; }
  const std::shared_ptr<Recognizer>& recognizer() const { return recognizer_; }
  const Clusterer& clusterer() const { return clusterer_; }
  const Sparse_Matrix& score_matrix() const { return score_matrix_; }

  void set_block_scorer_for_testing(block_scorer_t scorer) { block_scorer_ = std::move(scorer); }

 private:
  // The score rule: 30.0 on a self matrix's diagonal, -31.0 when a face has no templates of
  // the recognizer's type, else the stored value.
  float pair_score(int row, int column) const;
  bool scorable(const Object& face) const;
  void score_block(Sparse_Matrix& into, int r0, int r1, int c0, int c1, bool symmetric) const;
  static Sparse_Matrix empty_scores(int rows, int columns, bool symmetric);

  bool is_self_ = false;
  Gallery* query_gallery_ = nullptr;
  Gallery* target_gallery_ = nullptr;
  Sparse_Matrix score_matrix_;
  Array<int> query_row_internal_id_list_;
  Array<int> target_col_internal_id_list_;
  std::shared_ptr<Recognizer> recognizer_;
  Clusterer clusterer_{10, -0.5f};
  bool use_trans_matching_ = false;
  bool has_trans_data_ = false;
  block_scorer_t block_scorer_;
};
