// stdx::vector<T>: a copy-on-write sequence whose copies share one storage.
//
// Copies cost one atomic increment; reading never copies.  Every mutation first detaches: when
// the storage has other holders, this vector gets its own copy of the elements (element copies,
// which for json::value share their contents), and the others see no change.  A default-
// constructed vector shares the process-wide empty storage and allocates on its first mutation.
//
// Thread-safety: copies may be used on different threads at once; one vector object must not be
// mutated by two threads without a lock of their own.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "stdext/shared_object.hpp"

namespace stdx {

template <class T>
class vector {
 public:
  using storage_type = std::vector<T>;
  using value_type = T;
  using size_type = std::size_t;
  using const_iterator = typename storage_type::const_iterator;
  using iterator = const_iterator;

  // Shares the empty storage.
  vector() noexcept : p_(shared_ref<block>::share(empty_block())) {}
  // New unshared storages.
  explicit vector(storage_type&& elements) : p_(make_shared_object<block>(std::move(elements))) {}
  vector(std::initializer_list<T> elements) : p_(make_shared_object<block>(elements)) {}
  vector(size_type n, const T& v) : p_(make_shared_object<block>(n, v)) {}
  template <class It>
  vector(It first, It last) : p_(make_shared_object<block>(first, last)) {}

  vector(const vector&) noexcept = default;
  vector(vector&&) noexcept = default;  // the source reads as empty afterwards
  vector& operator=(const vector&) noexcept = default;
  vector& operator=(vector&& o) noexcept {
    p_.swap(o.p_);
    return *this;
  }

  size_type size() const noexcept { return elements().size(); }
  bool empty() const noexcept { return elements().empty(); }
  const_iterator begin() const noexcept { return elements().begin(); }
  const_iterator end() const noexcept { return elements().end(); }
  const T& operator[](size_type i) const noexcept { return elements()[i]; }
  const T& at(size_type i) const { return elements().at(i); }
  const T& front() const noexcept { return elements().front(); }
  const T& back() const noexcept { return elements().back(); }
  const storage_type& elements() const noexcept { return p_ ? p_->items : empty_block()->items; }

  // The mutable sequence, after copying it when it is shared (or when this vector holds none).
  storage_type& detach() {
    if (!p_ || p_->use_count() != 1) {
      p_ = make_shared_object<block>(elements());
    }
    return p_->items;
  }

  void push_back(const T& v) { detach().push_back(v); }
  void push_back(T&& v) { detach().push_back(std::move(v)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return detach().emplace_back(std::forward<Args>(args)...);
  }
  void pop_back() { detach().pop_back(); }
  void set(size_type i, T v) { detach()[i] = std::move(v); }
  void insert(size_type pos, T v) {
    auto& s = detach();
    s.insert(s.begin() + pos, std::move(v));
  }
  void erase(size_type pos) {
    auto& s = detach();
    s.erase(s.begin() + pos);
  }
  void resize(size_type n) { detach().resize(n); }
  void reserve(size_type n) { detach().reserve(n); }

  // Empties in place when unshared; otherwise lets go of the shared storage and takes a new,
  // empty one of its own.
  void clear() {
    if (p_ && p_->use_count() == 1) {
      p_->items.clear();
    } else {
      p_ = make_shared_object<block>();
    }
  }
  void swap(vector& o) noexcept { p_.swap(o.p_); }

  long use_count() const noexcept { return p_.use_count(); }
  bool shares_storage_with(const vector& o) const noexcept { return p_ == o.p_; }

  friend bool operator==(const vector& a, const vector& b) { return a.elements() == b.elements(); }

 private:
  struct block final : shared_object {
    template <class... Args>
    explicit block(Args&&... args) : items(std::forward<Args>(args)...) {}
    block(std::initializer_list<T> l) : items(l) {}
    storage_type items;
  };
  static block* empty_block() { return immortal_instance<block>(); }

  shared_ref<block> p_;
};

}  // namespace stdx
