// The configuration tables: name/value pairs in "main.config_vars" of the user database
// (Data::User::Config) and of every library (Data::Lib::Config).  The two differ only in the
// default of `val`: a library row inserted without a value holds the JSON null.
//
// Both hold account settings, so their bound values are logged as "?".
#pragma once

#include <cstdint>
#include <string>

#include "dba/column.hpp"
#include "dba/table.hpp"
#include "json/value.hpp"

namespace Data {
namespace detail {

class config_table : public dba::table {
 public:
  void primary_key(key_columns& key) override { key.push_back(&name); }

  dba::column<std::string, dba::NOT_NULL | dba::CONST> name{*this, "name"};
  dba::column<json::value, dba::NOT_NULL> val;

 protected:
  config_table(const dba::db_sqlite& db, const char* val_default)
      : dba::table("main.config_vars", db), val(*this, "val", val_default) {
    set_values_hidden(true);
  }
};

}  // namespace detail

namespace User {

class Config : public Data::detail::config_table {
 public:
  explicit Config(const dba::db_sqlite& db) : config_table(db, "") {}
};

}  // namespace User

namespace Lib {

class Config : public Data::detail::config_table {
 public:
  // The key counting the rows marked deleted in the library's undo tables, not yet purged.
  static constexpr const char* soft_delete_count_key = "db/soft_delete_count";

  explicit Config(const dba::db_sqlite& db) : config_table(db, "'null'") {}

  // The value of `key`, or the JSON null when the library has no such row.
  static json::value get(Config& table, const std::string& key);
  // The value of an account's setting: "account/" + the account with every "/" made "$" +
  // `suffix` ("/backup/enable", "/sharing/enable", "/table/album_permissions").
  static json::value get_account(const std::string& account, const std::string& suffix,
                                 Config& table);
  static std::string account_key(const std::string& account, const std::string& suffix);
  // Adds `count` (negative subtracts) to the integer under soft_delete_count_key in one UPDATE;
  // a library without that row is left as it is.  Requires the thread's UNIQUE level.
  static void set_serial(const dba::db_sqlite& db, std::int64_t count);
};

}  // namespace Lib
}  // namespace Data
