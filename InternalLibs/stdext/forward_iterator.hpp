// stdx::forward_iterator<T>: a forward iterator over elements read as T, whatever container and
// iterator type lie underneath.
//
// Ranges cross virtual interfaces (the push framework hands runs of elements to handlers) as a
// pair of these.  Reading builds a new T from the element the wrapped iterator points at
// (`T(element)`), so a range of stored values can be read as a range of another type, converting
// each element only when it is read.
//
// How the wrapped iterator is held (invisible to users, chosen by its type):
//   - a contiguous iterator (a vector's, a pointer) is kept as the address of its element:
//     stepping and comparing are inline, reading is one call through a table of functions;
//   - another trivially copyable one that fits (a map's, a position in a pusher's buffer) is
//     kept as plain bytes beside that table: copies and moves are byte copies;
//   - any other sits in an object with virtual operations (forward_base), inline when it fits.
// Walking and copying ranges therefore allocates nothing for the common iterators, and a walk
// over a complete vector costs one indirect call per element.
//
// Rules:
//   - every iterator holds its own object (small ones inline, larger ones on the heap); two
//     iterators never share it, so a copy advances independently of its source;
//   - two iterators compare equal only when they wrap the same iterator type and those wrapped
//     iterators are equal; iterators of different kinds never do, so both ends of a range must
//     come from the same kind of iterator over the same container;
//   - a range whose ends are equal is empty (for the push framework: the end of a stream);
//   - the iterator owns nothing of the container: it is valid while the container lives and is
//     not changed in a way that invalidates the wrapped iterator.
// A default-constructed or moved-from iterator holds nothing: it equals only another such
// iterator, and reading or advancing it is a broken precondition.
//
// Thread-safety: one iterator object is used by one thread at a time.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace stdx {

namespace detail {
// Reads an element as T from a constant reference, so that a mutable iterator over standard
// strings is copied from, never moved or swapped out of.
template <class T, class E>
T read_as(const E& element) {
  return T(element);
}
}  // namespace detail

template <class T>
class forward_iterator {
 public:
  using value_type = T;
  using reference = T;
  using pointer = void;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::input_iterator_tag;

  // The abstract object that hides the wrapped iterator.
  struct forward_base {
    virtual ~forward_base() = default;
    // A new heap object of the same dynamic type at the same position.
    virtual forward_base* clone() const = 0;
    // The same, built in `where` (room for inline_size bytes) when it fits there, else on the
    // heap: held where the original would have been made.
    virtual forward_base* clone_into(void* where) const = 0;
    // Moves this object into `where` (same condition) and returns the new one.
    virtual forward_base* move_into(void* where) noexcept = 0;
    // A T built from the element at the position.
    virtual T dereference() const = 0;
    virtual void increment() = 0;
    // Precondition: `other` has this object's dynamic type (checked by the caller through
    // iterator_type).
    virtual bool equal(const forward_base& other) const = 0;

    const std::type_info* iterator_type = nullptr;
  };

  // Objects up to this size live inside the iterator instead of on the heap: the common wrapped
  // iterators (a vector's, a map's, a position in a pusher's buffer) all fit, so walking and
  // copying ranges allocates nothing.
  static constexpr std::size_t inline_size = 4 * sizeof(void*);

  // The object over one iterator type It.
  template <class It>
  struct forward_obj final : forward_base {
    static constexpr bool fits = sizeof(It) + 2 * sizeof(void*) <= inline_size &&
                                 alignof(It) <= alignof(std::max_align_t) &&
                                 std::is_nothrow_move_constructible_v<It>;

    explicit forward_obj(const It& it) : wrapped(it) { this->iterator_type = &typeid(It); }
    explicit forward_obj(It&& it) : wrapped(std::move(it)) { this->iterator_type = &typeid(It); }
    forward_base* clone() const override { return new forward_obj(wrapped); }
    forward_base* clone_into(void* where) const override {
      if constexpr (fits && sizeof(forward_obj) <= inline_size) {
        return new (where) forward_obj(wrapped);
      } else {
        return clone();
      }
    }
    forward_base* move_into(void* where) noexcept override {
      if constexpr (fits) {
        return new (where) forward_obj(std::move(wrapped));
      } else {
        return nullptr;  // never called: such objects live on the heap
      }
    }
    T dereference() const override { return detail::read_as<T>(*wrapped); }
    void increment() override { ++wrapped; }
    bool equal(const forward_base& other) const override {
      return wrapped == static_cast<const forward_obj&>(other).wrapped;
    }

    It wrapped;
  };

  forward_iterator() noexcept = default;

  // Wraps a copy of `it`.  Any iterator whose elements convert to T.
  template <class It>
  requires(!std::is_same_v<std::remove_cvref_t<It>, forward_iterator> &&
           std::is_constructible_v<T, const std::remove_cvref_t<decltype(*std::declval<It&>())>&> &&
           requires(It i) {
             ++i;
             i == i;
           }) forward_iterator(It it) {
    if constexpr (std::contiguous_iterator<It>) {
      ops_ = &contiguous_table<It>::ops;
      pos_ = reinterpret_cast<const unsigned char*>(std::to_address(it));
    } else if constexpr (plain_fits<It>) {
      ops_ = &plain_table<It>::ops;
      new (local_) It(std::move(it));
    } else {
      using obj = forward_obj<It>;
      if constexpr (obj::fits && sizeof(obj) <= inline_size) {
        obj_ = new (local_) obj(std::move(it));
      } else {
        obj_ = new obj(std::move(it));
      }
    }
  }

  forward_iterator(const forward_iterator& o) { copy_from(o); }
  forward_iterator(forward_iterator&& o) noexcept { move_from(o); }
  forward_iterator& operator=(const forward_iterator& o) {
    if (this != &o) {
      reset();
      copy_from(o);
    }
    return *this;
  }
  forward_iterator& operator=(forward_iterator&& o) noexcept {
    if (this != &o) {
      reset();
      move_from(o);
    }
    return *this;
  }
  ~forward_iterator() { reset(); }

  // A new T on every read.
  T operator*() const {
    if (ops_) return ops_->read(ops_->stride != 0 ? static_cast<const void*>(pos_) : local_);
    return obj_->dereference();
  }
  forward_iterator& operator++() {
    if (!ops_) {
      obj_->increment();
    } else if (ops_->stride != 0) {
      pos_ += ops_->stride;
    } else {
      ops_->step(local_);
    }
    return *this;
  }
  forward_iterator operator++(int) {
    forward_iterator before(*this);
    ++*this;
    return before;
  }

  friend bool operator==(const forward_iterator& a, const forward_iterator& b) {
    if (a.ops_ || b.ops_) {
      if (!a.ops_ || !b.ops_) return false;
      // One table per wrapped type, unless the type's table was built in two binaries.
      if (a.ops_ != b.ops_ && *a.ops_->type != *b.ops_->type) return false;
      return a.ops_->stride != 0 ? a.pos_ == b.pos_ : a.ops_->same(a.local_, b.local_);
    }
    if (!a.obj_ || !b.obj_) return !a.obj_ && !b.obj_;
    // The type test comes first, so equal() only ever sees its own dynamic type.
    return *a.obj_->iterator_type == *b.obj_->iterator_type && a.obj_->equal(*b.obj_);
  }

  // The element at the position when the wrapped iterator is of type It and held without a
  // virtual object (a contiguous or small plain one); null otherwise.  For readers that can take
  // stored elements as they are instead of reading each one as a new T.
  template <class It>
  const std::remove_reference_t<decltype(*std::declval<const It&>())>* peek() const noexcept {
    if (!ops_ || *ops_->type != typeid(It)) return nullptr;
    if constexpr (std::contiguous_iterator<It>) {
      using element = std::remove_reference_t<decltype(*std::declval<const It&>())>;
      return reinterpret_cast<const element*>(pos_);
    } else if constexpr (plain_fits<It>) {
      return &*plain_table<It>::held(local_);
    } else {
      return nullptr;
    }
  }

  // The std::type_info of the wrapped iterator (null when the iterator holds nothing).
  const std::type_info* iterator_type() const noexcept {
    if (ops_) return ops_->type;
    return obj_ ? obj_->iterator_type : nullptr;
  }

 private:
  // The operations of a wrapped iterator held without a virtual object.  `stride` is the element
  // size of a contiguous iterator (held as its element's address, stepped and compared inline);
  // 0 for a plain one (held as bytes in local_, stepped and compared through `step` and `same`).
  struct plain_ops {
    const std::type_info* type;
    std::size_t stride;
    T (*read)(const void* at);
    void (*step)(void* at);
    bool (*same)(const void* a, const void* b);
  };

  // Plain iterators are copied as exactly plain_size bytes (the positions this is made for hold
  // two words at most); larger ones take the virtual path.
  static constexpr std::size_t plain_size = 2 * sizeof(void*);
  template <class It>
  static constexpr bool plain_fits = std::is_trivially_copyable_v<It> && sizeof(It) <= plain_size &&
                                     alignof(It) <= alignof(std::max_align_t);

  template <class It>
  struct contiguous_table {
    using element = std::remove_reference_t<decltype(*std::declval<const It&>())>;
    static T read(const void* at) { return detail::read_as<T>(*static_cast<const element*>(at)); }
    static inline const plain_ops ops{&typeid(It), sizeof(element), &read, nullptr, nullptr};
  };

  template <class It>
  struct plain_table {
    static const It& held(const void* at) { return *std::launder(static_cast<const It*>(at)); }
    static T read(const void* at) { return detail::read_as<T>(*held(at)); }
    static void step(void* at) { ++*std::launder(static_cast<It*>(at)); }
    static bool same(const void* a, const void* b) { return held(a) == held(b); }
    static inline const plain_ops ops{&typeid(It), 0, &read, &step, &same};
  };

  bool is_local() const noexcept {
    return static_cast<const void*>(obj_) == static_cast<const void*>(local_);
  }
  void reset() noexcept {
    // Plain and contiguous iterators are trivially destructible.
    ops_ = nullptr;
    if (is_local()) {
      obj_->~forward_base();
    } else {
      delete obj_;
    }
    obj_ = nullptr;
  }
  // Copies a contiguous or plain iterator: the address alone, or the held bytes.
  void copy_held(const forward_iterator& o) noexcept {
    ops_ = o.ops_;
    if (ops_->stride != 0) {
      pos_ = o.pos_;
    } else {
      std::memcpy(local_, o.local_, plain_size);
    }
  }
  void copy_from(const forward_iterator& o) {
    if (o.ops_) return copy_held(o);
    if (o.obj_) obj_ = o.obj_->clone_into(local_);
  }
  void move_from(forward_iterator& o) noexcept {
    if (o.ops_) {
      copy_held(o);
      o.ops_ = nullptr;
    } else if (o.is_local()) {
      obj_ = o.obj_->move_into(local_);
      o.reset();
    } else {
      obj_ = std::exchange(o.obj_, nullptr);
    }
  }

  forward_base* obj_ = nullptr;
  const plain_ops* ops_ = nullptr;
  union {
    alignas(std::max_align_t) unsigned char local_[inline_size];
    const unsigned char* pos_;  // the element of a contiguous iterator
  };
};

}  // namespace stdx
