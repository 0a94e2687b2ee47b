// Ranged_Array<T>: an Array<T> indexed from start to end (inclusive) instead of from 0.
//
// Element i, start <= i <= end, lives at origin[i] = data[i - start]. Copies share storage
// (Array's rule); an array may also view memory it does not own (a mapped model file), valid
// only while that memory lives. No locks; share counts are atomic.
#pragma once

#include "production/core/general/array.hpp"

template <typename T>
class Ranged_Array : public Array<T> {
 public:
  // No elements: start 0, end -1, null origin.
  Ranged_Array() = default;

  // A view of the elements start..end at data, owned elsewhere.
  Ranged_Array(T* data, int start, int end)
      : Array<T>(data, end >= start ? end - start + 1 : 0),
        origin_(end >= start ? data - start : nullptr),
        start_(start),
        end_(end) {}

  // New owned storage for start..end (uninitialised scalars); end < start gives an owned empty
  // storage, size 0 and a null origin. start and end are kept as given.
  void allocate(int start, int end) {
    int n = end >= start ? end - start + 1 : 0;
    static_cast<Array<T>&>(*this) = Array<T>(n);
    origin_ = n > 0 ? this->data() - start : nullptr;
    start_ = start;
    end_ = end;
  }

  int start() const { return start_; }
  int end_index() const { return end_; }
  T* origin() const { return origin_; }

  // Unchecked access by range index.
  T& operator[](int i) const { return origin_[i]; }

 private:
  T* origin_ = nullptr;
  int start_ = 0;
  int end_ = -1;
};
