#include "dba/sqlite_db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "dba/compare_version.hpp"
#include "dba/sqlite_error.hpp"

namespace sqlite {
namespace db {
namespace {

// Idle statements beyond this are finalized, the longest idle first: the engine's statement
// texts are few, but a caller that builds texts with literals must not grow the pool without
// bound, nor fill it for good.
constexpr std::size_t max_cached_statements = 256;

// Every statement with triggers (each table's key checks) copies the pages it changes into a
// statement journal, which SQLite moves to a temporary file once it passes 64 KiB; with the
// library's exclusive locking that file then serves the connection for good, so each later
// insert of a series costs a few 4 KiB writes to disk.  Kept in memory up to this size: the
// journal is only for undoing one failed statement, never for recovery after a crash.
//
// SQLite gives an in-memory journal chunks the size of its spill limit, so every such statement
// allocates one 16 MiB block and touches a few pages of it.  AddressSanitizer poisons the shadow
// of the whole block on each allocation and release (some 8 ms a statement: a series of 100,000
// inserts took half an hour), so its builds keep the journal in memory without a limit, which
// gives 1 KiB chunks; only where a journal beyond 16 MiB lives differs.
#if defined(__SANITIZE_ADDRESS__)
constexpr int statement_journal_spill = -1;
#else
constexpr int statement_journal_spill = 16 << 20;
#endif

// Set before SQLite is initialised (the first connection initialises it), and so before main.
[[maybe_unused]] const int statement_journal_configured =
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, statement_journal_spill);

// SQLite's memory statistics (which nothing here reads) take one process-wide mutex on every
// allocation and release, and this build of SQLite allocates for every small object: reads on
// different connections, or on one connection from several threads, queued there.
[[maybe_unused]] const int memory_statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

}  // namespace

void create_private_file(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

db_type::~db_type() {
  clear_cache();
  if (handle_) sqlite3_close(handle_);
}

sqlite3_stmt* db_type::take_cached(const std::string& text) {
  std::lock_guard lock(cache_mutex_);
  const auto it = cache_.find(text);
  if (it == cache_.end() || it->second.empty()) return nullptr;
  const idle_list::iterator entry = it->second.back();
  it->second.pop_back();
  // The text's key and the list node stay for the statement's return, which then allocates
  // nothing while the pool is locked.
  spare_.splice(spare_.end(), idle_, entry);
  return entry->stmt;
}

void db_type::give_back(const std::string& text, sqlite3_stmt* stmt) {
  sqlite3_stmt* evicted = nullptr;
  {
    std::lock_guard lock(cache_mutex_);
    if (idle_.size() >= max_cached_statements) {
      // The longest idle statement is the oldest one of its text.
      const auto oldest = cache_.find(idle_.front().text);
      oldest->second.erase(oldest->second.begin());
      if (oldest->second.empty()) cache_.erase(oldest);
      evicted = idle_.front().stmt;
      spare_.splice(spare_.end(), idle_, idle_.begin());
    }
    if (spare_.empty()) {
      idle_.push_back({text, stmt});
    } else {
      idle_.splice(idle_.end(), spare_, std::prev(spare_.end()));
      idle_.back().text = text;
      idle_.back().stmt = stmt;
    }
    cache_[text].push_back(std::prev(idle_.end()));
  }
  if (evicted) sqlite3_finalize(evicted);
}

void db_type::clear_cache() {
  idle_list idle;
  {
    std::lock_guard lock(cache_mutex_);
    idle.swap(idle_);
    cache_.clear();
    spare_.clear();
  }
  for (const idle_statement& entry : idle) sqlite3_finalize(entry.stmt);
}

db_ptr open(const std::string& path, int flags) {
  if ((flags & SQLITE_OPEN_CREATE) != 0) create_private_file(path);
  sqlite3* handle = nullptr;
  // FULLMUTEX: several threads may share one connection (readers join a writer's transaction).
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  auto holder = std::make_shared<db_type>(handle);
  if (rc != SQLITE_OK) {
    if (handle) throw_db_error(handle, rc);
    throw_error(rc);
  }
  sqlite3_mutex_enter(sqlite3_db_mutex(handle));
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_mutex_leave(sqlite3_db_mutex(handle));

  // Library files come from users and peers: a crafted schema must not be able to corrupt the
  // file through writable_schema and friends, nor run functions from triggers or views unless
  // they are harmless.
  int rc_config = sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (rc_config != SQLITE_OK) throw_db_error(handle, rc_config);
  exec("PRAGMA trusted_schema = OFF;", holder);

  dba::register_compare_version(handle);
  return holder;
}

}  // namespace db

sqlite3* checked_handle(const db::db_ptr& db) {
  if (!db || !db->get()) throw_error(SQLITE_MISUSE);
  return db->get();
}

void throw_db_error(sqlite3* handle, int code) {
  throw_error(std::string(sqlite3_errmsg(handle)), code);
}

int exec(const std::string& text, const db::db_ptr& db) {
  sqlite3* handle = checked_handle(db);
  const int rc = sqlite3_exec(handle, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_db_error(handle, rc);
  return sqlite3_changes(handle);
}

std::string quote(const std::string& text) {
  char* quoted = sqlite3_mprintf("'%q'", text.c_str());
  if (!quoted) throw_error(SQLITE_NOMEM);
  std::string result(quoted);
  sqlite3_free(quoted);
  return result;
}

std::int32_t last_os_error(const db::db_ptr& db) {
  sqlite3* handle = checked_handle(db);
  int error = 0;
  const int rc = sqlite3_file_control(handle, "main", SQLITE_LAST_ERRNO, &error);
  if (rc != SQLITE_OK) throw_error(std::string("file_control error"), rc);
  return error;
}

std::int64_t last_insert_rowid(const db::db_ptr& db) {
  return sqlite3_last_insert_rowid(checked_handle(db));
}

}  // namespace sqlite
