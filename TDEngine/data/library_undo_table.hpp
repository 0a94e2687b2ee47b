// The undo tables of a library (albums, faces, persons, groups) keep the configuration key
// "db/soft_delete_count" equal to the number of their rows marked deleted and not yet purged,
// so that the maintenance at open knows whether marked rows wait.  Where the library has no
// such row, nothing is counted.
#pragma once

#include <cstdint>
#include <string>

#include "TDEngine/data/config_tables.hpp"
#include "dba/undo_table.hpp"

namespace Data::Lib {

// Adds `count` rows (negative: rows restored) to the count of `db`; called after a soft delete
// that marked rows, inside its UNIQUE level.
inline void add_soft_delete_count_after_delete(const dba::db_sqlite& db, std::int64_t count) {
  Config::adjust_soft_delete_count(db, count);
}

// What a row id set keeps to take the purged rows off the count (called with minus their
// number inside the purge's transaction).
inline dba::undo_table::purged_count_function soft_delete_count_function() {
  return &Config::adjust_soft_delete_count;
}

class counted_undo_table : public dba::undo_table {
 protected:
  counted_undo_table(const std::string& full_name, const dba::db_sqlite& db)
      : dba::undo_table(full_name, db, "_df") {}

  purged_count_function purgedCountFunction() override { return soft_delete_count_function(); }
  void deletedCountHook(std::int32_t count) override {
    add_soft_delete_count_after_delete(database(), count);
  }
};

}  // namespace Data::Lib
