/*
 * Stores a mostly empty score matrix as one row object per y, each holding 16-bit fixed-point
 * cells in small sorted blocks or in a flat array. The matrix layer exchanges symmetric
 * coordinates, filters and quantises values, then hands the row a column and a stored number;
 * reads take the same path back. Rows own their blocks through raw pointers, so copying, moving,
 * shrinking and converting a row must each keep that ownership and the entry count in step. The
 * dictionary form is rebuilt through the same row operations after its ranges and lengths have
 * been checked.
 */
#include "production/core/general/io/sparse_score_matrix.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "production/core/general/bad_allocation.hpp"
#include "production/core/general/exception.hpp"

namespace {

// The inline readers in the header divide by a literal 64, so this must stay equal to it.
constexpr int kGroupWidth = 64;
constexpr const char kBadRows[] = "rows do not match the row range";
constexpr const char kBadRowRange[] = "row columns do not match the matrix";
constexpr const char kBadSparseVector[] = "invalid sparse vector";
constexpr const char kBadDenseVector[] = "dense vector does not match the row";
constexpr const char kBadRange[] = "invalid range";

// Block layout: [n - 1][c - 1][c offsets][c values, 16-bit little-endian, unaligned].
int block_count(const unsigned char* b) { return b[0] + 1; }
// Both header bytes hold a number less one, so a block cannot express zero entries; a group that
// loses its last entry has to become a null pointer.
int block_capacity(const unsigned char* b) { return b[1] + 1; }
unsigned char* block_offsets(unsigned char* b) { return b + 2; }
// Values begin after all c offset slots, not after the n used ones. With capacity 6, entry 2
// starts at byte 2 + 6 + 4 = 12.
unsigned char* block_value(unsigned char* b, int e) { return b + 2 + block_capacity(b) + 2 * e; }
// Written bytewise because a value may start at an odd address. The stored number -1024 is 0xFC00
// and becomes the bytes 00 FC.
void write_value(unsigned char* v, std::int16_t s) {
  const auto u = static_cast<std::uint16_t>(s);
  v[0] = static_cast<unsigned char>(u & 0xFF);
  v[1] = static_cast<unsigned char>(u >> 8);
}
// Two header bytes, then one offset byte and two value bytes per slot: capacity 2 takes 8 bytes,
// capacity 64 takes 194.
std::size_t block_bytes(int capacity) { return 3 * static_cast<std::size_t>(capacity) + 2; }

// The next capacity of a full block: 2, 6, 10, ... 50, 58, 64.
int grown_capacity(int capacity) {
  // Capacity 46 gives g = 45, t = 47, rounded down to 44, hence 50. Capacity 58 gives t = 60 and
  // ends at 64. A full block of 64 holds every offset of its group, so an insertion never asks for
  // more.
  const int g = capacity - 1;
  int t = g + g / 16;
  t -= t % 4;
  return (t < 59 ? t + 5 : 63) + 1;
}

unsigned char* copy_block(const unsigned char* b) {
  if (b == nullptr) return nullptr;
  const std::size_t bytes = block_bytes(block_capacity(b));
  auto* copy = static_cast<unsigned char*>(std::malloc(bytes));
  if (copy == nullptr) throw Bad_Allocation();
  std::memcpy(copy, b, bytes);
  return copy;
}

// The count is formed in 64 bits because end - start can overflow an int. Both ends are inclusive:
// 0 .. 9 has 10 columns, while the empty range 0 .. -2 gives -1 and is reported as 0.
int range_count(int start, int end) {
  const long long n = static_cast<long long>(end) - start + 1;
  return n > 0 ? static_cast<int>(n) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sparse_Matrix_Row

Sparse_Matrix_Row::Sparse_Matrix_Row(const Sparse_Matrix_Row& other)
    : range_start_(other.range_start_),
      range_end_(other.range_end_),
      is_sparse_(other.is_sparse_),
      dense_(other.dense_),
      groups_(other.groups_.size(), nullptr),
      count_(other.count_) {
  // The destructor does not run for an object whose constructor throws, so the blocks copied so
  // far are freed here. The slots start out null, which makes freeing a half-filled list harmless.
  try {
    for (size_t k = 0; k < groups_.size(); ++k) groups_[k] = copy_block(other.groups_[k]);
  } catch (...) {
    free_groups();
    throw;
  }
}

Sparse_Matrix_Row& Sparse_Matrix_Row::operator=(const Sparse_Matrix_Row& other) {
  // The copy is completed before this row is touched, so a failed allocation leaves the old
  // contents in place.
  if (this != &other) {
    Sparse_Matrix_Row copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Sparse_Matrix_Row::Sparse_Matrix_Row(Sparse_Matrix_Row&& other) noexcept
    : range_start_(other.range_start_),
      range_end_(other.range_end_),
      is_sparse_(other.is_sparse_),
      dense_(std::move(other.dense_)),
      groups_(std::move(other.groups_)),
      count_(other.count_) {
  // The blocks now belong to this row; a pointer left behind in other would be freed twice.
  other.groups_.clear();
  other.count_ = 0;
}

Sparse_Matrix_Row& Sparse_Matrix_Row::operator=(Sparse_Matrix_Row&& other) noexcept {
  if (this != &other) {
    // The vector holds raw pointers and would drop them without freeing the blocks when it is
    // overwritten.
    free_groups();
    range_start_ = other.range_start_;
    range_end_ = other.range_end_;
    is_sparse_ = other.is_sparse_;
    dense_ = std::move(other.dense_);
    groups_ = std::move(other.groups_);
    count_ = other.count_;
    other.groups_.clear();
    other.count_ = 0;
  }
  return *this;
}

Sparse_Matrix_Row::~Sparse_Matrix_Row() { free_groups(); }

// Leaves count_ alone: reset() zeroes it separately, and the dense branches do not use it.
void Sparse_Matrix_Row::free_groups() {
  for (unsigned char* b : groups_) std::free(b);
  groups_.clear();
}

void Sparse_Matrix_Row::reset(int start, int end) {
  free_groups();
  dense_.clear();
  range_start_ = start;
  range_end_ = end;
  is_sparse_ = true;
  count_ = 0;
}

void Sparse_Matrix_Row::resize_end(int start, int end) {
  // With columns before and after, start must equal the present range_start_: the code below
  // measures from range_start_ and ignores the argument. resize() meets this because a row's start
  // depends only on y and the unchanged x start.
  if (range_count(range_start_, range_end_) == 0 || range_count(start, end) == 0) {
    reset(start, end);
    return;
  }
  if (!is_sparse_) {
    dense_.resize(static_cast<size_t>(range_count(range_start_, end)), kUnset);
  } else if (end < range_end_) {
    // For a row starting at 0 that shrinks to end 99, last is 99 and keep is 2. Groups from index
    // 2 on are freed whole, and columns 100 .. 127 of the kept group are then erased singly.
    const int last = end - range_start_;
    const size_t keep = static_cast<size_t>(last / kGroupWidth) + 1;
    for (size_t k = keep; k < groups_.size(); ++k) {
      // Whole blocks bypass erase(), so their entries have to be taken off the count here.
      if (groups_[k] != nullptr) count_ -= block_count(groups_[k]);
      std::free(groups_[k]);
    }
    if (groups_.size() > keep) groups_.resize(keep);
    for (int c = range_start_ + last + 1; c < range_start_ + static_cast<int>(keep) * kGroupWidth;
         ++c) {
      erase(c);
    }
  }
  // Growing a sparse row needs no more than this, since groups are added on demand. After
  // shrinking, a row may be more than half full and still sparse until the next new entry;
  // converting it here would allocate.
  range_end_ = end;
}

int Sparse_Matrix_Row::group_capacity(int k) const {
  if (k < 0 || static_cast<size_t>(k) >= groups_.size() || groups_[k] == nullptr) return 0;
  return block_capacity(groups_[k]);
}

void Sparse_Matrix_Row::set_stored(int column, std::int16_t stored) {
  if (!is_sparse_) {
    dense_[column - range_start_] = stored;
    return;
  }
  const int off = column - range_start_;
  const size_t k = static_cast<size_t>(off / kGroupWidth);
  const int o = off % kGroupWidth;
  if (groups_.size() < k + 1) groups_.resize(k + 1, nullptr);
  // A reference to the slot, so that the address from malloc or realloc below lands in groups_
  // itself.
  unsigned char*& block = groups_[k];
  if (block == nullptr) {
    block = static_cast<unsigned char*>(std::malloc(block_bytes(2)));
    if (block == nullptr) throw Bad_Allocation();
    // One entry and room for two, both stored less one.
    block[0] = 0;
    block[1] = 1;
    block_offsets(block)[0] = static_cast<unsigned char>(o);
    write_value(block_value(block, 0), stored);
  } else {
    bool found = false;
    const int e = Sparse_Matrix_Row::find_offset(block, o, found);
    // Overwriting leaves count_ unchanged; only a new entry may reach the increment at the end.
    if (found) {
      write_value(block_value(block, e), stored);
      return;
    }
    const int n = block_count(block);
    int c = block_capacity(block);
    if (n == c) {
      const int grown = grown_capacity(c);
      auto* moved = static_cast<unsigned char*>(std::realloc(block, block_bytes(grown)));
      // The old block is still valid and still owned by groups_ at this point, because block is
      // assigned only after the test.
      if (moved == nullptr) throw Bad_Allocation();
      block = moved;
      // The value area moves behind the larger offset area.
      std::memmove(block + 2 + grown, block + 2 + c, 2 * static_cast<size_t>(n));
      // block_value() derives its address from this byte, so the header changes together with the
      // move of the values. Growing from 6 to 10 shifts them from byte 8 to byte 12, an
      // overlapping move.
      block[1] = static_cast<unsigned char>(grown - 1);
      c = grown;
    }
    unsigned char* offsets = block_offsets(block);
    // Offsets and values must shift by the same one entry to stay paired. Inserting 12 into 3, 9,
    // 20 gives e = 2, so only the entry for 20 moves up.
    std::memmove(offsets + e + 1, offsets + e, static_cast<size_t>(n - e));
    offsets[e] = static_cast<unsigned char>(o);
    unsigned char* values = block_value(block, 0);
    std::memmove(values + 2 * (e + 1), values + 2 * e, 2 * static_cast<size_t>(n - e));
    write_value(values + 2 * e, stored);
    block[0] = static_cast<unsigned char>(n);  // n + 1 entries
  }
  ++count_;
  // With 10 columns the fifth value leaves the row sparse and the sixth turns it dense.
  if (range_count(range_start_, range_end_) < 2 * count_) turn_dense();
}

void Sparse_Matrix_Row::turn_dense() {
  std::vector<std::int16_t> dense(static_cast<size_t>(range_count(range_start_, range_end_)),
                                  kUnset);
  // The groups are read here, so they can be freed only afterwards; had the allocation above
  // failed, the row would still be intact in sparse form.
  for_each([&](int column, std::int16_t s) { dense[column - range_start_] = s; });
  free_groups();
  dense_ = std::move(dense);
  is_sparse_ = false;
}

void Sparse_Matrix_Row::make_dense_empty() {
  free_groups();
  dense_.assign(static_cast<size_t>(range_count(range_start_, range_end_)), kUnset);
  is_sparse_ = false;
}

void Sparse_Matrix_Row::erase(int column) {
  if (!is_sparse_) {
    dense_[column - range_start_] = kUnset;
    return;
  }
  const int off = column - range_start_;
  // Integer division rounds toward zero, so without this test an offset of -5 would land in group
  // 0.
  if (off < 0) return;
  const size_t k = static_cast<size_t>(off / kGroupWidth);
  if (k >= groups_.size() || groups_[k] == nullptr) return;
  unsigned char* block = groups_[k];
  bool found = false;
  const int e = Sparse_Matrix_Row::find_offset(block, off % kGroupWidth, found);
  if (!found) return;
  const int n = block_count(block);
  if (n == 1) {
    std::free(block);
    groups_[k] = nullptr;
  } else {
    unsigned char* offsets = block_offsets(block);
    std::memmove(offsets + e, offsets + e + 1, static_cast<size_t>(n - 1 - e));
    unsigned char* values = block_value(block, 0);
    // Closes the gap in the values just as in the offsets. The capacity stays, leaving room for a
    // later insertion without realloc.
    std::memmove(values + 2 * e, values + 2 * (e + 1), 2 * static_cast<size_t>(n - 1 - e));
    block[0] = static_cast<unsigned char>(n - 2);  // n - 1 entries
  }
  --count_;
}

// ---------------------------------------------------------------------------------------------
// Sparse_Matrix

Sparse_Matrix::Sparse_Matrix() = default;

Sparse_Matrix::Sparse_Matrix(int x_range_start, int x_range_end, int y_range_start, int y_range_end,
                             bool is_symmetric, float ignore_range_start, float ignore_range_end,
                             float default_value)
    : x_range_start_(x_range_start),
      x_range_end_(x_range_end),
      y_range_start_(y_range_start),
      y_range_end_(y_range_end),
      is_symmetric_(is_symmetric),
      ignore_range_start_(ignore_range_start),
      ignore_range_end_(ignore_range_end),
      default_value_(default_value) {
  build_rows();
}

Index_Range Sparse_Matrix::row_columns(int y) const {
  // A symmetric matrix over columns 0 .. 9 gives row 4 the columns 4 .. 9; a row beyond the last
  // column gets the empty range 0 .. -2.
  const int start = is_symmetric_ && y > x_range_start_ ? y : x_range_start_;
  if (range_count(start, x_range_end_) == 0) return {0, -2};
  return {start, x_range_end_};
}

void Sparse_Matrix::build_rows() {
  rows_.clear();
  rows_.resize(static_cast<size_t>(range_count(y_range_start_, y_range_end_)));
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Index_Range columns = row_columns(y_range_start_ + static_cast<int>(i));
    rows_[i].reset(columns.start, columns.end);
  }
}

void Sparse_Matrix::resize(int x_range_end, int y_range_end) {
  const size_t rows = static_cast<size_t>(range_count(y_range_start_, y_range_end));
  const size_t kept = std::min(rows, rows_.size());
  rows_.resize(rows);
  // Going from rows 0 .. 3 to 0 .. 5 keeps four rows, so old_rows_end is 3: rows 0 .. 3 are
  // adjusted and rows 4 and 5 start empty.
  const int old_rows_end = y_range_start_ + static_cast<int>(kept) - 1;
  // row_columns() reads x_range_end_, so the new end must be in place before the loop.
  x_range_end_ = x_range_end;
  y_range_end_ = y_range_end;
  for (size_t i = 0; i < rows; ++i) {
    const int y = y_range_start_ + static_cast<int>(i);
    const Index_Range columns = row_columns(y);
    if (y <= old_rows_end) {
      rows_[i].resize_end(columns.start, columns.end);
    } else {
      rows_[i].reset(columns.start, columns.end);
    }
  }
}

std::int16_t Sparse_Matrix::quantise(float value) {
  // 0.5 becomes 512, and 0.0005 is cut to 0. NaN would pass both bounds and reach an undefined
  // conversion, so callers must filter it out first, as set() and the dictionary constructor do.
  const float scaled = std::trunc(value * 1024.0f);
  // -32768 marks an unset cell: values at or beyond the bounds saturate instead of wrapping.
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32767.0f) return -32767;
  return static_cast<std::int16_t>(scaled);
}

void Sparse_Matrix::select(int& row, int& column) const {
  // Cell (7, 3) becomes row 3, column 7, the half that is stored.
  if (is_symmetric_ && column < row) std::swap(row, column);
}

float Sparse_Matrix::get(int row, int column) const {
  select(row, column);
  const std::int16_t s = rows_[row - y_range_start_].get_stored(column);
  return s == Sparse_Matrix_Row::kUnset ? default_value_ : dequantise(s);
}

void Sparse_Matrix::set(int row, int column, float value) {
  // A range whose start lies above its end, such as the default 0 .. -2, ignores nothing. The test
  // sees the value before quantising, so a tiny score outside the range can be stored as 0 and
  // still count as set.
  if ((ignore_range_start_ <= value && value <= ignore_range_end_) || std::isnan(value)) {
    erase(row, column);
    return;
  }
  select(row, column);
  row_of(row).set_stored(column, quantise(value));
}

// An unset cell contributes default_value to the sum. The result goes through set(), so it is
// saturated again and erases the cell if it falls in the ignore range.
void Sparse_Matrix::add(int row, int column, float value) {
  set(row, column, get(row, column) + value);
}

bool Sparse_Matrix::has_value(int row, int column) const {
  select(row, column);
  return rows_[row - y_range_start_].get_stored(column) != Sparse_Matrix_Row::kUnset;
}

void Sparse_Matrix::erase(int row, int column) {
  select(row, column);
  row_of(row).erase(column);
}

Sparse_Matrix::Row_Iterator Sparse_Matrix::row_begin(int row) const {
  // The cells are copied out, so later writes to the matrix do not show in the iterator. A
  // symmetric row lists only its own columns, from the diagonal on.
  Row_Iterator it;
  rows_[row - y_range_start_].for_each(
      [&](int column, std::int16_t s) { it.cells_.emplace_back(column, dequantise(s)); });
  return it;
}

Data_Dictionary Sparse_Matrix::to_data_dictionary() const {
  Data_Dictionary d;
  d.set("x_range_start", x_range_start_);
  d.set("x_range_end", x_range_end_);
  d.set("y_range_start", y_range_start_);
  d.set("y_range_end", y_range_end_);
  d.set("is_symmetric", is_symmetric_ ? 1 : 0);
  d.set("ignore_range_start", ignore_range_start_);
  d.set("ignore_range_end", ignore_range_end_);
  d.set("default_value", default_value_);
  Array<Data_Dictionary> rows(static_cast<int>(rows_.size()));
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Sparse_Matrix_Row& r = rows_[i];
    Data_Dictionary row;
    row.set("range_start", r.range_start());
    row.set("range_end", r.range_end());
    row.set("is_sparse", r.is_sparse() ? 1 : 0);
    if (r.is_sparse()) {
      // Columns and values alternate in one float array: cells (3, 0.5) and (7, -1) become 3, 0.5,
      // 7, -1.
      std::vector<float> pairs;
      r.for_each([&](int column, std::int16_t s) {
        pairs.push_back(static_cast<float>(column));
        pairs.push_back(dequantise(s));
      });
      Array<float> vector(static_cast<int>(pairs.size()));
      std::copy(pairs.begin(), pairs.end(), vector.begin());
      row.set("sparse_vector", vector);
    } else {
      const int n = range_count(r.range_start(), r.range_end());
      Array<float> vector(n);
      // kUnset turns into exactly -32.0 here. No quantised score can produce that number, since
      // they stop at -32767, so the reader can recognise empty cells by it.
      for (int j = 0; j < n; ++j) vector[j] = dequantise(r.get_stored(r.range_start() + j));
      row.set("dense_vector", vector);
    }
    rows[static_cast<int>(i)].set("row", row);
  }
  d.set("rows", rows);
  return d;
}

Sparse_Matrix::Sparse_Matrix(const Data_Dictionary& d) {
  int symmetric = 0;
  d.get("x_range_start", x_range_start_);
  d.get("x_range_end", x_range_end_);
  d.get("y_range_start", y_range_start_);
  d.get("y_range_end", y_range_end_);
  d.get("is_symmetric", symmetric);
  d.get("ignore_range_start", ignore_range_start_);
  d.get("ignore_range_end", ignore_range_end_);
  d.get("default_value", default_value_);
  is_symmetric_ = symmetric != 0;
  // Ranges whose counts do not fit an int cannot be addressed.
  const long long x_count = static_cast<long long>(x_range_end_) - x_range_start_ + 1;
  const long long y_count = static_cast<long long>(y_range_end_) - y_range_start_ + 1;
  // This has to precede range_count(), which narrows its result to int.
  if (x_count > INT32_MAX || y_count > INT32_MAX) {
    ZVR_RAISE_MSG(ERR_READ_ERROR, "Sparse_Matrix::Sparse_Matrix", 380, kBadRange);
  }
  // The outside data decides how many rows are made: their number must match the array read
  // before anything is allocated for them.
  Array<Data_Dictionary> rows;
  d.get("rows", rows);
  if (rows.size() != range_count(y_range_start_, y_range_end_)) {
    ZVR_RAISE_MSG(ERR_READ_ERROR, "Sparse_Matrix::Sparse_Matrix", 387, kBadRows);
  }
  build_rows();
  for (int i = 0; i < rows.size(); ++i) {
    Data_Dictionary r;
    rows[i].get("row", r);
    int start = 0;
    int end = 0;
    int sparse = 0;
    r.get("range_start", start);
    r.get("range_end", end);
    r.get("is_sparse", sparse);
    Sparse_Matrix_Row& row = rows_[i];
    // build_rows() has already derived each row's columns from the matrix ranges; the dictionary
    // may only confirm them.
    if (start != row.range_start() || end != row.range_end()) {
      ZVR_RAISE_MSG(ERR_READ_ERROR, "Sparse_Matrix::Sparse_Matrix", 400, kBadRowRange);
    }
    row.reset(start, end);
    if (sparse != 0) {
      Array<float> pairs;
      r.get("sparse_vector", pairs);
      if (pairs.size() % 2 != 0) {
        ZVR_RAISE_MSG(ERR_READ_ERROR, "Sparse_Matrix::Sparse_Matrix", 407, kBadSparseVector);
      }
      for (int p = 0; p < pairs.size(); p += 2) {
        const float column = pairs[p];
        // Compared as floats first: converting an out-of-range float is undefined.
        if (!(column >= static_cast<float>(start) && column < static_cast<float>(end) + 1.0f)) {
          ZVR_RAISE_MSG(ERR_READ_ERROR, "Sparse_Matrix::Sparse_Matrix", 413, kBadSparseVector);
        }
        // Beyond 2^24 a float rounds start down to a column left of the row: the bounds are
        // checked again on the converted column, which the test above keeps in int range.
        const int c = static_cast<int>(column);
        if (c < start || c > end) {
          ZVR_RAISE_MSG(ERR_READ_ERROR, "Sparse_Matrix::Sparse_Matrix", 413, kBadSparseVector);
        }
        const float value = pairs[p + 1];
        if (std::isnan(value)) continue;
        // Pairs may come in any order, as insertion sorts them, and a repeated column keeps the
        // last value that is not NaN. The row can turn dense on the way, whatever the flag says.
        // The ignore range is not applied here.
        row.set_stored(c, quantise(value));
      }
    } else {
      Array<float> values;
      r.get("dense_vector", values);
      if (values.size() != range_count(start, end)) {
        ZVR_RAISE_MSG(ERR_READ_ERROR, "Sparse_Matrix::Sparse_Matrix", 423, kBadDenseVector);
      }
      // Dense storage comes first, so set_stored() writes straight into the cells and a nearly
      // empty row keeps its dense form.
      row.make_dense_empty();
      for (int j = 0; j < values.size(); ++j) {
        const float v = values[j];
        // Unset cells are written as -32.0; FLT_MIN marks them too.
        if (v == FLT_MIN || v == -32.0f || std::isnan(v)) continue;
        row.set_stored(start + j, quantise(v));
      }
    }
  }
}
