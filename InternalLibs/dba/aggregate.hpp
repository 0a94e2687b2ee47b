// Aggregate and SQL function columns, and the distinct-value queries.
//
// An aggregate (COUNT, COUNT DISTINCT, SUM, MAX over a column) and a function column (a
// condition computed for every row) are selectables that live beside a table part's columns:
// a whole-table select reads them, a select set may name them, and inside conditions or ORDER
// BY they are written by their select name (alias + "_a" / "_f" + number).
//
//   dba::aggregate<std::uint32_t, dba::aggregate_count_distinct> people{faces.personid};
//   dba::function<bool> named{t, dba::is_not_null(t.name)};
//
// The distinct-value queries run one SELECT in a quiet SHARED level of their own and return a
// sorted set or a map; they leave every table object's cursor and values alone:
//
//   std::set<ImageId> ids = dba::select_distinct_ids(t.imageid, t.albumid == 5);
//   std::map<std::string, std::string> kv = dba::select_distinct_keys(t.name, t.value, TRUE);
//
// Thread-safety: aggregate and function columns belong to their table object (one thread at a
// time); the queries run on the calling thread.
#pragma once

#include <boost/numeric/conversion/cast.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "dba/column.hpp"
#include "dba/select.hpp"
#include "dba/table.hpp"

namespace dba {

enum aggregate_kind : int {
  aggregate_count = 0,
  aggregate_count_distinct = 1,
  aggregate_sum = 4,
  aggregate_max = 7
};

namespace detail {

class aggregate_base : public selectable {
 public:
  bool is_aggregate() const override { return true; }
  // The kind's text around the argument's select text, " AS ", the select name.
  std::string select_text(bool full) const override;
  std::string select_name(bool) const override { return name_; }
  piece_list select_pieces() const override;

 protected:
  aggregate_base(column_base& argument, aggregate_kind kind);
  ~aggregate_base() override;

 private:
  std::string name_;
  column_base* argument_;
  aggregate_kind kind_;
};

class function_base : public selectable {
 public:
  // The plain text of the definition, " AS ", the select name.
  std::string select_text(bool full) const override;
  std::string select_name(bool) const override { return name_; }
  piece_list select_pieces() const override;

 protected:
  function_base(dba::table& owner, const sql_boolean& definition);
  ~function_base() override;

  sql_boolean definition_;

 private:
  std::string name_;
};

}  // namespace detail

namespace detail {

// A selectable of kind Base (aggregate or function) whose rows hold values of type T.
template <class Base, class T, class Ops>
class result_column : public Base {
 public:
  using ops_type = Ops;

  scalar_value<Ops>& value() override { return value_; }
  const scalar_value<Ops>& value() const override { return value_; }
  const std::type_info& value_type() const override { return typeid(T); }

  bool is_null() const { return value_.is_null(); }
  const T& get() const { return value_.get(); }

 protected:
  template <class... Args>
  explicit result_column(Args&&... args) : Base(std::forward<Args>(args)...), value_(*this) {
    this->set_valid(true);
  }

 private:
  scalar_value<Ops> value_;
};

}  // namespace detail

// An aggregate of `argument` with a result of type T; a number in conditions (HAVING).
template <class T, aggregate_kind Kind, class Ops = type_ops<T>>
class aggregate : public detail::result_column<detail::aggregate_base, T, Ops>, public sql_number {
 public:
  explicit aggregate(detail::column_base& argument)
      : detail::result_column<detail::aggregate_base, T, Ops>(argument, Kind) {}
};

// A column holding `definition` computed for every row; a condition by its select name.
template <class T = bool, class Ops = type_ops<T>>
class function : public detail::result_column<detail::function_base, T, Ops>, public sql_boolean {
  static_assert(std::is_same_v<T, bool>, "function columns compute a condition");

 public:
  function(dba::table& owner, const sql_boolean& definition)
      : detail::result_column<detail::function_base, T, Ops>(owner, definition) {}
};

namespace detail {

// Runs `s` with `where` (the IS NOT NULL tests already in) and calls `row` for every row whose
// first `columns` result columns are not NULL.  Logs the query and then `count()` + `what`.
void run_distinct(const select_set& s, const sql_boolean& where, int columns,
                  const std::function<void(const sqlite::statement&)>& row,
                  const std::function<std::size_t()>& count, const char* what);

// Reads result column `index` as Ops' value; 32-bit signed values through a signed range check.
template <class Ops>
typename Ops::value_type read_value(const sqlite::statement& stmt, int index) {
  using value_type = typename Ops::value_type;
  if constexpr (std::is_same_v<value_type, std::int32_t>) {
    std::int64_t v = 0;
    stmt.column_int64(index, v);
    return boost::numeric_cast<std::int32_t>(v);
  } else {
    typename Ops::stored_type stored{};
    {
      const sqlite::row_values row(stmt);
      Ops::read(row[index], stored);
    }
    return value_type(Ops::from_stored(stored));
  }
}

template <class S>
sql_boolean not_null_unless_aggregate(const sql_boolean& where, S& s) {
  if (s.is_aggregate()) return where;
  return where && suffixed_condition(s, " IS NOT NULL");
}

}  // namespace detail

// The distinct non-NULL values of `column` (a column or an aggregate) in the rows meeting
// `where` (and the table object's own condition), ascending.
template <class Column>
std::set<typename Column::ops_type::value_type> select_distinct_values(Column& column,
                                                                       const sql_boolean& where) {
  using Ops = typename Column::ops_type;
  std::set<typename Ops::value_type> values;
  detail::run_distinct(
      distinct(column), detail::not_null_unless_aggregate(where, column), 1,
      [&](const sqlite::statement& stmt) { values.insert(detail::read_value<Ops>(stmt, 0)); },
      [&] { return values.size(); }, " distinct values");
  return values;
}

template <class Column>
std::set<typename Column::ops_type::value_type> select_distinct_ids(Column& column,
                                                                    const sql_boolean& where) {
  return select_distinct_values(column, where);
}

// key -> value over the rows meeting `where` where neither is NULL (the value only when it is a
// plain column); the last row of a key wins.  `out` is emptied first; a failing step leaves the
// rows read before it.
template <class Key, class Value, class Map>
Map& select_distinct_keys(const sql_boolean& where, Key& key, Value& value, Map& out) {
  using KeyOps = typename Key::ops_type;
  using ValueOps = typename Value::ops_type;
  out.clear();
  const sql_boolean condition = detail::not_null_unless_aggregate(
      where && detail::suffixed_condition(key, " IS NOT NULL"), value);
  detail::run_distinct(
      select_set(key, value), condition, 2,
      [&](const sqlite::statement& stmt) {
        out.insert_or_assign(typename Map::key_type(detail::read_value<KeyOps>(stmt, 0)),
                             typename Map::mapped_type(detail::read_value<ValueOps>(stmt, 1)));
      },
      [&] { return out.size(); }, " distinct keys");
  return out;
}

template <class Key, class Value>
std::map<typename Key::ops_type::value_type, typename Value::ops_type::value_type>
select_distinct_keys(Key& key, Value& value, const sql_boolean& where) {
  std::map<typename Key::ops_type::value_type, typename Value::ops_type::value_type> map;
  return std::move(select_distinct_keys(where, key, value, map));
}

}  // namespace dba
