#include "dba/aggregate.hpp"

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/handles.hpp"
#include "dba/transaction.hpp"

namespace dba {
namespace detail {

aggregate_base::aggregate_base(column_base& argument, aggregate_kind kind)
    : selectable(argument.owner_table()), argument_(&argument), kind_(kind) {
  name_ = owner_table().register_function(*this, true);
  pieces_ = {{name_}};
  tables_ = {owner_table().full_name()};
}

aggregate_base::~aggregate_base() { owner_table().unregister_function(*this); }

std::string aggregate_base::select_text(bool full) const {
  TD_ASSERT(argument_ != nullptr);
  const std::string a = argument_->select_text(full);
  std::string text;
  switch (kind_) {
    case aggregate_count:
      text = "COUNT(" + a + ")";
      break;
    case aggregate_count_distinct:
      text = "COUNT(DISTINCT " + a + ")";
      break;
    case aggregate_sum:
      text = "SUM(" + a + ")";
      break;
    case aggregate_max:
      text = "MAX(" + a + ")";
      break;
  }
  return text + " AS " + name_;
}

function_base::function_base(dba::table& owner, const sql_boolean& definition)
    : selectable(owner), definition_(definition) {
  name_ = owner.register_function(*this, false);
  pieces_ = {{name_}};
  tables_ = definition.tables();
}

function_base::~function_base() { owner_table().unregister_function(*this); }

std::string function_base::select_text(bool) const {
  return text_for(definition_) + " AS " + name_;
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
  shared_transaction level(db, true);
  sqlite::statement stmt = level.read_handle()->prepare(statement, bound);
  while (stmt.step()) {
    bool has_null = false;
    for (int i = 0; i < columns; ++i)
      has_null = has_null || sqlite3_column_type(stmt.get(), i) == SQLITE_NULL;
    if (!has_null) row(stmt);
  }
  db.note_tables_queried(query.tables());
  TD_LOG(applog::INFO) << object.log_prefix() << count() << what;
}

}  // namespace detail
}  // namespace dba
