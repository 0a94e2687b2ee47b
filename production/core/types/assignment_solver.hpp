// assignment_solver: the optimal one-to-one pairing of a matrix's rows with its columns
// (linear assignment, the shortest augmenting path method of Jonker and Volgenant).
//
// WHAT THIS COMPUTES
//   A rectangular matrix of R rows and C columns is solved as an n x n problem,
//   n = max(R, C), whose dummy rows and columns cost 100.0. The pairing minimises the sum of the
//   chosen costs, or maximises the sum of the chosen values with maximise (real pairs then cost
//   minus their value; dummy pairs still cost +100.0). Among equally good pairings the one
//   returned is fixed by the method's ordering rules, and callers see that choice.
//   Costs are read through Matrix_Interface::get on every visit (the matrix is not copied),
//   with row and column indices counted from 0 whatever the ranges' first values.
//
// REQUIREMENTS
//   Finite costs whose magnitude stays well below the largest float. row_result and
//   column_result are sized by the caller, neither longer than n; row_result[i] receives the
//   column of row i and column_result[j] the row of column j. An index >= C (for a row) or
//   >= R (for a column) means "no partner".
//
// THREADS
//   Reentrant; the matrix is only read.
#pragma once

#include "production/core/general/array.hpp"
#include "production/core/types/matrix_interface.hpp"

// The cost of (row, column) as the solver sees it: 100.0 for a dummy row or column, else the
// matrix value, negated when maximising.
float assignment_cost(const Matrix_Interface& matrix, int row, int column, bool maximise);

// Fills row_result and column_result (shared storage: the caller's arrays receive them).
void assignment_solver(const Matrix_Interface& matrix, Array<int> row_result,
                       Array<int> column_result, bool maximise);
