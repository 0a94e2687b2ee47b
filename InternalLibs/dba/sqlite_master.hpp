// dba::sqlite_master: a schema's master table as a table object, to read the names of its
// tables, triggers and indexes.  Built on the stack when needed; never registered.
//
// Thread-safety: like every table object, used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "dba/column.hpp"
#include "dba/table.hpp"

namespace dba {

class sqlite_master : public table {
 public:
  // `schema` must be an identifier ("main", "temp", an attached schema).
  sqlite_master(const db_sqlite& db, const std::string& schema)
      : table(db_sqlite::master_table_name(schema), db) {}
  void primary_key(key_columns& key) override {
    key.push_back(&name);
    key.push_back(&type);
  }

  column<std::string> type{*this, "type"};
  column<std::string> name{*this, "name"};
  column<std::string> tbl_name{*this, "tbl_name"};
  column<std::uint32_t> rootpage{*this, "rootpage"};
  column<std::string> sql{*this, "sql"};
};

}  // namespace dba
