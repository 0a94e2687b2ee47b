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
// Built here: naming (schema, table, alias "t" + part number (two digits at least) + the base's
// serial in little-endian base 36), registration of table parts, columns and functions, the
// row cursor (set_row, next) and the error reports with their row context.  Statements
// (select, count, edits, schema synchronisation) build on these members.
//
// Thread-safety: a table object and its column values belong to one thread at a time; only the
// serial counter is shared (atomic).
#pragma once

#include <boost/intrusive/list.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dba/db_sqlite.hpp"
#include "dba/expression.hpp"
#include "dba/selectable.hpp"

namespace dba {

class table;

namespace detail {

class selectable;
class column_base;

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
  const std::string& log_prefix() const { return log_prefix_; }
  // The database of the table parts; dba::logic_error "database closed" once it is gone.
  db_sqlite database() const;
  // The connection the parts were registered with (empty until the first part), for identity
  // comparisons without opening it.
  const std::weak_ptr<db_sqlite::connection>& database_link() const { return database_; }

  // Table parts in registration order; the first is the FROM table of every query.
  const std::vector<table*>& table_list() const { return table_list_; }
  // Full names of the table parts.
  const std::set<std::string>& table_names() const { return table_names_; }

  // ANDed into every query and edit of the object (undo tables add their IS NULL test).
  const sql_boolean& own_condition() const { return own_condition_; }
  void add_own_condition(const sql_boolean& condition);
  // The join predicates, printed after " ON " behind the FROM list.
  const sql_boolean& join_condition() const { return join_condition_; }

  // Parts registered after this call are LEFT JOIN parts (dba::left_join turns it on).
  void declare_left_join();

  // FROM list: "main.faces t000 JOIN main.images t010" (with aliases) or "main.faces JOIN
  // main.images" (without, for error reports).
  std::string from_text(bool with_aliases) const;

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

  // Whether a value was assigned since the last successful edit.
  bool values_pending() const { return values_pending_; }
  void set_values_pending(bool pending) { values_pending_ = pending; }

  // Logs log prefix + message with the row context at ERROR, then throws dba::logic_error with
  // the message.  The value form adds a line "  SELECT " + column text.
  [[noreturn]] void raise_error(const std::string& message) const;
  [[noreturn]] void raise_value_error(const std::string& column_text,
                                      const std::string& message) const;

 protected:
  base();
  virtual ~base();

 private:
  friend class dba::table;
  // Called by each table part as it is built: checks the database, numbers the part.
  std::uint32_t register_part(table& part, const db_sqlite& db, bool& left_join);
  // Calls f on the value of every column and function of every table part.
  template <class F>
  void for_each_value(F&& f);
  std::string row_context(const std::string& message) const;

  const std::uint64_t serial_;
  const std::string log_prefix_;
  std::weak_ptr<db_sqlite::connection> database_;
  std::vector<table*> table_list_;
  std::set<std::string> table_names_;
  bool left_join_switch_ = false;
  sql_boolean own_condition_ = sql_boolean::constant(true);
  sql_boolean join_condition_ = sql_boolean::constant(true);
  std::uint32_t current_row_ = 0;
  std::uint32_t row_count_ = 0;
  bool values_pending_ = false;
};

}  // namespace detail

class table : public virtual detail::base {
 public:
  using key_columns = std::vector<detail::column_base*>;

  table(const table&) = delete;
  table& operator=(const table&) = delete;

  // The key columns in key order.
  virtual void primary_key(key_columns& key) = 0;

  const std::string& schema_name() const { return schema_name_; }
  const std::string& table_name() const { return table_name_; }
  // schema + "." + table ("main.images").
  std::string full_name() const { return schema_name_ + "." + table_name_; }
  const std::string& alias() const { return alias_; }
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

  // ANDs a join predicate into the object's join condition.
  void where_and(const sql_boolean& condition);

 protected:
  // `full_name` is "schema.table" or "table" (schema "main").  Fails with "cannot join tables
  // from different databases" when another part of the object has another database.
  table(const std::string& full_name, const db_sqlite& db);
  ~table() override;

 private:
  friend class detail::base;

  std::string schema_name_;
  std::string table_name_;
  std::string alias_;
  bool left_join_ = false;
  detail::selectable_list column_list_;
  detail::selectable_list function_list_;
};

}  // namespace dba
