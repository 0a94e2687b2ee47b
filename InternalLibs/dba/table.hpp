// dba::table and dba::detail::base: a table object, at once a table's definition and a cursor
// over the rows of its last select.
//
// A table class derives from dba::table and holds one dba::column member per database column
// (dba/column.hpp).  A join class derives from several table classes; all its table parts share
// one virtual dba::detail::base, which holds the database link, the list of table parts, the
// object's own and join conditions, the row cursor and the values-pending flag.
//
//   struct images : dba::table {
//     images(const dba::db_sqlite& db) : dba::table("main.images", db) {}
//     void primary_key(key_columns& key) override { key.push_back(&imageid); }
//     dba::column<Data::Lib::ImageId, dba::NOT_NULL | dba::CONST> imageid{*this, "imageid"};
//     dba::column<std::string> name{*this, "name"};
//   };
//
// The object's parts: naming (schema, table, alias "t" + part number (two digits at least) +
// the base's serial in little-endian base 36), registration of table parts, columns and
// functions, the row cursor (set_row, next), the error reports with their row context, the
// reads (select, count; they belong to the whole object, so join objects call them without
// naming a part), the row edits of one table part (insert, update, deleteWhere) with their
// hooks, and the schema operations the database's schema driver runs for each registered table
// (CREATE TABLE, missing columns, the "dba_trig_" triggers that enforce references and keep
// counters, the "dba_index_" indexes, defaults).
//
// Every read runs in a quiet SHARED level of its own (nested in the caller's level when there
// is one); every edit needs the caller's UNIQUE level.  Edits log their statement at INFO with
// the values as literals, or "?" for each bound value when values are hidden (the table's
// default, set_values_hidden, or the caller's choice).
//
// Thread-safety: a table object and its column values belong to one thread at a time (its
// names and its columns' pieces are written on first use, also by const calls); only the
// serial counter is shared (atomic).
#pragma once

#include <boost/intrusive/list.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dba/db_sqlite.hpp"
#include "dba/expression.hpp"
#include "dba/select.hpp"
#include "dba/selectable.hpp"

namespace sqlite {
class statement;
}

namespace dba {

class table;

namespace detail {

class selectable;
class column_base;
class scalar_value_base;
class base;

// What an INSERT writes for each column but the skipped key: a bound value ('v'), the default
// or NULL ('d'), an expression ('e').
struct insert_lists {
  std::string pattern;
  std::vector<const selectable*> columns;
  std::vector<const scalar_value_base*> bound;
  // The table object the expressions read (insertWhere), or null.
  const base* source = nullptr;
};

// The serial's digits in an alias: base 36 (0-9, a-z), least significant first; 0 is "0".
std::string little_endian_base36(std::uint64_t n);

using selectable_list =
    boost::intrusive::list<selectable, boost::intrusive::constant_time_size<true>>;

class base {
 public:
  // The row number meaning "before the first row".
  static constexpr std::uint32_t before_first = 0xFFFFFFFFu;

  base(const base&) = delete;
  base& operator=(const base&) = delete;

  std::uint64_t serial() const { return serial_; }
  // "DB[" + serial + "] ": the start of every log line written for the object.
  const std::string& log_prefix() const {
    // Written out on first use: most objects made for one cached read never log.
    if (log_prefix_.empty()) log_prefix_ = "DB[" + std::to_string(serial_) + "] ";
    return log_prefix_;
  }
  // The database of the table parts; dba::logic_error "database closed" once it is gone.
  db_sqlite database() const;
  // The connection the parts were registered with (empty until the first part), for identity
  // comparisons without opening it.
  const std::weak_ptr<db_sqlite::connection>& database_link() const { return database_; }

  // Table parts in registration order; the first is the FROM table of every query.
  const std::vector<table*>& table_list() const { return table_list_; }
  // Full names of the table parts.
  const std::set<std::string>& table_names() const;

  // ANDed into every query and edit of the object (undo tables add their IS NULL test).
  const sql_boolean& own_condition() const {
    return own_condition_ ? *own_condition_ : always_true();
  }
  void add_own_condition(const sql_boolean& condition);
  // The join predicates, printed after " ON " behind the FROM list.
  const sql_boolean& join_condition() const {
    return join_condition_ ? *join_condition_ : always_true();
  }
  // ANDs a join predicate into the join condition (join classes, in their constructors).
  void where_and(const sql_boolean& condition) { join_condition_ = join_condition() && condition; }

  // Parts registered after this call are LEFT JOIN parts (dba::left_join turns it on).
  void declare_left_join();

  // FROM list: "main.faces t000 JOIN main.images t010" (with aliases) or "main.faces JOIN
  // main.images" (without, for error reports).
  std::string from_text(bool with_aliases) const;
  // The same as pieces, each alias a piece of its table part.
  expression::piece_list from_pieces(bool with_aliases) const;

  // Cursor: the current row (before_first, a row, or row_count() for the end position) and the
  // number of rows read by the last select.
  std::uint32_t current_row() const { return current_row_; }
  std::uint32_t row_count() const { return row_count_; }
  // Moves the cursor: before_first, a row, or (at or past the row count) the end position.
  // Every value forgets its cached current value.  Fails with "no insert or update following
  // the setting of values" while values are pending (before moving within the rows, after
  // moving otherwise).
  std::uint32_t set_row(std::uint32_t row);
  // From before_first to row 0, from a row to the next (or the end position); at the end fails
  // with "increment past end of rows".
  std::uint32_t next();
  // For the select that fills the values: drops every value's rows and puts the cursor on row 0
  // of none; then each row read is counted with row_read().
  void clear_rows();
  void row_read() { ++row_count_; }
  // For the values of the object: `v` now caches a value or holds an assignment, which the next
  // move of the cursor makes it forget.  A move visits only these values, not every column.
  void hold_value(scalar_value_base& v) { held_values_.push_back(&v); }

  // Whether a value was assigned since the last successful edit.
  bool values_pending() const { return values_pending_; }
  void set_values_pending(bool pending) { values_pending_ = pending; }

  // Logs log prefix + message with the row context at ERROR, then throws dba::logic_error with
  // the message.  The value form adds a line "  SELECT " + column text.
  [[noreturn]] void raise_error(const std::string& message) const;
  [[noreturn]] void raise_value_error(const std::string& column_text,
                                      const std::string& message) const;

  // The SELECT of `s` (which must name this object or its selectables): own condition AND
  // where, GROUP BY the plain items when aggregates are mixed in, HAVING ("having clause with
  // no aggregates" without an aggregate), ORDER BY, LIMIT offset, count.  No ";".
  sql_query select_sql(const sql_boolean& where, const sql_boolean& having, const select_set& s,
                       const order_by& order, const select_limit& limit) const;
  // Runs the SELECT and stores every row in the values of the selected items; every value of
  // the object drops its earlier rows.  Returns the number of rows; the cursor stands on row 0.
  // Fails while values are pending, and with "no columns selected".
  std::uint32_t select(const order_by& order, const select_set& s, const sql_boolean& where,
                       const sql_boolean& having, const select_limit& limit);
  // The same SELECT, logged the same way, with each row handed to `row` as it is stepped
  // instead of kept: while `row` runs, the values hold that row alone (cursor on row 0, row
  // count 1); the next row replaces it, and after the last the values hold none (row count 0).
  // The statement and its shared level stay open until the last row, so a large result never
  // sits in memory whole. The timing line leaves out the time spent in `row`; what `row` throws
  // ends the select and passes on. Returns the number of rows handed over.
  std::uint32_t select_each(const order_by& order, const select_set& s, const sql_boolean& where,
                            const sql_boolean& having, const select_limit& limit,
                            const std::function<void()>& row);
  // Every valid column and function of the object.
  std::uint32_t select(const sql_boolean& where = sql_boolean::constant(true),
                       const order_by& order = {});
  // SELECT COUNT(*) (whole object) or COUNT([DISTINCT ]column); leaves cursor and values alone.
  // Errors: "cannot count multiple columns", "cannot count an aggregate", "count query failed".
  std::uint32_t count(const select_set& s, const sql_boolean& where) const;

  // "attempt to modify database without unique_transaction" unless the thread's current level
  // on the database is an open UNIQUE level.
  void require_unique_transaction() const;

 protected:
  base();
  virtual ~base();

 private:
  friend class dba::table;
  // TRUE, made on first use (conditions may be read while static objects are built).
  static const sql_boolean& always_true();
  // Called by each table part as it is built: checks the database, numbers the part.
  std::uint32_t register_part(table& part, const db_sqlite& db, bool& left_join);
  // Calls f on the value of every column and function of every table part.
  template <class F>
  void for_each_value(F&& f);
  std::string row_context(const std::string& message) const;
  // The one reading loop of select and select_each: rows kept when `each_row` is null, else
  // handed to it one at a time.
  std::uint32_t run_select(const order_by& order, const select_set& s, const sql_boolean& where,
                           const sql_boolean& having, const select_limit& limit,
                           const std::function<void()>* each_row);
  // The reading loop once the texts are written (by run_select or a dba::select_shape).
  std::uint32_t run_texts(const select_set& s, const select_texts& texts,
                          const std::function<void()>* each_row);
  friend class dba::select_shape;

  const std::uint64_t serial_;
  mutable std::string log_prefix_;
  std::weak_ptr<db_sqlite::connection> database_;
  std::vector<table*> table_list_;
  // Filled on first use, for the parts registered by then (table_names_parts_ of them).
  mutable std::set<std::string> table_names_;
  mutable std::size_t table_names_parts_ = 0;
  bool left_join_switch_ = false;
  // Empty for TRUE, which most objects keep.
  std::optional<sql_boolean> own_condition_;
  std::optional<sql_boolean> join_condition_;
  std::uint32_t current_row_ = 0;
  std::uint32_t row_count_ = 0;
  // The values that may hold a cached value or an assignment, each listed once.
  std::vector<scalar_value_base*> held_values_;
  bool values_pending_ = false;
};

}  // namespace detail

class table : public virtual detail::base {
 public:
  using key_columns = std::vector<detail::column_base*>;

  // What the insert hooks receive.
  struct insert_args {
    // The condition of insertWhere; null for the other inserts.
    const sql_boolean* where = nullptr;
    // The inserted row's id, set before the post hook.
    std::optional<std::int64_t> rowid;
  };

  table(const table&) = delete;
  table& operator=(const table&) = delete;

  // The key columns in key order.
  virtual void primary_key(key_columns& key) = 0;

  const std::string& schema_name() const { return schema_name_; }
  const std::string& table_name() const { return table_name_; }
  // schema + "." + table ("main.images").
  const std::string& full_name() const {
    // The names are written out on first use, like the log prefix.
    if (full_name_.empty()) full_name_ = schema_name_ + "." + table_name_;
    return full_name_;
  }
  // The set of the full name alone: the tables a column of this part reads.
  const std::set<std::string>& full_name_set() const {
    if (full_name_set_.empty()) full_name_set_.insert(full_name());
    return full_name_set_;
  }
  const std::string& alias() const {
    if (alias_.empty()) alias_ = make_alias();
    return alias_;
  }
  bool left_join() const { return left_join_; }

  // Columns in declaration order; functions and aggregates in registration order.
  const detail::selectable_list& column_list() const { return column_list_; }
  const detail::selectable_list& function_list() const { return function_list_; }

  // Used by the column, function and aggregate objects themselves.
  void register_column(detail::selectable& column);
  void unregister_column(detail::selectable& column);
  // Links a function (or aggregate) and returns its select name: alias + "_f" (or "_a") + the
  // number of functions registered before it.
  std::string register_function(detail::selectable& function, bool aggregate);
  void unregister_function(detail::selectable& function);

  // Statements.  An empty text logs "EMPTY EXEC" and returns 0; otherwise the text (all its
  // statements) runs on the write handle of the thread's UNIQUE level ("must be in unique
  // transaction" without one).  Both log "EXEC " + text and the rows affected, and return the
  // connection's change count.
  int exec(const std::string& sql);
  int exec(sqlite::statement& stmt, const std::string& log_text);

  // Row edits of this table part.  Values assigned to its columns are written and then
  // cleared; an edit that throws leaves them assigned.  `hide` chooses "?" or literals for the
  // bound values in the logged statement; empty means the table's default.
  //
  // One row; afterwards `key` (an auto-increment key column, or null) holds the new row id.
  void insert(detail::column_base* key = nullptr, std::optional<bool> hide = {});
  // INSERT OR IGNORE; 0 when the row was ignored.
  int insert_or_ignore(std::optional<bool> hide = {});
  // INSERT OR IGNORE ... SELECT: the assigned expressions read one other table object, whose
  // own condition AND `where` select the rows.
  int insertWhere(const sql_boolean& where);
  // UPDATE of the rows meeting own condition AND `where`; 0 without any assignment.
  int update(const sql_boolean& where, std::optional<bool> hide = {});
  // Update of the rows whose `column` equals `value`.
  template <class Column, class Value>
  int update_column(const Column& column, const Value& value) {
    return update(column == value);
  }
  // Update of the cursor's current row, by the single key column (which must not be assigned).
  int update_unless_key_set();
  // DELETE of the rows meeting own condition AND `where`; fails while values are pending.
  int deleteWhere(const sql_boolean& where);
  // The number of this part's columns with an assigned value or expression.
  std::size_t has_values() const;

  // Schema operations, run by the database's schema driver inside a UNIQUE level.
  bool exists() const;
  std::string create_table_sql();
  void create_table();
  bool column_exists(const detail::column_base& column) const;
  // "cannot add column from different table" for a column of another table part.
  std::string add_column_sql(const detail::column_base& column) const;
  void add_missing_columns();
  std::string drop_triggers_sql() const;
  std::string create_triggers_sql() const;
  void sync_triggers();
  std::string index_sql();
  void sync_indexes();
  void fill_defaults();
  // Records in the current transaction the tables that the delete trigger of this table
  // changes; `path` holds the tables already recorded on this cascade.
  void mark_cascaded_tables(const std::set<std::string>& path) const;

 protected:
  // `full_name` is "schema.table" or "table" (schema "main").  Fails with "cannot join tables
  // from different databases" when another part of the object has another database.
  table(std::string_view full_name, const db_sqlite& db);
  ~table() override;

  // Hooks around the edits; they do nothing here.  Pre hooks run before the statement (for a
  // delete, once it is built), post hooks after at least one row changed.
  virtual void insertPreHook(const insert_args& args) const;
  virtual void insertPostHook(const insert_args& args) const;
  virtual void updatePreHook(const sql_boolean& condition);
  virtual void updatePostHook(const sql_boolean& condition);
  virtual void deletePreHook(const sql_boolean& condition);
  virtual void deletePostHook(const sql_boolean& condition);

  // Tables holding account data log "?" for every bound value unless the caller asks otherwise.
  void set_values_hidden(bool hidden) { values_hidden_ = hidden; }

 private:
  friend class detail::base;

  struct edit_scope;
  // exec of the schema's statements (tables, triggers, indexes): text of the engine's own,
  // whose lines stay lines in the log, where any other statement's control characters, which
  // its literals may bring, are escaped.
  int exec_schema(const std::string& sql);
  int exec_text(const std::string& sql, bool own_lines);
  // The database and the thread's UNIQUE level an edit runs in; "attempt to modify database
  // without unique_transaction" without one.
  edit_scope begin_edit() const;
  // Runs `stmt` between its "EXEC " and " rows affected" lines at INFO, asking `log_text()` for
  // the statement's text only when INFO is admitted; `logged` (when given) tells whether it was.
  template <class LogText>
  int exec_logged(const edit_scope& scope, sqlite::statement& stmt, const LogText& log_text,
                  bool* logged = nullptr);
  // Lists the columns of an INSERT (all but `skip`), checking what each may hold.
  void scan_insert(bool select_form, const detail::column_base* skip,
                   detail::insert_lists& lists) const;
  // The statement of an INSERT ... VALUES, rebuilt only when the columns' shape changes.
  const std::string& values_insert_sql(const char* verb, const detail::insert_lists& lists,
                                       const detail::column_base* skip);
  // Runs an INSERT; on a change records the table, the row id (also into `key` when given)
  // and calls the post hook.  `log_text()` is asked only when statements are logged.
  template <class LogText>
  int run_insert(const edit_scope& scope, const std::string& sql, const LogText& log_text,
                 const detail::insert_lists& lists, insert_args& args, detail::column_base* key);
  // The lists of the last insert, emptied: a series of inserts reuses their room.  Given back
  // with `keep_insert_lists`.
  detail::insert_lists reuse_insert_lists();
  void keep_insert_lists(detail::insert_lists&& lists) { insert_lists_ = std::move(lists); }
  // Forgets every column's assignment and clears values pending.
  void clear_assignments();
  // "t" + the part number in two digits at least + the serial.
  std::string make_alias() const;

  std::string schema_name_;
  std::string table_name_;
  mutable std::string full_name_;
  mutable std::set<std::string> full_name_set_;
  std::uint32_t part_number_ = 0;
  mutable std::string alias_;
  bool left_join_ = false;
  bool values_hidden_ = false;
  // The last INSERT ... VALUES text and what it was built for (verb, skipped key, shape).
  std::string insert_sql_;
  const char* insert_sql_verb_ = nullptr;
  const detail::column_base* insert_sql_skip_ = nullptr;
  std::string insert_sql_shape_;
  detail::insert_lists insert_lists_;
  detail::selectable_list column_list_;
  detail::selectable_list function_list_;
};

namespace detail {

// Turns the object's left-join switch on before the table part after it registers.
class declare_left : public virtual base {
 protected:
  declare_left() { declare_left_join(); }
};

}  // namespace detail

// Table class T as a part of a join class: LEFT JOIN (this part and every part after it) or
// plain JOIN.  The join class ANDs its join predicates in with where_and.
template <class T>
class left_join : public detail::declare_left, public T {
 public:
  using T::T;
};

template <class T>
class inner_join : public T {
 public:
  using T::T;
};

}  // namespace dba
