// Where the pull encoders take a container's elements from: a puller, or an existing array or
// object read in place.
//
// A source over a puller reads existing content in place as long as the puller walks it
// (detail::next_existing: the puller advances and settles exactly as when pulled, but no
// value_puller is made per element), and pulls otherwise.  A source over an existing container
// (an element of one read in place) walks it directly.  Either way the consumer gets each
// element as a `const value&` or a `const value_puller&`, and needs no allocation nor share
// count for elements read in place.
//
// Thread-safety: a source belongs to the one encoder that uses it.
#pragma once

#include <optional>
#include <utility>

#include "json/pull_types.hpp"

namespace json::detail {

// A string, binary, array or object element's content as the encoders take it: its puller, or
// the existing content read in place (valid as long as `v`).  Each requires the matching kind.
inline const string_puller& string_of(const value_puller& v) {
  return boost::get<string_puller>(v.variant());
}
inline const stdx::const_string* string_of(const value& v) { return &v.get_string(); }
inline const binary_puller& binary_of(const value_puller& v) {
  return boost::get<binary_puller>(v.variant());
}
inline const stdx::binary* binary_of(const value& v) { return &v.get_binary(); }
inline const array_puller& array_of(const value_puller& v) {
  return boost::get<array_puller>(v.variant());
}
inline const array_type* array_of(const value& v) { return &v.get_array(); }
inline const object_puller& object_of(const value_puller& v) {
  return boost::get<object_puller>(v.variant());
}
inline const object_type* object_of(const value& v) { return &v.get_object(); }

class array_source {
 public:
  explicit array_source(array_puller p) : puller_(std::in_place, std::move(p)) {}
  // Requires: `a` outlives the source.
  explicit array_source(const array_type* a) : pos_(a->begin()), end_(a->end()) {}

  // The puller, or nullptr for an existing array read in place.
  array_puller* puller() { return puller_ ? &*puller_ : nullptr; }
  // Existing arrays only: the number of elements not yet read.
  std::size_t direct_size() const { return static_cast<std::size_t>(end_ - pos_); }

  // Calls f(element) with the next element (a value or a value_puller, valid during the call and
  // for as long as the source lives); false at the end.
  template <class F>
  bool next(F&& f) {
    if (!puller_) {
      if (pos_ == end_) return false;
      f(*pos_++);
      return true;
    }
    if (auto e = next_existing(*puller_, keep_)) {
      if (!*e) return false;
      f(**e);
      return true;
    }
    auto e = (*puller_)();
    if (!e) return false;
    pulled_ = std::move(*e);
    f(*pulled_);
    return true;
  }

 private:
  std::optional<array_puller> puller_;
  // Shares what next_existing walks.
  array_type keep_;
  // The element last pulled.
  std::optional<value_puller> pulled_;
  array_type::const_iterator pos_{};
  array_type::const_iterator end_{};
};

class object_source {
 public:
  explicit object_source(object_puller p) : puller_(std::in_place, std::move(p)) {}
  // Requires: `o` outlives the source.
  explicit object_source(const object_type* o) : pos_(o->begin()), end_(o->end()) {}

  // Calls f(key, value) with the next member: the key a const stdx::const_string& (valid as long
  // as the source lives), the value a value or a value_puller; false at the end.
  template <class F>
  bool next(F&& f) {
    if (!puller_) {
      if (pos_ == end_) return false;
      const auto& [key, v] = *pos_++;
      f(key, v);
      return true;
    }
    if (auto m = next_existing(*puller_, keep_)) {
      if (!*m) return false;
      f((*m)->first, (*m)->second);
      return true;
    }
    auto m = (*puller_)();
    if (!m) return false;
    pulled_ = std::move(*m);
    f(std::as_const(pulled_->first), std::as_const(pulled_->second));
    return true;
  }

 private:
  std::optional<object_puller> puller_;
  // Shares what next_existing walks.
  object_type keep_;
  // The member last pulled.
  std::optional<object_puller::item_type> pulled_;
  object_type::const_iterator pos_{};
  object_type::const_iterator end_{};
};

}  // namespace json::detail
