// The schema operations of a table: its CREATE TABLE and ALTER TABLE texts, the "dba_trig_"
// triggers that enforce its references and keep counter columns, its "dba_index_" indexes and
// the filling of defaults.  SQLite's own foreign keys are not used.
//
// Table and column names were checked as identifiers when the objects were built; names read
// back from a schema's master table are double-quoted before they go into a DROP.
#include <map>

#include "applog/assert.hpp"
#include "dba/column.hpp"
#include "dba/handles.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/sqlite_master.hpp"
#include "dba/table.hpp"
#include "dba/transaction.hpp"

namespace dba {
namespace {

using detail::column_base;

// Drops the const so that const methods can use the same column references as the others. The cast
// is unchecked and relies on the entries being columns.
column_base& as_column(const detail::selectable& s) {
  return const_cast<column_base&>(static_cast<const column_base&>(s));
}

// A name read from the database file, as an SQL identifier in double quotes.
std::string quoted_identifier(const std::string& name) {
  // A double quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
  // early.
  std::string text = "\"";
  for (const char c : name) {
    if (c == '"') text += '"';
    text += c;
  }
  return text + "\"";
}

// The `name` of the master table rows of `t`'s schema that meet `condition` on `m`.
template <class Condition>
std::vector<std::string> master_names(const table& t, Condition&& condition) {
  // The condition is a callable because its expressions must refer to this very object's columns.
  // All names are copied out before the function returns, so the callers build their DROP texts
  // from a finished list.
  sqlite_master m(t.database(), t.schema_name());
  m.select(order_by{}, select_set(m.name), condition(m), sql_boolean::constant(true),
           select_limit{});
  std::vector<std::string> names;
  for (std::uint32_t row = 0; row < m.row_count(); ++row) {
    m.set_row(row);
    names.push_back(m.name.get());
  }
  return names;
}

// The start of a SELECT that aborts the statement. The caller appends a WHERE, and RAISE is
// evaluated only if that holds. The table name stands inside a quoted message, which works because
// identifiers contain no quotes.
std::string abort_head(const char* op, const std::string& table_name) {
  return std::string("\tSELECT RAISE(ABORT, '") + op + " on table \"" + table_name +
         "\" violates foreign key constraint')";
}

// The check that the row's value of `c` exists in the referenced column `r`.
std::string check_line(const char* op, const std::string& x, const column_base& c,
                       const column_base& r) {
  std::string line = abort_head(op, x) + " WHERE ";
  // A NULL refers to nothing and is allowed, so nullable columns are exempted first. For NEW.c = 7
  // without a matching row, the inner SELECT yields NULL and the statement aborts.
  if (!c.has_flag(NOT_NULL)) line += "NEW." + c.name() + " IS NOT NULL AND ";
  return line + "(SELECT " + r.name() + " FROM " + r.owner_table().table_name() + " WHERE " +
         r.name() + " = NEW." + c.name() + ") IS NULL;\n";
}

// What a referring column `f` undergoes when the row it refers to (through `c`) is updated
// (`update`) or deleted.
std::string referrer_line(const char* op, const std::string& x, const column_base& c,
                          const column_base::reference& f, bool update) {
  const std::string& ft = f.column->owner_table().table_name();
  const std::string& fname = f.column->name();
  // Finds the referring rows by the old key, which is what they still hold.
  const std::string where = " WHERE " + fname + " = OLD." + c.name() + ";\n";
  switch (update ? f.on_update : f.on_delete) {
    case cascade_action:
      return update ? "\tUPDATE " + ft + " SET " + fname + " = NEW." + c.name() + where
                    : "\tDELETE FROM " + ft + where;
    case set_null_action:
      return "\tUPDATE " + ft + " SET " + fname + " = NULL" + where;
    // Without an action, the change is refused as long as a row still refers to the old value.
    default:
      return abort_head(op, x) + " WHERE (SELECT " + fname + " FROM " + ft + " WHERE " + fname +
             " = OLD." + c.name() + ") IS NOT NULL;\n";
  }
}

// Moves the counter `k` of the row whose key is NEW.c ("+") or OLD.c ("-").
std::string counter_line(const column_base& c, column_base& k, bool up) {
  // The counter's table must have exactly one key column, because the single value in c has to
  // identify the row. A NULL in c matches no key, so no counter moves.
  table::key_columns key;
  k.owner_table().primary_key(key);
  TD_ASSERT(key.size() == 1);
  return "\tUPDATE " + k.owner_table().table_name() + " SET " + k.name() + " = " + k.name() +
         (up ? " + 1" : " - 1") + " WHERE " + key.front()->name() + (up ? " = NEW." : " = OLD.") +
         c.name() + ";\n";
}

// Each body line ends its own statement. SQLite accepts no trigger without a statement, so callers
// leave out empty bodies.
std::string trigger(const std::string& head, const std::string& body) {
  return "CREATE TRIGGER " + head + "\nBEGIN\n" + body + "END;\n";
}

}  // namespace

bool table::exists() const { return database().table_exists(schema_name_, table_name_); }

std::string table::create_table_sql() {
  key_columns key;
  primary_key(key);
  std::string text = "CREATE TABLE " + full_name() + "(\n";
  bool first = true;
  for (const detail::selectable& s : column_list_) {
    const column_base& c = as_column(s);
    if (!first) text += ",\n";
    first = false;
    text += "\t" + c.name() + "\t" + c.sql_type();
    // A single key is written on the column itself, the only place where SQLite allows
    // AUTOINCREMENT. Its default, if it has one, is left out.
    if (key.size() == 1 && key.front() == &c) {
      text += " PRIMARY KEY";
      if (c.has_flag(AUTOINCREMENT)) text += " AUTOINCREMENT";
    } else if (!c.default_text().empty()) {
      text += " DEFAULT " + c.default_text();
    }
  }
  // A key of several columns becomes a constraint after the last column, for example "PRIMARY KEY
  // (a,b)".
  if (key.size() >= 2) {
    text += ",\n\tPRIMARY KEY (";
    for (std::size_t i = 0; i < key.size(); ++i) text += (i ? "," : "") + key[i]->name();
    text += ")\n";
  }
  return text + ");\n";
}

void table::create_table() { exec_schema(create_table_sql()); }

// Lets SQLite decide by compiling a SELECT that is never run. The name stays unquoted on purpose
// of the test: SQLite may take an unknown name in double quotes for a string, and the statement
// would compile.
bool table::column_exists(const column_base& column) const {
  const db_sqlite db = database();
  shared_transaction level(db, true);
  try {
    level.read_handle()->prepare("SELECT " + column.name() + " FROM " + full_name() +
                                 " WHERE 0=1;");
    // Any SQLite error counts as a missing column, so the answer is also false when the table
    // itself does not exist.
    return true;
  } catch (const sqlite::exception&) {
    return false;
  }
}

// Carries only the type and the default, not a key.
std::string table::add_column_sql(const column_base& column) const {
  if (&column.owner_table() != this) raise_error("cannot add column from different table");
  std::string text =
      "ALTER TABLE " + full_name() + " ADD COLUMN " + column.name() + " " + column.sql_type();
  if (!column.default_text().empty()) text += " DEFAULT " + column.default_text();
  return text + ";";
}

// Only adds: columns that the database has and this object does not are left alone.
void table::add_missing_columns() {
  for (const detail::selectable& s : column_list_) {
    const column_base& c = as_column(s);
    if (!column_exists(c)) exec_schema(add_column_sql(c));
  }
}

// Takes in each trigger of the table, not just those with the "dba_trig_" prefix, so sync_triggers
// also removes triggers made by other means.
std::string table::drop_triggers_sql() const {
  std::string text;
  for (const std::string& name : master_names(*this, [&](sqlite_master& m) {
         return m.type == std::string("trigger") && m.tbl_name == table_name_;
       })) {
    text += "DROP TRIGGER " + schema_name_ + "." + quoted_identifier(name) + ";\n";
  }
  return text;
}

std::string table::create_triggers_sql() const {
  const std::string& x = table_name_;
  const std::string prefix = schema_name_ + ".dba_trig_" + x + "__";
  // The lines of all columns are collected first, since the table gets one insert and one delete
  // trigger but a separate update trigger for each column that needs one. The map orders these by
  // column name.
  std::string insert_body;
  std::map<std::string, std::string> update_bodies;
  std::string delete_body;
  for (const detail::selectable& s : column_list_) {
    column_base& c = as_column(s);
    for (const column_base::reference& r : c.reference_list())
      insert_body += check_line("insert", x, c, *r.column);
    for (column_base* k : c.counter_list()) insert_body += counter_line(c, *k, true);

    // update() refuses CONST columns, so they need no update trigger.
    if (!c.has_flag(CONST)) {
      std::string& body = update_bodies[c.name()];
      for (const column_base::reference& r : c.reference_list())
        body += check_line("update", x, c, *r.column);
      for (const column_base::reference& f : c.referrer_list())
        body += referrer_line("update", x, c, f, true);
      // Changing c from 3 to 4 raises the counter of row 4 and lowers that of row 3. An update
      // that keeps the value does both to one row and leaves it unchanged.
      for (column_base* k : c.counter_list())
        body += counter_line(c, *k, true) + counter_line(c, *k, false);
    }

    for (const column_base::reference& f : c.referrer_list())
      delete_body += referrer_line("delete", x, c, f, false);
    for (column_base* k : c.counter_list()) delete_body += counter_line(c, *k, false);
  }
  std::string text;
  // With no timing given, SQLite runs the trigger BEFORE the insert, so a bad reference is refused
  // before the row is written.
  if (!insert_body.empty()) text += trigger(prefix + "insert INSERT ON " + x, insert_body);
  // Update triggers run AFTER the change: a cascade from a referred key updates the referring
  // rows once the new key exists, so their own check trigger finds it (run BEFORE, every
  // cascading key update would abort).
  for (const auto& [column, body] : update_bodies) {
    if (!body.empty())
      text +=
          trigger(prefix + "update__" + column + " AFTER UPDATE OF " + column + " ON " + x, body);
  }
  // Also runs BEFORE: referring rows are deleted, set to NULL or found to block the delete while
  // the old row still exists.
  if (!delete_body.empty()) text += trigger(prefix + "delete DELETE ON " + x, delete_body);
  return text;
}

// Dropping comes first, because a CREATE TRIGGER with a name still in use fails.
void table::sync_triggers() {
  exec_schema(drop_triggers_sql());
  exec_schema(create_triggers_sql());
}

// Returns the text that turns the present indexes into the wanted ones, empty when they agree.
// Only names with this prefix are considered, so indexes made by hand or by SQLite itself are
// never dropped.
std::string table::index_sql() {
  const std::string prefix = "dba_index_" + table_name_ + "__";
  const std::vector<std::string> found = master_names(*this, [&](sqlite_master& m) {
    return m.type == std::string("index") && m.tbl_name == table_name_ &&
           like(m.name, prefix + "%");
  });
  // Starts with all found indexes and loses each one that is still wanted; what remains at the end
  // is dropped.
  std::set<std::string> stale(found.begin(), found.end());
  key_columns key;
  primary_key(key);
  const std::string first_key = key.empty() ? std::string() : key.front()->name();
  std::string text;
  for (const detail::selectable& s : column_list_) {
    const column_base& c = as_column(s);
    // The primary key already serves lookups by its first column.
    if (c.name() == first_key || c.has_flag(NO_INDEX)) continue;
    // An index is made for columns that refer or are referred to, since the triggers search by
    // them, and for those flagged UNIQUE or INDEXED.
    if (c.reference_list().empty() && c.referrer_list().empty() && !c.has_flag(UNIQUE) &&
        !c.has_flag(INDEXED))
      continue;
    const std::string name = prefix + c.name();
    // Matched by name alone; an index that exists is kept as it is.
    if (stale.erase(name) > 0) continue;
    text += std::string("CREATE") + (c.has_flag(UNIQUE) ? " UNIQUE" : "") + " INDEX " +
            schema_name_ + "." + name + " ON " + table_name_ + "(" + c.name() + ");\n";
  }
  for (const std::string& name : stale)
    text += "DROP INDEX " + schema_name_ + "." + quoted_identifier(name) + ";\n";
  return text;
}

void table::sync_indexes() { exec_schema(index_sql()); }

// Replaces NULLs in columns that must not have them, as with rows older than a column's default.
// For n with default 5 it runs "SET n=5 WHERE n IS NULL". It goes through exec, so no update hooks
// are called.
void table::fill_defaults() {
  for (const detail::selectable& s : column_list_) {
    const column_base& c = as_column(s);
    if (!c.has_flag(NOT_NULL) || c.default_text().empty()) continue;
    exec("UPDATE " + full_name() + " SET " + c.name() + "=" + c.default_text() + " WHERE " +
         c.name() + " IS NULL;");
  }
}

// Marks the tables that this table's delete trigger may write to, following the same lists as
// create_triggers_sql. The path is handed on to mark_deleted for cascades.
void table::mark_cascaded_tables(const std::set<std::string>& path) const {
  const db_sqlite db = database();
  for (const detail::selectable& s : column_list_) {
    for (const column_base::reference& f : as_column(s).referrer_list()) {
      if (f.on_delete == cascade_action) {
        db.mark_deleted(f.column->owner_table().full_name(), path);
      } else if (f.on_delete == set_null_action) {
        db.mark_modified(f.column->owner_table().full_name());
      }
    }
  }
  // The delete trigger lowers these counters, which modifies the tables that hold them.
  for (const detail::selectable& s : column_list_) {
    for (const column_base* k : as_column(s).counter_list())
      db.mark_modified(k->owner_table().full_name());
  }
}

}  // namespace dba
