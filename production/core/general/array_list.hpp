// Array_List<T>: a growable list whose buffer is shared between copies.
//
// Copies of a list share one buffer: an item appended through one copy is seen through all.
// Items live in C-heap storage; growth follows a fixed rule (capacity 1, 2, 4, ... up to
// 16384, then +8192 at a time), applied whenever count + 1 >= capacity. Growing moves the
// items to new storage (by their move constructor; trivially copyable items by realloc).
// Failure to grow throws Bad_Allocation ("bad allocation") and leaves the list unchanged.
// Appending a run of trivially copyable items at once ends at the capacity that appending
// them one by one would reach, with a single reallocation.
//
// The share count is atomic; the items and the count are not guarded, so one list is written
// by one thread at a time.
#pragma once

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "production/core/general/array.hpp"
#include "production/core/general/bad_allocation.hpp"

template <typename T>
class Array_List {
 public:
  // The list's shared buffer.
  struct buf_t {
    int count = 0;
    int capacity = 0;
    T* items = nullptr;

    buf_t() = default;
    buf_t(const buf_t&) = delete;
    buf_t& operator=(const buf_t&) = delete;
    ~buf_t() {
      for (int i = 0; i < count; ++i) items[i].~T();
      std::free(items);
    }
  };

  // A new list with its own buffer; initial_capacity >= 1 reserves room for that many items.
  explicit Array_List(int initial_capacity = 0) : buf_(boost::make_shared<buf_t>()) {
    if (initial_capacity >= 1) grow_to(initial_capacity);
  }

  int count() const { return buf_->count; }
  int capacity() const { return buf_->capacity; }
  bool empty() const { return buf_->count == 0; }

  T& operator[](int i) const { return buf_->items[i]; }
  T* begin() const { return buf_->items; }
  T* end() const { return buf_->items + buf_->count; }

  void append(const T& item) {
    // Copy first: item may live inside this list's storage, which growth moves.
    T copy(item);
    append(std::move(copy));
  }

  void append(T&& item) {
    buf_t& b = *buf_;
    if (b.count + 1 >= b.capacity) {
      long long grown = std::min<long long>(2LL * b.capacity, b.capacity + 8192LL);
      if (grown < b.count + 1) grown = b.count + 1;
      grow_to(static_cast<int>(grown));
    }
    new (b.items + b.count) T(std::move(item));
    ++b.count;
  }

  // Appends items[0 .. n) in order; they must not lie in this list's own storage. The list
  // ends as n single appends would leave it, capacity included, or unchanged when growing fails.
  void append(const T* items, int n) {
    static_assert(std::is_trivially_copyable_v<T>, "runs are copied byte for byte");
    if (n <= 0) return;
    buf_t& b = *buf_;
    const long long end = static_cast<long long>(b.count) + n;
    long long capacity = b.capacity;
    // A single append grows the list when it finds count >= capacity - 1.
    for (long long at = std::max<long long>(b.count, capacity - 1); at < end;
         at = std::max(at + 1, capacity - 1)) {
      capacity = std::max(at + 1, std::min(2 * capacity, capacity + 8192));
    }
    if (capacity > std::numeric_limits<int>::max()) throw Bad_Allocation();
    if (capacity != b.capacity) grow_to(static_cast<int>(capacity));
    std::memcpy(b.items + b.count, items, static_cast<std::size_t>(n) * sizeof(T));
    b.count = static_cast<int>(end);
  }

  // Destroys every item; the capacity is kept.
  void clear() {
    buf_t& b = *buf_;
    for (int i = 0; i < b.count; ++i) b.items[i].~T();
    b.count = 0;
  }

  // The items as an Array sharing this list's buffer (no item is copied). The Array stays
  // valid until the list grows.
  Array<T> to_array() const {
    return Array<T>(buf_->count, buf_->items, boost::shared_ptr<T>(buf_, buf_->items));
  }

 private:
  void grow_to(int new_capacity) {
    buf_t& b = *buf_;
    std::size_t bytes = static_cast<std::size_t>(new_capacity) * sizeof(T);
    if constexpr (std::is_trivially_copyable_v<T>) {
      void* moved = std::realloc(b.items, bytes);
      if (moved == nullptr) throw Bad_Allocation();
      b.items = static_cast<T*>(moved);
    } else {
      T* fresh = static_cast<T*>(std::malloc(bytes));
      if (fresh == nullptr) throw Bad_Allocation();
      for (int i = 0; i < b.count; ++i) {
        new (fresh + i) T(std::move(b.items[i]));
        b.items[i].~T();
      }
      std::free(b.items);
      b.items = fresh;
    }
    b.capacity = new_capacity;
  }

  boost::shared_ptr<buf_t> buf_;
};
