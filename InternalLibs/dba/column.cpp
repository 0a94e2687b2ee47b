/*
 * Implements the type-independent side of columns and their values: row availability, caching
 * state, SQL names, and links between columns. A value reaches the cursor and error reporting
 * through its owner's table object, and joins that object's release list when it first holds
 * something. Columns register with their table on construction and leave it on destruction.
 * Relations are checked before they are recorded, so a refused call leaves the lists unchanged.
 */
#include "dba/column.hpp"

#include "dba/identifier.hpp"
#include "dba/logic_error.hpp"

namespace dba {
namespace detail {
namespace {

constexpr const char* no_value_access = "no access to value from invalid column";

}  // namespace

// Reached by selectables that hold no values; column and result_column override it.
scalar_value_base& selectable::value() { throw logic_error(no_value_access); }

const scalar_value_base& selectable::value() const { throw logic_error(no_value_access); }

base& scalar_value_base::cursor() const { return owner_->owner_table(); }

// The flag puts a value on the table object's list once, however often it is cached or assigned.
// It is const because a plain read caches too, hence the cast.
void scalar_value_base::hold() const {
  if (held_) return;
  held_ = true;
  cursor().hold_value(const_cast<scalar_value_base&>(*this));
}

bool scalar_value_base::is_available() const {
  return cached_ || cursor().current_row() < rows_read();
}

const detail::expression& scalar_value_base::expression() const {
  if (!assigned_expression_) raise_error("expression not set");
  return *assigned_expression_;
}

void scalar_value_base::set_rowid(std::int64_t) {
  raise_error("cannot set rowid on function value");
}

void scalar_value_base::reset_cache() { cached_ = false; }

void scalar_value_base::clear_rows() {
  // A virtual call: for a column value it also drops the pending assignment and expression, not
  // just the cached value.
  reset_cache();
  not_null_bits_.clear();
}

std::uint32_t scalar_value_base::current_row() const {
  const std::uint32_t row = cursor().current_row();
  // With three rows read, rows 0 to 2 pass and row 3, just past the end, raises the error.
  if (row >= rows_read()) raise_error("value not available");
  return row;
}

void scalar_value_base::raise_error(const std::string& message) const {
  cursor().raise_value_error(owner_->select_text(true), message);
}

column_base::column_base(dba::table& owner, std::string name, const char* sql_type,
                         std::string default_text, std::uint32_t flags)
    : selectable(owner),
      name_(std::move(name)),
      sql_type_(sql_type),
      default_text_(std::move(default_text)),
      flags_(flags) {
  check_identifier(name_);  // written into DDL and statements as it is
  // Follows the name check because a constructor that throws never runs the destructor, which
  // would leave the table with a pointer to a dead column.
  owner.register_column(*this);
  pieces_.clear();  // made by make_pieces on first use (a column<T> starts without them)
}

void column_base::make_pieces() const {
  const std::string& alias = owner_table().alias();
  std::string text;
  text.reserve(alias.size() + 1 + name_.size());
  text += alias;
  text += '.';
  text += name_;
  // Keeps the bare name and the table beside the text, so alias "t" and name "x" give "t.x" with
  // "x" still at hand.
  pieces_.emplace_back(std::move(text), name_, &owner_table());
}

const expression::table_set& column_base::tables() const { return owner_table().full_name_set(); }

column_base::~column_base() { owner_table().unregister_column(*this); }

std::string column_base::select_text(bool full) const {
  return (full ? owner_table().full_name() : owner_table().alias()) + "." + name_;
}

std::string column_base::select_name(bool bare) const {
  return bare ? name_ : owner_table().alias() + "." + name_;
}

void column_base::check_same_database(const column_base& other) const {
  const db_sqlite mine = owner_table().database();
  const db_sqlite theirs = other.owner_table().database();
  // Compares the state behind the two handles, since each call to database() returns a handle of
  // its own.
  if (mine.state() != theirs.state()) {
    owner_table().raise_error("referenced column must be from same database");
  }
}

void column_base::references(column_base& other) {
  // A NOT NULL column has to avoid set_null_action here, because the overload called next refuses
  // it.
  const bool not_null = has_flag(NOT_NULL);
  references(other, not_null ? cascade_action : set_null_action,
             not_null ? cascade_action : restrict_action);
}

void column_base::references(column_base& other, reference_action on_delete,
                             reference_action on_update) {
  if (&other == this) owner_table().raise_error("cannot reference self");
  check_same_database(other);
  if (value_type() != other.value_type()) {
    owner_table().raise_error("referenced column has different type");
  }
  if (has_flag(NOT_NULL) && (on_delete == set_null_action || on_update == set_null_action))
    owner_table().raise_error("cannot set null on not null column");
  // The link is recorded on both sides, each entry naming the opposite column with the same
  // actions.
  references_.push_back({&other, on_delete, on_update});
  other.referrers_.push_back({this, on_delete, on_update});
}

void column_base::references(dba::table& t) {
  dba::table::key_columns key;
  t.primary_key(key);
  // This also stops a table without any key, so front() below has an element.
  if (key.size() != 1) owner_table().raise_error("referenced table has multi-column primary key");
  references(*key.front());
}

void column_base::counts(column_base& child) {
  if (&child == this) owner_table().raise_error("cannot reference self");
  check_same_database(child);
  dba::table::key_columns key;
  owner_table().primary_key(key);
  if (key.size() != 1) owner_table().raise_error("table must have single primary key column");
  // The child holds the parent's key, so its type is compared with the key column and not with
  // this counter column.
  if (key.front()->value_type() != child.value_type()) {
    owner_table().raise_error("referenced column has different type");
  }
  // Only the child records the relation, so counters are found from the column whose rows they
  // count.
  child.counters_.push_back(this);
}

}  // namespace detail
}  // namespace dba
