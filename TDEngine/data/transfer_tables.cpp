#include "TDEngine/data/transfer_tables.hpp"

#include <algorithm>

#include "TDEngine/data/config_tables.hpp"

namespace Data::Lib {
namespace {
constexpr const char* prev_transfer_id_key = "db/prev_transfer_id";
}  // namespace

TransferId Transfers::next_transfer_id() {
  Config config(database());
  std::int64_t previous = config.get(prev_transfer_id_key).get_integer_or(0);
  // A counter behind the table (or missing) must not hand out an id in use.
  const auto in_table =
      dba::select_distinct_values(max_transferid, dba::sql_boolean::constant(true));
  if (!in_table.empty()) previous = std::max(previous, in_table.rbegin()->value);
  const std::int64_t next = previous + 1;
  config.set(prev_transfer_id_key, next);
  return TransferId(next);
}

void Transfers::delete_transfer(const dba::db_sqlite& db, const json::value& args) {
  Transfers table(db);
  table.deleteWhere(table.transferid == id_from_json<TransferId>(args));
}

void Transfers::register_insert_undo(TransferId transfer, Transfers& table,
                                     undo_state::record& undo) {
  undo.add_fn(table.database(), Data::id_to_json(transfer), &Transfers::delete_transfer);
}

}  // namespace Data::Lib
