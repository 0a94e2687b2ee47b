// stdx::forward_iterator<T>: a forward iterator over elements read as T, whatever container and
// iterator type lie underneath.
//
// Ranges cross virtual interfaces (the push framework hands runs of elements to handlers) as a
// pair of these.  The wrapped iterator sits in a heap object with virtual operations; reading
// builds a new T from the element it points at (`T(element)`), so a range of stored values can
// be read as a range of another type, converting each element only when it is read.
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
    // The same, built in `where` (room for inline_size bytes); only for objects that fit.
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
      if constexpr (fits) {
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
    using obj = forward_obj<It>;
    if constexpr (obj::fits && sizeof(obj) <= inline_size) {
      obj_ = new (local_) obj(std::move(it));
    } else {
      obj_ = new obj(std::move(it));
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
  T operator*() const { return obj_->dereference(); }
  forward_iterator& operator++() {
    obj_->increment();
    return *this;
  }
  forward_iterator operator++(int) {
    forward_iterator before(*this);
    obj_->increment();
    return before;
  }

  friend bool operator==(const forward_iterator& a, const forward_iterator& b) {
    if (!a.obj_ || !b.obj_) return !a.obj_ && !b.obj_;
    // The type test comes first, so equal() only ever sees its own dynamic type.
    return *a.obj_->iterator_type == *b.obj_->iterator_type && a.obj_->equal(*b.obj_);
  }

  // The std::type_info of the wrapped iterator (null when the iterator holds nothing).
  const std::type_info* iterator_type() const noexcept {
    return obj_ ? obj_->iterator_type : nullptr;
  }

 private:
  bool is_local() const noexcept {
    return static_cast<const void*>(obj_) == static_cast<const void*>(local_);
  }
  void reset() noexcept {
    if (is_local()) {
      obj_->~forward_base();
    } else {
      delete obj_;
    }
    obj_ = nullptr;
  }
  void copy_from(const forward_iterator& o) {
    if (!o.obj_) return;
    obj_ = o.is_local() ? o.obj_->clone_into(local_) : o.obj_->clone();
  }
  void move_from(forward_iterator& o) noexcept {
    if (o.is_local()) {
      obj_ = o.obj_->move_into(local_);
      o.reset();
    } else {
      obj_ = std::exchange(o.obj_, nullptr);
    }
  }

  forward_base* obj_ = nullptr;
  alignas(std::max_align_t) unsigned char local_[inline_size];
};

}  // namespace stdx
