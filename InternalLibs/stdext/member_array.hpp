// The contiguous members of a stdx::map_storage: a vector that may start in a buffer lent by its
// holder (stdx::map places the first members of a new object right after its shared block, so
// that an object costs one allocation).  Only what map_storage needs; T must be nothrow
// movable.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace stdx::detail {

template <class T>
class member_array {
 public:
  using size_type = std::size_t;

  member_array() noexcept = default;
  // Empty, with room for `capacity` members at `buffer`, which outlives this array and which it
  // never frees.
  member_array(T* buffer, size_type capacity) : data_(buffer), capacity_(checked(capacity)) {}
  member_array(const member_array& o) : member_array() {
    reserve(o.size_);
    std::uninitialized_copy(o.begin(), o.end(), data_);
    size_ = o.size_;
  }
  // Takes over an owned buffer; the members of a lent one are moved into a buffer of its own.
  member_array(member_array&& o) : member_array() { take(std::move(o)); }
  member_array& operator=(const member_array& o) {
    if (this != &o) *this = member_array(o);
    return *this;
  }
  member_array& operator=(member_array&& o) {
    if (this != &o) {
      clear();
      if (o.owned_ || capacity_ < o.size_) release_buffer();
      take(std::move(o));
    }
    return *this;
  }
  ~member_array() {
    clear();
    release_buffer();
  }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& back() noexcept { return data_[size_ - 1]; }

  void reserve(size_type n) {
    if (n > capacity_) grow_to(n);
  }
  T& push_back(T&& v) { return emplace_back(std::move(v)); }
  // Requires: no argument refers to a member of this array.
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) grow_to(next_capacity());
    T* const at = new (data_ + size_) T(std::forward<Args>(args)...);
    ++size_;
    return *at;
  }
  // Inserts `v` before `at` (a position in this array); returns where it now is.
  T* insert(T* at, T&& v) {
    const size_type i = static_cast<size_type>(at - data_);
    if (i == size_) return &push_back(std::move(v));
    if (size_ == capacity_) grow_to(next_capacity());
    T* const p = data_ + i;
    new (data_ + size_) T(std::move(data_[size_ - 1]));
    ++size_;
    std::move_backward(p, data_ + size_ - 2, data_ + size_ - 1);
    *p = std::move(v);
    return p;
  }
  // Removes the member at `at`; returns the position of the next one.
  T* erase(T* at) {
    std::move(at + 1, end(), at);
    truncate(end() - 1);
    return at;
  }
  // Destroys the members from `new_end` on.
  void truncate(T* new_end) noexcept {
    std::destroy(new_end, end());
    size_ = static_cast<std::uint32_t>(new_end - data_);
  }
  void clear() noexcept { truncate(data_); }
  // Empties the array and frees an owned buffer.
  void reset() noexcept {
    clear();
    release_buffer();
    data_ = nullptr;
    capacity_ = 0;
  }

 private:
  size_type next_capacity() const noexcept { return capacity_ < 4 ? 4 : size_type{capacity_} * 2; }
  // Sizes are kept in 32 bits (a map of 4 billion members would not fit in memory anyway).
  static std::uint32_t checked(size_type n) {
    if (n > UINT32_MAX) throw std::length_error("stdx::map: too many members");
    return static_cast<std::uint32_t>(n);
  }

  void grow_to(size_type n) {
    // Moving the members cannot fail half-way (T may be incomplete where the class is named).
    static_assert(std::is_nothrow_move_constructible_v<T>);
    const std::uint32_t capacity = checked(n);
    T* const fresh = std::allocator<T>().allocate(n);
    std::uninitialized_move(begin(), end(), fresh);
    std::destroy(begin(), end());
    release_buffer();
    data_ = fresh;
    capacity_ = capacity;
    owned_ = true;
  }
  void release_buffer() noexcept {
    if (owned_) std::allocator<T>().deallocate(data_, capacity_);
    owned_ = false;
  }
  // Into an empty array that holds no owned buffer (it may keep a lent one large enough).
  void take(member_array&& o) {
    if (o.owned_) {
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
      owned_ = std::exchange(o.owned_, false);
      return;
    }
    if (capacity_ < o.size_) {
      data_ = nullptr;
      capacity_ = 0;
      grow_to(o.size_);
    }
    std::uninitialized_move(o.begin(), o.end(), data_);
    size_ = o.size_;
    o.clear();
  }

  T* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  bool owned_ = false;  // false while empty or in a lent buffer
};

}  // namespace stdx::detail
