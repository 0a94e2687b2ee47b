// Sparse_Matrix: float scores between a row range and a column range, most cells empty, kept
// as 16-bit fixed point (step 1/1024), with its Data_Dictionary form.
//
// WHAT THIS REPRESENTS
//   Each row is sparse (groups of 64 columns holding their sorted entries in one small heap
//   block) until more than half of its columns hold values; it then turns dense (one 16-bit
//   value per column, -32768 marking an unset cell) and stays dense. A value v is stored as
//   trunc(v x 1024), saturated to the representable -32767 .. 32767 (so values at or beyond
//   +-32 read back as about +-31.999), and read as stored / 1024. NaN is not a score: setting it
//   erases the cell. A value inside the ignore range [ignore_range_start, ignore_range_end]
//   erases the cell instead of being stored. Unset cells read as default_value.
//   A symmetric matrix stores cell (a, b) and (b, a) once, in row min(a, b).
//   Copies are deep.
//
// REQUIREMENTS
//   Cell operations take a row inside the row range and a column inside the row's columns
//   (after the symmetric exchange); they do not check this.
//
// DICTIONARY FORM
//   Keys "x_range_start", "x_range_end", "y_range_start", "y_range_end", "is_symmetric" (int),
//   "ignore_range_start", "ignore_range_end", "default_value" (float) and "rows": one dictionary
//   {"row": {"range_start", "range_end", "is_sparse", "sparse_vector" | "dense_vector"}} per
//   row. Reading refuses (ERR_READ_ERROR) a "rows" array whose length is not the number of
//   rows, a row whose columns are not those the matrix gives it, a "sparse_vector" of odd
//   length or naming a column outside the row, and a "dense_vector" whose length is not the
//   row's column count; missing keys and wrong types fail as Data_Dictionary::get does.
//
// THREADS
//   No locks: one writer at a time; concurrent get() only while nobody writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "production/core/general/io/data_dictionary.hpp"
#include "production/core/types/matrix_interface.hpp"

// One row of a Sparse_Matrix.
class Sparse_Matrix_Row {
 public:
  Sparse_Matrix_Row() = default;  // sparse and empty, columns 0 .. -2
  Sparse_Matrix_Row(const Sparse_Matrix_Row& other);
  Sparse_Matrix_Row& operator=(const Sparse_Matrix_Row& other);
  Sparse_Matrix_Row(Sparse_Matrix_Row&& other) noexcept;
  Sparse_Matrix_Row& operator=(Sparse_Matrix_Row&& other) noexcept;
  ~Sparse_Matrix_Row();

  // Makes the row sparse and empty over columns start .. end.
  void reset(int start, int end);
  // Moves the row's last column to end, keeping the start and the values up to end; a row
  // without columns becomes start .. end, empty. Shrinking never allocates.
  void resize_end(int start, int end);

  int range_start() const { return range_start_; }
  int range_end() const { return range_end_; }
  bool is_sparse() const { return is_sparse_; }
  int count() const { return count_; }  // values held in sparse form

  // The stored 16-bit value of a column, or kUnset.
  std::int16_t get_stored(int column) const;
  void set_stored(int column, std::int16_t stored);
  void erase(int column);
  // Gives the row dense storage for its whole range, every cell unset.
  void make_dense_empty();

  // For a walk over many rows fetching ahead what get_stored(column) reads: the address of
  // the slot naming the column's group (or its dense cell), and, once that slot is in cache,
  // of the group itself; null when there is nothing to read.
  const void* slot_address(int column) const;
  const void* cells_address(int column) const;

  // Calls f(column, stored) for every stored cell in ascending column order.
  template <typename F>
  void for_each(F f) const;

  static constexpr std::int16_t kUnset = -32768;

  // Capacity of the group block at group index k (0 when empty); for tests.
  int group_capacity(int k) const;

 private:
  // Position of offset o among a group block's sorted offsets, or where it would be inserted
  // (found false).
  static int find_offset(const unsigned char* block, int o, bool& found);

  void free_groups();
  void turn_dense();

  int range_start_ = 0;
  int range_end_ = -2;
  bool is_sparse_ = true;
  std::vector<std::int16_t> dense_;
  // Group k covers columns range_start + 64k .. + 63. A block: [n - 1][c - 1][c offsets]
  // [c little-endian int16 values], 3c + 2 bytes; null for an empty group.
  std::vector<unsigned char*> groups_;
  int count_ = 0;
};

class Sparse_Matrix : public Matrix_Interface {
 public:
  // Empty: ranges 0 .. -2, not symmetric, ignore range 0.0 .. -2.0, default 0.0, no rows.
  Sparse_Matrix();
  Sparse_Matrix(int x_range_start, int x_range_end, int y_range_start, int y_range_end,
                bool is_symmetric, float ignore_range_start, float ignore_range_end,
                float default_value);
  // Reads the dictionary form (see above).
  explicit Sparse_Matrix(const Data_Dictionary& dictionary);

  float get(int row, int column) const override;
  void set(int row, int column, float value) override;
  virtual void add(int row, int column, float value);
  Index_Range get_x_range() const override { return {x_range_start_, x_range_end_}; }
  Index_Range get_y_range() const override { return {y_range_start_, y_range_end_}; }

  bool has_value(int row, int column) const;
  void erase(int row, int column);

  // Moves the ends of both ranges, keeping the starts, the settings and every value inside
  // the new ranges: new rows and columns are empty, values outside are dropped. No row is
  // copied. Growth may throw Bad_Allocation part way; resizing back to the former ends never
  // allocates and restores the matrix.
  void resize(int x_range_end, int y_range_end);

  bool is_symmetric() const { return is_symmetric_; }
  float default_value() const { return default_value_; }
  float ignore_range_start() const { return ignore_range_start_; }
  float ignore_range_end() const { return ignore_range_end_; }

  // The stored cells of a row in ascending column order, as (column, value).
  class Row_Iterator {
   public:
    bool done() const { return index_ >= cells_.size(); }
    void next() { ++index_; }
    int column() const { return cells_[index_].first; }
    float value() const { return cells_[index_].second; }

   private:
    friend class Sparse_Matrix;
    std::vector<std::pair<int, float>> cells_;
    size_t index_ = 0;
  };
  Row_Iterator row_begin(int row) const;

  const Sparse_Matrix_Row& row(int y) const { return rows_[y - y_range_start_]; }

  // Calls f(y, i, stored) for every stored cell (y, columns[i]) of rows first .. last (clipped
  // to the row range), in ascending row order. Rows are read as stored: no symmetric exchange,
  // and a column outside a row's columns is skipped. One pass down the rows, fetching ahead,
  // so a symmetric matrix's lower part (row r left of the diagonal is column r of the rows
  // above) reads without a lookup stall per row. columns should lie close together.
  template <typename F>
  void for_each_in_columns(int first, int last, const std::vector<int>& columns, F f) const;

  Data_Dictionary to_data_dictionary() const;

  // The 16-bit fixed-point form of a value, saturated; and back.
  static std::int16_t quantise(float value);
  static float dequantise(std::int16_t stored) { return stored / 1024.0f; }

 private:
  void build_rows();
  // The cell's row and column after the symmetric exchange.
  void select(int& row, int& column) const;
  Sparse_Matrix_Row& row_of(int y) { return rows_[y - y_range_start_]; }
  // The columns row y holds: the x range, or from y on when symmetric.
  Index_Range row_columns(int y) const;

  int x_range_start_ = 0;
  int x_range_end_ = -2;
  int y_range_start_ = 0;
  int y_range_end_ = -2;
  bool is_symmetric_ = false;
  float ignore_range_start_ = 0.0f;
  float ignore_range_end_ = -2.0f;
  float default_value_ = 0.0f;
  std::vector<Sparse_Matrix_Row> rows_;
};

inline int Sparse_Matrix_Row::find_offset(const unsigned char* block, int o, bool& found) {
  int lo = 0;
  int hi = block[0];  // count - 1
  const unsigned char* offsets = block + 2;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    if (offsets[mid] == o) {
      found = true;
      return mid;
    }
    if (offsets[mid] < o) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  found = false;
  return lo;
}

// Inline: the hot read of ranking and clustering loops.
inline std::int16_t Sparse_Matrix_Row::get_stored(int column) const {
  if (!is_sparse_) return dense_[column - range_start_];
  const int off = column - range_start_;
  if (off < 0) return kUnset;
  const size_t k = static_cast<size_t>(off / 64);
  if (k >= groups_.size() || groups_[k] == nullptr) return kUnset;
  const unsigned char* block = groups_[k];
  bool found = false;
  const int e = find_offset(block, off % 64, found);
  if (!found) return kUnset;
  const unsigned char* v = block + 2 + (block[1] + 1) + 2 * e;  // after the offsets
  return static_cast<std::int16_t>(v[0] | (v[1] << 8));
}

inline const void* Sparse_Matrix_Row::slot_address(int column) const {
  const int off = column - range_start_;
  if (off < 0 || column > range_end_) return nullptr;
  if (!is_sparse_) return dense_.data() + off;
  const size_t k = static_cast<size_t>(off / 64);
  return k < groups_.size() ? groups_.data() + k : nullptr;
}

inline const void* Sparse_Matrix_Row::cells_address(int column) const {
  const int off = column - range_start_;
  if (off < 0 || column > range_end_ || !is_sparse_) return nullptr;
  const size_t k = static_cast<size_t>(off / 64);
  return k < groups_.size() ? groups_[k] : nullptr;
}

template <typename F>
void Sparse_Matrix::for_each_in_columns(int first, int last, const std::vector<int>& columns,
                                        F f) const {
  if (columns.empty()) return;
  first = std::max(first, y_range_start_);
  last = std::min(last, y_range_end_);
  // Far enough ahead to overlap the misses of many rows, near enough to stay in cache.
  constexpr int kSlotAhead = 16;
  constexpr int kCellsAhead = 8;
  const int hint = columns.front();
  for (int y = first; y <= last; ++y) {
    // The results feed the prefetches directly: the compiler may drop a call whose only
    // effect is a prefetch.
    if (y + kSlotAhead <= last) {
      if (const void* slot = row(y + kSlotAhead).slot_address(hint)) __builtin_prefetch(slot);
    }
    if (y + kCellsAhead <= last) {
      if (const void* cells = row(y + kCellsAhead).cells_address(hint)) __builtin_prefetch(cells);
    }
    const Sparse_Matrix_Row& cells = row(y);
    for (size_t i = 0; i < columns.size(); ++i) {
      const int c = columns[i];
      if (c < cells.range_start() || c > cells.range_end()) continue;
      const std::int16_t stored = cells.get_stored(c);
      if (stored != Sparse_Matrix_Row::kUnset) f(y, i, stored);
    }
  }
}

template <typename F>
void Sparse_Matrix_Row::for_each(F f) const {
  if (!is_sparse_) {
    for (int c = range_start_; c <= range_end_; ++c) {
      const std::int16_t s = dense_[c - range_start_];
      if (s != kUnset) f(c, s);
    }
    return;
  }
  for (size_t k = 0; k < groups_.size(); ++k) {
    const unsigned char* block = groups_[k];
    if (block == nullptr) continue;
    const int n = block[0] + 1;
    const int c = block[1] + 1;
    for (int e = 0; e < n; ++e) {
      const unsigned char* v = block + 2 + c + 2 * e;
      const auto stored = static_cast<std::int16_t>(v[0] | (v[1] << 8));
      f(range_start_ + 64 * static_cast<int>(k) + block[2 + e], stored);
    }
  }
}
