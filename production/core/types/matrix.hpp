// Matrix<T>: a plane of T seen through a window of absolute coordinates.
//
// WHAT THIS REPRESENTS: element (x, y), for x_start <= x <= x_end and y_start <= y <= y_end,
// lives at origin[y * stride + x]. The window is never rebased: a plane cut from a larger one
// keeps the larger one's coordinates, so origin may point before the storage; it is only ever
// dereferenced inside the window.
//
// OWNERSHIP: copying a matrix shares its storage (a write through one copy is seen through
// all); only clone() copies elements. A matrix whose capacity is -1 is a window onto storage it
// does not own: either memory owned elsewhere (a mapped file; its owner keeps it alive) or a
// sub-window of another matrix, which shares that matrix's storage.
//
// THREADS: no locks. Share counts are atomic, so copies may move between threads; planes that
// share storage may be read concurrently only while nobody writes.
//
// Float_Matrix and Byte_Matrix are the float and byte instances; the image, filter and
// detection code all use them.
#pragma once

#include <algorithm>
#include <boost/checked_delete.hpp>
#include <boost/shared_ptr.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "production/core/general/bad_allocation.hpp"
#include "production/core/general/rect.hpp"

template <typename T>
class Matrix {
 public:
  // The empty matrix: no storage, capacity 0, window x 0..-2, y 0..-2 (bounds 0, 0, -1, -1).
  Matrix() = default;

  // A window of width x height at (x0, y0) onto memory owned elsewhere; data holds (x0, y0).
  Matrix(T* data, int x0, int y0, int width, int height, int stride)
      : data_(data), capacity_(-1), stride_(stride) {
    set_window(x0, y0, width, height);
  }

  Rect_Generic<int> bounds() const {
    return Rect_Generic<int>(x_start_, y_start_, x_end_ - x_start_ + 1, y_end_ - y_start_ + 1);
  }
  int width() const { return x_end_ - x_start_ + 1; }
  int height() const { return y_end_ - y_start_ + 1; }
  int x_start() const { return x_start_; }
  int x_end() const { return x_end_; }
  int y_start() const { return y_start_; }
  int y_end() const { return y_end_; }
  int stride() const { return stride_; }
  int capacity() const { return capacity_; }
  T* data() const { return data_; }
  T* origin() const { return origin_; }
  const boost::shared_ptr<T>& buffer() const { return buffer_; }

  // Unchecked element access in window coordinates.
  T& operator()(int x, int y) const {
    return origin_[static_cast<std::ptrdiff_t>(y) * stride_ + x];
  }
  // Row y, indexed by the absolute column: row(y)[x] is element (x, y).
  T* row(int y) const { return origin_ + static_cast<std::ptrdiff_t>(y) * stride_; }

  // New owned storage of width x height elements (not initialised for scalars), stride width,
  // window x0 .. x0 + width - 1, y0 .. y0 + height - 1. The old storage is released by the
  // sharing rule. A zero width or height gives an empty window over empty storage.
  void allocate(int x0, int y0, int width, int height) {
    T* storage = new_storage(element_count(width, height));
    buffer_.reset(storage, boost::checked_array_deleter<T>());
    data_ = storage;
    capacity_ = width * height;
    stride_ = width;
    set_window(x0, y0, width, height);
  }
  void allocate(const Rect_Generic<int>& r) { allocate(r.x, r.y, r.width, r.height); }

  // Gives the matrix the window r with stride r.width, keeping the storage (and its now
  // meaningless contents) when the capacity suffices, else taking new storage.
  void resize_to(const Rect_Generic<int>& r) {
    if (capacity_ >= 0 &&
        static_cast<std::int64_t>(capacity_) >= element_count(r.width, r.height)) {
      stride_ = r.width;
      set_window(r.x, r.y, r.width, r.height);
    } else {
      allocate(r);
    }
  }

  // A compact copy of the window (stride = width) with storage of its own.
  Matrix clone() const {
    Matrix copy;
    int w = std::max(width(), 0), h = std::max(height(), 0);
    T* storage = new_value_storage(element_count(w, h));
    copy.buffer_.reset(storage, boost::checked_array_deleter<T>());
    copy.data_ = storage;
    copy.capacity_ = w * h;
    copy.stride_ = w;
    copy.set_window(x_start_, y_start_, w, h);
    if (width() < 0 || height() < 0) {  // the empty matrix stays empty-shaped
      copy.x_end_ = x_end_;
      copy.y_end_ = y_end_;
    }
    copy_region_to(copy);
    return copy;
  }

  // Copies this matrix's elements over the overlap of the two windows into dst (taken by value,
  // so the destination's storage is written). Elements of dst outside the overlap keep their
  // values; nothing is copied when the windows do not meet.
  void copy_region_to(Matrix dst) const {
    Rect_Generic<int> overlap = dst.bounds().intersection(bounds());
    if (overlap.is_empty()) return;
    for (int y = overlap.y; y < overlap.y + overlap.height; ++y) {
      const T* from = row(y) + overlap.x;
      std::copy(from, from + overlap.width, dst.row(y) + overlap.x);
    }
  }

  // A view of the part r of this matrix's storage (same origin and stride; r is not checked
  // against the window). It shares the storage and does not own it: capacity -1.
  Matrix window(const Rect_Generic<int>& r) const {
    Matrix view = *this;  // same origin and stride
    view.capacity_ = -1;
    view.x_start_ = r.x;
    view.y_start_ = r.y;
    view.x_end_ = r.x + r.width - 1;
    view.y_end_ = r.y + r.height - 1;
    if (origin_ != nullptr) view.data_ = row(r.y) + r.x;
    return view;
  }

  // Sets every element of the window to v.
  void fill(T v) const {
    for (int y = y_start_; y <= y_end_; ++y) std::fill(row(y) + x_start_, row(y) + x_end_ + 1, v);
  }

  // Byte planes only: a new float plane with the same window (stride = width) holding the exact
  // value of every byte. Rows are shared among threads (parallel_rows), each writing whole rows.
  Matrix<float> to_float() const requires std::same_as<T, unsigned char>;

  // Float planes only: a new byte plane with the same window; v < 0.1 (and NaN) gives 0,
  // v >= 254.9 gives 255, otherwise v + 0.5 truncated.
  Matrix<unsigned char> to_byte() const requires std::same_as<T, float>;

 private:
  static std::int64_t element_count(int width, int height) {
    std::int64_t n = static_cast<std::int64_t>(width) * height;
    if (width < 0 || height < 0 || n > INT32_MAX) throw Bad_Allocation();
    return n;
  }
  static T* new_storage(std::int64_t n) { return new T[static_cast<std::size_t>(n)]; }
  static T* new_value_storage(std::int64_t n) { return new T[static_cast<std::size_t>(n)](); }

  // Sets the window at (x0, y0) of width x height and places origin so that data holds (x0, y0).
  void set_window(int x0, int y0, int width, int height) {
    x_start_ = x0;
    y_start_ = y0;
    x_end_ = x0 + width - 1;
    y_end_ = y0 + height - 1;
    origin_ = data_ == nullptr ? nullptr : data_ - (static_cast<std::ptrdiff_t>(y0) * stride_ + x0);
  }

  boost::shared_ptr<T> buffer_;
  T* data_ = nullptr;
  int capacity_ = 0;
  T* origin_ = nullptr;
  int stride_ = 0;
  int y_start_ = 0;
  int y_end_ = -2;
  int x_start_ = 0;
  int x_end_ = -2;
};

using Float_Matrix = Matrix<float>;
using Byte_Matrix = Matrix<unsigned char>;

// The two element conversions (byte_matrix.cpp, float_matrix.cpp).
Float_Matrix byte_plane_to_float(const Byte_Matrix& plane);
Byte_Matrix float_plane_to_byte(const Float_Matrix& plane);

template <typename T>
Matrix<float> Matrix<T>::to_float() const requires std::same_as<T, unsigned char> {
  return byte_plane_to_float(*this);
}

template <typename T>
Matrix<unsigned char> Matrix<T>::to_byte() const requires std::same_as<T, float> {
  return float_plane_to_byte(*this);
}
