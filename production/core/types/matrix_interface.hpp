// Matrix_Interface: an abstract matrix of float scores between a row range and a column range.
//
// WHAT THIS REPRESENTS
//   Rows are indexed over get_y_range() and columns over get_x_range(), both inclusive
//   (start, end) ranges; a range's count is end - start + 1 (not positive when empty).
//   Sparse_Matrix (production/core/general/io/sparse_score_matrix.hpp) is the library's
//   implementation; the assignment solver reads any implementation.
//
// THREADS
//   Implementations decide; concurrent get() is safe only while nobody calls set().
#pragma once

struct Index_Range {
  int start;
  int end;

  int count() const { return end - start + 1; }
};

class Matrix_Interface {
 public:
  virtual ~Matrix_Interface() = default;

  virtual float get(int row, int column) const = 0;
  virtual void set(int row, int column, float value) = 0;
  // Columns.
  virtual Index_Range get_x_range() const = 0;
  // Rows.
  virtual Index_Range get_y_range() const = 0;
};
