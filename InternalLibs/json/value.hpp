// json::value: the engine's dynamic value, a tagged union of eight kinds.
//
//   kind 0 null, 1 boolean, 2 integer (int64), 3 real (double), 4 string (stdx::const_string),
//   5 binary (stdx::binary), 6 array (stdx::vector<value>), 7 object (stdx::map<const_string,
//   value>, keys in byte-wise order).
//
// Strings, binaries, arrays and objects are shared storages, so a copy of any value costs a few
// words and at most one atomic increment and never allocates; arrays and objects are
// copy-on-write.  Thread-safety: copies may be used on different threads at once; one value
// object must not be written by two threads at once.
#pragma once

#include <boost/variant/get.hpp>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <new>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "stdext/binary.hpp"
#include "stdext/const_string.hpp"
#include "stdext/map.hpp"
#include "stdext/vector.hpp"

namespace json {

class value;

struct null_type {
  friend bool operator==(null_type, null_type) noexcept { return true; }
};

using string_type = stdx::const_string;
using binary_type = stdx::binary;
using array_type = stdx::vector<value>;
using object_type = stdx::map<stdx::const_string, value>;

// The kind numbers are part of the ordering of values and of every visitor.
enum class kind : std::uint8_t { null, boolean, integer, real, string, binary, array, object };

// "null", "boolean", "integer", "real", "string", "binary", "array", "object".
const char* type_name(kind k) noexcept;
// The type name of one of the eight alternative types; "unknown" for any other type.
const char* type_name(const std::type_info& type) noexcept;

// A read of the wrong kind: "json::bad_get: expected <wanted> but found <found>".
class bad_get : public boost::bad_get {
 public:
  bad_get(const char* wanted, const char* found);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

class value {
 public:
  // Null.
  // The content word of null and boolean is zeroed, so that scalars are copied as one word.
  value() noexcept : kind_(kind::null) { u_.i = 0; }
  value(null_type) noexcept : kind_(kind::null) { u_.i = 0; }
  value(std::nullptr_t) noexcept : kind_(kind::null) { u_.i = 0; }
  value(bool b) noexcept : kind_(kind::boolean) {
    u_.i = 0;
    u_.b = b;
  }
  value(int i) noexcept : kind_(kind::integer) { u_.i = i; }
  value(long i) noexcept : kind_(kind::integer) { u_.i = i; }
  value(long long i) noexcept : kind_(kind::integer) { u_.i = i; }
  value(unsigned int i) noexcept : kind_(kind::integer) { u_.i = i; }
  value(unsigned short i) noexcept : kind_(kind::integer) { u_.i = i; }
  value(double r) noexcept : kind_(kind::real) { u_.r = r; }
  // Strings: a const string is shared; a standard string or character text is copied (an
  // rvalue std::string is moved in).
  value(const string_type& s) noexcept : kind_(kind::string) { new (&u_.s) string_type(s); }
  value(string_type&& s) noexcept : kind_(kind::string) { new (&u_.s) string_type(std::move(s)); }
  value(const std::string& s) : kind_(kind::string) { new (&u_.s) string_type(s); }
  value(std::string&& s) : kind_(kind::string) { new (&u_.s) string_type(std::move(s)); }
  value(const char* s) : kind_(kind::string) { new (&u_.s) string_type(s); }
  explicit value(std::string_view s) : kind_(kind::string) { new (&u_.s) string_type(s); }
  value(const binary_type& b) noexcept : kind_(kind::binary) { new (&u_.bin) binary_type(b); }
  value(binary_type&& b) noexcept : kind_(kind::binary) { new (&u_.bin) binary_type(std::move(b)); }
  value(const array_type& a) noexcept : kind_(kind::array) { new (&u_.a) array_type(a); }
  value(array_type&& a) noexcept : kind_(kind::array) { new (&u_.a) array_type(std::move(a)); }
  value(const object_type& o) noexcept : kind_(kind::object) { new (&u_.o) object_type(o); }
  value(object_type&& o) noexcept : kind_(kind::object) { new (&u_.o) object_type(std::move(o)); }
  // No implicit pointer-to-bool conversions.
  template <class T>
  value(T*) = delete;

  // Null, booleans and numbers are copied here; only shared storages take the general path.
  value(const value& o) noexcept {
    if (o.is_scalar()) {
      copy_scalar(o);
    } else {
      construct_from(o);
    }
  }
  // The source keeps its kind and reads as empty (or keeps its scalar).
  value(value&& o) noexcept {
    if (o.is_scalar()) {
      copy_scalar(o);
    } else {
      construct_moved(std::move(o));
    }
  }
  value& operator=(const value& o) noexcept;
  value& operator=(value&& o) noexcept {
    // A scalar holds nothing to release, and `o` cannot live inside it.
    if (is_scalar()) {
      if (o.is_scalar()) {
        copy_scalar(o);
      } else {
        construct_moved(std::move(o));
      }
      return *this;
    }
    return move_assign(std::move(o));
  }
  ~value() {
    if (!is_scalar()) destroy();
  }

  // An empty object / array (sharing the process-wide empty storage until first written).
  static value make_object() noexcept { return value(object_type()); }
  static value make_array() noexcept { return value(array_type()); }

  // Kind.
  json::kind kind() const noexcept { return kind_; }
  const std::type_info& type() const noexcept;
  const char* type_name() const noexcept { return json::type_name(kind_); }
  bool is_null() const noexcept { return kind_ == kind::null; }
  bool is_boolean() const noexcept { return kind_ == kind::boolean; }
  bool is_integer() const noexcept { return kind_ == kind::integer; }
  bool is_real() const noexcept { return kind_ == kind::real; }
  bool is_string() const noexcept { return kind_ == kind::string; }
  bool is_binary() const noexcept { return kind_ == kind::binary; }
  bool is_array() const noexcept { return kind_ == kind::array; }
  bool is_object() const noexcept { return kind_ == kind::object; }

  // Typed access; each throws json::bad_get when the value holds another kind.
  const bool& get_boolean() const { return check(kind::boolean), u_.b; }
  bool& get_boolean() { return check(kind::boolean), u_.b; }
  const std::int64_t& get_integer() const { return check(kind::integer), u_.i; }
  std::int64_t& get_integer() { return check(kind::integer), u_.i; }
  const double& get_real() const { return check(kind::real), u_.r; }
  double& get_real() { return check(kind::real), u_.r; }
  const string_type& get_string() const { return check(kind::string), u_.s; }
  string_type& get_string() { return check(kind::string), u_.s; }
  const binary_type& get_binary() const { return check(kind::binary), u_.bin; }
  binary_type& get_binary() { return check(kind::binary), u_.bin; }
  const array_type& get_array() const { return check(kind::array), u_.a; }
  array_type& get_array() { return check(kind::array), u_.a; }
  const object_type& get_object() const { return check(kind::object), u_.o; }
  object_type& get_object() { return check(kind::object), u_.o; }
  const object_type& get_object_ref() const { return get_object(); }
  object_type& get_object_ref() { return get_object(); }

  // Defaults instead of exceptions.
  bool get_boolean_or(bool d) const noexcept { return is_boolean() ? u_.b : d; }
  std::int64_t get_integer_or(std::int64_t d) const noexcept { return is_integer() ? u_.i : d; }
  string_type string_or(const string_type& d) const noexcept { return is_string() ? u_.s : d; }

  // Conversions.
  // Never throws: null false; integer != 0; real != 0.0 (NaN true); string not empty and not
  // "0"; binary, array, object not empty.
  bool as_bool() const noexcept;
  // Real; integer converted; string parsed as a whole decimal number (boost::bad_lexical_cast
  // when it is not one); other kinds throw json::bad_get.
  double as_real() const;
  // String; binary as base64 text; other kinds throw json::bad_get.
  string_type as_string() const;
  // Binary (shared); string decoded from base64 (json::invalid_base64); others json::bad_get.
  binary_type as_binary() const;

  // Object members (the value must be an object, else json::bad_get).
  // The member, or the process-wide null value when absent; never inserts.
  const value& member_or_null(std::string_view key) const { return get_object().get(key); }
  const value& operator[](std::string_view key) const { return member_or_null(key); }
  const value& operator[](const char* key) const { return member_or_null(key); }
  const value& operator[](const std::string& key) const { return member_or_null(key); }
  // Detaches the object, inserts null when absent and returns the member.
  value& operator[](std::string_view key) { return get_object()[key]; }
  value& operator[](const char* key) { return get_object()[key]; }
  value& operator[](const string_type& key) { return get_object()[key]; }
  value& operator[](const std::string& key) { return get_object()[std::string_view(key)]; }
  std::size_t count(std::string_view key) const { return get_object().count(key); }
  // Detaches the object and removes the member; returns how many were removed (0 or 1).
  std::size_t erase(std::string_view key) { return get_object().erase(key); }

  // Array elements (the value must be an array, else json::bad_get).
  const value& at(std::size_t i) const { return get_array().at(i); }
  void push_back(value v) { get_array().push_back(std::move(v)); }

  void swap(value& o) noexcept;

  // The value that absent members read as: one per process, made on first use.
  static const value& null_value() { return object_type::default_value(); }

  // Different kinds are never equal (1 != 1.0); reals compare with == (NaN != NaN).
  friend bool operator==(const value& a, const value& b) noexcept;
  // Kinds by number first, then contents.
  friend bool operator<(const value& a, const value& b) noexcept;
  friend bool operator>(const value& a, const value& b) noexcept { return b < a; }
  friend bool operator<=(const value& a, const value& b) noexcept { return !(b < a); }
  friend bool operator>=(const value& a, const value& b) noexcept { return !(a < b); }

 private:
  void check(json::kind wanted) const {
    if (kind_ != wanted) throw_bad_get(wanted);
  }
  [[noreturn]] void throw_bad_get(json::kind wanted) const;
  // Null, boolean, integer and real hold no storage.
  bool is_scalar() const noexcept { return kind_ < kind::string; }
  // Copies a scalar's kind and its bytes (all of them, whichever member is in use).
  void copy_scalar(const value& o) noexcept {
    kind_ = o.kind_;
    std::memcpy(u_.raw, o.u_.raw, sizeof(std::int64_t));
  }
  // Moves a value that holds a storage.  A string, array or object holds one shared reference,
  // and moving it copies a pointer.
  void construct_moved(value&& o) noexcept {
    switch (o.kind_) {
      case kind::string:
        kind_ = kind::string;
        new (&u_.s) string_type(std::move(o.u_.s));
        return;
      case kind::array:
        kind_ = kind::array;
        new (&u_.a) array_type(std::move(o.u_.a));
        return;
      case kind::object:
        kind_ = kind::object;
        new (&u_.o) object_type(std::move(o.u_.o));
        return;
      default:
        construct_from(std::move(o));
        return;
    }
  }
  value& move_assign(value&& o) noexcept;
  void construct_from(const value& o) noexcept;
  void construct_from(value&& o) noexcept;
  template <class Source>
  void construct_like(Source&& o) noexcept;
  void destroy() noexcept;

  // A null value with its content bytes zeroed: the temporaries of assignment and swap, whose
  // later reads the compiler cannot otherwise prove initialised.
  struct zeroed_tag {};
  explicit value(zeroed_tag) noexcept : u_(zeroed_tag{}), kind_(kind::null) {}

  union storage {
    storage() noexcept {}
    explicit storage(zeroed_tag) noexcept : raw{} {}
    unsigned char raw[sizeof(binary_type)];
    ~storage() {}
    bool b;
    std::int64_t i;
    double r;
    string_type s;
    binary_type bin;
    array_type a;
    object_type o;
  } u_;
  json::kind kind_;
};

// A new unshared array holding one copy of `v` (or `n` copies).
array_type make_array(const value& v);
array_type make_array(std::size_t n, const value& v);

// Text form for logs (one line, or indented per the stream's settings; see text_form.hpp).
std::ostream& operator<<(std::ostream& os, const value& v);
std::ostream& operator<<(std::ostream& os, const array_type& a);
std::ostream& operator<<(std::ostream& os, const object_type& o);

}  // namespace json
