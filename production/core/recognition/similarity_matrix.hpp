// Similarity_Matrix: recognition scores of the faces of a query gallery (rows, by face
// position) against those of a target gallery (columns), or of one gallery against itself.
//
// Scores are computed lazily: update_scores keeps every score of faces that are still there
// (recognised by their internal ids) and compares templates only for new faces, in at most
// three blocks. Queries refuse a matrix that is not current. update_scores changes the matrix
// only at its end, so a failure leaves it as it was (and still stale); when no face was removed
// the scores grow in place (cut back on failure) instead of being copied.
//
// Scores: 30.0 a face (or subject) with itself, -30.0 subjects marked different, -31.0 no
// score (a face without templates of the recognizer's type), -1.5 a pair holding no value.
//
// Subjects: the matrix lifts face scores to subject scores (the mean over their face pairs)
// and clusters subjects with its Clusterer. With transitive matching on, every face pair of
// two different subjects in one cluster of the coarsest level gets twice the cluster's mean
// score as a bonus (capped at 20.0), and queries read those scores; they are rebuilt from the
// direct scores by every update.
//
// Child adjustment (a recognizer flag): update_scores first classifies both galleries' faces
// with "classifier_child" (Gallery::classify), and new pairs with a face that may be a child's
// score 1.5 lower, holding no value when that brings them to -1.5 or below.
//
// No lock: one thread at a time uses a matrix and its galleries.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "production/core/clustering/clusterer.hpp"
#include "production/core/general/array.hpp"
#include "production/core/general/array_list.hpp"
#include "production/core/general/io/sparse_score_matrix.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/recognizer.hpp"
#include "production/core/recognition/template_comparison.hpp"

class Similarity_Matrix {
 public:
  static constexpr float kSelfScore = 30.0f;
  static constexpr float kDifferentScore = -30.0f;
  static constexpr float kNoScore = -31.0f;
  static constexpr float kDefaultScore = -1.5f;

  // Scores rows against columns into block (ranges from 0); symmetric for a block of faces
  // against themselves. Tests may replace the template comparison (over the galleries' kept
  // templates) with one.
  using block_scorer_t = std::function<void(
      const Recognizer& recognizer, const Array<const Object*>& rows,
      const Array<const Object*>& columns, Sparse_Matrix& block, bool symmetric)>;

  Similarity_Matrix();
  // The same gallery twice gives a self-similarity matrix. ERR_NULL_GALLERY,
  // ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT (a gallery's recognizer has another type),
  // ERR_UNIMPLEMENTED (a type without a clustering threshold).
  Similarity_Matrix(const Recognizer& recognizer, Gallery* query, Gallery* target);

  // Reads the raw dictionary form (read_raw); the galleries stay null until the owner sets
  // them (set_galleries).
  Similarity_Matrix(const Data_Dictionary& dictionary, const Recognizer& recognizer);
  // Reads the form with galleries. On success query and target receive the two new galleries,
  // owned by the caller (one gallery, in both, for a self matrix), made with recognizer, which
  // must outlive them; the matrix points at them. On failure nothing is handed out. Gallery
  // forms missing: ERR_NULL_GALLERY.
  Similarity_Matrix(const Data_Dictionary& dictionary, Recognizer& recognizer, Gallery*& query,
                    Gallery*& target);

  // The raw form: scores, id lists, transitive data and clusterer settings; no gallery.
  Data_Dictionary write_raw() const;
  // Refuses a form of another recognizer type (ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT) and
  // one whose scores do not fit its id lists or whose clusterer settings cannot run
  // (ERR_INVALID_VALUE_TYPE); the matrix is changed only on success.
  void read_raw(const Data_Dictionary& dictionary, const Recognizer& recognizer);
  // Query/target matrices: the raw form with both galleries' forms.
  // ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX for a self matrix.
  Data_Dictionary to_data_dictionary_with_galleries() const;
  // Drops the templates kept of the galleries before: a new gallery may hold other faces under
  // the same internal ids.
  void set_galleries(Gallery* query, Gallery* target) {
    query_gallery_ = query;
    target_gallery_ = target;
    query_templates_ = {};
    target_templates_ = {};
  }

  void check_galleries() const;
  bool is_current() const;
  void update_scores();
  float get_score(int query_face_id, int target_face_id) const;
  float get_subject_similarity_matrix_score(int query_subject_id, int target_subject_id) const;
  // Switching on makes the matrix stale until update_scores builds the transitive scores;
  // switching off drops them.
  void set_transitive_matching(bool on);

  // Subject k of subjects is item k. Self matrices: 30.0 on the diagonal, -30.0 for subjects
  // marked different, else the mean direct score of their faces (-31.0 without any scorable
  // pair). Unknown subject ids raise ERR_SUBJECT_ID_NOT_FOUND. These four refuse a stale
  // matrix (ERR_MATRIX_NOT_CURRENT).
  Sparse_Matrix get_subject_similarity_matrix(const Array<int>& subjects) const;
  // The levels of the clusterer over get_subject_similarity_matrix(subjects).
  Array<Clusterer::log_level_t> cluster_subjects(const Array<int>& subjects) const;
  // Query/target matrices: the query subjects, then the target subjects, as items; pairs on
  // one side are scored by that gallery's own matrix (brought up to date first), pairs
  // across by this one. Marks are not consulted.
  Sparse_Matrix get_combined_subject_similarity_matrix(const Array<int>& query_subjects,
                                                       const Array<int>& target_subjects);
  // Mean direct score of every ordered pair of the listed faces that are not of one subject in
  // one gallery (query faces as positions, target faces as query count + position); 0.0 when
  // there is none. An entry outside the faces raises ERR_OBJECT_ID_NOT_FOUND.
  float cluster_mean_score(const Array_List<int>& faces) const;

  // Ranking and best matching score a pair of face sets by the mean of their best floor(sqrt(n))
  // of n scorable face pairs (transitive scores while transitive matching is on), so a few
  // strong matches count more than many weak ones; -31.0 when no pair is scorable. Face ids:
  // the first set of the query gallery, the second of the target. Stale: ERR_MATRIX_NOT_CURRENT.
  float get_face_set_top_score(const Array<int>& query_faces, const Array<int>& target_faces) const;
  // The target subjects best first (ties in target subject order), at most max_count of them,
  // none below min_score and none without a score. Self matrices list the subject itself with
  // 30.0 and subjects marked different with -30.0. Outputs are written only on success.
  void get_ranked_subject_list(int query_subject, int max_count, float min_score,
                               Array<int>& subjects, Array<float>& scores) const;
  // Query/target matrices only: per group of query subjects (their faces together) the best
  // target subject, or (-1, -30.0); one_to_one gives every target subject to one group at most
  // (the highest total). A group without subjects: ERR_INVALID_CLUSTER_LIST.
  void get_best_matching_subjects(const Array<int>& query_subjects, bool one_to_one,
                                  Array<int>& subjects, Array<float>& scores) const;
  void get_best_matching_subjects(const Array<Array<int>>& groups, bool one_to_one,
                                  Array<int>& subjects, Array<float>& scores) const;

  // Self matrices only: up to max_count face ids per subject (or per group of subjects, their
  // faces together): the most central face, then each time the face least like those chosen,
  // then by detection quality (faces with templates first). Direct scores only.
  Array<int> get_representative_objects(int max_count) const;
  Array<int> get_representative_objects(const Array<Array<int>>& groups, int max_count) const;

  bool is_self() const { return is_self_; }
  bool use_trans_matching() const { return use_trans_matching_; }
  Gallery* query_gallery() const { return query_gallery_; }
  Gallery* target_gallery() const { return target_gallery_; }
  const std::shared_ptr<Recognizer>& recognizer() const { return recognizer_; }
  const Clusterer& clusterer() const { return clusterer_; }
  const Sparse_Matrix& score_matrix() const { return score_matrix_; }
  const Sparse_Matrix& trans_score_matrix() const { return trans_score_matrix_; }

  void set_block_scorer_for_testing(block_scorer_t scorer) { block_scorer_ = std::move(scorer); }

 private:
  // The score rule: 30.0 on a self matrix's diagonal, -31.0 when a face has no templates of
  // the recognizer's type, else the value scores holds.
  float pair_score(const Sparse_Matrix& scores, int row, int column) const;
  // Mean of the pair scores of rows (outer) against columns (inner), pairs without a score
  // left out; -31.0 when none is left.
  float mean_pair_score(const Sparse_Matrix& scores, const std::vector<int>& rows,
                        const std::vector<int>& columns) const;
  bool scorable(const Object& face) const;
  // Positions of a subject's faces in its gallery, in the subject's face order.
  static std::vector<int> positions_of(const Gallery& gallery, int subject);
  Sparse_Matrix subject_matrix(const Sparse_Matrix& scores, const Array<int>& subjects) const;
  // Self matrices: the mean of every pair i < j of the subjects' faces; false (nothing
  // written) when it cannot take the shortcut: scores not of the present faces, a subject
  // listed twice.
  bool fill_subject_means(const Sparse_Matrix& scores, const std::vector<std::vector<int>>& faces,
                          Sparse_Matrix& out) const;
  Sparse_Matrix combined_subject_matrix(const Sparse_Matrix& scores, const Array<int>& query,
                                        const Array<int>& target);
  float cluster_mean_score(const Sparse_Matrix& scores, const std::vector<int>& faces) const;
  // get_face_set_top_score over positions (rows of the query gallery, columns of the target).
  float top_score(const std::vector<int>& rows, const std::vector<int>& columns) const;
  void best_matching(const Array<Array<int>>& groups, bool one_to_one, Array<int>& subjects,
                     Array<float>& scores) const;
  Array<int> representatives(const Array<Array<int>>& groups, int max_count) const;
  // Positions of the faces chosen to represent the faces at positions.
  std::vector<int> select_representatives(int max_count, const std::vector<int>& positions) const;
  // The mean direct score of the face at position against the faces at others (itself left
  // out); false when no pair counts.
  bool mean_against(int position, const std::vector<int>& others, float& mean) const;
  // Ends an update: the transitive scores and the id lists the scores now stand for.
  void commit(Sparse_Matrix trans, const Array<int>& query_ids, const Array<int>& target_ids);
  // The transitive scores over scores, the direct scores of the present faces.
  Sparse_Matrix transitive_scores(const Sparse_Matrix& scores);
  void score_block(Sparse_Matrix& into, int r0, int r1, int c0, int c1, bool symmetric) const;
  static Sparse_Matrix empty_scores(int rows, int columns, bool symmetric);

  // A gallery's faces sorted out for the recognizer, kept from one update to the next: a
  // gallery that gains a face sorts out that face alone.
  struct kept_templates_t {
    const Gallery* gallery = nullptr;
    std::vector<int> internal_ids;  // of the faces sorted out, in face order
    std::unique_ptr<recognition::Face_Templates> templates;
  };
  // Brings kept up to date with gallery's faces (internal ids as ids).
  void keep_templates(kept_templates_t& kept, const Gallery& gallery, const Array<int>& ids);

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
  Sparse_Matrix trans_score_matrix_;
  block_scorer_t block_scorer_;  // empty: compare the kept templates
  kept_templates_t query_templates_;
  kept_templates_t target_templates_;  // unused by a self matrix
};
