// Array<T>: a fixed-size array whose element storage is shared between copies.
//
// Copying or assigning an Array shares its elements: writes through one copy are seen through
// the others. Only resize() and clone() copy elements. An Array may also view memory it does
// not own (an empty buffer), e.g. a window onto a mapped file; the owner of that memory keeps
// it alive while the view is used.
//
// Element access is unchecked. Share counts are atomic, so copies may be made and dropped on
// different threads; the elements themselves are not guarded.
#pragma once

#include <algorithm>
#include <boost/checked_delete.hpp>
#include <boost/shared_ptr.hpp>

template <typename T>
class Array {
 public:
  // The empty array: size 0, no data, no buffer.
  Array() = default;

  // n new elements; scalars are left uninitialised, class elements default-constructed.
  // n = 0 gives an array with an (empty) storage of its own; n < 0 gives the empty array.
  explicit Array(int n) {
    if (n < 0) return;
    T* storage = new T[n];
    buffer_.reset(storage, boost::checked_array_deleter<T>());  // frees storage if this throws
    data_ = storage;
    size_ = n;
  }

  // A view of n elements at data owned elsewhere (empty buffer).
  Array(T* data, int n) : size_(n), data_(data) {}

  // n elements at data, kept alive by buffer (which may own more than these elements).
  Array(int n, T* data, boost::shared_ptr<T> buffer)
      : size_(n), data_(data), buffer_(std::move(buffer)) {}

  int size() const { return size_; }
  T* data() const { return data_; }
  const boost::shared_ptr<T>& buffer() const { return buffer_; }
  bool empty() const { return size_ <= 0; }

  T& operator[](int i) const { return data_[i]; }
  T* begin() const { return data_; }
  T* end() const { return data_ + (size_ > 0 ? size_ : 0); }

  // Moves this array (never its other copies) to new storage of n elements holding the first
  // min(n, size) old elements; the rest are uninitialised scalars or default objects. Always
  // reallocates, even when n == size. n < 1 releases the storage and leaves the empty array.
  void resize(int n) {
    if (n < 1) {
      buffer_.reset();
      data_ = nullptr;
      size_ = 0;
      return;
    }
    Array fresh(n);
    std::copy(data_, data_ + std::min(n, std::max(size_, 0)), fresh.data_);
    *this = std::move(fresh);
  }

  // A new array with its own storage holding a copy of every element.
  Array clone() const {
    Array copy(size_ < 0 ? 0 : size_);
    std::copy(begin(), end(), copy.data_);
    return copy;
  }

 private:
  int size_ = 0;
  T* data_ = nullptr;
  boost::shared_ptr<T> buffer_;
};
