// Query expressions: SQL text pieces plus the set of tables they read.
//
// Conditions (`sql_boolean`), numbers (`sql_number`), identifiers (`sql_key_type`), text-like
// values (`sql_string_type`) and sub-selects (`sql_query`) all share one virtual base,
// `detail::expression`.  Columns (dba/column.hpp) carry the expression class of their type, so
// a column is an operand as it is.  Operators build new expressions and never change their
// operands:
//
//   a && b, a || b, logical_not(a)   constant TRUE "1=1" and FALSE "0=1" folded away; AND wraps
//                                    only OR operands in parentheses, OR only AND operands, NOT
//                                    any AND or OR operand
//   a == b, not_equal, less, less_equal, greater, greater_equal
//                                    "L = R", "L <> R" ...; an operand that is a plain value is
//                                    made a literal of the other operand's type
//   like, not_like (pattern)         the pattern quoted as it is: callers supply the wildcards;
//                                    like_escaped with like_escape for outside text
//   is_null, is_not_null
//   in_values, not_in_values         "L IN (3,17,42)"; an empty set folds to FALSE / TRUE
//   in_subquery, not_in_subquery     "L IN (<select text>)"; one selected column only
//   exists                           "EXISTS(<select pieces>)"
//   a + b, a / b                     numbers; "/" wraps a sum on its left and any compound on
//                                    its right
//
// Values enter SQL text only as literals of their dba::type_ops (quoted with SQLite's "'%q'"
// rule where the type says so).  Rendering (text_for) concatenates the pieces; a statement on
// one table may write its own columns with a prefix instead of the table's alias.
//
// Thread-safety: plain values owned by the thread that builds a statement (a boolean fills a
// cache on its first pieces() call without a lock).
#pragma once

#include <boost/container/small_vector.hpp>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dba/type_ops.hpp"

namespace dba {

class table;

namespace detail {

class expression {
 public:
  struct piece {
    piece(std::string text) : text(std::move(text)) {}
    piece(std::string text, std::string name, const dba::table* table)
        : text(std::move(text)), name(std::move(name)), table(table) {}

    std::string text;
    // A literal of a value (not SQL syntax): a statement may bind it instead of writing it.
    bool literal = false;
    // A long list of integer literals ("3,17,42"): a statement may read it as one JSON text.
    bool id_list = false;
    // For a column's piece: the bare column name and the table object that owns the column.
    // A piece with a table starts with that table's alias: "t000.name", or the alias alone
    // (a FROM list entry).
    std::string name;
    const dba::table* table = nullptr;
  };
  // Most expressions are one piece (a column, a literal, TRUE): held without an allocation.
  using piece_list = boost::container::small_vector<piece, 1>;
  using table_set = std::set<std::string>;

  // The single piece "INVALID", which SQLite refuses when a statement holding it is prepared.
  expression();
  explicit expression(std::string text);
  // No pieces until make_pieces writes them (a column, on first use).
  struct deferred_tag {};
  explicit expression(deferred_tag) {}
  // A single piece that is the literal `text` of a value.
  struct literal_tag {};
  expression(literal_tag, std::string text);
  expression(piece_list pieces, table_set tables);
  // A copy reads the pieces and tables a column makes on first use (own_pieces, tables()).
  expression(const expression& o) : pieces_(o.own_pieces()), tables_(o.tables()) {}
  expression& operator=(const expression& o) {
    pieces_ = o.own_pieces();
    tables_ = o.tables();
    return *this;
  }
  virtual ~expression() = default;

  virtual const piece_list& pieces() const { return own_pieces(); }
  // Full names ("main.images") of the tables whose columns the expression reads.
  virtual const table_set& tables() const { return tables_; }

 protected:
  // The pieces held, made by make_pieces while there are none.
  const piece_list& own_pieces() const {
    if (pieces_.empty()) make_pieces();
    return pieces_;
  }
  // A column writes its piece only when it is first read: most table objects made for one
  // cached read never write a statement.
  virtual void make_pieces() const {}

  mutable piece_list pieces_;
  table_set tables_;
};

// The SQL text of `e`.  A piece of a column of `own_table` is written as `prefix` + "." + the
// column name (the bare name with an empty prefix); every other piece as its text.
std::string text_for(const expression& e, const dba::table* own_table = nullptr,
                     std::string_view prefix = {});
// The same, but every integer literal is written as "?" and its value appended to `bound`, so
// that statements differing only in such values share one text (and one prepared statement).
// A bound integer compares exactly as its literal does: neither has an affinity.
std::string text_for(const expression& e, const dba::table* own_table, std::string_view prefix,
                     std::vector<std::int64_t>& bound);
// Both texts of `e` in one pass: the one to prepare is returned, the one text_for(e) gives
// (what the log shows) goes to `written`.  The one to prepare writes integer literals as "?",
// their values appended to `bound`, and table aliases by their order of first appearance
// ("t_0", "t_1", ...): an alias carries its table object's serial, and a select made anew on a
// new object is then the same text, which reuses the prepared statement.
std::string text_for(const expression& e, std::vector<std::int64_t>& bound, std::string& written);

// The log text of a statement as text_for writes it, taken apart where it depends on the objects
// and values of one run: `texts` hold what lies between the slots (one more text than slots);
// a slot >= 0 is the alias of the table object at that position of first appearance, a slot
// < 0 the integer bound as number -1 - slot.  `aliases` and `literals` are what the slots held
// when it was taken; `fixed` is false when a literal other than a bound integer (a text, a long
// id list) was written, since no slot stands for it.
struct written_shape {
  std::vector<std::string> texts{std::string()};
  std::vector<std::int32_t> slots;
  std::vector<std::string> aliases;
  std::vector<std::string> literals;
  bool fixed = true;
};
// text_for(e, bound, written) that also takes the log text apart into `shape`.
std::string text_for(const expression& e, std::vector<std::int64_t>& bound, std::string& written,
                     written_shape& shape);

}  // namespace detail

// A condition.
class sql_boolean : public virtual detail::expression {
 public:
  enum kind_type : std::int32_t { plain = 0, conjunction = 1, disjunction = 2 };

  static constexpr const char* true_text = "1=1";
  static constexpr const char* false_text = "0=1";

  // TRUE or FALSE.
  static sql_boolean constant(bool value);
  // A condition of one piece of SQL text, of kind plain.
  explicit sql_boolean(std::string text);
  sql_boolean(piece_list pieces, table_set tables, kind_type kind);
  sql_boolean(const sql_boolean&) = default;
  sql_boolean& operator=(const sql_boolean&) = default;

  // A bare boolean column renders as its piece followed by "=1".
  const piece_list& pieces() const override;
  kind_type kind() const { return kind_; }
  // Exactly the single piece "1=1" / "0=1" (2=2 is not recognised).
  bool is_true() const;
  bool is_false() const;

 protected:
  // For columns, which build the expression themselves.
  sql_boolean() = default;

 private:
  kind_type kind_ = plain;
  mutable piece_list condition_cache_;
};

// The conditions every row meets and none does.
inline const sql_boolean sql_true = sql_boolean::constant(true);
inline const sql_boolean sql_false = sql_boolean::constant(false);

sql_boolean operator&&(const sql_boolean& a, const sql_boolean& b);
sql_boolean operator||(const sql_boolean& a, const sql_boolean& b);
sql_boolean logical_not(const sql_boolean& x);

namespace detail {

template <class T>
concept expression_operand = std::derived_from<T, expression>;

// Two operands joined by a separator, without parentheses, as a plain condition.
sql_boolean binary_condition(const expression& l, const char* separator, const expression& r);
// The operand followed by one piece of text.
sql_boolean suffixed_condition(const expression& l, std::string suffix);

template <class Self>
class testable : public virtual expression {
 public:
  using operand_type = Self;

 protected:
  testable() = default;
};

// An operand as an expression: an expression is taken as it is, a plain value becomes a
// literal of the other side's expression type.
template <class Self, class R>
decltype(auto) as_operand(const R& r) {
  if constexpr (expression_operand<R>) {
    return static_cast<const expression&>(r);
  } else {
    return Self(r);
  }
}

template <class Self>
class comparable : public testable<Self> {
 public:
  using comparable_self = Self;

 protected:
  comparable() = default;
};

// "L = R".  Both operands are taken as they are: for two columns the written order and the
// reversed one (C++20) are then equally good and the written one wins, where a member
// operator would make them ambiguous.
template <class L, class R>
requires std::is_base_of_v<comparable<typename L::comparable_self>, L>
sql_boolean operator==(const L& l, const R& r) {
  using self = typename L::comparable_self;
  return binary_condition(static_cast<const comparable<self>&>(l), " = ", as_operand<self>(r));
}

}  // namespace detail

// A number: precedence 0 plain (column, literal, aggregate), 1 quotient, 2 sum.
class sql_number : public detail::comparable<sql_number> {
 public:
  enum precedence_type : std::int32_t { plain = 0, quotient = 1, sum = 2 };

  // The literal of a number or enumerator.
  template <class V>
  requires std::is_arithmetic_v<V> || std::is_enum_v<V>
  explicit sql_number(V v) : expression(literal_tag{}, literal_text(v)) {}
  sql_number(piece_list pieces, table_set tables, precedence_type precedence);
  sql_number(const sql_number&) = default;
  sql_number& operator=(const sql_number&) = default;

  precedence_type precedence() const { return precedence_; }

 protected:
  sql_number() = default;

 private:
  template <class V>
  static std::string literal_text(V v) {
    if constexpr (std::is_enum_v<V>) {
      return type_ops<V>::to_sql(v);
    } else if constexpr (std::is_floating_point_v<V>) {
      return type_ops<std::conditional_t<std::is_same_v<V, float>, float, double>>::to_sql(v);
    } else if constexpr (std::is_same_v<V, bool>) {
      return v ? "1" : "0";
    } else if constexpr (std::is_signed_v<V>) {
      return std::to_string(static_cast<long long>(v));
    } else {
      return std::to_string(static_cast<unsigned long long>(v));
    }
  }

  precedence_type precedence_ = plain;
};

sql_number operator+(const sql_number& a, const sql_number& b);
sql_number operator/(const sql_number& a, const sql_number& b);
template <class V>
requires std::is_arithmetic_v<V> sql_number operator+(const sql_number& a, V b) {
  return a + sql_number(b);
}
template <class V>
requires std::is_arithmetic_v<V> sql_number operator/(const sql_number& a, V b) {
  return a / sql_number(b);
}

// A typed row identifier (Ops = type_ops of the identifier type).
template <class Ops>
class sql_key_type : public detail::comparable<sql_key_type<Ops>> {
 public:
  explicit sql_key_type(const typename Ops::value_type& v)
      : detail::expression(detail::expression::literal_tag{}, Ops::to_sql(v)) {}

 protected:
  sql_key_type() = default;
};

// A text-like value: text, path, time, JSON, binary, date (Ops = type_ops of the value type).
template <class Ops>
class sql_string_type : public detail::comparable<sql_string_type<Ops>> {
 public:
  explicit sql_string_type(const typename Ops::value_type& v)
      : detail::expression(Ops::to_sql(v)) {}

 protected:
  sql_string_type() = default;
};

// A literal of a value: the expression of its type holding its SQL literal.
template <class T>
typename type_ops<T>::expression_type literal(const T& v) {
  return typename type_ops<T>::expression_type(v);
}

// A sub-select: the SELECT text without ";" as pieces, with its number of result columns.
class sql_query : public virtual detail::expression {
 public:
  sql_query(piece_list pieces, table_set tables, std::int32_t column_count);
  std::int32_t column_count() const { return column_count_; }

 private:
  std::int32_t column_count_;
};

namespace detail {

template <class A>
concept value_operand = expression_operand<A> && requires {
  typename A::operand_type;
};

template <class A, class B>
sql_boolean compare(const A& a, const char* separator, const B& b) {
  return binary_condition(a, separator, as_operand<typename A::operand_type>(b));
}

sql_boolean like_condition(const expression& a, const char* separator, const std::string& pattern,
                           bool escaped);
sql_boolean in_list(const expression& a, const char* separator, const std::string& list, bool empty,
                    bool negated);
sql_boolean in_query(const expression& a, const char* separator, const sql_query& q);
sql_boolean in_id_list(const expression& a, std::string list, std::size_t count);

// What a statement writes inside "IN (...)" for a list of `count` integer literals: a long list
// as a sub-select of one JSON text, which SQLite reads far faster than thousands of literals
// (and builds no expression per id); a short one (or without JSON in SQLite) as it is.
std::string id_list_source(const std::string& list, std::size_t count);

}  // namespace detail

template <detail::value_operand A, class B>
sql_boolean not_equal(const A& a, const B& b) {
  return detail::compare(a, " <> ", b);
}
template <detail::value_operand A, class B>
sql_boolean less(const A& a, const B& b) {
  return detail::compare(a, " < ", b);
}
template <detail::value_operand A, class B>
sql_boolean less_equal(const A& a, const B& b) {
  return detail::compare(a, " <= ", b);
}
template <detail::value_operand A, class B>
sql_boolean greater(const A& a, const B& b) {
  return detail::compare(a, " > ", b);
}
template <detail::value_operand A, class B>
sql_boolean greater_equal(const A& a, const B& b) {
  return detail::compare(a, " >= ", b);
}

// The pattern is written quoted and unchanged; the caller's wildcards act.
template <detail::value_operand A>
sql_boolean like(const A& a, const std::string& pattern) {
  return detail::like_condition(a, " LIKE ", pattern, false);
}
template <detail::value_operand A>
sql_boolean not_like(const A& a, const std::string& pattern) {
  return detail::like_condition(a, " NOT LIKE ", pattern, false);
}

// Outside text as part of a LIKE pattern that matches it literally: "%", "_" and "\" escaped
// with "\".  Use the result (with the caller's own wildcards around it) in like_escaped.
std::string like_escape(std::string_view text);
// "L LIKE 'pattern' ESCAPE '\'".
template <detail::value_operand A>
sql_boolean like_escaped(const A& a, const std::string& pattern) {
  return detail::like_condition(a, " LIKE ", pattern, true);
}
template <detail::value_operand A>
sql_boolean not_like_escaped(const A& a, const std::string& pattern) {
  return detail::like_condition(a, " NOT LIKE ", pattern, true);
}

template <detail::value_operand A>
sql_boolean is_null(const A& a) {
  return detail::suffixed_condition(a, " IS NULL");
}
template <detail::value_operand A>
sql_boolean is_not_null(const A& a) {
  return detail::suffixed_condition(a, " IS NOT NULL");
}

// The SQL literals of the values in the range's order, joined by "," ("3,17,42", "'a','it''s'").
template <class Range>
std::string join_values(const Range& values) {
  using value_type = std::remove_cvref_t<decltype(*std::begin(values))>;
  std::string list;
  for (const auto& v : values) {
    if (!list.empty()) list += ',';
    list += type_ops<value_type>::to_sql(v);
  }
  return list;
}

// `values`: an ordered set (or a range in the order wanted).
template <detail::value_operand A, class Range>
sql_boolean in_values(const A& a, const Range& values) {
  return detail::in_list(a, " IN (", join_values(values), std::empty(values), false);
}
// in_values of integer ids (an ordered set): the same text in the log and for text_for, but a
// statement that binds its integers reads a long list as one JSON text.  For conditions whose
// rows are taken as a set or in an order of their own: the plan may differ from in_values'.
template <detail::value_operand A, class Range>
sql_boolean in_id_set(const A& a, const Range& ids) {
  if (std::empty(ids)) return sql_boolean::constant(false);
  return detail::in_id_list(a, join_values(ids), static_cast<std::size_t>(std::size(ids)));
}
template <detail::value_operand A, class Range>
sql_boolean not_in_values(const A& a, const Range& values) {
  return detail::in_list(a, " NOT IN (", join_values(values), std::empty(values), true);
}

// dba::logic_error "subquery selects more than one column" unless q selects one column.
template <detail::value_operand A>
sql_boolean in_subquery(const A& a, const sql_query& q) {
  return detail::in_query(a, " IN (", q);
}
template <detail::value_operand A>
sql_boolean not_in_subquery(const A& a, const sql_query& q) {
  return detail::in_query(a, " NOT IN (", q);
}

sql_boolean exists(const sql_query& q);

}  // namespace dba
