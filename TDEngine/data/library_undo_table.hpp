// The undo tables of a library (albums, faces, persons, groups) keep the configuration key
// "db/soft_delete_count" equal to the number of their rows marked deleted and not yet purged.
#pragma once

#include <cstdint>
#include <string>

#include "TDEngine/data/config_tables.hpp"
#include "dba/undo_table.hpp"

namespace Data::Lib {

class counted_undo_table : public dba::undo_table {
 protected:
  counted_undo_table(const std::string& full_name, const dba::db_sqlite& db)
      : dba::undo_table(full_name, db, "_df") {}

  purged_count_function purgedCountFunction() override { return &Config::adjust_soft_delete_count; }
  void deletedCountHook(std::int32_t count) override { Config::adjust_soft_delete_count(database(), count); }
};

}  // namespace Data::Lib
