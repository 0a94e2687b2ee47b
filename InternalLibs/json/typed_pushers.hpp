// The four pusher classes the engine names: json::string_pusher, json::binary_pusher,
// json::array_pusher and json::object_pusher (the push framework of json/basic_pusher.hpp, one
// class per kind).
//
// Each is a handle: copies share one pusher state.  Two ways to make one:
//   - open, with an optional announced total size: decoders and message layers push into it;
//   - from a complete value of its final type: already complete, sharing (never copying) the
//     string, bytes, vector or map.  A consumer attached later gets the whole value: a value
//     handler one chunk and the end, a range handler one run over the stored elements (read as
//     value pushers; object members in key order) and the empty run, a final handler the value.
//
// Thread-safety: as json/basic_pusher.hpp (one thread per value tree; counts atomic).
#pragma once

#include <boost/optional.hpp>
#include <cstdint>

#include "json/basic_pusher.hpp"
#include "json/pusher_ops.hpp"

namespace json {

class string_pusher : public detail::basic_pusher<stdx::const_string, stdx::const_string,
                                                  detail::string_pusher_ops> {
 public:
  // Open; `final_size` in bytes.
  string_pusher() : string_pusher(boost::optional<std::uint32_t>()) {}
  explicit string_pusher(boost::optional<std::uint32_t> final_size);
  // Complete, sharing `text`.
  explicit string_pusher(const stdx::const_string& text);
};

class binary_pusher
    : public detail::basic_pusher<stdx::binary, stdx::binary, detail::binary_pusher_ops> {
 public:
  binary_pusher() : binary_pusher(boost::optional<std::uint32_t>()) {}
  explicit binary_pusher(boost::optional<std::uint32_t> final_size);
  explicit binary_pusher(const stdx::binary& bytes);
};

class array_pusher
    : public detail::basic_pusher<value_pusher, stdx::vector<value>, detail::array_pusher_ops> {
 public:
  // Open; `final_size` in elements.
  array_pusher() : array_pusher(boost::optional<std::uint32_t>()) {}
  explicit array_pusher(boost::optional<std::uint32_t> final_size);
  explicit array_pusher(const stdx::vector<value>& elements);

  // Pushes one complete element: the same as pushing value_pusher(element), but while no element
  // handler is attached the value is kept as it is and becomes a pusher only if one is needed.
  void push_value(value element) const;

  // In a run handed to a range handler: the stored element at `it` when the run walks a complete
  // array's stored value or a value pushed with push_value() (reading `*it` would give a
  // complete, handler-free pusher over it), so that a reader can take it as it is; null
  // otherwise.
  static const value* stored_element(const iterator& it) noexcept {
    if (const value* v = it.peek<stdx::vector<value>::const_iterator>()) return v;
    return it.peek<const value*>();  // one value pushed with push_value()
  }
};

class object_pusher
    : public detail::basic_pusher<std::pair<stdx::const_string, value_pusher>,
                                  stdx::map<stdx::const_string, value>, detail::object_pusher_ops> {
 public:
  // Open; `final_size` in members.
  object_pusher() : object_pusher(boost::optional<std::uint32_t>()) {}
  explicit object_pusher(boost::optional<std::uint32_t> final_size);
  explicit object_pusher(const stdx::map<stdx::const_string, value>& members);

  // The complete map, built on first call ordered by `key_compare` (member values with the
  // default order); later calls return the stored map whatever order they pass.  Requires:
  // complete.  Valid while the pusher lives.
  const stdx::map<stdx::const_string, value>& final_value(
      const key_predicate& key_compare = key_predicate()) const;

  // Pushes one complete member (a member push: same checks).
  void push_member(const stdx::const_string& key, const value& v) const;

  // As array_pusher::stored_element, for the members of a complete object's stored map.
  static const std::pair<stdx::const_string, value>* stored_member(const iterator& it) noexcept {
    return it.peek<stdx::map<stdx::const_string, value>::const_iterator>();
  }
};

}  // namespace json
