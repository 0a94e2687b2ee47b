// The holder of one SQLite connection and the connection-level operations.
//
// A sqlite::db::db_type is owned through shared references: the database holds one per
// connection and every statement and backup made on it holds one more, so the connection is
// closed (sqlite3_close) only after its last statement is gone.  The holder also keeps the
// connection's pool of idle prepared statements (see statement::cached), finalized before the
// connection closes.
//
// Thread-safety: connections are opened in SQLite's serialized mode, so every operation here
// may be called from any thread; the statement pool has its own mutex.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dba/spinning_mutex.hpp"

namespace sqlite {
namespace db {

class db_type {
 public:
  // Takes ownership of `handle` (may be null when sqlite3_open_v2 gave no connection).
  explicit db_type(sqlite3* handle) : handle_(handle) {}
  ~db_type();
  db_type(const db_type&) = delete;
  db_type& operator=(const db_type&) = delete;

  sqlite3* get() const { return handle_; }

  // Statement pool, used by sqlite::statement::cached: take_cached hands out an idle statement
  // compiled from `text` (or null), give_back returns one that has been reset.  A full pool
  // finalizes its longest-idle statement, so texts made once (with literals) cannot crowd out
  // the statements a series of edits keeps reusing.
  sqlite3_stmt* take_cached(const std::string& text);
  void give_back(const std::string& text, sqlite3_stmt* stmt);
  // Finalizes every idle statement (before VACUUM, DETACH or a schema change that wants them
  // gone, and at close).
  void clear_cache();

  // Content this connection shows that SQLite's count of changed rows does not tell of: a
  // rollback, a page copy into the database, or a reader beside it with a snapshot of its own.
  // dba::db_sqlite::change_count adds the two.
  void count_untracked_change() { untracked_changes_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t untracked_changes() const {
    return untracked_changes_.load(std::memory_order_acquire);
  }

 private:
  sqlite3* handle_;
  std::atomic<std::uint64_t> untracked_changes_{0};
  dba::detail::spinning<std::mutex> cache_mutex_;
  struct idle_statement {
    std::string text;
    sqlite3_stmt* stmt;
  };
  using idle_list = std::list<idle_statement>;
  idle_list idle_;  // longest idle first
  // By text, oldest first; a text keeps its (then empty) entry while its statements are out.
  std::unordered_map<std::string, std::vector<idle_list::iterator>> cache_;
  idle_list spare_;  // nodes of the statements out, reused (with their text's room) on return
};

using db_ptr = std::shared_ptr<db_type>;

// Opens `path` with `flags` (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, or
// SQLITE_OPEN_READONLY) on SQLite's default file layer, switches on extended result codes,
// hardens the connection for files of unknown origin (defensive mode, untrusted schema) and
// registers "compare_version".  A database that `flags` allow to create is created readable by
// the user alone (0600), and SQLite gives its journals the mode of their database.  Throws the
// SQLite exception of a failed open.
db_ptr open(const std::string& path, int flags);

// Creates an empty file at `path` with mode 0600 when nothing is there (nothing for ":memory:",
// URIs or a failure: the open that follows reports those).  An existing file keeps its mode.
void create_private_file(const std::string& path);

}  // namespace db

// Runs every statement of `text`; returns sqlite3_changes of the connection afterwards.
int exec(const std::string& text, const db::db_ptr& db);

// `text` as an SQL string literal: quotes doubled, wrapped in quotes.
std::string quote(const std::string& text);

// The OS error code of the last failed file operation on the connection's "main" file.
std::int32_t last_os_error(const db::db_ptr& db);

// The row id of the connection's most recent successful INSERT.
std::int64_t last_insert_rowid(const db::db_ptr& db);

// Throws code 21 ("SQLITE_MISUSE") when the holder or its connection is missing.
sqlite3* checked_handle(const db::db_ptr& db);

// Throws the exception of `code` with the connection's current error message.
[[noreturn]] void throw_db_error(sqlite3* handle, int code);

}  // namespace sqlite
