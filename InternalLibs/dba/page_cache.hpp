// dba::larger_page_cache: a bigger page cache on a database's writing connection for the life
// of the object, for one library-wide edit that reads and writes far more pages than the
// connection's usual cache holds (SQLite's default keeps about 2 MB; past that every page an
// edit touches again is read back from the file).
//
// The connection's setting is put back when the object goes, so what is reported of the
// connection's settings elsewhere does not change; neither statement is logged.  Shrinking the
// cache again drops only clean pages: changes of a transaction still open stay.
//
// Thread-safety: one object on the thread that holds (or is about to take) the database's
// UNIQUE level.
#pragma once

#include <string>

#include "dba/db_sqlite.hpp"

namespace dba {

class larger_page_cache {
 public:
  // `kib`: the cache size asked for, in KiB; a connection already set to as much keeps its own.
  larger_page_cache(const db_sqlite& db, int kib);
  ~larger_page_cache();
  larger_page_cache(const larger_page_cache&) = delete;
  larger_page_cache& operator=(const larger_page_cache&) = delete;

  // The size a library-wide edit asks for: 64 MiB.
  static constexpr int edit_kib = 64 * 1024;

 private:
  sqlite::db::db_ptr db_;
  // The connection's own setting as PRAGMA cache_size gives it; empty when left alone.
  std::string previous_;
};

}  // namespace dba
