// Typed row identifiers: a 64-bit SQLite row id whose C++ type says which table it names.
//
// Every identifier is a `Data::typed_id<Traits>`; the traits give the JSON prefix ("i" for
// images ...) and which JSON forms the type reads.  The identifiers cross every outside boundary
// (UI calls, live queries, notifications, peer messages, undo records) as json::value:
//
//   object   {"i": 42}        read by every readable type; written when the run's form is 0
//   array    ["i", 42]        read by every readable type; written when the run's form is 1
//   string   "i42"            read by every readable type; written when the run's form is 2
//   integer  677 = 42*16 + 5  read only by the five tagged types (a, i, f, p, g); written only
//                             for PersonId by `to_json`
//   null     null             written for the null id (-666666666) by every writer
//
// The written form is one per process run, chosen from the start-up time of day (see
// id_json_encoding); readers accept every form always, so no UI or peer may rely on one.
//
// Thread-safety: identifiers are plain values; every function here is pure apart from the run's
// form (an atomic) and the prefix strings (made once, thread-safely, on first use).
#pragma once

#include <compare>
#include <cstdint>

#include "dba/type_ops.hpp"
#include "json/value.hpp"

namespace Data {

// The row id of an identifier that names no row.
inline constexpr std::int64_t null_id = -666666666;

template <class Traits>
struct typed_id {
  using traits = Traits;

  // The null id.
  constexpr typed_id() noexcept = default;
  constexpr explicit typed_id(std::int64_t id) noexcept : value(id) {}

  constexpr bool is_null() const noexcept { return value == null_id; }
  friend constexpr bool operator==(typed_id, typed_id) noexcept = default;
  friend constexpr auto operator<=>(typed_id, typed_id) noexcept = default;

  std::int64_t value = null_id;
};

namespace detail {

// Traits of one identifier type.  `prefix` is the JSON prefix; `type_number` k > 0 gives the
// tagged-integer form with the tag 2k + 1 (0: no integer form); `readable` says whether JSON is
// read into the type at all; `json_testable` whether is_json_id exists for it.
template <char P0, char P1, int TypeNumber, bool Readable, bool JsonTestable>
struct id_traits {
  static constexpr char prefix_chars[3] = {P0, P1, '\0'};
  static constexpr int type_number = TypeNumber;
  static constexpr std::int64_t tag = TypeNumber > 0 ? 2 * TypeNumber + 1 : 0;
  static constexpr bool readable = Readable;
  static constexpr bool json_testable = JsonTestable;
};

struct album_traits : id_traits<'a', 0, 1, true, true> {
  // A negative integer is read as the album id itself (the UI's special albums).
  static constexpr bool negative_integer_is_id = true;
};
template <char P, int K>
struct tagged_traits : id_traits<P, 0, K, true, true> {
  static constexpr bool negative_integer_is_id = false;
};
template <char P, bool JsonTestable>
struct untagged_traits : id_traits<P, 0, 0, true, JsonTestable> {};
template <char P0, char P1 = '\0'>
struct write_only_traits : id_traits<P0, P1, 0, false, false> {};

}  // namespace detail

namespace Lib {
using AlbumId = typed_id<detail::album_traits>;
using ImageId = typed_id<detail::tagged_traits<'i', 2>>;
using FaceId = typed_id<detail::tagged_traits<'f', 3>>;
using PersonId = typed_id<detail::tagged_traits<'p', 4>>;
using GroupId = typed_id<detail::tagged_traits<'g', 5>>;
using ClusterId = typed_id<detail::write_only_traits<'l'>>;
using EmailId = typed_id<detail::untagged_traits<'e', false>>;
using TransferId = typed_id<detail::untagged_traits<'t', false>>;
}  // namespace Lib

namespace User {
using PeerId = typed_id<detail::untagged_traits<'r', true>>;
using PeerGroupId = typed_id<detail::untagged_traits<'h', true>>;
}  // namespace User

namespace Temp {
using CallId = typed_id<detail::untagged_traits<'c', true>>;
}  // namespace Temp

// The UI service's handles of result arrays and live queries; written only.
using UiArrayHandle = typed_id<detail::write_only_traits<'a', 'h'>>;
using UiQueryHandle = typed_id<detail::write_only_traits<'q', 'h'>>;

// The number that chooses this run's written form (mod 3: 0 object, 1 array, 2 string): the
// UTC time of day in whole seconds when the process started (0 to 86399).
std::uint32_t id_json_encoding() noexcept;
// Replaces it; for tests, which must see every form.  Not for the engine itself.
void set_id_json_encoding(std::uint32_t encoding) noexcept;

// The type's prefix, shared by every object key, array element and string made here.
template <class Id>
const stdx::const_string& id_json_prefix() {
  static const stdx::const_string prefix(Id::traits::prefix_chars);
  return prefix;
}

namespace detail {
json::value id_to_json(const stdx::const_string& prefix, std::int64_t id);
struct id_reader {
  const stdx::const_string& prefix;
  int type_number;
  std::int64_t tag;
  bool negative_integer_is_id;
};
std::int64_t id_from_json(const id_reader& reader, const json::value& v);
bool is_json_id(const id_reader& reader, const json::value& v) noexcept;

template <class Id>
id_reader reader_of() {
  using T = typename Id::traits;
  if constexpr (T::tag != 0) {
    return {id_json_prefix<Id>(), T::type_number, T::tag, T::negative_integer_is_id};
  } else {
    return {id_json_prefix<Id>(), 0, 0, false};
  }
}
}  // namespace detail

// JSON null for the null id, else the run's form.
template <class Id>
json::value id_to_json(Id id) {
  return detail::id_to_json(id_json_prefix<Id>(), id.value);
}

// The tagged-integer form of a person id (n * 16 + 9), JSON null for the null id.  Person edits
// put ids in this form into their undo records.
json::value to_json(Lib::PersonId id);

namespace Lib {
// The tagged-integer form of an id (n * 16 + the type's tag), JSON null for the null id; the
// undo arguments of the album edits use it.
template <class Id>
requires(Id::traits::tag != 0) json::value id_to_json(Id id) {
  if (id.is_null()) return json::value();
  const auto shifted = static_cast<std::uint64_t>(id.value) << 4;
  return json::value(static_cast<std::int64_t>(shifted | Id::traits::tag));
}
}  // namespace Lib

// Reads an identifier in any form its type accepts.  Errors: std::invalid_argument "invalid id"
// (wrong form, wrong prefix, wrong array shape, a prefixed string without a whole number, a
// negative or wrongly tagged integer, logged at ERROR for the tagged types), json::bad_get (an
// object member, array element or, for the tagged types, a scalar of the wrong kind).  The
// number read is not checked further: a negative id in the object, array or string form is
// returned as it is.
template <class Id>
requires Id::traits::readable Id id_from_json(const json::value& v) {
  return Id(detail::id_from_json(detail::reader_of<Id>(), v));
}

// Whether `v` looks like an identifier of this type (the string form checks only the prefix).
// Never throws.
template <class Id>
requires Id::traits::json_testable bool is_json_id(const json::value& v) {
  return detail::is_json_id(detail::reader_of<Id>(), v);
}

}  // namespace Data

namespace dba {

// Identifier columns hold the plain row id (the null id is stored like any other number).
template <class Traits>
struct type_ops<Data::typed_id<Traits>> : key_type_ops<Data::typed_id<Traits>> {};

}  // namespace dba
