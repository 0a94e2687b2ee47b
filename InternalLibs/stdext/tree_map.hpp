// stdx::tree_map: a forest kept in key order.
//
// WHAT THIS REPRESENTS: an ordered map from Key to T in which every entry may name another
// entry as its parent.  Iteration visits the entries depth first: each parent before its
// descendants, the subtree of one child complete before its next sibling, the children of one
// parent (and the roots) in key order.  Re-parenting an entry moves its whole subtree.
//
// Two structures hold it: the master map (key -> entry: parent, index position, value) and the
// index set (positions of master entries in hierarchy order).  The hierarchy order compares two
// entries by walking up their ancestors to the first pair of siblings and comparing their keys,
// so a comparison costs O(depth^2) key-free steps and one key comparison.
//
// Requires: a strict weak order on Key.  Refusals: set_parent to the entry itself or to one of
// its descendants throws std::invalid_argument and changes nothing (no cycle can be built).  The
// invariants (every entry once in the index set) are checked with TD_ASSERT.
//
// Iterators and references stay valid until their entry's map is destroyed or moved; insert
// and set_parent invalidate no iterator.
//
// Thread-safety: none of its own; one map belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "applog/assert.hpp"

namespace stdx {

template <class Key, class T, class Compare = std::less<Key>>
class tree_map {
  struct entry;
  using master_map_type = std::map<Key, entry, Compare>;
  using node = typename master_map_type::iterator;

  // The hierarchy order over master positions (a root's parent is empty).
  class hierarchy_order {
   public:
    explicit hierarchy_order(const Compare& key_less) : key_less_(key_less) {}

    bool operator()(node a, node b) const {
      while (a->second.parent != b->second.parent) {
        const std::optional<node>& pa = a->second.parent;
        const std::optional<node>& pb = b->second.parent;
        if (pb && *pb == a) return true;
        if (pa && *pa == b) return false;
        if (!pb || (pa && is_ancestor(*pb, *pa)))
          a = *pa;  // b sits higher: lift a
        else if (!pa || is_ancestor(*pa, *pb))
          b = *pb;  // a sits higher: lift b
        else
          a = *pa, b = *pb;
      }
      return key_less_(a->first, b->first);
    }

   private:
    Compare key_less_;
  };
  using index_set_type = std::set<node, hierarchy_order>;

  struct entry {
    std::optional<node> parent;  // empty: a root
    typename index_set_type::iterator index;
    T value;
  };

  template <bool Const>
  class basic_iterator {
    using owner_type = std::conditional_t<Const, const tree_map, tree_map>;
    using value_ref = std::conditional_t<Const, const T&, T&>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using difference_type = std::ptrdiff_t;
    using value_type = std::pair<const Key, T>;
    using reference = std::pair<const Key&, value_ref>;
    using pointer = void;

    basic_iterator() = default;
    // A mutable iterator converts to a const one.
    template <bool Other>
    requires(Const && !Other) basic_iterator(const basic_iterator<Other>& other)
        : owner_(other.owner_), node_(other.node_) {}

    const Key& key() const { return node_->first; }
    value_ref value() const { return node_->second.value; }
    reference operator*() const { return {node_->first, node_->second.value}; }

    // The parent entry, or end() for a root.
    basic_iterator parent() const {
      const std::optional<node>& p = node_->second.parent;
      return p ? basic_iterator(owner_, *p) : owner_->end();
    }

    basic_iterator& operator++() {
      const auto next = std::next(node_->second.index);
      node_ = next == owner_->index_.end() ? owner_->master_map_end() : *next;
      return *this;
    }
    basic_iterator operator++(int) {
      basic_iterator before = *this;
      ++*this;
      return before;
    }

    friend bool operator==(const basic_iterator& a, const basic_iterator& b) {
      return a.node_ == b.node_;
    }

   private:
    friend class tree_map;
    template <bool>
    friend class basic_iterator;

    basic_iterator(owner_type* owner, node n) : owner_(owner), node_(n) {}

    owner_type* owner_ = nullptr;
    node node_{};
  };

 public:
  using key_type = Key;
  using mapped_type = T;
  using size_type = std::size_t;
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  explicit tree_map(const Compare& key_less = Compare())
      : master_map_(key_less), index_(hierarchy_order(key_less)) {}
  tree_map(const tree_map&) = delete;
  tree_map& operator=(const tree_map&) = delete;
  tree_map(tree_map&&) = default;
  tree_map& operator=(tree_map&&) = default;

  size_type size() const { return master_map_.size(); }
  bool empty() const { return master_map_.empty(); }

  iterator begin() { return index_.empty() ? end() : iterator(this, *index_.begin()); }
  iterator end() { return iterator(this, master_map_.end()); }
  const_iterator begin() const {
    return index_.empty() ? end() : const_iterator(this, *index_.begin());
  }
  const_iterator end() const { return const_iterator(this, master_map_end()); }

  iterator find(const Key& key) { return iterator(this, master_map_.find(key)); }
  const_iterator find(const Key& key) const {
    return const_iterator(this, const_cast<master_map_type&>(master_map_).find(key));
  }

  // Adds a root; when `key` is present already, names that entry and changes nothing.
  std::pair<iterator, bool> insert(const Key& key, T value) {
    auto [it, made] = master_map_.try_emplace(key, entry{std::nullopt, {}, std::move(value)});
    if (!made) return {iterator(this, it), false};
    std::pair<typename index_set_type::iterator, bool> ipair;
    try {
      ipair = index_.insert(it);
    } catch (...) {
      master_map_.erase(it);
      throw;
    }
    if (!ipair.second) master_map_.erase(it);
    check(ipair.second, "ipair.second");
    it->second.index = ipair.first;
    return {iterator(this, it), true};
  }

  // Makes `parent` the parent of `child` (end(): makes `child` a root), moving child's subtree.
  // std::invalid_argument when `child` is end(), or `parent` is `child` or one of its
  // descendants; nothing changes then.
  void set_parent(iterator child, iterator parent) {
    if (child.node_ == master_map_.end()) throw std::invalid_argument("child is end");
    const node c = child.node_;
    const std::optional<node> p =
        parent.node_ == master_map_.end() ? std::nullopt : std::optional<node>(parent.node_);
    if (c->second.parent == p) return;
    if (p && *p == c) throw std::invalid_argument("child != parent");
    if (p && is_ancestor(c, *p))
      throw std::invalid_argument("!parent.it->second.descendent_of(child.it,master_map.end())");

    // In pre-order the subtree is one run from the child on.
    auto last = std::next(c->second.index);
    while (last != index_.end() && is_ancestor(c, *last)) ++last;
    std::vector<typename index_set_type::node_type> moved;
    moved.reserve(static_cast<std::size_t>(std::distance(c->second.index, last)));
    for (auto i = c->second.index; i != last;) moved.push_back(index_.extract(i++));

    c->second.parent = p;
    // The run stays one run in the same order: each goes right after the one before.
    auto hint = index_.end();
    for (auto& handle : moved) {
      const node n = handle.value();
      bool inserted = true;
      typename index_set_type::iterator at;
      if (hint == index_.end()) {
        auto result = index_.insert(std::move(handle));
        at = result.position;
        inserted = result.inserted;
      } else {
        at = index_.insert(hint, std::move(handle));
        inserted = handle.empty();
      }
      check(inserted, "ipair.second");
      n->second.index = at;
      hint = std::next(at);
    }
    check(master_map_.size() == index_.size(), "master_map.size() == index_set.size()");
  }

  // Whether `ancestor` is a proper ancestor of `entry` (false for end() on either side).
  bool descendent_of(const_iterator entry, const_iterator ancestor) const {
    if (entry.node_ == master_map_end() || ancestor.node_ == master_map_end()) return false;
    return is_ancestor(ancestor.node_, entry.node_);
  }

 private:
  // Whether x is a proper ancestor of y.
  static bool is_ancestor(node x, node y) {
    for (std::optional<node> p = y->second.parent; p; p = (*p)->second.parent)
      if (*p == x) return true;
    return false;
  }

  static void check(bool ok, const char* text) {
    if (!ok) applog::assertion_failed(text, __FILE__, __PRETTY_FUNCTION__, __LINE__);
  }

  node master_map_end() const { return const_cast<master_map_type&>(master_map_).end(); }

  master_map_type master_map_;
  index_set_type index_;
};

}  // namespace stdx
