// Row edits of a table part and the statement execution they share.
#include <stdexcept>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/column.hpp"
#include "dba/handles.hpp"
#include "dba/logic_error.hpp"
#include "dba/table.hpp"
#include "dba/transaction.hpp"

namespace dba {
namespace {

// Raised by the insert forms and update before they look at the transaction, so a call with
// nothing pending fails the same way inside and outside one.
constexpr const char* no_values = "insert or update called with no values set";
constexpr const char* no_unique_transaction =
    "attempt to modify database without unique_transaction";
// A std::string, not a character pointer, so that it can stand beside default_text() in the
// conditional of insert_middle.
const std::string null_text = "NULL";
constexpr const char* insert_verb = "INSERT INTO ";
constexpr const char* insert_or_ignore_verb = "INSERT OR IGNORE INTO ";
constexpr const char* values_pending_message =
    "no insert or update following the setting of values";

// The cast is unchecked: it relies on the entries of column_list_ being columns.
detail::column_base& as_column(detail::selectable& s) {
  return static_cast<detail::column_base&>(s);
}

}  // namespace

namespace {
using detail::insert_lists;

// SQLite numbers its parameters from 1, so the order of the vector must be the order of the "?"
// marks in the text. scan_insert and insert_middle keep to this by both following column order.
void bind_all(sqlite::statement& stmt, const std::vector<const detail::scalar_value_base*>& bound) {
  int index = 1;
  for (const detail::scalar_value_base* v : bound) v->bind(stmt, index++);
}

}  // namespace

namespace detail {

void base::require_unique_transaction() const {
  if (!database().in_unique_transaction()) raise_error(no_unique_transaction);
}

}  // namespace detail

// Holds the database object and the transaction level for the length of one edit. The reference
// that handle() returns points into the level, so it must not outlive the scope.
struct table::edit_scope {
  db_sqlite db;
  db_sqlite::level_ptr level;

  const std::shared_ptr<detail::read_handle>& handle() const { return level->handle; }
};

// Gives an edit its scope or raises an error when there is no level, the level is not a unique
// one, or it has no handle. Callers run it before their pre hook, so a refused edit calls no hook
// and keeps its assigned values.
table::edit_scope table::begin_edit() const {
  db_sqlite db = database();
  db_sqlite::level_ptr level = db.current_transaction();
  if (!level || level->type != levels::UNIQUE || !level->handle) raise_error(no_unique_transaction);
  return {std::move(db), std::move(level)};
}

// Runs a prepared and bound statement and returns its row count. log_text is a callable, not a
// string, and is called at most once. The caller learns through logged whether INFO was admitted;
// null means it does not care.
template <class LogText>
int table::exec_logged(const edit_scope& scope, sqlite::statement& stmt, const LogText& log_text,
                       bool* logged) {
  // One look at the level serves both lines: a series of edits with INFO off asks once per
  // edit, and the statement's text is built only for a line that is written.
  applog::log_record exec_line(applog::INFO);
  const bool info = static_cast<bool>(exec_line);
  if (info) {
    exec_line.stream() << log_prefix() << "EXEC " << log_text();
    exec_line.commit();
  }
  // Set before the statement runs, so the caller has the answer even when execDML throws.
  if (logged) *logged = info;
  const int changed = stmt.execDML(*scope.handle());
  if (info) TD_LOG(applog::INFO) << log_prefix() << changed << " rows affected";
  return changed;
}

// The hooks do nothing unless a derived table overrides them. A pre hook runs before the
// statement, a post hook only after one that changed at least one row.
void table::insertPreHook(const insert_args&) const {}
void table::insertPostHook(const insert_args&) const {}
void table::updatePreHook(const sql_boolean&) {}
void table::updatePostHook(const sql_boolean&) {}
void table::deletePreHook(const sql_boolean&) {}
void table::deletePostHook(const sql_boolean&) {}

int table::exec(const std::string& sql) { return exec_text(sql, false); }

int table::exec_schema(const std::string& sql) { return exec_text(sql, true); }

// Runs SQL given as text, with no bound values. own_lines affects only how the text is logged.
int table::exec_text(const std::string& sql, bool own_lines) {
  // Empty text is a normal case: the schema functions return it when there is nothing to create or
  // drop. It returns before a write handle is asked for, so it needs no unique transaction.
  if (sql.empty()) {
    TD_LOG(applog::DEBUG) << log_prefix() << "EMPTY EXEC";
    return 0;
  }
  if (own_lines)
    TD_LOG(applog::INFO) << log_prefix() << "EXEC " << applog::lines{sql};
  else
    TD_LOG(applog::INFO) << log_prefix() << "EXEC " << sql;
  const int changed = database().unique_write_handle()->exec(sql);
  TD_LOG(applog::INFO) << log_prefix() << changed << " rows affected";
  return changed;
}

// Runs a statement that the caller has prepared and bound; log_text is what the log shows for it.
// The lambda returns a reference, which avoids copying the string.
int table::exec(sqlite::statement& stmt, const std::string& log_text) {
  const db_sqlite db = database();
  db.unique_write_handle();  // "must be in unique transaction" outside one
  return exec_logged(
      {db, db.current_transaction()}, stmt, [&]() -> auto& { return log_text; });
}

std::size_t table::has_values() const {
  std::size_t n = 0;
  for (const detail::selectable& c : column_list_) {
    // A column counts once, whether it holds a plain value or an expression.
    const detail::scalar_value_base& v = c.value();
    if (v.is_set() || v.has_expression()) ++n;
  }
  return n;
}

namespace {

// The "(columns) VALUES (values" or "(columns) SELECT values" middle of an INSERT, with "?" for
// bound values or, for the log, their literals (or "?" when hidden).
std::string insert_middle(const insert_lists& lists, bool select_form, bool literals) {
  std::string names;
  std::string values;
  for (std::size_t i = 0; i < lists.columns.size(); ++i) {
    const auto& c = static_cast<const detail::column_base&>(*lists.columns[i]);
    const detail::scalar_value_base& v = c.value();
    if (i > 0) {
      names += ',';
      values += ',';
    }
    names += c.name();
    // The letters come from scan_insert: 'e' for an expression, 'v' for a bound value and the rest
    // for the default. With name set, n defaulting to 5, note without a default and the key
    // skipped, the pattern is "vdd" and the result " (name,n,note) VALUES (?,5,NULL".
    switch (lists.pattern[i]) {
      case 'e':
        values += detail::text_for(v.expression());
        break;
      case 'v':
        values += literals ? v.sql_literal() : "?";
        break;
      default:
        values += c.default_text().empty() ? null_text : c.default_text();
    }
  }
  // The last parenthesis is left open: the VALUES callers add it, while insertWhere goes on with
  // its FROM.
  return " (" + names + (select_form ? ") SELECT " : ") VALUES (") + values;
}

}  // namespace

// Sorts the columns into lists: columns and pattern grow together, one entry per column, and bound
// takes just the set values. An error here leaves the assigned values as they were, so the caller
// can correct them and try again.
void table::scan_insert(bool select_form, const detail::column_base* skip,
                        insert_lists& lists) const {
  for (const detail::selectable& s : column_list_) {
    const auto& c = static_cast<const detail::column_base&>(s);
    if (&c == skip) continue;
    const detail::scalar_value_base& v = c.value();
    if (v.has_expression()) {
      if (!select_form) raise_error("cannot set expression (use insertWhere instead)");
      // The SELECT reads from a single table object, so the first one met in an expression becomes
      // the source and any other is refused. Pieces without a table are plain text and do not
      // matter here.
      for (const detail::expression::piece& p : v.expression().pieces()) {
        if (p.table == nullptr) continue;
        const detail::base* owner = p.table;
        if (lists.source == nullptr) lists.source = owner;
        if (owner != lists.source) throw std::logic_error("expression from wrong table");
      }
      lists.pattern += 'e';
    } else if (v.is_set()) {
      lists.pattern += 'v';
      lists.bound.push_back(&v);
    } else {
      // A missing value is reported here by column name, before any SQL runs. Without a skipped
      // column this covers the key too, so insert_or_ignore needs a value for a NOT NULL key that
      // has no default.
      if (c.default_text().empty() && c.has_flag(NOT_NULL))
        raise_error("no value assigned to NOT NULL column '" + c.name() + "'");
      lists.pattern += 'd';
    }
    lists.columns.push_back(&c);
  }
  // Defaulted columns are listed too, so this is reached only when the table has no column besides
  // the skipped one.
  if (lists.columns.empty()) raise_error("insert called with no values set");
}

// Expects lists filled by scan_insert with select_form false. That form refuses expressions, so
// the pattern holds only 'v' and 'd' and no expression text can go stale in the cache. The
// returned reference is to the cached member, which the next insert of another shape overwrites.
const std::string& table::values_insert_sql(const char* verb, const insert_lists& lists,
                                            const detail::column_base* skip) {
  // The text depends only on which columns are bound, defaulted or skipped: a series of
  // inserts of one shape builds it once (and finds its prepared statement in the pool).
  if (verb != insert_sql_verb_ || skip != insert_sql_skip_ || lists.pattern != insert_sql_shape_) {
    insert_sql_ = verb + full_name() + insert_middle(lists, false, false) + ");";
    insert_sql_verb_ = verb;
    insert_sql_skip_ = skip;
    insert_sql_shape_ = lists.pattern;
  }
  return insert_sql_;
}

// Moves the lists out of the member so that the running insert owns them, and clears them because
// a moved-from object has no definite content. Clearing keeps the capacity, which spares a series
// of inserts its allocations. An insert that throws does not hand them back, and the next one
// starts with new storage.
detail::insert_lists table::reuse_insert_lists() {
  insert_lists lists = std::move(insert_lists_);
  lists.pattern.clear();
  lists.columns.clear();
  lists.bound.clear();
  lists.source = nullptr;
  return lists;
}

// Runs after a statement has succeeded; on an error the callers leave before it and the values
// stay pending.
void table::clear_assignments() {
  for (detail::selectable& c : column_list_) c.value().clear_assignment();
  set_values_pending(false);
}

// The common end of the three insert forms: prepare, bind, run, then report the new row. With a
// key given, the new rowid is stored in that column.
template <class LogText>
int table::run_insert(const edit_scope& scope, const std::string& sql, const LogText& log_text,
                      const insert_lists& lists, insert_args& args, detail::column_base* key) {
  sqlite::statement stmt = scope.handle()->prepare(sql);
  bind_all(stmt, lists.bound);
  bool logged = false;
  const int changed = exec_logged(scope, stmt, log_text, &logged);
  // Without a new row, SQLite would still report the rowid of some earlier insert, so an ignored
  // row sets no rowid and calls no hook. After an INSERT from a SELECT, the rowid is that of the
  // last row inserted.
  if (changed > 0) {
    detail::transaction::add_table_modified(scope.level, full_name());
    args.rowid = sqlite::last_insert_rowid(scope.db.write_db());
    if (key) {
      // A sink admits every level up to its own: where INFO was refused, so is DEBUG.
      if (logged)
        TD_LOG(applog::DEBUG) << log_prefix() << "setting primary key value: " << *args.rowid;
      // Comes before the post hook, so the hook can already read the key. The later
      // clear_assignments does not take it away.
      key->value().set_rowid(*args.rowid);
    }
    insertPostHook(args);
  }
  return changed;
}

// Inserts one row; key, when given, is the column whose value SQLite chooses. The columns are
// scanned after the pre hook, so an insert that scan_insert refuses has already called it.
void table::insert(detail::column_base* key, std::optional<bool> hide) {
  if (!values_pending()) raise_error(no_values);
  const edit_scope scope = begin_edit();
  // The key column is skipped in the scan, so a value set on it would otherwise be dropped without
  // notice.
  if (key && key->value().is_set()) raise_error("cannot set auto increment primary key");
  insert_args args;
  insertPreHook(args);
  insert_lists lists = reuse_insert_lists();
  scan_insert(false, key, lists);
  // Refers to lists, so it must be called before they are moved into keep_insert_lists; run_insert
  // does so.
  const auto log_text = [&] {
    return insert_verb + full_name() + insert_middle(lists, false, !hide.value_or(values_hidden_)) +
           ")";
  };
  if (run_insert(scope, values_insert_sql(insert_verb, lists, key), log_text, lists, args, key) !=
      1)
    raise_error("failed to insert row");
  clear_assignments();
  keep_insert_lists(std::move(lists));
}

// Like insert, but the key takes part as an ordinary column and a row that conflicts is not an
// error. It returns 0 then, and the assignments are cleared all the same.
int table::insert_or_ignore(std::optional<bool> hide) {
  if (!values_pending()) raise_error(no_values);
  const edit_scope scope = begin_edit();
  insert_args args;
  insertPreHook(args);
  insert_lists lists = reuse_insert_lists();
  scan_insert(false, nullptr, lists);
  const auto log_text = [&] {
    return insert_or_ignore_verb + full_name() +
           insert_middle(lists, false, !hide.value_or(values_hidden_)) + ")";
  };
  const int changed = run_insert(scope, values_insert_sql(insert_or_ignore_verb, lists, nullptr),
                                 log_text, lists, args, nullptr);
  clear_assignments();
  keep_insert_lists(std::move(lists));
  return changed;
}

// Inserts a row for each source row that meets the conditions. Columns with a plain value or a
// default get the same content in each of them. The text holds expressions and a condition, so it
// is built anew on each call.
int table::insertWhere(const sql_boolean& where) {
  if (!values_pending()) raise_error(no_values);
  const edit_scope scope = begin_edit();
  insert_args args;
  args.where = &where;
  insertPreHook(args);
  insert_lists lists = reuse_insert_lists();
  scan_insert(true, nullptr, lists);
  const detail::base* source = lists.source;
  // Only an expression names a table to select from; with plain values alone there would be no
  // FROM.
  if (!source) raise_error("insertWhere called with no expression set");
  std::string tail = " FROM " + source->from_text(true);
  if (!source->join_condition().is_true())
    tail += " ON " + detail::text_for(source->join_condition());
  if (!source->own_condition().is_true() || !where.is_true())
    tail += " WHERE " + detail::text_for(source->own_condition() && where);
  tail += ";";
  const std::string head = insert_or_ignore_verb + full_name();
  const auto log_text = [&] { return head + insert_middle(lists, true, !values_hidden_) + tail; };
  const int changed = run_insert(scope, head + insert_middle(lists, true, false) + tail, log_text,
                                 lists, args, nullptr);
  clear_assignments();
  keep_insert_lists(std::move(lists));
  return changed;
}

int table::update(const sql_boolean& where, std::optional<bool> hide_values) {
  if (!values_pending()) raise_error(no_values);
  const edit_scope scope = begin_edit();
  // The table's own condition always narrows the update, and the hooks receive the combined
  // condition.
  const sql_boolean condition = own_condition() && where;
  updatePreHook(condition);
  const bool hide = hide_values.value_or(values_hidden_);
  const std::string& name = full_name();
  std::string statement = "UPDATE " + name + " SET ";
  // Two texts grow side by side: statement with "?" for SQLite, and logged with literals for the
  // reader.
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
      // An UPDATE has no alias for its table, so this table's columns are written with its full
      // name, as in "y=main.things.y + 1".
      const std::string text = "=" + detail::text_for(v.expression(), this, name);
      statement += text;
      logged += text;
    } else {
      statement += "=?";
      logged += hide ? "=?" : "=" + v.sql_literal();
      bound.push_back(&v);
    }
  }
  // The pending flag can be up while no column holds a value, after each was cleared by itself. A
  // SET with nothing in it would not compile.
  if (!any) return 0;
  // The condition's integers are bound, so that a series of updates of single rows reuses one
  // pooled statement instead of compiling one per row.
  std::vector<std::int64_t> bound_integers;
  if (!condition.is_true()) {
    statement += " WHERE " + detail::text_for(condition, this, name, bound_integers);
    logged += " WHERE " + detail::text_for(condition, this, "");
  }
  statement += ";";
  TD_LOG(applog::DEBUG) << log_prefix() << "compiling: " << statement;
  sqlite::statement stmt = scope.handle()->prepare(statement);
  bind_all(stmt, bound);
  // The WHERE comes after the SET, so its parameters take the next numbers: with x=5 bound as 1,
  // the 30 of "z = 30" becomes parameter 2.
  int index = static_cast<int>(bound.size());
  for (const std::int64_t value : bound_integers) stmt.bind_int64(++index, value);
  const int changed = exec_logged(
      scope, stmt, [&]() -> auto& { return logged; });
  if (changed > 0) {
    detail::transaction::add_table_modified(scope.level, name);
    updatePostHook(condition);
  }
  clear_assignments();
  return changed;
}

// Updates the row whose key this object holds as its current value. An assigned key is refused,
// since the condition would then look for the new key, not the row that was read.
int table::update_unless_key_set() {
  key_columns key;
  primary_key(key);
  TD_ASSERT(key.size() == 1);
  detail::column_base& k = *key.front();
  if (k.value().is_set() || k.value().has_expression())
    raise_error("cannot update with primary key set");
  const std::string literal = k.value().sql_literal();
  // In SQL "= NULL" is true for no row, so a null key needs IS NULL. A text key that spells NULL
  // has a quoted literal and is not mistaken for it.
  return update(literal == "NULL"
                    ? detail::suffixed_condition(k, " IS NULL")
                    : detail::binary_condition(k, " = ", detail::expression(literal)));
}

int table::deleteWhere(const sql_boolean& where) {
  // Values set but never written point to a forgotten insert or update, so the delete refuses to
  // run over them.
  if (values_pending()) raise_error(values_pending_message);
  const edit_scope scope = begin_edit();
  const sql_boolean condition = own_condition() && where;
  const std::string& name = full_name();
  std::string text = "DELETE FROM " + name;
  // The condition goes into the text with its literals, as exec takes no bound values.
  if (!condition.is_true()) text += " WHERE " + detail::text_for(condition, this, name);
  text += ";";
  deletePreHook(condition);
  const int deleted = exec(text);
  if (deleted > 0) {
    scope.db.mark_deleted(name, {});
    deletePostHook(condition);
  }
  return deleted;
}

}  // namespace dba
