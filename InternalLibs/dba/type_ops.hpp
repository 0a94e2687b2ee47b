// dba::type_ops<T>: how values of one C++ type are stored in SQLite.
//
// Every type a column, literal or aggregate can hold has one specialisation, all static:
//
//   value_type, stored_type   T, and S, the form a select keeps per row (the stored text for
//                             the text-stored types, converted to T only when a row is read)
//   expression_type           the value-expression class of the type (sql_number, sql_boolean,
//                             sql_key_type<type_ops>, sql_string_type<type_ops>)
//   sql_type                  "INTEGER", "TEXT", "FLOAT" or "BLOB"
//   to_text(v)                the value's SQL text and whether it must be quoted
//   to_sql(v)                 the SQL literal (to_text, quoted when required)
//   log_literal(v)            what a value's sql_literal writes (to_sql, except placeholders
//                             for JSON values)
//   read(v, s)                a column value of the current row (sqlite::row_values) in the
//                             stored form
//   from_stored(s)            the stored form converted to T
//   bind(stmt, i, v)          the value as a statement parameter
//   takes_rowid, from_rowid   whether an insert's new row id can be stored in such a column
//
// Here: the text types (std::string, paths, times, JSON values, arrays and objects), binaries,
// bool, 32- and 64-bit integers, float, double and every enumeration.  Types of higher layers
// specialise it beside their definition, usually from a helper below (`text_stored_ops`,
// `key_type_ops`), so this layer never includes them.
//
// Thread-safety: pure functions.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <type_traits>

#include "dba/sqlite_statement.hpp"
#include "json/value.hpp"

namespace dba {

class sql_boolean;
class sql_number;
template <class Ops>
class sql_key_type;
template <class Ops>
class sql_string_type;

// The SQL text of a value and whether it is written as a quoted string literal.
struct sql_text {
  std::string text;
  bool quoted;
};

// The literal of a text: quoted with SQLite's "'%q'" rule, or the text as it is.
std::string sql_literal_of(const sql_text& t);

template <class T>
struct type_ops;

namespace detail {

// The operations every type derives from its to_text.
template <class Ops, class T>
struct ops_common {
  using value_type = T;
  static std::string to_sql(const T& v) { return sql_literal_of(Ops::to_text(v)); }
  static std::string log_literal(const T& v) { return Ops::to_sql(v); }
  static constexpr bool takes_rowid = false;
};

std::string decimal_text(std::int64_t v);

}  // namespace detail

// Types kept as text: the stored form is the text that to_stored writes and from_text reads.
// A specialisation supplies to_text (and, when the bound text differs from it, to_stored) and
// from_text.
template <class T>
struct text_stored_ops : detail::ops_common<type_ops<T>, T> {
  using stored_type = std::string;
  using expression_type = sql_string_type<type_ops<T>>;
  static constexpr const char* sql_type = "TEXT";

  static std::string to_stored(const T& v) { return type_ops<T>::to_text(v).text; }
  static T from_stored(const std::string& s) { return type_ops<T>::from_text(s); }
  static void read(sqlite3_value* v, std::string& out) { sqlite::value_text(v, out); }
  static void bind(sqlite::statement& stmt, int index, const T& v) {
    stmt.bind_text(index, type_ops<T>::to_stored(v));
  }
};

template <>
struct type_ops<std::string> : text_stored_ops<std::string> {
  static sql_text to_text(const std::string& v) { return {v, true}; }
  static const std::string& to_stored(const std::string& v) { return v; }
  static const std::string& from_stored(const std::string& s) { return s; }
};

template <>
struct type_ops<std::filesystem::path> : text_stored_ops<std::filesystem::path> {
  static sql_text to_text(const std::filesystem::path& v) { return {v.string(), true}; }
  static std::filesystem::path from_text(const std::string& s) { return s; }
};

// ISO basic form, whole seconds (dba/time_text.hpp).
template <>
struct type_ops<boost::posix_time::ptime> : text_stored_ops<boost::posix_time::ptime> {
  static sql_text to_text(const boost::posix_time::ptime& v);
  static boost::posix_time::ptime from_text(const std::string& s);
};

// JSON text.  A stored text that does not decode is logged ("dba: failed to parse json data:
// '...' ...") and reads as JSON null.  In logged SQL (log_literal) arrays, objects, binaries and
// strings longer than 256 characters stand as ARRAY, OBJECT, BASE64 and STRING.
template <>
struct type_ops<json::value> : text_stored_ops<json::value> {
  static std::string to_stored(const json::value& v);
  static sql_text to_text(const json::value& v) { return {to_stored(v), true}; }
  static std::string log_literal(const json::value& v);
  static json::value from_text(const std::string& s);
};

// A JSON array stored as its text; written into SQL text as the word ARRAY.  A stored text
// that does not decode is logged and rethrown; one that holds another kind is logged and
// fails with json::bad_get.
template <>
struct type_ops<json::array_type> : text_stored_ops<json::array_type> {
  static std::string to_stored(const json::array_type& v);
  static sql_text to_text(const json::array_type&) { return {"ARRAY", false}; }
  static json::array_type from_text(const std::string& s);
};

// A JSON object, as the array ("OBJECT").
template <>
struct type_ops<json::object_type> : text_stored_ops<json::object_type> {
  static std::string to_stored(const json::object_type& v);
  static sql_text to_text(const json::object_type&) { return {"OBJECT", false}; }
  static json::object_type from_text(const std::string& s);
};

// A BLOB; rows share the buffers SQLite's bytes were copied into once.
template <>
struct type_ops<stdx::binary> : detail::ops_common<type_ops<stdx::binary>, stdx::binary> {
  using stored_type = stdx::binary;
  using expression_type = sql_string_type<type_ops<stdx::binary>>;
  static constexpr const char* sql_type = "BLOB";
  static sql_text to_text(const stdx::binary&) { return {"BLOB", false}; }
  static const stdx::binary& from_stored(const stdx::binary& s) { return s; }
  static void read(sqlite3_value* v, stdx::binary& out) { sqlite::value_blob(v, out); }
  static void bind(sqlite::statement& stmt, int index, const stdx::binary& v) {
    stmt.bind_blob(index, v);
  }
};

// 0 or 1; any non-zero stored integer reads as true.  Written as TRUE / FALSE.
template <>
struct type_ops<bool> : detail::ops_common<type_ops<bool>, bool> {
  using stored_type = int;
  using expression_type = sql_boolean;
  static constexpr const char* sql_type = "INTEGER";
  static sql_text to_text(bool v) { return {v ? "TRUE" : "FALSE", false}; }
  static bool from_stored(int s) { return s != 0; }
  static void read(sqlite3_value* v, int& out) { out = sqlite::value_int(v); }
  static void bind(sqlite::statement& stmt, int index, bool v) {
    stmt.bind_int64(index, v ? 1 : 0);
  }
};

// Whole numbers and enumerations: int and enumerations (read with SQLite's own narrowing),
// std::uint32_t (read with a range check) and std::int64_t.  A new row id is stored with a range
// check of the type (an enumeration's int; boost::numeric::negative_overflow /
// positive_overflow).
template <class T>
struct integer_ops : detail::ops_common<type_ops<T>, T> {
  using stored_type = T;
  using expression_type = sql_number;
  static constexpr const char* sql_type = "INTEGER";
  static constexpr bool takes_rowid = true;
  static sql_text to_text(T v) {
    return {detail::decimal_text(static_cast<std::int64_t>(v)), false};
  }
  static T from_stored(T s) { return s; }
  static void read(sqlite3_value* v, T& out) {
    if constexpr (std::is_same_v<T, std::uint32_t>) {
      out = sqlite::value_uint32(v);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      out = sqlite::value_int64(v);
    } else {
      out = static_cast<T>(sqlite::value_int(v));
    }
  }
  static void bind(sqlite::statement& stmt, int index, T v) {
    stmt.bind_int64(index, static_cast<std::int64_t>(v));
  }
  static T from_rowid(std::int64_t rowid) {
    if constexpr (std::is_enum_v<T>) {
      return static_cast<T>(boost::numeric_cast<std::int32_t>(rowid));
    } else {
      return boost::numeric_cast<T>(rowid);
    }
  }
};

template <>
struct type_ops<std::int32_t> : integer_ops<std::int32_t> {};
template <>
struct type_ops<std::uint32_t> : integer_ops<std::uint32_t> {};
template <>
struct type_ops<std::int64_t> : integer_ops<std::int64_t> {};

// Floating point, written with enough digits to read back the value bound ("%.17g" of the
// double; a float's double is what a float column stores);
// NaN is written as NULL and the infinities as 1e999 and -1e999, which SQLite reads as such.
// A float column reads its double with a range check (boost::numeric overflow errors).
template <class T>
struct floating_ops : detail::ops_common<type_ops<T>, T> {
  using stored_type = T;
  using expression_type = sql_number;
  static constexpr const char* sql_type = "FLOAT";
  static sql_text to_text(T v);
  static T from_stored(T s) { return s; }
  static void read(sqlite3_value* v, T& out) {
    out = boost::numeric_cast<T>(sqlite3_value_double(v));
  }
  static void bind(sqlite::statement& stmt, int index, T v) {
    stmt.bind_double(index, static_cast<double>(v));
  }
};

template <>
struct type_ops<float> : floating_ops<float> {};
template <>
struct type_ops<double> : floating_ops<double> {};

template <class E>
requires std::is_enum_v<E>
struct type_ops<E> : integer_ops<E> {
};

// Row identifiers of higher layers: a type constructible from its 64-bit row id whose member
// `value` holds it.  Stored, bound and written as that number; a new row id is stored as is.
template <class Id>
struct key_type_ops : detail::ops_common<type_ops<Id>, Id> {
  using stored_type = Id;
  using expression_type = sql_key_type<type_ops<Id>>;
  static constexpr const char* sql_type = "INTEGER";
  static constexpr bool takes_rowid = true;
  static sql_text to_text(const Id& v) { return {detail::decimal_text(v.value), false}; }
  static const Id& from_stored(const Id& s) { return s; }
  static void read(sqlite3_value* v, Id& out) { out = Id(sqlite::value_int64(v)); }
  static void bind(sqlite::statement& stmt, int index, const Id& v) {
    stmt.bind_int64(index, v.value);
  }
  static Id from_rowid(std::int64_t rowid) { return Id(rowid); }
};

}  // namespace dba
