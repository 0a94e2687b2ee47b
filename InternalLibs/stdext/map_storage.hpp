// stdx::map_storage<K, T, Compare>: the ordered storage of unique keys under every stdx::map.
//
// Most maps of the engine are small objects read far more often than written, and their keys
// mostly arrive in order.  So members live in one sorted contiguous block (keys and values
// together): lookups are a binary search, iteration walks memory in order, and a key after the
// last one is appended.  A block cannot take keys in any order at any size (each insertion in the
// middle moves the members after it), so once a block of `tree_threshold` members or more must
// change anywhere but at its end, its members move into a balanced tree: n insertions in any
// order cost O(n log n) comparisons and moves, whatever the order of the keys.  A copy of a tree
// smaller than the threshold is a block again.
//
// The block may begin in room its holder lends (stdx::map keeps a new object's members in the
// allocation of its shared block); it moves to a buffer of its own when it must grow.
//
// Unlike std::map, every insertion and erasure may move the members: iterators, pointers and
// references to members are valid only until the next change of the storage.
//
// The interface is the part of std::map's that the engine uses; lookups take any key type that
// Compare orders against K (Compare must be transparent for a key type other than K).
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "stdext/member_array.hpp"

namespace stdx {

// What an unordered assignment keeps of members with equal keys: the first member (as repeated
// insert() would), or the first key with the last value (as repeated insert_or_assign() would).
enum class keep_duplicate { first, last };

// `Threshold` is a parameter only so that benchmarks can measure the two layouts apart.
template <class K, class T, class Compare, std::size_t Threshold = 48>
class map_storage {
 public:
  using key_type = K;
  using mapped_type = T;
  using value_type = std::pair<K, T>;
  using size_type = std::size_t;
  using key_compare = Compare;
  using block_type = std::vector<value_type>;

  // Below this size a block takes keys in any order.  Measured (BM_ObjectLayout in
  // bench/values_bench.cpp, members inserted in random order, then each looked up once): a block
  // is ahead up to about 40 members and a tree beyond, 1.5x at 64 members and 5x at 2048.
  static constexpr size_type tree_threshold = Threshold;

 private:
  // A tree node's member is mutable so that the value can be changed in place; the key never is.
  struct node {
    mutable value_type member;
  };
  struct node_less {
    using is_transparent = void;
    Compare less;
    static const K& key_of(const node& n) noexcept { return n.member.first; }
    template <class Key>
    static const Key& key_of(const Key& k) noexcept {
      return k;
    }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return less(key_of(a), key_of(b));
    }
  };
  using tree_type = std::set<node, node_less>;

 public:
  template <bool Const>
  class basic_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = map_storage::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    basic_iterator() noexcept {}
    // iterator -> const_iterator
    template <bool C = Const, class = std::enable_if_t<C>>
    basic_iterator(const basic_iterator<false>& o) noexcept : in_tree_(o.in_tree_) {
      if (in_tree_) {
        node_ = o.node_;
      } else {
        at_ = o.at_;
      }
    }

    reference operator*() const noexcept { return in_tree_ ? node_->member : *at_; }
    pointer operator->() const noexcept { return &**this; }
    basic_iterator& operator++() noexcept {
      if (in_tree_) {
        ++node_;
      } else {
        ++at_;
      }
      return *this;
    }
    basic_iterator operator++(int) noexcept {
      basic_iterator before = *this;
      ++*this;
      return before;
    }
    basic_iterator& operator--() noexcept {
      if (in_tree_) {
        --node_;
      } else {
        --at_;
      }
      return *this;
    }
    basic_iterator operator--(int) noexcept {
      basic_iterator before = *this;
      --*this;
      return before;
    }
    friend bool operator==(const basic_iterator& a, const basic_iterator& b) noexcept {
      return a.in_tree_ ? a.node_ == b.node_ : a.at_ == b.at_;
    }

   private:
    friend class map_storage;
    friend class basic_iterator<!Const>;
    explicit basic_iterator(value_type* at) noexcept : at_(at) {}
    explicit basic_iterator(typename tree_type::const_iterator n) noexcept
        : node_(n), in_tree_(true) {}
    static_assert(std::is_trivially_copyable_v<typename tree_type::const_iterator>);

    // Two words, so that a type-erased stdx::forward_iterator holds one without allocating.
    union {
      value_type* at_ = nullptr;
      typename tree_type::const_iterator node_;
    };
    bool in_tree_ = false;
  };
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  map_storage() = default;
  explicit map_storage(const Compare& less) : less_(less) {}
  // Empty, with room for `capacity` members at `buffer`, which the holder keeps alive as long as
  // this storage and which the storage never frees (stdx::map places it after its shared block).
  map_storage(const Compare& less, value_type* buffer, size_type capacity)
      : less_(less), block_(buffer, capacity) {}
  // Of two equal keys the first stays, as in std::map.
  map_storage(std::initializer_list<value_type> members) {
    assign_unordered(members.begin(), members.end(), keep_duplicate::first);
  }
  map_storage(const map_storage& o) : less_(o.less_) {
    if (!o.tree_) {
      block_ = o.block_;
    } else if (o.size() < tree_threshold) {
      block_.reserve(o.size());
      for (const node& n : *o.tree_) block_.push_back(value_type(n.member));
    } else {
      tree_ = std::make_unique<tree_type>(*o.tree_);
    }
  }
  // May allocate: members in a lent buffer are moved into one of the storage's own.
  map_storage(map_storage&&) = default;
  map_storage& operator=(const map_storage& o) {
    if (this != &o) *this = map_storage(o);
    return *this;
  }
  map_storage& operator=(map_storage&&) = default;

  // Replaces the members with `members` in any order, keeping one of each run of equal keys.
  // O(n log n) comparisons, O(n) when the keys come in order.
  void assign_unordered(block_type&& members, keep_duplicate keep) {
    assign_unordered(std::make_move_iterator(members.begin()),
                     std::make_move_iterator(members.end()), keep);
  }
  // The same for the members [first, last) (of value_type, or moved from with a move iterator).
  template <class It>
  void assign_unordered(It first, It last, keep_duplicate keep) {
    tree_.reset();
    block_.clear();
    block_.reserve(static_cast<size_type>(std::distance(first, last)));
    for (; first != last; ++first) block_.emplace_back(*first);
    const auto by_key = [this](const value_type& a, const value_type& b) {
      return less_(a.first, b.first);
    };
    const auto not_before = [&by_key](const value_type& a, const value_type& b) {
      return !by_key(a, b);
    };
    if (std::adjacent_find(block_.begin(), block_.end(), not_before) == block_.end()) return;
    std::stable_sort(block_.begin(), block_.end(), by_key);
    // The sort is stable, so each run of equal keys is in the order given.
    auto out = block_.begin();
    for (auto i = block_.begin(); i != block_.end();) {
      auto run_end = std::next(i);
      while (run_end != block_.end() && !by_key(*i, *run_end)) ++run_end;
      if (out != i) out->first = std::move(i->first);
      auto& kept = keep == keep_duplicate::first ? *i : *std::prev(run_end);
      if (&*out != &kept) out->second = std::move(kept.second);
      ++out;
      i = run_end;
    }
    block_.truncate(out);
  }

  key_compare key_comp() const { return less_; }
  size_type size() const noexcept { return tree_ ? tree_->size() : block_.size(); }
  bool empty() const noexcept { return size() == 0; }

  iterator begin() noexcept { return tree_ ? iterator(tree_->begin()) : iterator(block_.data()); }
  iterator end() noexcept {
    return tree_ ? iterator(tree_->end()) : iterator(block_.data() + block_.size());
  }
  const_iterator begin() const noexcept { return const_cast<map_storage*>(this)->begin(); }
  const_iterator end() const noexcept { return const_cast<map_storage*>(this)->end(); }

  // The first member whose key does not order before `key`.
  template <class Key>
  iterator lower_bound(const Key& key) {
    if (tree_) return iterator(tree_->lower_bound(key));
    return iterator(block_lower_bound(key));
  }
  template <class Key>
  const_iterator lower_bound(const Key& key) const {
    return const_cast<map_storage*>(this)->lower_bound(key);
  }
  template <class Key>
  iterator find(const Key& key) {
    auto it = lower_bound(key);
    if (it != end() && less_(key, it->first)) return end();
    return it;
  }
  template <class Key>
  const_iterator find(const Key& key) const {
    return const_cast<map_storage*>(this)->find(key);
  }
  template <class Key>
  size_type count(const Key& key) const {
    return find(key) == end() ? 0 : 1;
  }

  // Inserts T(args...) under `key` when the key is absent; an existing member is left as it is.
  template <class Key, class... Args>
  std::pair<iterator, bool> try_emplace(Key&& key, Args&&... args) {
    return place(key, [&] {
      return value_type(std::piecewise_construct, std::forward_as_tuple(std::forward<Key>(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    });
  }
  template <class Key, class V>
  std::pair<iterator, bool> emplace(Key&& key, V&& v) {
    return try_emplace(std::forward<Key>(key), std::forward<V>(v));
  }
  std::pair<iterator, bool> insert(value_type member) {
    const K& key = member.first;
    return place(key, [&] { return std::move(member); });
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(value_type(*first));
  }
  // The hint is not needed: a key after the last one is always found at once.
  template <class Key, class V>
  iterator emplace_hint(const_iterator, Key&& key, V&& v) {
    return emplace(std::forward<Key>(key), std::forward<V>(v)).first;
  }
  template <class Key, class V>
  std::pair<iterator, bool> insert_or_assign(Key&& key, V&& v) {
    auto r = try_emplace(std::forward<Key>(key), std::forward<V>(v));
    if (!r.second) r.first->second = std::forward<V>(v);
    return r;
  }
  template <class Key, class V>
  iterator insert_or_assign(const_iterator, Key&& key, V&& v) {
    return insert_or_assign(std::forward<Key>(key), std::forward<V>(v)).first;
  }

  template <class Key>
  size_type erase(const Key& key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  // Returns the member after the erased one.
  iterator erase(iterator it) { return erase(const_iterator(it)); }
  iterator erase(const_iterator it) {
    if (tree_) return iterator(tree_->erase(it.node_));
    value_type* at = const_cast<value_type*>(it.at_);
    if (at + 1 != block_.data() + block_.size() && block_.size() >= tree_threshold) {
      const K key = at->first;
      to_tree();
      return iterator(tree_->erase(tree_->find(key)));
    }
    return iterator(block_.erase(at));
  }

  void clear() noexcept {
    tree_.reset();
    block_.clear();
  }

  // True while the members are kept in a tree (for tests of the threshold).
  bool in_tree() const noexcept { return tree_ != nullptr; }

 private:
  template <class Key>
  value_type* block_lower_bound(const Key& key) {
    return std::lower_bound(
        block_.data(), block_.data() + block_.size(), key,
        [this](const value_type& m, const Key& k) { return less_(m.first, k); });
  }

  // Finds `key`, or inserts make() (a member with that key) where it belongs.
  template <class Key, class Make>
  std::pair<iterator, bool> place(const Key& key, Make&& make) {
    if (!tree_) {
      // In-order keys (the common case) cost one comparison.
      if (block_.empty() || less_(block_.back().first, key)) {
        return {iterator(&block_.push_back(make())), true};
      }
      value_type* at = block_lower_bound(key);
      if (!less_(key, at->first)) return {iterator(at), false};  // at < end: the last key >= key
      if (block_.size() < tree_threshold) {
        return {iterator(block_.insert(at, make())), true};
      }
      to_tree();
    }
    auto hint = tree_->lower_bound(key);
    if (hint != tree_->end() && !less_(key, hint->member.first)) return {iterator(hint), false};
    return {iterator(tree_->emplace_hint(hint, node{make()})), true};
  }

  void to_tree() {
    auto tree = std::make_unique<tree_type>(node_less{less_});
    for (value_type& m : block_) tree->emplace_hint(tree->end(), node{std::move(m)});
    block_.reset();
    tree_ = std::move(tree);
  }

  Compare less_;
  detail::member_array<value_type> block_;
  std::unique_ptr<tree_type> tree_;  // null while the members are in the block
};

}  // namespace stdx
