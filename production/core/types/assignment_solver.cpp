/*
 * Finds a cheapest pairing by viewing the matrix as square through Costs and improving a partial
 * pairing in stages. The stages share the column prices v and the mirrored arrays row_solution and
 * column_solution, and weigh columns by reduced cost, c(i, j) - v[j]. They must run in this order,
 * since each starts from the prices, pairs and free rows left before it.
 */
#include "production/core/types/assignment_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

// The ordering choices below (columns reduced from last to first, rows in increasing order,
// the 0.001 tolerance, the exact equality in the path search, strict comparisons elsewhere)
// decide which of several equally good pairings is returned, and callers depend on that
// choice; so do the single-precision arithmetic and the left-to-right order of every
// difference.

namespace {

constexpr float kDummyCost = 100.0f;
constexpr float kBig = std::numeric_limits<float>::max();
constexpr float kEqualMinima = 0.001f;

class Costs {
 public:
  Costs(const Matrix_Interface& matrix, bool maximise)
      : matrix_(matrix),
        rows_(matrix.get_y_range().count()),
        columns_(matrix.get_x_range().count()),
        maximise_(maximise) {}

  // The outer max keeps a negative count from becoming a huge vector size.
  int n() const { return std::max(0, std::max(rows_, columns_)); }

  float operator()(int row, int column) const {
    if (row > rows_ - 1 || column > columns_ - 1) return kDummyCost;
    const float value = matrix_.get(row, column);
    return maximise_ ? -value : value;
  }

 private:
  const Matrix_Interface& matrix_;
  int rows_;
  int columns_;
  bool maximise_;
};

}  // namespace

float assignment_cost(const Matrix_Interface& matrix, int row, int column, bool maximise) {
  return Costs(matrix, maximise)(row, column);
}

void assignment_solver(const Matrix_Interface& matrix, Array<int> row_result,
                       Array<int> column_result, bool maximise) {
  const Costs c(matrix, maximise);
  const int n = c.n();
  std::vector<int> row_solution(n, 0), column_solution(n, 0), matches(n, 0);
  std::vector<int> free_rows, column_list(n, 0), predecessor(n, 0);
  std::vector<float> v(n, 0.0f), d(n, 0.0f);
  free_rows.reserve(n);

  // 1. Column reduction.
  for (int j = n - 1; j >= 0; --j) {
    float min = c(0, j);
    int imin = 0;
    for (int i = 1; i < n; ++i) {
      const float h = c(i, j);
      if (h < min) {
        min = h;
        imin = i;
      }
    }
    v[j] = min;
    // Only the first column to claim a row keeps it. In a 4 x 4 matrix of zeros all columns pick
    // row 0, which keeps column 3, while columns 2, 1 and 0 get -1, meaning unassigned.
    if (++matches[imin] == 1) {
      row_solution[imin] = j;
      column_solution[j] = imin;
    } else {
      column_solution[j] = -1;
    }
  }

  // 2. Reduction transfer.
  for (int i = 0; i < n; ++i) {
    if (matches[i] == 0) {
      free_rows.push_back(i);
    } else if (matches[i] == 1) {
      const int j1 = row_solution[i];
      float min = kBig;
      for (int j = 0; j < n; ++j) {
        if (j == j1) continue;
        const float h = c(i, j) - v[j];
        if (h < min) min = h;
      }
      // The row's reduced cost at j1 was 0 and now equals its best alternative. With n = 1 there
      // is no alternative and kBig is subtracted, but no row is then free and v is not read again.
      v[j1] = v[j1] - min;
    }
  }

  // 3. Augmenting row reduction, twice.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<int> work;
    // Rows still unplaced after this pass collect in the emptied free_rows, for the second pass or
    // the augmentation.
    work.swap(free_rows);
    const int length = static_cast<int>(work.size());
    int k = 0;
    while (k < length) {
      const int i = work[k];
      ++k;
      double u1 = c(i, 0) - v[0];
      int j1 = 0;
      double u2 = kBig;
      int j2 = 0;
      for (int j = 1; j < n; ++j) {
        const float h = c(i, j) - v[j];
        if (h < u2) {
          if (h >= u1) {
            u2 = h;
            j2 = j;
          } else {
            u2 = u1;
            u1 = h;
            j2 = j1;
            j1 = j;
          }
        }
      }
      int i0 = column_solution[j1];
      const float delta = static_cast<float>(u2 - u1);
      const bool differ = std::fabs(delta) >= kEqualMinima;
      if (differ) {
        // Raises the row's reduced cost at j1 to its second smallest: with u1 = 1 and u2 = 3 the
        // price falls by 2.
        v[j1] = v[j1] - delta;
      } else if (i0 >= 0) {
        j1 = j2;
        i0 = column_solution[j2];
      }
      row_solution[i] = j1;
      column_solution[j1] = i;
      if (i0 >= 0) {
        if (differ) {
          work[--k] = i0;  // processed next
        } else {
          // On a tie no price falls, so requeuing the displaced row in work could let rows
          // displace each other without end; it waits for the next stage instead.
          free_rows.push_back(i0);
        }
      }
    }
  }

  // 4. Augmentation: a shortest augmenting path from each remaining free row.
  for (const int f : free_rows) {
    for (int j = 0; j < n; ++j) {
      d[j] = c(f, j) - v[j];
      predecessor[j] = f;
      column_list[j] = j;
    }
    // column_list has three zones: before low the columns already scanned, from low to up those
    // waiting at distance min, and from up on those not yet settled.
    int low = 0;
    int up = 0;
    int last = 0;
    float min = 0.0f;
    int end_of_path = -1;
    while (end_of_path < 0) {
      if (up == low) {
        last = low - 1;
        min = d[column_list[up]];
        ++up;
        for (int k = up; k < n; ++k) {
          const int j = column_list[k];
          const float h = d[j];
          if (h <= min) {
            if (h < min) {
              // A strictly smaller distance restarts the waiting zone: for 4, 2, 2 the first 2
              // drops the 4 and the second joins it.
              up = low;
              min = h;
            }
            column_list[k] = column_list[up];
            column_list[up] = j;
            ++up;
          }
        }
        for (int k = low; k < up; ++k) {
          if (column_solution[column_list[k]] < 0) {
            end_of_path = column_list[k];
            break;
          }
        }
      }
      if (end_of_path >= 0) break;

      const int j1 = column_list[low];
      ++low;
      const int i = column_solution[j1];
      // Subtracting h makes g equal min plus the extra reduced cost of j over j1 in row i: with
      // min = 2 and reduced costs 1 at j1 and 4 at j, g is 5.
      const float h = (c(i, j1) - min) - v[j1];
      for (int k = up; k < n; ++k) {
        const int j = column_list[k];
        const float g = (c(i, j) - h) - v[j];
        if (g < d[j]) {
          predecessor[j] = i;
          // Equal to min means no shorter way to j is left to find, so a free column ends the
          // search at once and a taken one joins the waiting zone.
          if (g == min) {
            if (column_solution[j] < 0) {
              end_of_path = j;
              break;
            }
            column_list[k] = column_list[up];
            column_list[up] = j;
            ++up;
          }
          d[j] = g;
        }
      }
    }

    // Prices of the finished columns.
    for (int k = 0; k <= last; ++k) {
      const int j = column_list[k];
      // A column finished at distance 2, when the path ends at 5, has its price cut by 3. Columns
      // beyond last that were scanned at the final min need no change, as their distance equals
      // min.
      v[j] = (v[j] - min) + d[j];
    }

    // Flip the path.
    int j = end_of_path;
    for (;;) {
      const int i = predecessor[j];
      column_solution[j] = i;
      // Row i takes the column it reached and gives up its former one, which the next turn hands
      // to that column's predecessor. For f the value swapped out is stale and goes unused.
      std::swap(j, row_solution[i]);
      if (i == f) break;
    }
  }

  // 5. The solution.
  for (int k = 0; k < row_result.size() && k < n; ++k) row_result[k] = row_solution[k];
  // For a 2 x 3 matrix n is 3, so one column receives 2, the dummy row.
  for (int k = 0; k < column_result.size() && k < n; ++k) column_result[k] = column_solution[k];
}
