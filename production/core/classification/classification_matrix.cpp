/*
 * Holds comparison scores with one row per exemplar object and one column per gallery face.
 * update() brings the columns in line with the gallery, reusing those of faces still present and
 * scoring the rest through scorer_. column_ids_ records which face each column belongs to, and
 * get_score relies on it to refuse a matrix that no longer matches the gallery.
 */
#include "production/core/classification/classification_matrix.hpp"

#include "production/core/general/exception.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/recognizer.hpp"
#include "production/core/recognition/template_comparison.hpp"

namespace {

// Every value written is stored (the ignore range is empty); a cell never written reads 0.0.
boost::shared_ptr<Sparse_Matrix> new_scores(int rows, int columns) {
  // The bounds are inclusive and name columns before rows, whereas set and get take the row first;
  // a size of 0 gives an upper bound of -1.
  return boost::shared_ptr<Sparse_Matrix>(
      new Sparse_Matrix(0, columns - 1, 0, rows - 1, false, 0.0f, -2.0f, 0.0f));
}

Array<const Object*> faces_at(const Gallery& gallery, int first, int last) {
  Array<const Object*> faces(last - first + 1);
  for (int i = first; i <= last; ++i) faces[i - first] = gallery.object_at(i);
  return faces;
}

void compare_without_pruning(const Recognizer& recognizer, const Array<const Object*>& rows,
                             const Array<const Object*>& columns, Sparse_Matrix& block) {
  recognition::compare_templates(recognizer, rows, columns, block, false, false);
}

}  // namespace

Classification_Matrix::Classification_Matrix()
    : scores_(new_scores(0, 0)), scorer_(compare_without_pruning) {}

Classification_Matrix::Classification_Matrix(boost::shared_ptr<Gallery> exemplar_gallery,
                                             Gallery* gallery)
    : scores_(new_scores(0, 0)),
      exemplar_gallery_(std::move(exemplar_gallery)),
      gallery_(gallery),
      scorer_(compare_without_pruning) {}

void Classification_Matrix::update() {
  const int rows = exemplar_gallery_->num_objects();
  const Array<int> ids = gallery_->get_internal_ids();
  const int n = ids.size(), s = column_ids_.size();
  // Comparing the count and last id is enough only while new faces are appended under unused ids:
  // dropping 5 from {3, 5, 8} and adding 9 keeps the count but changes the last id.
  if (s == n && (n == 0 || column_ids_[s - 1] == ids[n - 1])) return;

  const boost::shared_ptr<Sparse_Matrix> scores = new_scores(rows, n);
  // Walks old and new ids in step. From {3, 5, 8} to {3, 8, 9}, old columns 0 and 2 move to 0 and
  // 1, and only column 2 is scored. A new id in the middle stops the matching, so everything from
  // there on is scored afresh.
  int kept = 0;
  for (int i = 0; i < s && kept < n; ++i) {
    if (column_ids_[i] != ids[kept]) continue;
    for (int r = 0; r < rows; ++r) scores->set(r, kept, scores_->get(r, i));
    ++kept;
  }
  if (rows > 0 && kept < n) score_block(*scores, 0, rows - 1, kept, n - 1);
  // Replaced only after scoring, so if the scorer throws, the old scores and ids still belong
  // together.
  scores_ = scores;
  column_ids_ = ids;
}

void Classification_Matrix::compute_block(int first_row, int last_row, int first_column,
                                          int last_column) {
  // Rescores in place; the inclusive ranges must lie within the matrix built by the last update().
  score_block(*scores_, first_row, last_row, first_column, last_column);
}

void Classification_Matrix::score_block(Sparse_Matrix& target, int first_row, int last_row,
                                        int first_column, int last_column) const {
  const int rows = last_row - first_row + 1, columns = last_column - first_column + 1;
  if (rows <= 0 || columns <= 0) return;
  // The scorer works on a block indexed from 0, which is then copied to its offset: with
  // first_column 2, block column 0 lands in column 2.
  Sparse_Matrix block(0, columns - 1, 0, rows - 1, false, 0.0f, -2.0f, 0.0f);
  scorer_(*gallery_->recognizer(), faces_at(*exemplar_gallery_, first_row, last_row),
          faces_at(*gallery_, first_column, last_column), block);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) {
      target.set(first_row + i, first_column + j, block.get(i, j));
    }
  }
}

float Classification_Matrix::get_score(int exemplar_id, int face_id) const {
  const int row = exemplar_gallery_->objects().get_index(exemplar_id);
  const int column = gallery_->objects().get_index(face_id);
  // The index comes from the gallery as it is now. After 5 leaves {3, 5, 8}, face 8 has index 1,
  // where column_ids_ still holds 5, so this raises instead of returning another face's score.
  if (column >= column_ids_.size() || column_ids_[column] != gallery_->object_at(column)->id) {
    ZVR_RAISE_MSG(ERR_MATRIX_NOT_CURRENT, "Classification_Matrix::get_score", 170,
                  "the gallery changed since the last update");
  }
  return scores_->get(row, column);
}
