// stdx::forward_iterator<T>: a forward iterator over elements read as T, whatever container and
// iterator type lie underneath.
//
// Ranges cross virtual interfaces (the push framework hands runs of elements to handlers) as a
// pair of these.  The wrapped iterator sits in a heap object with virtual operations; reading
// builds a new T from the element it points at (`T(element)`), so a range of stored values can
// be read as a range of another type, converting each element only when it is read.
//
// Rules:
//   - every construction and every copy allocates one small object; two iterators never share
//     it, so a copy advances independently of its source;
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
    // A new object of the same dynamic type at the same position.
    virtual forward_base* clone() const = 0;
    // A T built from the element at the position.
    virtual T dereference() const = 0;
    virtual void increment() = 0;
    // Precondition: `other` has this object's dynamic type (checked by the caller through
    // iterator_type).
    virtual bool equal(const forward_base& other) const = 0;

    const std::type_info* iterator_type = nullptr;
  };

  // The object over one iterator type It.
  template <class It>
  struct forward_obj final : forward_base {
    explicit forward_obj(const It& it) : wrapped(it) { this->iterator_type = &typeid(It); }
    forward_base* clone() const override { return new forward_obj(wrapped); }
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
           }) forward_iterator(It it)
      : obj_(new forward_obj<It>(std::move(it))) {}

  forward_iterator(const forward_iterator& o) : obj_(o.obj_ ? o.obj_->clone() : nullptr) {}
  forward_iterator(forward_iterator&& o) noexcept = default;
  forward_iterator& operator=(const forward_iterator& o) {
    if (this != &o) obj_.reset(o.obj_ ? o.obj_->clone() : nullptr);
    return *this;
  }
  forward_iterator& operator=(forward_iterator&& o) noexcept = default;
  ~forward_iterator() = default;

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
  std::unique_ptr<forward_base> obj_;
};

}  // namespace stdx
