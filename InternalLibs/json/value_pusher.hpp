// json::value_pusher: the push side of a json::value, the same eight kinds with a pusher in
// place of each string, binary, array and object.
//
// A decoder hands one out as soon as it knows the kind of the value it reads; the consumer looks
// at the kind and attaches handlers to the pusher inside, or waits and reads final_value().
// Scalars (null, boolean, integer, real) are always complete.  Copies copy a scalar and share a
// pusher.  A value pusher made from a json::value shares its storage: only the top level gets a
// pusher state; nested values are converted when a consumer reads them.
//
// Thread-safety: as json/basic_pusher.hpp.
#pragma once

#include <boost/variant/get.hpp>
#include <boost/variant/variant.hpp>
#include <concepts>
#include <cstdint>
#include <typeinfo>

#include "json/typed_pushers.hpp"
#include "json/value.hpp"

namespace json {

class value_pusher {
 public:
  // Index n is kind n of json::value.
  using variant_type = boost::variant<null_type, bool, std::int64_t, double, string_pusher,
                                      binary_pusher, array_pusher, object_pusher>;

  // Null.
  value_pusher() noexcept = default;
  value_pusher(null_type) noexcept {}
  value_pusher(bool b) noexcept : v_(b) {}
  template <std::integral I>
  requires(!std::is_same_v<I, bool>) value_pusher(I i)
  noexcept : v_(static_cast<std::int64_t>(i)) {}
  value_pusher(double r) noexcept : v_(r) {}
  // Shares the pusher.
  value_pusher(const string_pusher& p) noexcept : v_(p) {}
  value_pusher(const binary_pusher& p) noexcept : v_(p) {}
  value_pusher(const array_pusher& p) noexcept : v_(p) {}
  value_pusher(const object_pusher& p) noexcept : v_(p) {}
  // Scalars copied; a string, binary, array or object becomes a complete pusher sharing it.
  // (Inline: reading a complete array as value pushers makes one per element.)
  value_pusher(const value& v) : v_(from_value(v)) {}
  // No implicit pointer-to-bool conversions.
  template <class T>
  value_pusher(T*) = delete;

  json::kind kind() const noexcept { return static_cast<json::kind>(v_.which()); }
  // The std::type_info of the active alternative.
  const std::type_info& type() const noexcept { return v_.type(); }
  bool is_null() const noexcept { return kind() == json::kind::null; }
  bool is_boolean() const noexcept { return kind() == json::kind::boolean; }
  bool is_integer() const noexcept { return kind() == json::kind::integer; }
  bool is_real() const noexcept { return kind() == json::kind::real; }
  bool is_string() const noexcept { return type() == typeid(string_pusher); }
  bool is_binary() const noexcept { return type() == typeid(binary_pusher); }
  bool is_array() const noexcept { return kind() == json::kind::array; }
  bool is_object() const noexcept { return kind() == json::kind::object; }

  // Access to one alternative; boost::bad_get ("boost::bad_get: failed value get using
  // boost::get") when another is active.  Pushers are returned as shared copies.
  bool get_boolean() const { return boost::get<bool>(v_); }
  std::int64_t get_integer() const { return boost::get<std::int64_t>(v_); }
  double get_real() const { return boost::get<double>(v_); }
  string_pusher get_string_pusher() const { return boost::get<string_pusher>(v_); }
  binary_pusher get_binary_pusher() const { return boost::get<binary_pusher>(v_); }
  array_pusher get_array_pusher() const { return boost::get<array_pusher>(v_); }
  object_pusher get_object_pusher() const { return boost::get<object_pusher>(v_); }
  const variant_type& variant() const noexcept { return v_; }

  // Scalars: true; pushers: their is_complete().
  bool is_complete() const noexcept {
    return kind() < json::kind::string || pusher_is_complete();  // scalars come first
  }

  // Pushers: their abandon() (json/basic_pusher.hpp); scalars: nothing.
  void abandon() const noexcept;

  // The complete value, recursively (nested objects with the default order; `key_compare`
  // orders only a top-level object).  Requires: complete, and so is everything nested
  // ("state->final && !state->stalled").
  value final_value(const key_predicate& key_compare = key_predicate()) const;

  // A scalar, or the whole content of a pusher that basic_pusher::take_whole() gives up; false
  // (nothing changed) when the pusher must be read through handlers.
  bool take_whole(value& out) const;

  // Calls `handler` once the value is complete: at once for a scalar, else from the pusher's
  // completion (see basic_pusher::set_parent_handler_obj; requires: not complete).
  template <class F>
  void set_parent_handler(F handler) const;

  // Adapters for a producer of the other chunk kind (json/push_adapters.hpp).
  // The string pusher held; or, for a binary pusher held, a new string pusher whose text
  // chunks reach it as bytes.  boost::bad_get for any other kind.
  string_pusher to_string_pusher() const;
  // The binary pusher held; or, for a string pusher held, a new binary pusher whose bytes reach
  // it as raw text (mode 1) or as base64 text (any other mode; 2 inside RPC messages).
  // boost::bad_get for any other kind.
  binary_pusher to_binary_pusher(int mode) const;

 private:
  static variant_type from_value(const value& v);
  // from_value for a string, binary, array or object.
  static variant_type from_shared_value(const value& v);
  bool pusher_is_complete() const noexcept;
  // `on_pusher(pusher)` for the pusher of a string, binary, array or object; else `on_scalar()`.
  template <class OnPusher, class OnScalar>
  decltype(auto) visit_pusher(OnPusher&& on_pusher, OnScalar&& on_scalar) const;

  variant_type v_;
};

inline value_pusher::variant_type value_pusher::from_value(const value& v) {
  switch (v.kind()) {
    case json::kind::boolean:
      return v.get_boolean();
    case json::kind::integer:
      return v.get_integer();
    case json::kind::real:
      return v.get_real();
    case json::kind::null:
      return null_type();
    default:
      return from_shared_value(v);
  }
}

template <class OnPusher, class OnScalar>
decltype(auto) value_pusher::visit_pusher(OnPusher&& on_pusher, OnScalar&& on_scalar) const {
  switch (kind()) {
    case json::kind::string:
      return on_pusher(boost::get<string_pusher>(v_));
    case json::kind::binary:
      return on_pusher(boost::get<binary_pusher>(v_));
    case json::kind::array:
      return on_pusher(boost::get<array_pusher>(v_));
    case json::kind::object:
      return on_pusher(boost::get<object_pusher>(v_));
    default:
      return on_scalar();
  }
}

template <class F>
void value_pusher::set_parent_handler(F handler) const {
  visit_pusher([&handler](const auto& pusher) { pusher.set_parent_handler(std::move(handler)); },
               [&handler] { handler(); });
}

}  // namespace json
