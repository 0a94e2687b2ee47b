// Row edits of a table part and the statement execution they share.
#include <stdexcept>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/column.hpp"
#include "dba/handles.hpp"
#include "dba/logic_error.hpp"
#include "dba/table.hpp"

namespace dba {
namespace {

constexpr const char* no_values = "insert or update called with no values set";
constexpr const char* values_pending_message =
    "no insert or update following the setting of values";

detail::column_base& as_column(detail::selectable& s) {
  return static_cast<detail::column_base&>(s);
}

// The column, statement-value and log-value lists of an INSERT.
struct insert_lists {
  std::string columns;
  std::string values;
  std::string logged;
  std::vector<const detail::scalar_value_base*> bound;

  void add(const std::string& column, const std::string& value, const std::string& log) {
    if (!columns.empty()) {
      columns += ',';
      values += ',';
      logged += ',';
    }
    columns += column;
    values += value;
    logged += log;
  }
};

void bind_all(sqlite::statement& stmt, const std::vector<const detail::scalar_value_base*>& bound) {
  int index = 1;
  for (const detail::scalar_value_base* v : bound) v->bind(stmt, index++);
}

}  // namespace

namespace detail {

void base::require_unique_transaction() const {
  if (!database().in_unique_transaction())
    raise_error("attempt to modify database without unique_transaction");
}

}  // namespace detail

void table::insertPreHook(const insert_args&) const {}
void table::insertPostHook(const insert_args&) const {}
void table::updatePreHook(const sql_boolean&) {}
void table::updatePostHook(const sql_boolean&) {}
void table::deletePreHook(const sql_boolean&) {}
void table::deletePostHook(const sql_boolean&) {}

int table::exec(const std::string& sql) {
  if (sql.empty()) {
    TD_LOG(applog::DEBUG) << log_prefix() << "EMPTY EXEC";
    return 0;
  }
  TD_LOG(applog::INFO) << log_prefix() << "EXEC " << sql;
  const int changed = database().unique_write_handle()->exec(sql);
  TD_LOG(applog::INFO) << log_prefix() << changed << " rows affected";
  return changed;
}

int table::exec(sqlite::statement& stmt, const std::string& log_text) {
  TD_LOG(applog::INFO) << log_prefix() << "EXEC " << log_text;
  const std::shared_ptr<detail::read_handle> handle = database().unique_write_handle();
  const int changed = stmt.execDML(*handle);
  TD_LOG(applog::INFO) << log_prefix() << changed << " rows affected";
  return changed;
}

std::size_t table::has_values() const {
  std::size_t n = 0;
  for (const detail::selectable& c : column_list_) {
    const detail::scalar_value_base& v = c.value();
    if (v.is_set() || v.has_expression()) ++n;
  }
  return n;
}

namespace {

enum class insert_kind { plain, or_ignore, where };

// Builds the lists of an insert: every column of `t` but `skip`.  Returns the table object the
// assigned expressions read (insertWhere), or null.
const detail::base* build_insert_lists(table& t, insert_kind kind, const detail::column_base* skip,
                                       bool hide, insert_lists& lists) {
  const detail::base* source = nullptr;
  for (detail::selectable& s : const_cast<detail::selectable_list&>(t.column_list())) {
    detail::column_base& c = as_column(s);
    if (&c == skip) continue;
    const detail::scalar_value_base& v = c.value();
    if (v.has_expression()) {
      if (kind != insert_kind::where)
        t.raise_error("cannot set expression (use insertWhere instead)");
      for (const detail::expression::piece& p : v.expression().pieces()) {
        if (p.table == nullptr) continue;
        const detail::base* owner = p.table;
        if (source == nullptr) source = owner;
        if (owner != source) throw std::logic_error("expression from wrong table");
      }
      const std::string text = detail::text_for(v.expression());
      lists.add(c.name(), text, text);
    } else if (v.is_set()) {
      lists.add(c.name(), "?", hide ? "?" : v.sql_literal());
      lists.bound.push_back(&v);
    } else {
      const std::string& fallback = c.default_text();
      if (fallback.empty() && c.has_flag(NOT_NULL))
        t.raise_error("no value assigned to NOT NULL column '" + c.name() + "'");
      const std::string text = fallback.empty() ? "NULL" : fallback;
      lists.add(c.name(), text, text);
    }
  }
  if (lists.columns.empty()) t.raise_error("insert called with no values set");
  return source;
}

}  // namespace

void table::clear_assignments() {
  for (detail::selectable& c : column_list_) c.value().clear_assignment();
  set_values_pending(false);
}

void table::insert(detail::column_base* key, std::optional<bool> hide) {
  if (!values_pending()) raise_error(no_values);
  require_unique_transaction();
  if (key && key->value().is_set()) raise_error("cannot set auto increment primary key");
  insert_args args;
  insertPreHook(args);
  insert_lists lists;
  build_insert_lists(*this, insert_kind::plain, key, hide.value_or(values_hidden_), lists);
  const std::string head = "INSERT INTO " + full_name() + " (" + lists.columns + ") VALUES (";
  const db_sqlite db = database();
  sqlite::statement stmt = db.unique_write_handle()->prepare(head + lists.values + ");");
  bind_all(stmt, lists.bound);
  if (exec(stmt, head + lists.logged + ")") != 1) raise_error("failed to insert row");
  db.mark_modified(full_name());
  args.rowid = sqlite::last_insert_rowid(db.write_db());
  if (key) {
    TD_LOG(applog::DEBUG) << log_prefix() << "setting primary key value: " << *args.rowid;
    key->value().set_rowid(*args.rowid);
  }
  insertPostHook(args);
  clear_assignments();
}

int table::insert_or_ignore(std::optional<bool> hide) {
  if (!values_pending()) raise_error(no_values);
  require_unique_transaction();
  insert_args args;
  insertPreHook(args);
  insert_lists lists;
  build_insert_lists(*this, insert_kind::or_ignore, nullptr, hide.value_or(values_hidden_), lists);
  const std::string head =
      "INSERT OR IGNORE INTO " + full_name() + " (" + lists.columns + ") VALUES (";
  const db_sqlite db = database();
  sqlite::statement stmt = db.unique_write_handle()->prepare(head + lists.values + ");");
  bind_all(stmt, lists.bound);
  const int changed = exec(stmt, head + lists.logged + ")");
  if (changed > 0) {
    db.mark_modified(full_name());
    args.rowid = sqlite::last_insert_rowid(db.write_db());
    insertPostHook(args);
  }
  clear_assignments();
  return changed;
}

int table::insertWhere(const sql_boolean& where) {
  if (!values_pending()) raise_error(no_values);
  require_unique_transaction();
  insert_args args;
  args.where = &where;
  insertPreHook(args);
  insert_lists lists;
  const detail::base* source =
      build_insert_lists(*this, insert_kind::where, nullptr, values_hidden_, lists);
  if (!source) raise_error("insertWhere called with no expression set");
  std::string tail = " FROM " + source->from_text(true);
  if (!source->join_condition().is_true())
    tail += " ON " + detail::text_for(source->join_condition());
  if (!source->own_condition().is_true() || !where.is_true())
    tail += " WHERE " + detail::text_for(source->own_condition() && where);
  tail += ";";
  const std::string head =
      "INSERT OR IGNORE INTO " + full_name() + " (" + lists.columns + ") SELECT ";
  const db_sqlite db = database();
  sqlite::statement stmt = db.unique_write_handle()->prepare(head + lists.values + tail);
  bind_all(stmt, lists.bound);
  const int changed = exec(stmt, head + lists.logged + tail);
  if (changed > 0) {
    db.mark_modified(full_name());
    args.rowid = sqlite::last_insert_rowid(db.write_db());
    insertPostHook(args);
  }
  clear_assignments();
  return changed;
}

int table::update(const sql_boolean& where, std::optional<bool> hide_values) {
  if (!values_pending()) raise_error(no_values);
  require_unique_transaction();
  const sql_boolean condition = own_condition() && where;
  updatePreHook(condition);
  const bool hide = hide_values.value_or(values_hidden_);
  const std::string name = full_name();
  std::string statement = "UPDATE " + name + " SET ";
  std::string logged = statement;
  std::vector<const detail::scalar_value_base*> bound;
  bool any = false;
  for (detail::selectable& s : column_list_) {
    detail::column_base& c = as_column(s);
    const detail::scalar_value_base& v = c.value();
    if (!v.has_expression() && !v.is_set()) continue;
    if (c.has_flag(CONST)) raise_error("attempt to update CONST column '" + c.name() + "'");
    if (any) {
      statement += ", ";
      logged += ", ";
    }
    any = true;
    statement += c.name();
    logged += c.name();
    if (v.has_expression()) {
      const std::string text = "=" + detail::text_for(v.expression(), this, name);
      statement += text;
      logged += text;
    } else {
      statement += "=?";
      logged += hide ? "=?" : "=" + v.sql_literal();
      bound.push_back(&v);
    }
  }
  if (!any) return 0;
  if (!condition.is_true()) {
    statement += " WHERE " + detail::text_for(condition, this, name);
    logged += " WHERE " + detail::text_for(condition, this, "");
  }
  statement += ";";
  TD_LOG(applog::DEBUG) << log_prefix() << "compiling: " << statement;
  const db_sqlite db = database();
  sqlite::statement stmt = db.unique_write_handle()->prepare(statement);
  bind_all(stmt, bound);
  const int changed = exec(stmt, logged);
  if (changed > 0) {
    db.mark_modified(name);
    updatePostHook(condition);
  }
  clear_assignments();
  return changed;
}

int table::update_unless_key_set() {
  key_columns key;
  primary_key(key);
  TD_ASSERT(key.size() == 1);
  detail::column_base& k = *key.front();
  if (k.value().is_set() || k.value().has_expression())
    raise_error("cannot update with primary key set");
  const std::string literal = k.value().sql_literal();
  return update(literal == "NULL" ? detail::suffixed_condition(k, " IS NULL")
                                  : detail::binary_condition(k, " = ", detail::expression(literal)),
                false);
}

int table::deleteWhere(const sql_boolean& where) {
  if (values_pending()) raise_error(values_pending_message);
  require_unique_transaction();
  const sql_boolean condition = own_condition() && where;
  const std::string name = full_name();
  std::string text = "DELETE FROM " + name;
  if (!condition.is_true()) text += " WHERE " + detail::text_for(condition, this, name);
  text += ";";
  deletePreHook(condition);
  const int deleted = exec(text);
  if (deleted > 0) {
    database().mark_deleted(name, {});
    deletePostHook(condition);
  }
  return deleted;
}

}  // namespace dba
