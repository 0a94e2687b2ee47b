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
#include <boost/intrusive/list.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dba/spinning_mutex.hpp"

namespace sqlite {
namespace db {

class db_type;

// The shared ownership of one prepared statement, made once when it is prepared and freed when
// it is finalized: copies of a statement count themselves here, and a pooled statement keeps
// this record (and its place among the pool's texts) between uses, so taking a statement from
// the pool and giving it back allocate nothing and copy no text.
struct statement_slot {
  using idle_hook = boost::intrusive::list_member_hook<>;
  struct pool_text;  // the pool's record of one statement text

  explicit statement_slot(sqlite3_stmt* s, pool_text* t = nullptr) : stmt(s), text(t) {}

  sqlite3_stmt* const stmt;
  pool_text* const text;  // null for a statement outside the pool
  std::atomic<std::uint32_t> copies{1};
  idle_hook idle_order;  // linked while the statement is idle in the pool
};

struct statement_slot::pool_text {
  const std::string* key = nullptr;   // the text, as the pool's key (for the record's removal)
  std::vector<statement_slot*> idle;  // idle statements of the text, longest idle first
  std::size_t out = 0;                // statements of the text handed out and not back yet
};

class db_type {
 public:
  // Takes ownership of `handle` (may be null when sqlite3_open_v2 gave no connection).
  explicit db_type(sqlite3* handle) : handle_(handle) {}
  ~db_type();
  db_type(const db_type&) = delete;
  db_type& operator=(const db_type&) = delete;

  sqlite3* get() const { return handle_; }

  // Statement pool, used by sqlite::statement::cached.  take_cached hands out an idle statement
  // compiled from `text` (or null); adopt makes a statement just prepared from `text` one of the
  // pool's (finalizing it when that fails); give_back returns one that has been reset.  A
  // statement out is never handed out again until it is back, so two users of one text at once
  // each have a statement of their own.  A full pool finalizes its longest-idle statement, so
  // texts made once (with literals) cannot crowd out the statements a series of edits keeps
  // reusing.
  statement_slot* take_cached(std::string_view text);
  statement_slot* adopt(std::string_view text, sqlite3_stmt* stmt);
  void give_back(statement_slot* slot) noexcept;
  // Finalizes every idle statement (before VACUUM, DETACH or a schema change that wants them
  // gone, and at close); statements out stay pooled and come back as usual.
  void clear_cache();

  // Content this connection shows that SQLite's count of changed rows does not tell of: a
  // rollback, a page copy into the database, or a reader beside it with a snapshot of its own.
  // dba::db_sqlite::change_count adds the two.
  void count_untracked_change() { untracked_changes_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t untracked_changes() const {
    return untracked_changes_.load(std::memory_order_acquire);
  }

 private:
  // Hashes and compares texts as string_views, so a look-up copies no text.
  struct text_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>()(text);
    }
  };
  using idle_list = boost::intrusive::list<
      statement_slot, boost::intrusive::member_hook<statement_slot, statement_slot::idle_hook,
                                                    &statement_slot::idle_order>>;

  // Drops `text`'s record when no statement of it is idle or out.  Under cache_mutex_.
  void forget_if_unused(statement_slot::pool_text* text);

  sqlite3* handle_;
  std::atomic<std::uint64_t> untracked_changes_{0};
  dba::detail::spinning<std::mutex> cache_mutex_;
  // Node-based, so a text's record stays where it is (statements point to it) while others
  // come and go.  A text keeps its record while any of its statements is out.
  std::unordered_map<std::string, statement_slot::pool_text, text_hash, std::equal_to<>> texts_;
  idle_list idle_;  // longest idle first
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
