/*
 * Copies a database page by page through SQLite's backup API; callers repeat step until it returns
 * true.
 */
#include "dba/sqlite_backup.hpp"

#include "applog/logger.hpp"

namespace sqlite {
namespace {

void finish_backup(sqlite3_backup* b) noexcept {
  const int rc = sqlite3_backup_finish(b);
  if (rc != SQLITE_OK) TD_LOG(applog::WARNING) << "sqlite3_backup_finish error: " << rc;
}

}  // namespace

backup::backup(const db::db_ptr& source, const db::db_ptr& destination)
    : source_(source), db_(destination) {
  sqlite3* dst = checked_handle(destination);
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", checked_handle(source), "main");
  // SQLite leaves the reason for a failed start on the destination connection, not the source.
  if (!b) throw_db_error(dst, sqlite3_errcode(dst));
  // Should reset fail to allocate, it still calls finish_backup on b.
  backup_.reset(b, finish_backup);
}

bool backup::step(int pages) {
  const int rc = sqlite3_backup_step(backup_.get(), pages);
  if (rc == SQLITE_DONE) return true;
  if (rc == SQLITE_OK) return false;
  throw_db_error(checked_handle(db_), rc);
}

}  // namespace sqlite
