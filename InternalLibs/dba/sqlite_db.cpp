#include "dba/sqlite_db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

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
// allocates one 16 MiB block and touches a few pages of it.  Plain builds pay little for that (the
// allocator hands the same block back), but the sanitizers work on the whole block on every
// statement: AddressSanitizer poisons its shadow on each allocation and release (some 8 ms),
// ThreadSanitizer clears its metadata on each release (up to 20 ms on a busy machine); a series
// of 100,000 inserts took half an hour.  Their builds keep the journal in memory without a limit,
// which gives 1 KiB chunks; only where a journal beyond 16 MiB lives differs.  (GCC names its
// sanitizers with macros; clang, which the fuzz targets are built with, only as features.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DBA_SANITIZED_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(DBA_SANITIZED_BUILD)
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

statement_slot* db_type::take_cached(std::string_view text) {
  std::lock_guard lock(cache_mutex_);
  const auto it = texts_.find(text);
  if (it == texts_.end() || it->second.idle.empty()) return nullptr;
  statement_slot::pool_text& record = it->second;
  statement_slot* slot = record.idle.back();
  record.idle.pop_back();
  ++record.out;
  idle_.erase(idle_.iterator_to(*slot));
  slot->copies.store(1, std::memory_order_relaxed);
  return slot;
}

statement_slot* db_type::adopt(std::string_view text, sqlite3_stmt* stmt) {
  try {
    std::lock_guard lock(cache_mutex_);
    auto it = texts_.find(text);
    if (it == texts_.end()) {
      it = texts_.try_emplace(std::string(text)).first;
      it->second.key = &it->first;
    }
    auto slot = std::make_unique<statement_slot>(stmt, &it->second);
    // Room for every statement of the text to be idle at once, so a return allocates nothing.
    it->second.idle.reserve(it->second.idle.size() + it->second.out + 1);
    ++it->second.out;
    return slot.release();
  } catch (...) {
    sqlite3_finalize(stmt);
    throw;
  }
}

void db_type::give_back(statement_slot* slot) noexcept {
  statement_slot* evicted = nullptr;
  {
    std::lock_guard lock(cache_mutex_);
    statement_slot::pool_text* record = slot->text;
    --record->out;
    if (idle_.size() >= max_cached_statements) {
      // The longest idle statement is the longest idle one of its text.
      evicted = &idle_.front();
      idle_.pop_front();
      statement_slot::pool_text* evicted_text = evicted->text;
      evicted_text->idle.erase(evicted_text->idle.begin());
      if (evicted_text != record) forget_if_unused(evicted_text);
    }
    // adopt reserved room for every statement of the text out, so this does not allocate.
    record->idle.push_back(slot);
    idle_.push_back(*slot);
  }
  if (evicted) {
    sqlite3_finalize(evicted->stmt);
    delete evicted;
  }
}

void db_type::forget_if_unused(statement_slot::pool_text* text) {
  if (text->idle.empty() && text->out == 0) texts_.erase(texts_.find(*text->key));
}

void db_type::clear_cache() {
  idle_list idle;
  {
    std::lock_guard lock(cache_mutex_);
    idle.swap(idle_);
    for (auto it = texts_.begin(); it != texts_.end();) {
      it->second.idle.clear();
      it = it->second.out == 0 ? texts_.erase(it) : std::next(it);
    }
  }
  idle.clear_and_dispose([](statement_slot* slot) {
    sqlite3_finalize(slot->stmt);
    delete slot;
  });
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
