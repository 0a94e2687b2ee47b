/*
 * Registers aggregates and per-row conditions with their table object, writes their SQL, and runs
 * the distinct-value queries. Registration supplies the name that conditions use, while a select
 * list gets the full definition followed by that name. A distinct query builds one statement,
 * steps it inside a shared transaction and passes rows without NULLs to a callback.
 */
#include "dba/aggregate.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/handles.hpp"
#include "dba/transaction.hpp"

namespace dba {
namespace detail {

aggregate_base::aggregate_base(column_base& argument, aggregate_kind kind)
    : selectable(argument.owner_table()), argument_(&argument), kind_(kind) {
  // Registration hands out the name, so it must come before pieces_, which copies it; a condition
  // then writes only the name, not the definition.
  name_ = owner_table().register_function(*this, true);
  pieces_ = {{name_}};
  tables_ = {owner_table().full_name()};
}

aggregate_base::~aggregate_base() { owner_table().unregister_function(*this); }

namespace {

// The kind's text before the argument; null for a kind without one.
const char* kind_opening(aggregate_kind kind) {
  switch (kind) {
    case aggregate_count:
      return "COUNT(";
    case aggregate_count_distinct:
      return "COUNT(DISTINCT ";
    case aggregate_sum:
      return "SUM(";
    case aggregate_max:
      return "MAX(";
  }
  return nullptr;
}

}  // namespace

std::string aggregate_base::select_text(bool full) const {
  TD_ASSERT(argument_ != nullptr);
  const char* opening = kind_opening(kind_);
  // For SUM over y, full gives "SUM(main.things.y)" and otherwise the alias stands before ".y";
  // the name after AS is the same.
  std::string text = opening ? opening + argument_->select_text(full) + ")" : std::string();
  return text + " AS " + name_;
}

expression::piece_list aggregate_base::select_pieces() const {
  TD_ASSERT(argument_ != nullptr);
  piece_list pieces;
  if (const char* opening = kind_opening(kind_)) {
    pieces.push_back({opening});
    const piece_list argument = argument_->select_pieces();
    pieces.insert(pieces.end(), argument.begin(), argument.end());
    pieces.push_back({")"});
  }
  pieces.push_back({" AS " + name_});
  return pieces;
}

function_base::function_base(dba::table& owner, const sql_boolean& definition)
    : selectable(owner), definition_(definition) {
  name_ = owner.register_function(*this, false);
  pieces_ = {{name_}};
  // Taken from the definition and not from the owner, so these are the tables the condition itself
  // reads.
  tables_ = definition.tables();
}

function_base::~function_base() { owner_table().unregister_function(*this); }

std::string function_base::select_text(bool) const {
  return text_for(definition_) + " AS " + name_;
}

expression::piece_list function_base::select_pieces() const {
  piece_list pieces = definition_.pieces();
  pieces.push_back({" AS " + name_});
  return pieces;
}

void run_distinct(const select_set& s, const sql_boolean& where, int columns,
                  const std::function<void(const sqlite::statement&)>& row,
                  const std::function<std::size_t()>& count, const char* what) {
  base& object = s.table();
  const db_sqlite db = object.database();
  const sql_query query = s.sql(where);
  std::string text;
  std::vector<std::int64_t> bound;
  std::string statement = text_for(query, bound, text);
  statement += ';';
  TD_LOG(applog::INFO) << object.log_prefix() << text;
  // Declared before stmt, so the statement is destroyed first, while the transaction is still
  // open.
  shared_transaction level(db, true);
  sqlite::statement stmt = level.read_handle()->prepare(statement, bound);
  while (stmt.step()) {
    bool has_null = false;
    // MAX over no rows still yields one row, holding NULL, which must not reach the callback.
    for (int i = 0; i < columns; ++i)
      has_null = has_null || sqlite3_column_type(stmt.get(), i) == SQLITE_NULL;
    if (!has_null) row(stmt);
  }
  // Reached only when no step and no callback has thrown.
  db.note_tables_queried(query.tables());
  TD_LOG(applog::INFO) << object.log_prefix() << count() << what;
}

}  // namespace detail
}  // namespace dba
