// Small readers for the UI handlers that run hand-written SQL: statements bound only through
// parameters (UI text never becomes SQL), and the column values of their rows.
//
// Thread-safety: on the caller's thread; `each_row` takes its own SHARED level.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "dba/handles.hpp"
#include "dba/sqlite_statement.hpp"
#include "dba/transaction.hpp"
#include "json/value.hpp"

namespace Logic {

using sql_bound = std::variant<std::int64_t, std::string>;

// Runs `sql` with `binds` under a SHARED level of `db` and hands each row's statement to `row`.
template <class Row>
void each_row(const dba::db_sqlite& db, const std::string& sql, const std::vector<sql_bound>& binds,
              Row&& row) {
  dba::shared_transaction level(db, true);
  sqlite::statement stmt = level.read_handle()->prepare(sql);
  for (std::size_t i = 0; i < binds.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    if (const auto* n = std::get_if<std::int64_t>(&binds[i]))
      stmt.bind_int64(index, *n);
    else
      stmt.bind_text(index, std::get<std::string>(binds[i]));
  }
  while (stmt.step()) row(stmt);
}

inline std::string text_at(sqlite::statement& stmt, int column) {
  std::string s;
  stmt.column_text(column, s);
  return s;
}
inline bool is_null_at(sqlite::statement& stmt, int column) {
  return sqlite3_column_type(stmt.get(), column) == SQLITE_NULL;
}
inline std::int64_t int_at(sqlite::statement& stmt, int column) {
  return sqlite3_column_int64(stmt.get(), column);
}

// True when the call's arguments hold `key` with a value other than null.
inline bool given(const json::value& args, const char* key) {
  return args.get_object().count(key) > 0 && !args[key].is_null();
}

}  // namespace Logic
