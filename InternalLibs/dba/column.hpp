// Columns and their values.
//
// A dba::column member of a table class (dba/table.hpp) is at once
//   - the column's declaration: name, SQL type, default text, flags, and its relations to
//     columns of other tables (references, referrers, counters), from which the schema code
//     writes tables, triggers and indexes;
//   - an SQL expression naming the column (alias.name), usable as an operand
//     (dba/expression.hpp): a bool column is a condition, a number column an sql_number, an
//     identifier column an sql_key_type, any other an sql_string_type;
//   - the store of its values: the value assigned for the next insert or update, and the rows
//     read by the last select, kept in their stored form and converted lazily when the
//     current row's value is read.  NULL tests never convert.
//
// Reading (on the table object's current row): is_null(), get() (dba::logic_error "attempt to
// get NULL value" for NULL, "value not available" past the rows read), the conversion to
// const std::optional<T>&, or stored() (the row's stored form unconverted, null for NULL).
// Assigning: set(v), set_null(), set(other column), set(expression); an assigned value reads back
// at once whatever the row.  Every error of a value is logged with the table object's row context
// before dba::logic_error is thrown.
//
// Thread-safety: a table object and its values belong to one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "dba/expression.hpp"
#include "dba/selectable.hpp"
#include "dba/sqlite_statement.hpp"
#include "dba/table.hpp"
#include "dba/type_ops.hpp"

namespace dba {

enum column_flags : std::uint32_t {
  NOT_NULL = 1,       // insert fails without a value or default; enforced by the table layer
  CONST = 2,          // update may not assign it; no update trigger
  NO_INDEX = 4,       // never indexed, even when it takes part in a reference
  INDEXED = 8,        // gets a dba_index_ index
  UNIQUE = 16,        // gets a UNIQUE dba_index_ index
  AUTOINCREMENT = 32  // a single-column key written with " AUTOINCREMENT"
};

// What a reference does when the referenced row is deleted or its key changes.
enum reference_action : std::int32_t {
  restrict_action = 0,
  cascade_action = 1,
  set_null_action = 2
};

namespace detail {

// The type-independent part of a value object: the rows' NULL bits, whether the current value
// is cached, and the selectable that owns it (through which it reaches its table object's
// cursor).
class scalar_value_base {
 public:
  explicit scalar_value_base(selectable& owner) : owner_(&owner) {}
  scalar_value_base(const scalar_value_base&) = delete;
  scalar_value_base& operator=(const scalar_value_base&) = delete;
  virtual ~scalar_value_base() = default;

  // Cached (or assigned), or the cursor stands on a row this value has read.
  virtual bool is_available() const;
  // Whether a value or NULL is assigned for the next edit.
  virtual bool is_set() const { return false; }
  bool has_expression() const { return assigned_expression_.has_value(); }
  // "NULL", or the value's literal (dba::type_ops<T>::log_literal).
  virtual std::string sql_literal() const = 0;
  // The expression assigned instead of a value; "expression not set" without one.
  const detail::expression& expression() const;
  // Binds the cached value (NULL for NULL); "no value available to bind" unless cached.
  virtual void bind(sqlite::statement& stmt, int index) const = 0;
  // Stores an insert's new row id in a key column; "cannot set rowid on function value" here.
  virtual void set_rowid(std::int64_t rowid);
  virtual void clear_assignment() {}
  virtual void reset_cache();
  virtual void clear_rows();
  // Appends result column `column` of the statement's current row.
  virtual void read_column(const sqlite::row_values& row, int column) = 0;

  // The table object's current row; "value not available" unless this value has read it.
  std::uint32_t current_row() const;
  // The number of rows this value has read.
  std::uint32_t rows_read() const { return static_cast<std::uint32_t>(not_null_bits_.size()); }
  selectable& owner() const { return *owner_; }
  // Logs with the owner's row context, then throws dba::logic_error(message).
  [[noreturn]] void raise_error(const std::string& message) const;
  // Forgets the cached value and assignment for the table object's move to another row.
  void release() {
    reset_cache();
    held_ = false;
  }
  // Leaves the table object's list of values to release; the caller empties that list.
  void unlist() { held_ = false; }

 protected:
  base& cursor() const;
  // Called as the value caches a value or takes an assignment: the table object releases it at
  // its next move (only values on its list hold anything to forget).
  void hold() const;

  selectable* owner_;
  std::vector<bool> not_null_bits_;
  mutable bool cached_ = false;
  std::optional<detail::expression> assigned_expression_;

 private:
  mutable bool held_ = false;
};

}  // namespace detail

// A value of type T (Ops = dba::type_ops<T>): the rows read, kept in Ops::stored_type, and the
// current row's value, converted on first read.
template <class Ops>
class scalar_value : public detail::scalar_value_base {
 public:
  using value_type = typename Ops::value_type;
  using stored_type = typename Ops::stored_type;
  using detail::scalar_value_base::scalar_value_base;

  bool is_null() const {
    if (cached_) return !cache_;
    return !not_null_bits_[current_row()];
  }
  const value_type& get() const {
    const std::optional<value_type>& v = *this;
    if (!v) raise_error("attempt to get NULL value");
    return *v;
  }
  operator const std::optional<value_type>&() const {
    if (!cached_) fetch();
    return cache_;
  }
  // The current row's value as read, in its stored form (the text of a text-stored type),
  // without a conversion; null for NULL.  An assigned value does not show here.
  const stored_type* stored() const {
    const std::uint32_t row = current_row();
    return not_null_bits_[row] ? &rows_[row] : nullptr;
  }
  // Converts the current row's stored value into the cache.
  void fetch() const {
    const std::uint32_t row = current_row();
    if (not_null_bits_[row]) {
      cache_ = value_type(Ops::from_stored(rows_[row]));
    } else {
      cache_.reset();
    }
    cached_ = true;
    this->hold();
  }

  std::string sql_literal() const override {
    if (!cached_) fetch();
    return cache_ ? Ops::log_literal(*cache_) : "NULL";
  }
  void bind(sqlite::statement& stmt, int index) const override {
    if (!cached_) raise_error("no value available to bind");
    if (cache_) {
      Ops::bind(stmt, index, *cache_);
    } else {
      stmt.bind_null(index);
    }
  }
  void reset_cache() override {
    detail::scalar_value_base::reset_cache();
    cache_.reset();
  }
  void clear_rows() override {
    detail::scalar_value_base::clear_rows();
    rows_.clear();
  }
  void read_column(const sqlite::row_values& row, int column) override {
    sqlite3_value* v = row[column];
    rows_.emplace_back();
    const bool not_null = !sqlite::is_null(v);
    not_null_bits_.push_back(not_null);
    if (not_null) {
      try {
        Ops::read(v, rows_.back());
      } catch (...) {
        rows_.pop_back();
        not_null_bits_.pop_back();
        throw;
      }
    }
  }

 protected:
  std::vector<stored_type> rows_;
  mutable std::optional<value_type> cache_;
};

// The value of a column: adds the assignment for the next insert or update.  NotNull is 1 for
// NOT NULL columns (the behaviour is the same).
template <class Ops, int NotNull>
class column_value : public scalar_value<Ops> {
 public:
  using value_type = typename Ops::value_type;
  using scalar_value<Ops>::scalar_value;

  void set(const value_type& v) {
    assign();
    this->cache_ = v;
  }
  void set_null() {
    assign();
    this->cache_.reset();
  }
  // NULL when the source's current value is NULL, else its value.
  template <int M>
  void set(const column_value<Ops, M>& source) {
    if (source.is_null()) {
      set_null();
    } else {
      set(source.get());
    }
  }
  // Assigns an SQL expression (written into UPDATE ... SET); a value assigned before is
  // dropped, the cached value stays.
  void set(const detail::expression& e) {
    this->assigned_expression_.emplace(e.pieces(), e.tables());
    this->hold();
    assigned_ = false;
    this->cursor().set_values_pending(true);
  }

  bool is_available() const override { return assigned_ || scalar_value<Ops>::is_available(); }
  bool is_set() const override { return assigned_; }
  void set_rowid(std::int64_t rowid) override {
    if (assigned_) this->raise_error("rowid cannot overwrite set value");
    if constexpr (Ops::takes_rowid) {
      const value_type v = Ops::from_rowid(rowid);
      this->assigned_expression_.reset();
      this->cache_ = v;
      this->cached_ = true;
      this->hold();
    } else {
      this->raise_error("cannot set column to rowid (type mismatch)");
    }
  }
  void clear_assignment() override {
    this->assigned_expression_.reset();
    assigned_ = false;
  }
  void reset_cache() override {
    scalar_value<Ops>::reset_cache();
    clear_assignment();
  }

 private:
  void assign() {
    this->assigned_expression_.reset();
    this->cached_ = true;
    this->hold();
    assigned_ = true;
    this->cursor().set_values_pending(true);
  }

  bool assigned_ = false;
};

namespace detail {

// One declared column, whatever its type.
class column_base : public selectable {
 public:
  struct reference {
    column_base* column;
    reference_action on_delete;
    reference_action on_update;
  };

  const std::string& name() const { return name_; }
  const char* sql_type() const { return sql_type_; }
  // An SQL literal text, "" for none.
  const std::string& default_text() const { return default_text_; }
  std::uint32_t flags() const { return flags_; }
  bool has_flag(column_flags f) const { return (flags_ & f) != 0; }

  // Columns this column refers to, columns that refer to it, and counter columns that count
  // the rows whose value of this column is their row's key.
  const std::vector<reference>& reference_list() const { return references_; }
  const std::vector<reference>& referrer_list() const { return referrers_; }
  const std::vector<column_base*>& counter_list() const { return counters_; }

  // This column refers to `other` (a column of another table of the same database and type).
  // A NOT NULL column cascades deletes and updates; a nullable one is set to NULL on delete
  // and restricts updates.  Errors (through the table's error report): "cannot reference
  // self", "referenced column must be from same database", "referenced column has different
  // type"; "database closed".
  void references(column_base& other);
  // The same with chosen actions; "cannot set null on not null column" for a NOT NULL column
  // told to be set to NULL.
  void references(column_base& other, reference_action on_delete, reference_action on_update);
  // The same with the single key column of `t`; "referenced table has multi-column primary
  // key" unless it has exactly one.
  void references(dba::table& t);
  // This column, of a table with a single key column, counts the rows of `child`'s table whose
  // `child` holds this row's key.  Errors: "cannot reference self", "referenced column must be
  // from same database", "table must have single primary key column", "referenced column has
  // different type".
  void counts(column_base& child);

  bool is_aggregate() const override { return false; }
  // Its table's full name set, shared by the table's columns.
  const table_set& tables() const override;
  std::string select_text(bool full) const override;
  std::string select_name(bool bare) const override;
  std::string group_text() const override { return select_text(false); }
  piece_list select_pieces() const override { return own_pieces(); }
  piece_list group_pieces() const override { return own_pieces(); }

 protected:
  column_base(dba::table& owner, std::string name, const char* sql_type, std::string default_text,
              std::uint32_t flags);
  ~column_base() override;

  // The column's piece: alias + "." + name, with the bare name and the table part.
  void make_pieces() const override;

 private:
  // "referenced column must be from same database" unless both tables share this database.
  void check_same_database(const column_base& other) const;

  std::string name_;
  const char* sql_type_;
  std::string default_text_;
  std::uint32_t flags_;
  std::vector<reference> references_;
  std::vector<reference> referrers_;
  std::vector<column_base*> counters_;
};

}  // namespace detail

// A column of type T with `Flags` (column_flags) on a table part.
template <class T, std::uint32_t Flags = 0, class Ops = type_ops<T>>
class column : public detail::column_base, public Ops::expression_type {
 public:
  using ops_type = Ops;
  using value_holder = column_value<Ops, (Flags & NOT_NULL) ? 1 : 0>;

  // Declares the column on `owner`; `default_text` is an SQL literal text, "" for none.
  column(dba::table& owner, std::string name, std::string default_text = "")
      : detail::expression(detail::expression::deferred_tag{}),
        detail::column_base(owner, std::move(name), Ops::sql_type, std::move(default_text), Flags),
        value_(*this) {
    set_valid(true);
  }

  value_holder& value() override { return value_; }
  const value_holder& value() const override { return value_; }
  const std::type_info& value_type() const override { return typeid(T); }

  // The value member's reads and assignments, on the column itself.
  bool is_null() const { return value_.is_null(); }
  const T& get() const { return value_.get(); }
  operator const std::optional<T>&() const { return value_; }
  const typename Ops::stored_type* stored() const { return value_.stored(); }
  void set(const T& v) { value_.set(v); }
  void set_null() { value_.set_null(); }
  template <std::uint32_t F>
  void set(const column<T, F, Ops>& source) {
    value_.set(source.value());
  }
  void set(const detail::expression& e) { value_.set(e); }

 private:
  value_holder value_;
};

}  // namespace dba
