#include "TDEngine/data/config_tables.hpp"

#include <algorithm>

#include "dba/expression.hpp"

namespace Data::Lib {

json::value Config::get(Config& table, const std::string& key) {
  if (table.select(table.name == key) == 0 || table.val.is_null()) return json::value();
  return table.val.get();
}

std::string Config::account_key(const std::string& account, const std::string& suffix) {
  std::string name = account;
  std::replace(name.begin(), name.end(), '/', '$');
  return "account/" + name + suffix;
}

json::value Config::get_account(const std::string& account, const std::string& suffix,
                                Config& table) {
  return get(table, account_key(account, suffix));
}

void Config::set_serial(const dba::db_sqlite& db, std::int64_t count) {
  Config table(db);
  // The stored JSON text of an integer is its digits, so SQLite adds numerically.
  dba::detail::expression::piece_list pieces = table.val.pieces();
  pieces.emplace_back(" + " + std::to_string(count));
  table.val.set(dba::sql_number(std::move(pieces), table.val.tables(), dba::sql_number::sum));
  table.update(table.name == std::string(soft_delete_count_key));
}

}  // namespace Data::Lib
