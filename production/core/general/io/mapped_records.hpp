// A bounded cursor over a model file mapped whole: a stream of fixed-size records from the start
// of the file, and a data area (from an offset the records name) that array references point
// into. Model files are outside input, so every read and every reference is checked against the
// mapping before it is used; nothing outside it is ever touched. A failed check calls the
// reader's own `fail` with the line that reader reports for that check.
//
// The file format promises no alignment of its arrays: an array whose bytes are aligned for its
// element type is returned as a window onto the mapping (which must outlive it), any other as an
// owned copy.
#pragma once

#include <cstdint>
#include <cstring>

#include "production/core/general/array.hpp"

template <typename T>
bool is_aligned(const T* p) {
  return reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0;
}

// count elements at p: a window onto them when p is aligned for T, else an owned copy.
template <typename T>
Array<T> window_or_copy(T* p, int count) {
  if (count == 0) return Array<T>();
  if (is_aligned(p)) return Array<T>(p, count);
  Array<T> copy(count);
  std::memcpy(copy.data(), p, static_cast<std::size_t>(count) * sizeof(T));
  return copy;
}

class Mapped_Records {
 public:
  using Fail = void (*)(int line);  // must not return
  // The lines `fail` is given for a short read, a count the stream cannot hold, a data offset
  // past the end, and an array reference outside the data area.
  struct Fail_Lines {
    int read, count, data_offset, array;
  };

  Mapped_Records(const unsigned char* base, std::uint32_t size, Fail fail, Fail_Lines lines)
      : base_(base), size_(size), fail_(fail), lines_(lines) {}

  template <typename T>
  T read() {
    if (size_ - position_ < sizeof(T)) failed(lines_.read);
    T value;
    std::memcpy(&value, base_ + position_, sizeof(T));
    position_ += sizeof(T);
    return value;
  }

  std::int64_t stream_left() const { return static_cast<std::int64_t>(size_) - position_; }

  // A count of records of at least min_bytes each that the rest of the stream can hold.
  int read_count(std::int64_t min_bytes) {
    const auto count = read<std::int32_t>();
    if (count > 0 && count * min_bytes > stream_left()) failed(lines_.count);
    return count;
  }

  void set_data_offset(std::uint32_t offset) {
    if (offset > size_) failed(lines_.data_offset);
    data_ = base_ + offset;
    data_size_ = size_ - offset;
  }

  // The bytes of count elements of T at offset in the data area.
  template <typename T>
  T* data_at(std::uint32_t offset, std::int64_t count) {
    if (count < 0 || offset > data_size_ ||
        count * static_cast<std::int64_t>(sizeof(T)) > data_size_ - offset) {
      failed(lines_.array);
    }
    return const_cast<T*>(reinterpret_cast<const T*>(data_ + offset));
  }

  // count elements of T at offset in the data area: a window when aligned, else a copy.
  template <typename T>
  Array<T> elements(std::uint32_t offset, std::int64_t count) {
    return window_or_copy(data_at<T>(offset, count), static_cast<int>(count));
  }

 private:
  [[noreturn]] void failed(int line) const {
    fail_(line);
    __builtin_unreachable();
  }

  const unsigned char* base_;
  std::uint32_t size_;
  Fail fail_;
  Fail_Lines lines_;
  std::uint32_t position_ = 0;
  const unsigned char* data_ = nullptr;
  std::uint32_t data_size_ = 0;
};
