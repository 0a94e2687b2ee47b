// sqlite::backup: one SQLite online backup of a source's "main" schema into a destination's
// "main" schema.  Copies share the backup; the last copy finishes it (a failing finish is only
// logged: the outcome was already reported by step).  The backup holds both connection
// holders, so neither closes while it lives.
//
// Thread-safety: one backup object is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <memory>

#include "dba/sqlite_db.hpp"

namespace sqlite {

class backup {
 public:
  // Throws the destination's error when SQLite refuses to start the backup.
  backup(const db::db_ptr& source, const db::db_ptr& destination);

  // Copies up to `pages` pages (-1: all).  True when complete, false when pages remain; busy and
  // locked arrive as sqlite::busy_error and sqlite::locked_error, other failures as their codes.
  bool step(int pages);

  int remaining() const { return sqlite3_backup_remaining(backup_.get()); }
  int pagecount() const { return sqlite3_backup_pagecount(backup_.get()); }

 private:
  db::db_ptr source_;
  db::db_ptr db_;
  std::shared_ptr<sqlite3_backup> backup_;
};

}  // namespace sqlite
