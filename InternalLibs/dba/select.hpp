// What a select reads and how: dba::select_set (a whole table object, or a list of columns,
// functions and aggregates), dba::order_by and dba::select_limit.
//
//   things t(db);
//   t.select(t.x == 3, dba::order_by{{t.name, dba::ascending_nocase}});
//   while (t.current_row() < t.row_count()) { use(t.name.get()); t.next(); }
//
//   dba::select_set(t.id, t.name).select(t.x == 3);       // reads only id and name
//   dba::select_set(t.id, t.blob).select_each([&] { use(t.blob.get()); }, t.x == 3);  // row by row
//   dba::distinct(t.name).count(dba::sql_boolean::constant(true));
//
// The statements themselves are run by the table object (dba::detail::base::select, count and
// select_sql in dba/table.hpp); these are their arguments.
//
// Thread-safety: plain values owned by the thread that builds a statement.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "dba/expression.hpp"

namespace dba {

class table;

namespace detail {
class base;
class selectable;
}  // namespace detail

enum order_mode : std::int32_t {
  ascending = 0,
  descending = 1,
  ascending_nocase = 2,
  descending_nocase = 3
};

struct order_item {
  order_item(const detail::selectable& column, order_mode mode = ascending)
      : column(&column), mode(mode) {}
  const detail::selectable* column;
  order_mode mode;
};

// The ORDER BY items, in order; empty for no ordering.
class order_by {
 public:
  order_by() = default;
  order_by(std::initializer_list<order_item> items) : items_(items) {}
  order_by(const detail::selectable& column, order_mode mode = ascending)
      : items_{{column, mode}} {}

  const std::vector<order_item>& items() const { return items_; }

 private:
  std::vector<order_item> items_;
};

// LIMIT: count then offset; {-1, 0} is no limit.
struct select_limit {
  std::int32_t count = -1;
  std::int32_t offset = 0;
};

// What a query reads: every valid column, function and aggregate of a table object, or a list
// of selectables of one table object (a second occurrence of the same one is dropped).
class select_set {
 public:
  explicit select_set(detail::base& table) : table_(&table) {}
  template <class... More>
  explicit select_set(detail::selectable& first, More&... more) {
    list_.reserve(1 + sizeof...(More));
    add(first);
    (add(more), ...);
  }

  bool is_distinct() const { return distinct_; }
  // The table object of the whole-table form, or null.
  detail::base* whole_table() const { return table_; }
  const std::vector<detail::selectable*>& list() const { return list_; }
  // The table object the query runs on; dba::logic_error "select_set empty" without one.
  detail::base& table() const;

  // The statements of dba::detail::base on table().
  sql_query sql(const sql_boolean& where, const sql_boolean& having = sql_boolean::constant(true),
                const order_by& order = {}, const select_limit& limit = {}) const;
  std::uint32_t select(const sql_boolean& where,
                       const sql_boolean& having = sql_boolean::constant(true),
                       const order_by& order = {}, const select_limit& limit = {}) const;
  // The select with each row handed to `row` as it is read (dba::detail::base::select_each).
  std::uint32_t select_each(const std::function<void()>& row, const sql_boolean& where,
                            const sql_boolean& having = sql_boolean::constant(true),
                            const order_by& order = {}, const select_limit& limit = {}) const;
  std::uint32_t count(const sql_boolean& where) const;

 private:
  template <class... More>
  friend select_set distinct(detail::selectable& first, More&... more);

  // A select reads a few columns: a search of the list costs less than a set beside it, which
  // allocates a node for each.
  void add(detail::selectable& s) {
    if (std::find(list_.begin(), list_.end(), &s) == list_.end()) list_.push_back(&s);
  }

  bool distinct_ = false;
  detail::base* table_ = nullptr;
  std::vector<detail::selectable*> list_;
};

// A select set whose SELECT writes "DISTINCT " (and whose count counts distinct values).
template <class... More>
select_set distinct(detail::selectable& first, More&... more) {
  select_set s(first, more...);
  s.distinct_ = true;
  return s;
}

// Select with having TRUE and no limit.
std::uint32_t select_all(const select_set& s, const sql_boolean& where, const order_by& order = {});

namespace detail {

// What one select runs and logs: the statement to prepare (integers as "?", aliases by
// position, ";" at the end), the integers it binds, the text the log shows, the full names of
// the tables it reads and its number of result columns.
struct select_texts {
  std::string statement;
  std::vector<std::int64_t> bound;
  std::string written;
  const std::set<std::string>* tables = nullptr;
  std::int32_t columns = 0;
};

}  // namespace detail

// A select whose text the code that asks for it fixes, all but the aliases of its table
// objects and its integers, such as one row by its id.  The first run builds the condition and
// keeps the texts; later runs write them from there and build no condition: no pieces, no
// sub-selects, no rendering.  Rows, statement and log lines are those of
// s.select(where()).
//
//   static dba::select_shape by_id;
//   by_id.select(dba::select_set(t.name), {&t}, {id}, [&] { return t.id == id; });
//
// `tables` are the table objects whose aliases the text writes and `values` the integers it
// holds, each in the order of their first appearance in the text.  The condition's text may
// depend on the values only through those integers: no texts, LIKE patterns or value lists,
// which the first run cannot tell from SQL (numbers other than integers and long id lists it
// does tell).  A first run whose text does not match the lists fails the assertion (a caller's
// mistake): nothing is kept, and the next run tries again.
//
// Thread-safety: one object serves any number of threads (a static per call site).
class select_shape {
 public:
  select_shape() = default;
  select_shape(const select_shape&) = delete;
  select_shape& operator=(const select_shape&) = delete;
  ~select_shape();

  std::uint32_t select(const select_set& s, std::initializer_list<const table*> tables,
                       std::initializer_list<std::int64_t> values,
                       const std::function<sql_boolean()>& where);

 private:
  struct kept;
  // Set once, by the first run that finds the texts sound; never replaced.
  std::atomic<const kept*> kept_{nullptr};
};

// The clock of a select's timing line, in microseconds.  Tests install their own; nullptr
// restores the steady clock.  The function must be safe to call from any thread.
using query_clock_function = std::int64_t (*)();
void set_query_clock(query_clock_function now);
std::int64_t query_clock_now();

}  // namespace dba
