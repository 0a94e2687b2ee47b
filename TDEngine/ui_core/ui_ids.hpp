// Typed ids between the UI handlers and their JSON: written in the calling connection's form,
// read back in any form, and read as whole sets from id arrays.
//
// The connection's form: the local UI (`UI::local`) gets the integer form n * 16 + tag, a remote
// UI the run's form (`Data::id_to_json`).  The null id and an absent (NULL) value are JSON null
// in both.  The integer form of an id that does not fit (n * 16 outside 64 bits) raises
// std::out_of_range rather than naming another row.
//
// Thread-safety: pure functions of their arguments (and the run's form).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ranges>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "json/value.hpp"

namespace Logic {

// Ids of one type, ordered by the row id; equal ids collapse.
template <class Id>
using id_set = std::set<Id>;

// The integer form n * 16 + tag; null for the null id.  std::out_of_range when n * 16 leaves
// the 64-bit range.
template <class Id>
requires(Id::traits::tag != 0) json::value id_to_int_json(Id id) {
  if (id.is_null()) return json::value();
  constexpr std::int64_t limit = std::int64_t{1} << 59;
  if (id.value >= limit || id.value < -limit) {
    throw std::out_of_range("id " + std::to_string(id.value) + " has no integer form");
  }
  return json::value(id.value * 16 + Id::traits::tag);
}
template <class Id>
json::value id_to_int_json(const std::optional<Id>& id) {
  return id ? id_to_int_json(*id) : json::value();
}

// The run's form; null for an absent id and the null id.
template <class Id>
json::value id_to_json(const std::optional<Id>& id) {
  return id ? Data::id_to_json(*id) : json::value();
}

// The connection's form of an id, or of a column's optional value (NULL gives null).
template <class Id>
json::value id_for_ui(const UI& ui, Id id) {
  return ui.local ? id_to_int_json(id) : Data::id_to_json(id);
}
template <class Id>
json::value id_for_ui(const UI& ui, const std::optional<Id>& id) {
  return id ? id_for_ui(ui, *id) : json::value();
}

// The ids of a set in ascending order, each in the connection's form.
template <class Id>
json::value ids_to_json(const id_set<Id>& ids, const UI& ui) {
  json::value out = json::value::make_array();
  for (const Id id : ids) out.push_back(id_for_ui(ui, id));
  return out;
}

// Empty for JSON null, else the integer (json::bad_get for another kind).
std::optional<std::int64_t> json_to_optional_int(const json::value& v);

// Empty for JSON null, else the id in any of its forms (the errors of Data::id_from_json).
template <class Id>
std::optional<Id> json_to_optional_id(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  return Data::id_from_json<Id>(v);
}
template <class Id>
Id json_to_id(const json::value& v) {
  return Data::id_from_json<Id>(v);
}

// The elements of an array, copied (json::bad_get when `v` is not an array).
std::vector<json::value> json_array_to_vector(const json::value& v);

// The elements of an array in place, as a begin and end pair (json::bad_get when `v` is not an
// array).  Valid while the array is unchanged.
inline std::ranges::subrange<json::array_type::const_iterator> array_elements(
    const json::value& v) {
  const json::array_type& a = v.get_array();
  return {a.begin(), a.end()};
}

// The elements of an array as their strings, each read when it is dereferenced: json::bad_get
// at once when `v` is not an array, and on reading an element that is not a string.
class array_strings {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = json::string_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const json::string_type*;
    using reference = const json::string_type&;

    iterator() = default;
    explicit iterator(json::array_type::const_iterator element) : element_(element) {}
    reference operator*() const { return element_->get_string(); }
    pointer operator->() const { return &element_->get_string(); }
    iterator& operator++() {
      ++element_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++element_;
      return before;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    json::array_type::const_iterator element_{};
  };

  explicit array_strings(const json::value& v) : elements_(array_elements(v)) {}
  iterator begin() const { return iterator(elements_.begin()); }
  iterator end() const { return iterator(elements_.end()); }

 private:
  std::ranges::subrange<json::array_type::const_iterator> elements_;
};

// Adds the id of each element of [first, last) to `ids`, in order.  The first element that is
// not an id of the type ends the read with the reader's error; `ids` keeps what was added.
template <class Id, class It>
void add_ids(id_set<Id>& ids, It first, It last) {
  for (; first != last; ++first) ids.insert(Data::id_from_json<Id>(*first));
}

// The ids of an array (json::bad_get when `v` is not one); the order does not matter.
template <class Id>
id_set<Id> read_ids(const json::value& v) {
  const auto elements = array_elements(v);
  id_set<Id> ids;
  add_ids(ids, elements.begin(), elements.end());
  return ids;
}

// read_ids, with an absent (null) array read as no ids.
template <class Id>
id_set<Id> ids_or_none(const json::value& v) {
  return v.is_null() ? id_set<Id>() : read_ids<Id>(v);
}

// Adds the string of each element of an array (json::bad_get for the array or an element that
// is not a string, the strings before it kept).
void insert_strings_into_set(const json::value& v, std::set<std::string>& out);

}  // namespace Logic
