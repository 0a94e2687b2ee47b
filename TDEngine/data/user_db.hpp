// The user database "tandorelle.db": configuration, the registration outbox, peers, their
// profiles and groups, and two temporary tables about the peers' engines and libraries.
//
// The process holds one open user database, installed after a successful open and cleared at
// stop; `get` hands it to every thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "dba/db_sqlite.hpp"

namespace Data {

class UserDB : public dba::db_sqlite, public std::enable_shared_from_this<UserDB> {
 public:
  static constexpr std::int32_t schema_version = 9;
  // Written to "db/min_version" by an upgrade: the oldest schema that can use the file.
  static constexpr std::int32_t min_version = 3;

  struct deleter {
    void operator()(UserDB* db) const { delete db; }
  };

  // A database not yet opened, owned through `deleter`.
  static std::shared_ptr<UserDB> create();

  // Opens (creating a missing file), registers, checks and upgrades the file, and makes it
  // readable by its owner only.  Throws std::runtime_error "user database is too new for this
  // version of tandorelle" for a newer schema that "db/min_version" does not accept, leaving
  // the file as it was.  Its SQLite failures (a corrupt or unreadable file) name the file.
  void open(const std::filesystem::path& file);
  void register_tables() const;

  // The open user database; std::runtime_error "db not open" when there is none.
  static std::shared_ptr<UserDB> get();
  static void install(std::shared_ptr<UserDB> db);
  // Clears the open database; the connection closes when its last holder lets go.
  static void release();

 private:
  UserDB() = default;
  void open_file(const std::filesystem::path& file);
  ~UserDB() = default;
};

}  // namespace Data
