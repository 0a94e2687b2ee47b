// Fuzz targets only: the process's user database, made once in memory where there is such a
// file system (every reply may commit), with the configuration the target starts from, and
// removed at exit.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "dba/transaction.hpp"
#include "json/value.hpp"

namespace Logic::fuzzing {

inline std::filesystem::path user_db_folder() {
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  return base / ("user_db_fuzz." + std::to_string(::getpid()));
}

inline void remove_user_db() {
  Data::UserDB::release();
  std::error_code ignored;
  std::filesystem::remove_all(user_db_folder(), ignored);
}

// Sets each configuration key to its value in one transaction.
inline void set_user_config(std::initializer_list<std::pair<const char*, json::value>> entries) {
  const auto db = Data::UserDB::get();
  dba::unique_transaction transaction(*db);
  Data::User::Config config(*db);
  for (const auto& [key, value] : entries) config.set(key, value);
  transaction.commit();
}

// Opens and installs the user database on the first call.
inline void install_user_db() {
  static const bool installed = [] {
    std::filesystem::create_directories(user_db_folder());
    auto db = Data::UserDB::create();
    db->open(user_db_folder() / "tandorelle.db");
    Data::UserDB::install(db);
    std::atexit(remove_user_db);
    return true;
  }();
  (void)installed;
}

}  // namespace Logic::fuzzing
