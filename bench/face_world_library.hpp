// Benchmarks only: the face world of the UI tests (100,000 faces, 2,000 persons) in a library
// made once per program in a temporary folder (removed at exit), analysed, and installed as the
// current library.
#pragma once

#include <memory>
#include <string>

#include "TDEngine/data/albums/library_operations.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/ui_people/ui_face_world.hpp"
#include "bench/bench_library.hpp"
#include "dba/sqlite_db.hpp"

namespace bench {

// `prefix` names the folder of the program's first call.
inline std::shared_ptr<Data::LibDB> face_world_library(const std::string& prefix) {
  static const removed_at_exit dir{new_library_dir(prefix)};
  static const std::shared_ptr<Data::LibDB> db = [] {
    Data::Lib::set_table_operations(std::make_shared<Data::Lib::library_operations>());
    auto lib = Data::LibDB::make(dir.dir);
    lib->create();
    Data::LibDB::set_current(lib);
    Logic::testing::build_face_world(*lib, Logic::testing::full_face_world);
    sqlite::exec("ANALYZE;", lib->write_db());
    return lib;
  }();
  return db;
}

}  // namespace bench
