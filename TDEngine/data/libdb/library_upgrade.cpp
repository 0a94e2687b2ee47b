#include "TDEngine/data/libdb/library_db.hpp"

#include "dba/transaction.hpp"

namespace Data {

// Stand-in until the versioned upgrade lands: completes the schema of a new file.
void LibDB::upgrade(const dba::db_sqlite& db, const std::filesystem::path&) {
  dba::unique_transaction tx(db);
  db.upgrade_schema();
  db.set_user_version(31);
  tx.commit();
}

bool LibDB::upgrade_step(std::int32_t, const upgrade_state&, const std::string&, bool) {
  return false;
}

}  // namespace Data
