// Classification_Matrix: for one gallery and one attribute classifier, the template comparison
// score of every exemplar face (rows, in the exemplar gallery's face order) with every face of
// the gallery (columns, in its face order), kept from one update to the next.
//
// WHAT THIS REPRESENTS
//   Columns follow the gallery's faces by internal id, so a face removed and added again under
//   the same face id is a new face and is compared again. update() keeps the columns of the
//   longest prefix of the current faces that occurs, in order, among the faces of the last
//   update, and compares only the faces after it, all exemplars at once. Scores are stored in
//   steps of 1/1024; a pair that was never compared (no templates of the gallery's models) reads
//   0.0.
//
// OWNERSHIP: the matrix holds a share of the exemplar gallery, so it stays usable after the
//   classifier manager drops the classifier; the gallery it scores is not owned and must outlive
//   it. Copies share the score storage and the id list.
//
// THREADS: no lock; one classification at a time uses a matrix. The comparison itself may run on
//   the gallery recognizer's worker pool.
#pragma once

#include <boost/shared_ptr.hpp>
#include <functional>

#include "production/core/general/array.hpp"
#include "production/core/general/io/sparse_score_matrix.hpp"

class Gallery;
class Object;
class Recognizer;

class Classification_Matrix {
 public:
  // Scores rows (exemplar faces) against columns (gallery faces) into block, whose ranges are
  // exactly the two lists. Tests replace it; the default is recognition::compare_templates
  // without pruning.
  using block_scorer_t =
      std::function<void(const Recognizer&, const Array<const Object*>& rows,
                         const Array<const Object*>& columns, Sparse_Matrix& block)>;

  // No galleries, no rows, no columns: the value a map makes for a new key.
  Classification_Matrix();
  // Empty scores over the exemplar gallery's faces and the gallery's, not compared yet.
  Classification_Matrix(boost::shared_ptr<Gallery> exemplar_gallery, Gallery* gallery);
  virtual ~Classification_Matrix() = default;

  // Brings the columns up to the gallery's faces (see above). Current when the column count and
  // the last face's internal id are unchanged. The scores and the id list change together and
  // only when the comparison succeeded; its errors propagate with the matrix as it was.
  void update();

  // Compares exemplar faces first_row..last_row with gallery faces first_column..last_column
  // (positions, inclusive) and stores the scores. The matrix must already span them.
  void compute_block(int first_row, int last_row, int first_column, int last_column);

  // The score of the exemplar with this face id against the gallery face with this face id.
  // ERR_KEY_NOT_FOUND ("Array_Hash<Object *>::get_index", line 105) for an id its gallery does
  // not hold; ERR_MATRIX_NOT_CURRENT when the face's column is not the one of the last update.
  float get_score(int exemplar_id, int face_id) const;

  const boost::shared_ptr<Gallery>& exemplar_gallery() const { return exemplar_gallery_; }
  Gallery* gallery() const { return gallery_; }
  // Internal ids of the columns as of the last update.
  const Array<int>& column_ids() const { return column_ids_; }

  void set_block_scorer_for_testing(block_scorer_t scorer) { scorer_ = std::move(scorer); }

 private:
  // Rows first_row..last_row against columns first_column..last_column into target.
  void score_block(Sparse_Matrix& target, int first_row, int last_row, int first_column,
                   int last_column) const;

  boost::shared_ptr<Sparse_Matrix> scores_;
  boost::shared_ptr<Gallery> exemplar_gallery_;
  Gallery* gallery_ = nullptr;
  Array<int> column_ids_;
  block_scorer_t scorer_;
};
