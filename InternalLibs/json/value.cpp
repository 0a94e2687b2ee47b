/*
 * Holds the parts of the dynamic value that are not inline: names and type information, copying
 * and destroying its tagged union, conversions, equality and ordering. The kind tag decides
 * everything: it indexes two parallel tables, selects the union member that is alive, and ranks
 * values of different kinds. Assignment and swap are built from two primitives, constructing over
 * dead storage and destroying what is live, so the order of those calls matters. Conversions
 * either yield a result or end in an exception that names the kind wanted and the kind found, or
 * reports text that is not a number.
 */
#include "json/value.hpp"

#include <algorithm>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <charconv>
#include <cstring>
#include <memory>

#include "json/base64.hpp"

namespace json {

namespace {
// Indexed by the kind's number, as is kTypes below; both must stay in the order of the enum, or
// names and types drift apart.
const char* const kTypeNames[] = {"null",   "boolean", "integer", "real",
                                  "string", "binary",  "array",   "object"};
const char kUnknownType[] = "unknown";
const char kBadGetPrefix[] = "json::bad_get: expected ";
const char kBadGetMiddle[] = " but found ";

const std::type_info* const kTypes[] = {
    &typeid(null_type),   &typeid(bool),        &typeid(std::int64_t), &typeid(double),
    &typeid(string_type), &typeid(binary_type), &typeid(array_type),   &typeid(object_type)};

// The whole text must be one number as a standard stream reads a double: optional sign,
// digits with an optional fraction (at least one digit in all), optional exponent.
bool is_stream_number(std::string_view t) {
  // Each step consumes what it accepts and moves i on, so the text is a number only if i ends at
  // n. "5." and ".5" pass; ".", "1e", " 1" and "inf" fail.
  std::size_t i = 0, n = t.size();
  auto digits = [&] {
    std::size_t start = i;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < n && t[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Digits on both sides of the point are added up, so one on either side is enough.
  if (mantissa == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}

[[noreturn]] void throw_bad_lexical_cast() {
  throw boost::bad_lexical_cast(typeid(string_type), typeid(double));
}

// Checking the form first matters: std::from_chars alone would accept "inf" and "nan" and stop
// quietly at trailing text. It also guarantees that the text is not empty, which front() below
// needs.
double parse_real(std::string_view t) {
  if (!is_stream_number(t)) throw_bad_lexical_cast();
  const bool negative = t.front() == '-';
  // std::from_chars takes a leading minus but no plus, so both signs are stripped here and the
  // minus is applied at the end.
  if (t.front() == '+' || t.front() == '-') t.remove_prefix(1);
  double r = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), r);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero, as a stream reads it; overflow is a failed conversion.
    const auto e = t.find_first_of("eE");
    // Overflow and underflow give the same error code, so the exponent's sign tells them apart:
    // "1e-400" becomes 0, "1e400" throws. Reading t[e + 1] stays in range because the form check
    // demanded a digit after the "e".
    if (e == std::string_view::npos || t[e + 1] != '-') throw_bad_lexical_cast();
    r = 0;
  } else if (ec != std::errc() || end != t.data() + t.size()) {
    throw_bad_lexical_cast();
  }
  // Negating last keeps the sign of zero: "-0" and "-1e-400" both give -0.0.
  return negative ? -r : r;
}

template <class A, class B, class Less>
bool lexicographic_less(const A& a, const B& b, Less less) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), less);
}
}  // namespace

const char* type_name(kind k) noexcept {
  const auto i = static_cast<unsigned>(k);
  return i < 8 ? kTypeNames[i] : kUnknownType;
}

const char* type_name(const std::type_info& type) noexcept {
  for (unsigned i = 0; i < 8; ++i) {
    // Compares the type_info objects, not their addresses, since one type may have several such
    // objects in a process.
    if (*kTypes[i] == type) return kTypeNames[i];
  }
  return kUnknownType;
}

bad_get::bad_get(const char* wanted, const char* found)
    : text_(std::string(kBadGetPrefix) + wanted + kBadGetMiddle + found) {}

const std::type_info& value::type() const noexcept { return *kTypes[static_cast<unsigned>(kind_)]; }

void value::throw_bad_get(json::kind wanted) const {
  throw bad_get(json::type_name(wanted), type_name());
}

// One body for copying and moving: `Source` is `const value&` or `value`, and each shared
// storage is copied or moved accordingly.
template <class Source>
void value::construct_like(Source&& o) noexcept {
  // The target must hold no live storage: whatever it held is overwritten without being released.
  // A moved-from source keeps its kind, so its own destructor still destroys the right member.
  kind_ = o.kind_;
  switch (kind_) {
    case kind::null:
    case kind::boolean:
    case kind::integer:
    case kind::real:
      // Copies the whole 8-byte word whichever member is in use, so one case serves all four
      // scalar kinds.
      std::memcpy(u_.raw, o.u_.raw, sizeof(std::int64_t));
      break;
    case kind::string:
      new (&u_.s) string_type(std::forward<Source>(o).u_.s);
      break;
    case kind::binary:
      new (&u_.bin) binary_type(std::forward<Source>(o).u_.bin);
      break;
    case kind::array:
      new (&u_.a) array_type(std::forward<Source>(o).u_.a);
      break;
    case kind::object:
      new (&u_.o) object_type(std::forward<Source>(o).u_.o);
      break;
  }
}

void value::construct_from(const value& o) noexcept { construct_like(o); }

void value::construct_from(value&& o) noexcept { construct_like(std::move(o)); }

// Ends the life of the active member but leaves kind_ as it was. The caller must construct a new
// value at once, or the destructor would destroy the same member twice.
void value::destroy() noexcept {
  switch (kind_) {
    case kind::string:
      std::destroy_at(&u_.s);
      break;
    case kind::binary:
      std::destroy_at(&u_.bin);
      break;
    case kind::array:
      std::destroy_at(&u_.a);
      break;
    case kind::object:
      std::destroy_at(&u_.o);
      break;
    default:
      break;
  }
}

value& value::operator=(const value& o) noexcept {
  if (this == &o) return *this;
  // With equal kinds the live member is assigned in place, with no need to destroy and rebuild it.
  if (kind_ == o.kind_) {
    switch (kind_) {
      case kind::null:
        break;
      case kind::boolean:
        u_.b = o.u_.b;
        break;
      case kind::integer:
        u_.i = o.u_.i;
        break;
      case kind::real:
        u_.r = o.u_.r;
        break;
      case kind::string:
        u_.s = o.u_.s;
        break;
      case kind::binary:
        u_.bin = o.u_.bin;
        break;
      case kind::array:
        u_.a = o.u_.a;
        break;
      case kind::object:
        u_.o = o.u_.o;
        break;
    }
    return *this;
  }
  // `o` may live inside this value (an element of our own array): copy it out first.
  value copy{zeroed_tag{}};
  copy.construct_from(o);
  destroy();
  construct_from(std::move(copy));
  return *this;
}

value& value::move_assign(value&& o) noexcept {
  if (this == &o) return *this;
  value taken{zeroed_tag{}};
  taken.construct_from(std::move(o));  // `o` may live inside this value
  destroy();
  construct_from(std::move(taken));
  return *this;
}

void value::swap(value& o) noexcept {
  value t{zeroed_tag{}};
  t.construct_from(std::move(o));
  // The moved-from `o` still has a live, emptied member of its old kind; move assignment releases
  // it before taking the new content.
  o = std::move(*this);
  *this = std::move(t);
}

bool value::as_bool() const noexcept {
  switch (kind_) {
    case kind::null:
      return false;
    case kind::boolean:
      return u_.b;
    case kind::integer:
      return u_.i != 0;
    case kind::real:
      // Written as a negated equality so that NaN, which equals nothing, counts as true; -0.0
      // equals 0.0 and is false.
      return !(u_.r == 0.0);
    case kind::string:
      // Only the exact text "0" is false besides the empty one: "00", "0.0" and "false" are all
      // true.
      return !(u_.s.empty() || u_.s == "0");
    case kind::binary:
      return !u_.bin.empty();
    case kind::array:
      return !u_.a.empty();
    case kind::object:
      return !u_.o.empty();
  }
  return false;
}

double value::as_real() const {
  switch (kind_) {
    case kind::real:
      return u_.r;
    case kind::integer:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(u_.i);
    case kind::string:
      return parse_real(u_.s.view());
    default:
      throw_bad_get(kind::real);
  }
}

string_type value::as_string() const {
  if (kind_ == kind::string) return u_.s;
  if (kind_ == kind::binary) return detail::base64_encode(u_.bin);
  throw_bad_get(kind::string);
}

binary_type value::as_binary() const {
  if (kind_ == kind::binary) return u_.bin;
  if (kind_ == kind::string) return detail::base64_decode(u_.s.view());
  throw_bad_get(kind::binary);
}

bool operator==(const value& a, const value& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case kind::null:
      return true;
    case kind::boolean:
      return a.u_.b == b.u_.b;
    case kind::integer:
      return a.u_.i == b.u_.i;
    case kind::real:
      return a.u_.r == b.u_.r;
    case kind::string:
      return a.u_.s == b.u_.s;
    case kind::binary:
      return a.u_.bin == b.u_.bin;
    case kind::array:
      return a.u_.a == b.u_.a;
    case kind::object:
      return a.u_.o == b.u_.o;
  }
  return false;
}

bool operator<(const value& a, const value& b) noexcept {
  // The kind outranks the content, so integer 5 sorts before real 1.0 (2 < 3).
  if (a.kind_ != b.kind_) return a.kind_ < b.kind_;
  switch (a.kind_) {
    case kind::null:
      return false;
    case kind::boolean:
      return a.u_.b < b.u_.b;
    case kind::integer:
      return a.u_.i < b.u_.i;
    case kind::real:
      return a.u_.r < b.u_.r;
    case kind::string:
      return a.u_.s.compare(b.u_.s) < 0;
    case kind::binary:
      return a.u_.bin < b.u_.bin;
    case kind::array:
      // The first differing element decides, and a proper prefix comes first: [1, 2] < [1, 3] and
      // [1] < [1, 0].
      return lexicographic_less(a.u_.a, b.u_.a,
                                [](const value& x, const value& y) { return x < y; });
    case kind::object:
      // Walks both maps in key order and compares members as pairs, the key before the value:
      // {"a": 2} < {"b": 1}, and {"a": 1} < {"a": 2}. One three-way key comparison answers both
      // whether the keys differ and which is smaller.
      return lexicographic_less(a.u_.o, b.u_.o, [](const auto& x, const auto& y) {
        const int c = x.first.compare(y.first);
        return c != 0 ? c < 0 : x.second < y.second;
      });
  }
  return false;
}

array_type make_array(const value& v) { return array_type(1, v); }
array_type make_array(std::size_t n, const value& v) { return array_type(n, v); }

}  // namespace json
