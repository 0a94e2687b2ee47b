// The per-kind operations of the four pusher kinds: what one element counts towards the total
// size, whether an element is complete, how buffered elements become the final value, and how the
// stored final value is read back.
//
// Only the push framework calls these (json/basic_pusher.hpp); the functions that need a complete
// json::value_pusher are defined where the framework is instantiated.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "stdext/binary.hpp"
#include "stdext/const_string.hpp"
#include "stdext/map.hpp"
#include "stdext/runtime_binary_predicate.hpp"
#include "stdext/vector.hpp"

namespace json {

class value_pusher;

// The order of object keys: byte-wise by default (see stdx::runtime_binary_predicate).
using key_predicate = stdx::runtime_binary_predicate<stdx::const_string>;

namespace detail {

// Strings: chunks of text; the final value is the concatenation.
struct string_pusher_ops {
  using element_type = stdx::const_string;
  using final_type = stdx::const_string;
  // At most one element: the final value once built or stored.
  using const_buffer_type = std::vector<final_type>;
  static constexpr bool ranges = false;

  static std::uint64_t size(const element_type& chunk) noexcept { return chunk.size(); }
  static std::uint32_t size_of_final(const final_type& f) noexcept {
    return static_cast<std::uint32_t>(f.size());
  }
  static bool is_complete(const element_type&) noexcept { return true; }
  // None: the process-wide empty string; one: that chunk, shared; more: one new string.
  static final_type build_final(std::span<const element_type> chunks, const key_predicate&);
  static const final_type& final_const(const const_buffer_type& buf);
};

// Binaries: chunks of bytes; the final value is the concatenation.
struct binary_pusher_ops {
  using element_type = stdx::binary;
  using final_type = stdx::binary;
  using const_buffer_type = std::vector<final_type>;
  static constexpr bool ranges = false;

  static std::uint64_t size(const element_type& chunk) noexcept { return chunk.size(); }
  static std::uint32_t size_of_final(const final_type& f) noexcept { return f.size(); }
  static bool is_complete(const element_type&) noexcept { return true; }
  // None: an empty binary (no data); one: that chunk, shared; more: one new binary.
  static final_type build_final(std::span<const element_type> chunks, const key_predicate&);
  static const final_type& final_const(const const_buffer_type& buf);
};

// Arrays: elements are value pushers; the final value holds their final values.
struct array_pusher_ops {
  using element_type = value_pusher;
  using final_type = stdx::vector<value>;
  // An empty vector means "not built yet".
  using const_buffer_type = final_type;
  static constexpr bool ranges = true;

  static std::uint64_t size(const element_type&) noexcept { return 1; }
  static std::uint32_t size_of_final(const final_type& f) noexcept {
    return static_cast<std::uint32_t>(f.size());
  }
  static bool is_complete(const element_type& e) noexcept;
  // Registers `handler` to be called when the element completes.
  template <class F>
  static void register_parent(const element_type& e, F handler);
  static final_type build_final(std::span<const element_type> elements, const key_predicate&);
  static const final_type& final_const(const const_buffer_type& buf) noexcept { return buf; }
};

// Objects: elements are (key, value pusher) members; the final value is a map in which a key
// pushed twice keeps its later value.
struct object_pusher_ops {
  using element_type = std::pair<stdx::const_string, value_pusher>;
  using final_type = stdx::map<stdx::const_string, value>;
  using const_buffer_type = final_type;
  static constexpr bool ranges = true;

  static std::uint64_t size(const element_type&) noexcept { return 1; }
  static std::uint32_t size_of_final(const final_type& f) noexcept {
    return static_cast<std::uint32_t>(f.size());
  }
  static bool is_complete(const element_type& member) noexcept;
  template <class F>
  static void register_parent(const element_type& member, F handler);
  // The map is ordered by `key_compare`; member values are built with the default order.
  static final_type build_final(std::span<const element_type> members,
                                const key_predicate& key_compare);
  static const final_type& final_const(const const_buffer_type& buf) noexcept { return buf; }
};

}  // namespace detail
}  // namespace json
