// Small table classes and a row loader for the tests of columns, values and expressions.
// Tests only.
#pragma once

#include <initializer_list>
#include <string>

#include "dba/column.hpp"
#include "dba/db_sqlite.hpp"
#include "dba/sqlite_statement.hpp"
#include "dba/table.hpp"

namespace dba::testing {

// One table with a column of most kinds; key `id`.
struct things : table {
  explicit things(const db_sqlite& db, const std::string& name = "main.things") : table(name, db) {}
  void primary_key(key_columns& key) override { key.push_back(&id); }

  column<std::int64_t, NOT_NULL | CONST> id{*this, "id"};
  column<std::int32_t> x{*this, "x"};
  column<std::int32_t> y{*this, "y"};
  column<std::int32_t> z{*this, "z"};
  column<bool> hidden{*this, "hidden"};
  column<std::string> name{*this, "name", "''"};
};

// A table with a two-column key.
struct pairs : table {
  explicit pairs(const db_sqlite& db) : table("main.pairs", db) {}
  void primary_key(key_columns& key) override {
    key.push_back(&a);
    key.push_back(&b);
  }
  column<std::int64_t, NOT_NULL> a{*this, "a"};
  column<std::int64_t, NOT_NULL> b{*this, "b"};
};

// What a select does with its rows: every value of `t` drops its rows, then each row of `sql`
// is appended to `columns` in order.  The cursor ends on row 0.
inline std::uint32_t load_rows(table& t, const std::string& sql,
                               std::initializer_list<detail::selectable*> columns) {
  sqlite::statement stmt(t.database().write_db(), sql);
  t.clear_rows();
  while (stmt.step()) {
    int i = 0;
    const sqlite::row_values row(stmt);
    for (detail::selectable* c : columns) c->value().read_column(row, i++);
    t.row_read();
  }
  return t.row_count();
}

}  // namespace dba::testing
