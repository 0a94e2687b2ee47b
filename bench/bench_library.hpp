// Benchmarks only: an empty library (every table created, library_operations installed) in a
// new temporary folder named `prefix` + a random number.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/registry.hpp"
#include "dba/transaction.hpp"

namespace bench {

inline std::string new_library_dir(const std::string& prefix) {
  std::random_device rd;
  auto d = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()));
  std::filesystem::create_directories(d);
  return d.string();
}

// Removes a benchmark's folder when the program ends.
struct removed_at_exit {
  std::string dir;
  ~removed_at_exit() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

inline dba::db_sqlite open_empty_library(const std::string& dir) {
  Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
  auto d = dba::db_sqlite::open(dir + "/library.db");
  for (const char* schema : {"faces", "templates", "images", "parcelyn"})
    d.attach(schema, dir + "/" + schema + ".db");
  d.set_exclusive();
  Data::Lib::register_tables(d, false);
  dba::unique_transaction tr(d);
  d.upgrade_schema();
  tr.commit();
  return d;
}

}  // namespace bench
