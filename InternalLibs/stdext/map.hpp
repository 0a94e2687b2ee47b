// stdx::map<K, T>: a copy-on-write ordered map whose copies share one storage.
//
// Keys are unique and ordered by the storage's stdx::runtime_binary_predicate (by default the
// byte-wise order of the texts).  Copies cost one atomic increment; reading never copies, and
// looking up an absent key for reading yields a shared default T (for json::value, the
// process-wide null value) without inserting it.  Every mutation first detaches, as stdx::vector
// does.  A default-constructed map shares the process-wide empty storage.
//
// The storage (stdx::map_storage) keeps small maps in one sorted block: every mutation may move
// the members, so iterators and references into a map are valid only until it next changes.
//
// Thread-safety: copies may be used on different threads at once; one map object must not be
// mutated by two threads without a lock of their own.
#pragma once

#include <cstddef>
#include <iterator>
#include <new>
#include <string_view>
#include <utility>

#include "stdext/map_storage.hpp"
#include "stdext/runtime_binary_predicate.hpp"
#include "stdext/shared_object.hpp"

namespace stdx {

template <class K, class T>
class map {
 public:
  using key_compare = runtime_binary_predicate<K>;
  using storage_type = map_storage<K, T, key_compare>;
  using key_type = K;
  using mapped_type = T;
  using value_type = typename storage_type::value_type;
  using size_type = std::size_t;
  using const_iterator = typename storage_type::const_iterator;
  using iterator = const_iterator;

  // Shares the empty storage (default comparator).
  map() noexcept : p_(shared_ref<block>::share(empty_block())) {}
  // A new, unshared, empty storage ordered by `comp`.
  explicit map(const key_compare& comp) : p_(make_shared_object<block>(comp)) {}
  map(std::initializer_list<value_type> members) : p_(make_shared_object<block>(members)) {}

  // A new, unshared map of the members [first, last) given in any order (of value_type, or moved
  // from through a move iterator); of equal keys it keeps what `keep` says.  The members sit in
  // the same allocation as the map's shared block, until the map grows.
  template <class It>
  static map from_unordered(It first, It last, keep_duplicate keep,
                            const key_compare& comp = key_compare()) {
    map m(block::with_room(comp, static_cast<size_type>(std::distance(first, last))));
    m.p_->items.assign_unordered(first, last, keep);
    return m;
  }

  map(const map&) noexcept = default;
  map(map&&) noexcept = default;  // the source reads as empty afterwards
  map& operator=(const map&) noexcept = default;
  map& operator=(map&& o) noexcept {
    p_.swap(o.p_);
    return *this;
  }

  size_type size() const noexcept { return members().size(); }
  bool empty() const noexcept { return members().empty(); }
  const_iterator begin() const noexcept { return members().begin(); }
  const_iterator end() const noexcept { return members().end(); }
  const storage_type& members() const noexcept { return p_ ? p_->items : empty_block()->items; }
  key_compare key_comp() const { return members().key_comp(); }

  const_iterator find(const K& key) const { return find_impl(key); }
  const_iterator find(std::string_view key) const { return find_impl(key); }
  const_iterator find(const char* key) const { return find_impl(std::string_view(key)); }
  size_type count(const K& key) const { return find_impl(key) == end() ? 0 : 1; }
  size_type count(std::string_view key) const { return find_impl(key) == end() ? 0 : 1; }
  size_type count(const char* key) const { return count(std::string_view(key)); }

  // The member's value, or the shared default T when the key is absent; never inserts.
  const T& get(const K& key) const { return get_impl(key); }
  const T& get(std::string_view key) const { return get_impl(key); }
  const T& get(const char* key) const { return get_impl(std::string_view(key)); }

  // Detaches, inserts a default T when the key is absent, and returns the member's value.
  T& operator[](const K& key) { return subscript(key); }
  T& operator[](std::string_view key) { return subscript(key); }
  T& operator[](const char* key) { return subscript(std::string_view(key)); }

  // The mutable storage, after copying it when it is shared (or when this map holds none).
  storage_type& detach() {
    if (!p_ || p_->use_count() != 1) {
      p_ = make_shared_object<block>(members());
    }
    return p_->items;
  }

  std::pair<typename storage_type::iterator, bool> insert(value_type member) {
    return detach().insert(std::move(member));
  }
  template <class V>
  std::pair<typename storage_type::iterator, bool> insert_or_assign(const K& key, V&& v) {
    return detach().insert_or_assign(key, std::forward<V>(v));
  }
  size_type erase(const K& key) { return detach().erase(key); }
  size_type erase(std::string_view key) { return detach().erase(key); }
  size_type erase(const char* key) { return erase(std::string_view(key)); }

  // Empties in place when unshared; otherwise takes a new, empty storage of its own with a copy
  // of the current comparator.
  void clear() {
    if (p_ && p_->use_count() == 1) {
      p_->items.clear();
    } else {
      p_ = make_shared_object<block>(members().key_comp());
    }
  }
  void swap(map& o) noexcept { p_.swap(o.p_); }

  long use_count() const noexcept { return p_.use_count(); }
  bool shares_storage_with(const map& o) const noexcept { return p_ == o.p_; }

  // The value that get() yields for an absent key: one per process, made on first use.
  static const T& default_value() { return *immortal_instance<T>(); }

  friend bool operator==(const map& a, const map& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (!(i->first == j->first) || !(i->second == j->second)) return false;
    }
    return true;
  }

 private:
  struct block final : shared_object {
    block() = default;
    explicit block(const key_compare& c) : items(c) {}
    block(const key_compare& c, value_type* room, size_type n) : items(c, room, n) {}
    explicit block(const storage_type& s) : items(s) {}
    block(std::initializer_list<value_type> l) : items(l) {}
    storage_type items;

    // A block followed by room for `n` members, which its storage fills first.
    static shared_ref<block> with_room(const key_compare& c, size_type n) {
      static_assert(sizeof(block) % alignof(value_type) == 0 &&
                    alignof(value_type) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
      void* const raw = ::operator new(sizeof(block) + n * sizeof(value_type));
      auto* const room = reinterpret_cast<value_type*>(static_cast<char*>(raw) + sizeof(block));
      try {
        return shared_ref<block>::adopt(new (raw) block(c, room, n));
      } catch (...) {
        ::operator delete(raw);
        throw;
      }
    }
    // Blocks differ in size (with_room()), so they are freed without one.
    static void* operator new(std::size_t n) { return ::operator new(n); }
    static void* operator new(std::size_t, void* at) noexcept { return at; }
    static void operator delete(void* p) noexcept { ::operator delete(p); }
  };
  static block* empty_block() { return immortal_instance<block>(); }

  template <class Key>
  const_iterator find_impl(const Key& key) const {
    return members().find(key);
  }
  template <class Key>
  const T& get_impl(const Key& key) const {
    auto it = find_impl(key);
    return it == end() ? default_value() : it->second;
  }
  template <class Key>
  T& subscript(const Key& key) {
    return detach().try_emplace(key).first->second;
  }

  explicit map(shared_ref<block> p) noexcept : p_(std::move(p)) {}

  shared_ref<block> p_;
};

}  // namespace stdx
