#include "dba/page_cache.hpp"

#include <sqlite3.h>

#include "applog/logger.hpp"
#include "dba/sqlite_statement.hpp"

namespace dba {
namespace {

std::string cache_size_of(const sqlite::db::db_ptr& db) {
  sqlite::statement stmt(db, "PRAGMA main.cache_size;");
  std::string value;
  if (stmt.step()) stmt.column_text(0, value);
  return value;
}

// The setting in KiB: a negative value is KiB already, a positive one pages of 4 KiB or more.
long long kib_of(const std::string& setting) {
  // For example, "-8192" gives 8192 and "30000" pages give 120000.
  const long long value = std::stoll(setting);
  return value < 0 ? -value : value * 4;
}

}  // namespace

larger_page_cache::larger_page_cache(const db_sqlite& db, int kib) : db_(db.write_db()) {
  const std::string current = cache_size_of(db_);
  if (current.empty() || kib_of(current) >= kib) return;
  sqlite::exec("PRAGMA main.cache_size = -" + std::to_string(kib) + ";", db_);
  previous_ = current;
}

larger_page_cache::~larger_page_cache() {
  if (previous_.empty()) return;
  try {
    sqlite::exec("PRAGMA main.cache_size = " + previous_ + ";", db_);
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << "page cache size not restored: " << e.what();
  }
}

}  // namespace dba
