// Full_Matrix: the dense Matrix_Interface, one float per cell of a row and column window.
//
// The user allocates `values` with the wanted windows (x: columns, y: rows) before use; cells
// start unset. Rows and columns are addressed in window coordinates and are not range-checked.
// Copies share the value buffer.
#pragma once

#include "production/core/types/matrix.hpp"
#include "production/core/types/matrix_interface.hpp"

class Full_Matrix : public Matrix_Interface {
 public:
  Float_Matrix values;

  float get(int row, int column) const override { return values(column, row); }
  void set(int row, int column, float value) override { values(column, row) = value; }
  Index_Range get_x_range() const override { return {values.x_start(), values.x_end()}; }
  Index_Range get_y_range() const override { return {values.y_start(), values.y_end()}; }
};
