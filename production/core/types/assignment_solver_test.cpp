#include "production/core/types/assignment_solver.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <set>
#include <vector>

#include "cmake/test_tree.hpp"

namespace assignment_solver_test {

class Dense : public Matrix_Interface {
 public:
  Dense(int rows, int columns, std::vector<float> values = {})
      : rows_(rows), columns_(columns), values_(std::move(values)) {
    values_.resize(static_cast<size_t>(rows) * columns, 0.0f);
  }
  float get(int row, int column) const override { return values_[row * columns_ + column]; }
  void set(int row, int column, float value) override { values_[row * columns_ + column] = value; }
  Index_Range get_x_range() const override { return {0, columns_ - 1}; }
  Index_Range get_y_range() const override { return {0, rows_ - 1}; }
  int rows() const { return rows_; }
  int columns() const { return columns_; }

 private:
  int rows_;
  int columns_;
  std::vector<float> values_;
};

struct Solution {
  std::vector<int> rows;
  std::vector<int> columns;
};

Solution solve(const Dense& m, bool maximise) {
  Array<int> rows(m.rows());
  Array<int> columns(m.columns());
  assignment_solver(m, rows, columns, maximise);
  return {std::vector<int>(rows.begin(), rows.end()),
          std::vector<int>(columns.begin(), columns.end())};
}

// The total of the real pairs, checking that no column is used twice.
double total(const Dense& m, const Solution& s) {
  double sum = 0;
  std::set<int> used;
  for (int i = 0; i < m.rows(); ++i) {
    const int j = s.rows[i];
    if (j >= m.columns()) continue;
    EXPECT_TRUE(used.insert(j).second) << "column " << j << " used twice";
    EXPECT_EQ(s.columns[j], i);
    sum += m.get(i, j);
  }
  EXPECT_EQ(static_cast<int>(used.size()), std::min(m.rows(), m.columns()));
  return sum;
}

// Random matrices with the optimal totals found by scipy's linear_sum_assignment
// (assignment_solver_reference.py wrote the file).
TEST(Assignment_Solver, OptimalTotalsMatchTheReference) {
  std::ifstream in(td_tree::source_dir() +
                   "/production/core/types/assignment_solver_reference.txt");
  ASSERT_TRUE(in) << "reference data missing";
  int cases = 0;
  int rows, columns, maximise;
  double expected;
  while (in >> rows >> columns >> maximise >> expected) {
    Dense m(rows, columns);
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < columns; ++j) {
        float v;
        in >> v;
        m.set(i, j, v);
      }
    }
    const Solution s = solve(m, maximise != 0);
    EXPECT_NEAR(total(m, s), expected, 1e-3 + 1e-5 * std::abs(expected))
        << "case " << cases << ": " << rows << " x " << columns << (maximise ? " max" : " min");
    ++cases;
  }
  EXPECT_EQ(cases, 36);
}

TEST(Assignment_Solver, SmallShapes) {
  {
    const Solution s = solve(Dense(1, 1, {3.0f}), false);
    EXPECT_EQ(s.rows, std::vector<int>{0});
    EXPECT_EQ(s.columns, std::vector<int>{0});
  }
  {
    // Two rows, three columns: the column the real rows leave goes to dummy row 2.
    const Dense m(2, 3, {1, 2, 9, 2, 1, 9});
    const Solution s = solve(m, false);
    EXPECT_EQ(s.rows, (std::vector<int>{0, 1}));
    EXPECT_EQ(s.columns, (std::vector<int>{0, 1, 2}));
  }
  {
    // Three rows, two columns: one row gets the dummy column 2.
    const Dense m(3, 2, {5, 5, 1, 9, 9, 1});
    const Solution s = solve(m, false);
    EXPECT_EQ(s.rows, (std::vector<int>{2, 0, 1}));
  }
  {
    // Empty: nothing to do.
    Dense m(0, 0);
    assignment_solver(m, Array<int>(0), Array<int>(0), false);
  }
  EXPECT_EQ(assignment_cost(Dense(2, 3, {1, 2, 3, 4, 5, 6}), 2, 0, true), 100.0f);
  EXPECT_EQ(assignment_cost(Dense(2, 3, {1, 2, 3, 4, 5, 6}), 1, 2, true), -6.0f);
}

TEST(Assignment_Solver, MaximisingEqualsMinimisingTheNegation) {
  const std::vector<float> sim = {0.9f, 0.1f,  0.4f, 0.3f, 0.8f, 0.35f,
                                  0.5f, 0.45f, 0.7f, 0.2f, 0.6f, 0.65f};
  std::vector<float> neg(sim.size());
  for (size_t k = 0; k < sim.size(); ++k) neg[k] = -sim[k];
  const Solution max = solve(Dense(3, 4, sim), true);
  const Solution min = solve(Dense(3, 4, neg), false);
  EXPECT_EQ(max.rows, min.rows);
  EXPECT_EQ(max.columns, min.columns);
}

// Equal costs everywhere: the columns are reduced from last to first (row 0 takes column 3),
// a free row whose two smallest reduced costs are equal takes the second column when the first
// is taken, displacing that column's row, and the last displaced row is placed by the
// augmentation. A difference below 0.001 counts as equal.
TEST(Assignment_Solver, TieChoices) {
  const struct {
    const char* what;
    std::vector<float> values;
    std::vector<int> rows;
    std::vector<int> columns;
  } cases[] = {
      {"all equal", std::vector<float>(16, 0.0f), {3, 0, 1, 2}, {1, 2, 3, 0}},
      {"nearly equal",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.0005f, 0, 0, 0},
       {3, 0, 1, 2},
       {1, 2, 3, 0}},
      {"all equal 2x2", std::vector<float>(4, 1.0f), {1, 0}, {1, 0}},
  };
  for (const auto& c : cases) {
    const int n = c.values.size() == 16 ? 4 : 2;
    const Solution s = solve(Dense(n, n, c.values), false);
    EXPECT_EQ(s.rows, c.rows) << c.what;
    EXPECT_EQ(s.columns, c.columns) << c.what;
  }
}

}  // namespace assignment_solver_test
