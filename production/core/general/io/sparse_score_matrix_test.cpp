/*
 * Checks a fixed-point score matrix whose rows switch between a sparse and a dense form, first
 * cell by cell and then as a whole. The early tests fix what one stored value looks like and when
 * a row changes form or a block changes size; the later ones send whole matrices through the
 * dictionary form, resizing, copying and a column walk. Most comparisons go through cells, which
 * lists what a row really holds, so a default value cannot pass for a stored one. Each test builds
 * its own matrices, so their order does not matter.
 */
#include "production/core/general/io/sparse_score_matrix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <tuple>
#include <vector>

#include "production/core/general/exception.hpp"
#include "production/core/general/io/io_test_support.hpp"
#include "production/core/general/io/memory_io.hpp"

namespace {

using io_testing::raised;

// Collects the set cells of one row through its iterator, in ascending column order. Unset columns
// are left out, and for a symmetric matrix only the stored upper triangle appears, so row 5 does
// not list a cell kept in row 2.
std::vector<std::pair<int, float>> cells(const Sparse_Matrix& m, int row) {
  std::vector<std::pair<int, float>> out;
  for (auto it = m.row_begin(row); !it.done(); it.next()) out.emplace_back(it.column(), it.value());
  return out;
}

TEST(Sparse_Matrix, FixedPointDefaultAndSaturation) {
  // The first four arguments are inclusive column and row ranges, here 10 columns by 3 rows. The
  // ignore range from 0.0 to -2.0 ends before it starts, so it holds no value and nothing is
  // dropped for being near zero.
  Sparse_Matrix m(0, 9, 0, 2, false, 0.0f, -2.0f, 0.5f);
  for (int r = 0; r <= 2; ++r) {
    for (int c = 0; c <= 9; ++c) EXPECT_EQ(m.get(r, c), 0.5f);
  }
  m.set(1, 3, 0.7f);
  // Scores are kept in steps of 1/1024: 0.7 * 1024 = 716.8, of which 716 is stored.
  EXPECT_EQ(m.get(1, 3), 716 / 1024.0f);
  m.set(1, 3, -0.7f);
  EXPECT_EQ(m.get(1, 3), -716 / 1024.0f);  // truncation toward zero
  EXPECT_TRUE(m.has_value(1, 3));
  // Beyond +-32 the value saturates instead of wrapping around.
  const struct {
    // The lower bound is -32767 and not -32768 because -32768 / 1024 = -32.0 is what the dense
    // dictionary form writes for an unset cell; a set score must not land on it. 31.5 is 32256 /
    // 1024 and passes unchanged.
    float in;
    float out;
  } bounds[] = {{32.0f, 32767 / 1024.0f},
                {1000.0f, 32767 / 1024.0f},
                {-32.0f, -32767 / 1024.0f},
                {-1e9f, -32767 / 1024.0f},
                {31.5f, 31.5f},
                {INFINITY, 32767 / 1024.0f}};
  for (const auto& b : bounds) {
    m.set(2, 0, b.in);
    EXPECT_EQ(m.get(2, 0), b.out) << b.in;
    EXPECT_TRUE(m.has_value(2, 0)) << b.in;
  }
  m.set(2, 0, NAN);  // not a score: erased
  EXPECT_FALSE(m.has_value(2, 0));
  // Cell (0, 0) was never set, so the addition starts from the default: 0.5 + 0.25 = 0.75.
  m.add(0, 0, 0.25f);
  EXPECT_EQ(m.get(0, 0), 0.75f);
}

TEST(Sparse_Matrix, SymmetricAndIgnoreRange) {
  Sparse_Matrix m(0, 9, 0, 9, true, 0.0f, 0.1f, 0.0f);
  // Row 5, column 2 lies below the diagonal, so the value is kept in row 2 at column 5, and both
  // index orders read that one cell.
  m.set(5, 2, 1.0f);
  EXPECT_EQ(m.get(2, 5), 1.0f);
  EXPECT_EQ(m.get(5, 2), 1.0f);
  EXPECT_EQ(m.row(5).range_start(), 5);  // only the upper triangle is stored
  EXPECT_EQ(cells(m, 2), (std::vector<std::pair<int, float>>{{5, 1.0f}}));
  m.set(2, 5, 0.05f);  // inside the ignore range: erases
  EXPECT_FALSE(m.has_value(5, 2));
  EXPECT_EQ(m.get(5, 2), 0.0f);
}

TEST(Sparse_Matrix, RowTurnsDenseWithTheSixthValueOfTen) {
  Sparse_Matrix m(0, 9, 0, 0, false, 0.0f, -2.0f, 0.0f);
  for (int c = 0; c < 5; ++c) m.set(0, c * 2, 0.5f + c);
  // Five of ten columns are set, exactly half, and the row is still sparse; the sixth value takes
  // it past half and turns it dense.
  EXPECT_TRUE(m.row(0).is_sparse());
  m.set(0, 1, 0.25f);
  EXPECT_FALSE(m.row(0).is_sparse());
  EXPECT_EQ(cells(m, 0), (std::vector<std::pair<int, float>>{
                             {0, 0.5f}, {1, 0.25f}, {2, 1.5f}, {4, 2.5f}, {6, 3.5f}, {8, 4.5f}}));
  m.erase(0, 2);
  EXPECT_FALSE(m.has_value(0, 2));
  m.set(0, 2, 0.0f);  // stays dense
  EXPECT_FALSE(m.row(0).is_sparse());
}

TEST(Sparse_Matrix, GroupBlocksGrowAndShrink) {
  Sparse_Matrix m(0, 999, 0, 0, false, 0.0f, -2.0f, -1.0f);
  // A group spans 64 columns, so column 70 falls in group 1 (70 / 64 = 1) and the columns from 128
  // on in group 2.
  m.set(0, 70, 1.0f);  // group 1
  m.set(0, 66, 2.0f);
  EXPECT_EQ(m.row(0).group_capacity(1), 2);
  m.set(0, 68, 3.0f);
  // The first block holds two entries; the third value does not fit and the block grows by four,
  // keeping its entries sorted by column although they arrived as 70, 66, 68.
  EXPECT_EQ(m.row(0).group_capacity(1), 6);
  EXPECT_EQ(cells(m, 0), (std::vector<std::pair<int, float>>{{66, 2.0f}, {68, 3.0f}, {70, 1.0f}}));
  // Capacities 2, 6, 10, ... 50, 58, 64 as a group fills in descending column order.
  std::vector<int> capacities;
  // Descending columns put every new entry in front of those already there, so each insertion has
  // to keep the order. The values c / 64 are multiples of 16 / 1024 and are therefore stored
  // exactly.
  for (int c = 63; c >= 0; --c) {
    m.set(0, 128 + c, c / 64.0f);
    const int cap = m.row(0).group_capacity(2);
    if (capacities.empty() || capacities.back() != cap) capacities.push_back(cap);
  }
  EXPECT_EQ(capacities,
            (std::vector<int>{2, 6, 10, 14, 18, 22, 26, 30, 34, 38, 42, 46, 50, 58, 64}));
  for (int c = 0; c < 64; ++c) EXPECT_EQ(m.get(0, 128 + c), c / 64.0f) << c;
  // 3 + 64 = 67 of 1000 columns are set, far below half, so even a full group leaves the row
  // sparse.
  EXPECT_TRUE(m.row(0).is_sparse());
  m.erase(0, 66);
  m.erase(0, 68);
  m.erase(0, 70);
  EXPECT_EQ(m.row(0).group_capacity(1), 0);  // the only entry gone: the block is freed
  EXPECT_FALSE(m.has_value(0, 70));
  EXPECT_EQ(m.get(0, 70), -1.0f);
  EXPECT_EQ(m.row(0).count(), 64);
}

TEST(Sparse_Matrix, DictionaryRoundTripThroughBytes) {
  // Ranges that start at -2 and 3 reveal any place where a column or row number is used as an
  // index without subtracting the start.
  Sparse_Matrix m(-2, 40, 3, 6, false, 0.0f, 0.01f, 0.25f);
  m.set(3, -2, 0.5f);
  m.set(3, 40, -1.5f);
  // The smallest value is -0.02 + 0.05 = 0.03, above the ignore range that ends at 0.01, so all 22
  // are stored. Losing one would leave 21 of 43, under half, and the row would no longer be dense.
  for (int c = -2; c <= 40; c += 2) m.set(5, c, c / 100.0f + 0.05f);  // 22 of 43: dense
  ASSERT_FALSE(m.row(5).is_sparse());
  Sparse_Matrix s(0, 5, 0, 5, true, 0.0f, -2.0f, 0.0f);
  s.set(4, 1, 0.75f);

  for (const Sparse_Matrix* original : {&m, &s}) {
    Memory_Writer writer(true);
    original->to_data_dictionary().write_dictionary(writer);
    Memory_Reader reader(writer.data(), writer.size());
    Data_Dictionary d;
    d.read_dictionary(reader);
    const Sparse_Matrix back(d);
    EXPECT_EQ(back.get_x_range().start, original->get_x_range().start);
    EXPECT_EQ(back.get_x_range().end, original->get_x_range().end);
    EXPECT_EQ(back.get_y_range().start, original->get_y_range().start);
    EXPECT_EQ(back.get_y_range().end, original->get_y_range().end);
    EXPECT_EQ(back.is_symmetric(), original->is_symmetric());
    EXPECT_EQ(back.default_value(), original->default_value());
    EXPECT_EQ(back.ignore_range_end(), original->ignore_range_end());
    for (int r = original->get_y_range().start; r <= original->get_y_range().end; ++r) {
      // The form of each row has to survive as well as its values. Rows 4 and 6 of the first
      // matrix were never set, so empty rows are covered too.
      EXPECT_EQ(back.row(r).is_sparse(), original->row(r).is_sparse()) << r;
      EXPECT_EQ(cells(back, r), cells(*original, r)) << r;
    }
  }
}

TEST(Sparse_Matrix, DictionaryFormOfARow) {
  Sparse_Matrix m(0, 3, 0, 0, false, 0.0f, -2.0f, 0.0f);
  m.set(0, 2, 0.5f);
  Data_Dictionary d = m.to_data_dictionary();
  Array<Data_Dictionary> rows;
  d.get("rows", rows);
  ASSERT_EQ(rows.size(), 1);
  Data_Dictionary row;
  rows[0].get("row", row);
  Array<float> pairs;
  row.get("sparse_vector", pairs);
  // The sparse form is a flat list of column and value in turn, with the column itself written as
  // a float.
  ASSERT_EQ(pairs.size(), 2);
  EXPECT_EQ(pairs[0], 2.0f);
  EXPECT_EQ(pairs[1], 0.5f);
  EXPECT_FALSE(row.has_key("dense_vector"));
  m.set(0, 0, 1.0f);
  m.set(0, 1, 1.0f);  // 3 of 4: dense; unset cells are written as -32.0
  d = m.to_data_dictionary();
  d.get("rows", rows);
  rows[0].get("row", row);
  Array<float> dense;
  row.get("dense_vector", dense);
  ASSERT_EQ(dense.size(), 4);
  EXPECT_EQ(dense[3], -32.0f);
  // Starts at 1 so that the 0 expected below can only have come from the dictionary.
  int sparse = 1;
  row.get("is_sparse", sparse);
  EXPECT_EQ(sparse, 0);
}

TEST(Sparse_Matrix, ReaderRefusesInconsistentForms) {
  Sparse_Matrix m(0, 3, 0, 1, false, 0.0f, -2.0f, 0.0f);
  m.set(0, 1, 0.5f);
  for (int c = 0; c < 3; ++c) m.set(1, c, 0.5f);  // row 1 dense
  const auto row_of = [](Data_Dictionary& d, int i) {
    Array<Data_Dictionary> rows;
    d.get("rows", rows);
    return rows[i];  // shares the element: changes reach d
  };
  // Takes the row dictionary out, lets change edit it and sets it back under the same key, so the
  // edit reaches d.
  const auto set_in_row = [&](Data_Dictionary& d, int i, auto change) {
    Data_Dictionary holder = row_of(d, i);
    Data_Dictionary row;
    holder.get("row", row);
    change(row);
    Array<Data_Dictionary> rows;
    d.get("rows", rows);
    rows[i].set("row", row);
  };
  // Each case makes one change to a valid dictionary and names the error expected from the
  // constructor. The last one puts an int under default_value, hence a value type error where the
  // others give a read error.
  const struct {
    const char* what;
    std::function<void(Data_Dictionary&)> spoil;
    int code;
  } cases[] = {
      {"fewer rows", [](Data_Dictionary& d) { d.set("y_range_end", 2); }, ERR_READ_ERROR},
      {"huge row range", [](Data_Dictionary& d) { d.set("y_range_end", 2000000000); },
       ERR_READ_ERROR},
      {"odd sparse vector",
       [&](Data_Dictionary& d) {
         // Three floats cannot be split into column and value pairs.
         set_in_row(d, 0, [](Data_Dictionary& r) { r.set("sparse_vector", Array<float>(3)); });
       },
       ERR_READ_ERROR},
      {"column outside the row",
       [&](Data_Dictionary& d) {
         set_in_row(d, 0, [](Data_Dictionary& r) {
           Array<float> v(2);
           v[0] = 1e9f;
           v[1] = 0.5f;
           r.set("sparse_vector", v);
         });
       },
       ERR_READ_ERROR},
      {"long dense vector",
       [&](Data_Dictionary& d) {
         // The row has four columns, 0 to 3, so five values do not fit.
         set_in_row(d, 1, [](Data_Dictionary& r) { r.set("dense_vector", Array<float>(5)); });
       },
       ERR_READ_ERROR},
      {"row range differs",
       [&](Data_Dictionary& d) {
         set_in_row(d, 1, [](Data_Dictionary& r) { r.set("range_end", 99); });
       },
       ERR_READ_ERROR},
      {"missing key", [](Data_Dictionary& d) { d.set("default_value", 1); },
       ERR_INVALID_VALUE_TYPE},
  };
  for (const auto& c : cases) {
    // A new dictionary for each case keeps one change from carrying over into the next.
    Data_Dictionary d = m.to_data_dictionary();
    c.spoil(d);
    EXPECT_EQ(raised([&] { Sparse_Matrix bad(d); }).code(), c.code) << c.what;
  }
  // Unspoilt, it reads.
  Data_Dictionary d = m.to_data_dictionary();
  EXPECT_EQ(Sparse_Matrix(d).get(1, 2), 0.5f);
}

TEST(Sparse_Matrix, ReaderRefusesAColumnLeftOfAFarRow) {
  // 2000000064 is no float: as one it rounds to 2000000000, 64 columns left of the row.
  Sparse_Matrix m(2000000064, 2000000100, 0, 0, false, 0.0f, -2.0f, 0.0f);
  Data_Dictionary d = m.to_data_dictionary();
  Array<Data_Dictionary> rows;
  d.get("rows", rows);
  Data_Dictionary row;
  rows[0].get("row", row);
  Array<float> pair(2);
  // Floats of this size are 128 apart, so the row start 2000000064 lies halfway between two of
  // them and rounds to this very number. A range check done in float would see the column as equal
  // to the start and accept it; it has to be done in integers.
  pair[0] = 2000000000.0f;
  pair[1] = 0.5f;
  row.set("sparse_vector", pair);
  rows[0].set("row", row);
  EXPECT_EQ(raised([&] { Sparse_Matrix bad(d); }).code(), ERR_READ_ERROR);
}

TEST(Sparse_Matrix, ResizeKeepsValuesInsideAndRestoresOnTheWayBack) {
  for (bool symmetric : {false, true}) {
    for (bool dense : {false, true}) {
      SCOPED_TRACE(std::to_string(symmetric) + " symmetric, " + std::to_string(dense) + " dense");
      // The ignore range closely surrounds the default -1.5, so a score equal to the default is
      // not stored, while the values set below, 0 to 138 / 64, all are.
      Sparse_Matrix m(0, 69, 0, 69, symmetric, -1.5001f, -1.4999f, -1.5f);
      std::vector<std::pair<int, int>> set;
      for (int r = 0; r < 70; r += 3) {
        // Starting at c = r keeps to the upper triangle, so the same cells suit the symmetric and
        // the full matrix.
        for (int c = r; c < 70; c += dense ? 1 : 7) {
          m.set(r, c, (r + c) / 64.0f);
          set.emplace_back(r, c);
        }
      }
      Sparse_Matrix before = m;
      m.resize(200, 150);
      EXPECT_EQ(m.get_x_range().end, 200);
      EXPECT_EQ(m.get_y_range().end, 150);
      for (auto [r, c] : set) EXPECT_EQ(m.get(r, c), (r + c) / 64.0f);
      EXPECT_FALSE(m.has_value(149, 199));
      m.set(149, 199, 3.0f);
      m.set(2, 130, 4.0f);
      EXPECT_EQ(m.get(2, 130), 4.0f);
      // Shrinking must drop the two cells added outside the old ranges and leave every row as it
      // was in before, which relies on that copy being independent of m.
      m.resize(69, 69);
      for (int r = 0; r < 70; ++r) EXPECT_EQ(cells(m, r), cells(before, r)) << r;
      m.resize(40, 69);  // a column cut inside a 64-column group
      for (int r = 0; r < 70; ++r) {
        // In rows 41 to 69 every set cell is right of column 40, so kept stays empty there.
        std::vector<std::pair<int, float>> kept;
        for (auto cell : cells(before, r)) {
          if (cell.first <= 40) kept.push_back(cell);
        }
        EXPECT_EQ(cells(m, r), kept) << r;
      }
      m.set(0, 40, 1.0f);  // the row still takes its last column
      EXPECT_EQ(m.get(0, 40), 1.0f);
    }
  }
  // An end of -1 with a start of 0 is an inclusive range without columns or rows; resize has to
  // build the first rows from nothing.
  Sparse_Matrix empty(0, -1, 0, -1, true, -1.5001f, -1.4999f, -1.5f);
  empty.resize(2, 2);
  empty.set(1, 2, 5.0f);
  EXPECT_EQ(empty.get(2, 1), 5.0f);
}

TEST(Sparse_Matrix, CopiesAreDeep) {
  Sparse_Matrix a(0, 200, 0, 0, false, 0.0f, -2.0f, 0.0f);
  a.set(0, 150, 1.0f);
  Sparse_Matrix b = a;
  // Overwrites a cell that a also holds; if the two shared storage, a would now read 2.0.
  b.set(0, 150, 2.0f);
  EXPECT_EQ(a.get(0, 150), 1.0f);
  EXPECT_EQ(b.get(0, 150), 2.0f);
}


// The one-pass column walk reports exactly what a lookup per row and column finds, on random
// matrices with sparse and dense rows, symmetric or not, ranges not starting at 0.
TEST(Sparse_Matrix, ColumnWalkEqualsLookups) {
  // The fixed seed gives the same matrices on every run, so a failing trial number can be
  // reproduced.
  std::mt19937 rng(33);
  for (int trial = 0; trial < 40; ++trial) {
    const bool symmetric = trial % 2 == 0;
    const int start = trial % 3;
    const int n = 1 + static_cast<int>(rng() % 300);
    Sparse_Matrix m(start, start + n - 1, start, start + n - 1, symmetric, 0.0f, -2.0f, 0.0f);
    const int density = 1 + static_cast<int>(rng() % 100);  // percent; some rows turn dense
    for (int r = start; r < start + n; ++r) {
      for (int c = symmetric ? r : start; c < start + n; ++c) {
        if (static_cast<int>(rng() % 100) < density) m.set(r, c, (rng() % 2000) / 100.0f - 10.0f);
      }
    }
    std::vector<int> columns;
    const int k = 1 + static_cast<int>(rng() % 5);
    const int base = start + static_cast<int>(rng() % n);
    // The offsets for i = 0 to 4 are 0, 1, 4, 0, 4, so the list can hold duplicates and is not
    // sorted. The walk therefore reports the index i into columns, which tells two equal columns
    // apart.
    for (int i = 0; i < k; ++i) columns.push_back(std::min(start + n - 1, base + i * (i % 3)));
    // The span may begin up to two rows before the matrix and end beyond its last row; the walk
    // has to skip such rows, while the lookup below clamps them.
    const int first = start - 2 + static_cast<int>(rng() % (n + 2));
    const int last = first + static_cast<int>(rng() % (n + 4));

    std::vector<std::tuple<int, size_t, std::int16_t>> walked;
    m.for_each_in_columns(first, last, columns, [&](int y, size_t i, std::int16_t stored) {
      walked.emplace_back(y, i, stored);
    });
    std::vector<std::tuple<int, size_t, std::int16_t>> looked_up;
    for (int y = std::max(first, start); y <= std::min(last, start + n - 1); ++y) {
      const Sparse_Matrix_Row& row = m.row(y);
      for (size_t i = 0; i < columns.size(); ++i) {
        // A symmetric row starts at its own number, so columns left of it belong to other rows and
        // are not mirrored in.
        if (columns[i] < row.range_start() || columns[i] > row.range_end()) continue;
        const std::int16_t stored = row.get_stored(columns[i]);
        if (stored != Sparse_Matrix_Row::kUnset) looked_up.emplace_back(y, i, stored);
      }
    }
    // Compares order too: by row, then by position in columns. Stored integers are compared, so no
    // rounding is involved.
    ASSERT_EQ(walked, looked_up) << "trial " << trial;
  }
}

}  // namespace
