// The maintenance statements of a database: single-value queries, ANALYZE, VACUUM, the schema
// version and the online backup.
#include <thread>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/connection.hpp"
#include "dba/db_sqlite.hpp"
#include "dba/handles.hpp"
#include "dba/identifier.hpp"
#include "dba/logic_error.hpp"
#include "dba/sqlite_backup.hpp"
#include "dba/sqlite_error.hpp"
#include "dba/transaction.hpp"

namespace dba {
namespace {

// Steps `stmt` for one row and reads column 0 with `read`; warns (with `label` after the
// prefix) when there is no row, no column or more than one row.  False without a value.
template <class Read>
bool single_value(const std::string& prefix, const std::string& label, sqlite::statement& stmt,
                  Read&& read) {
  if (!stmt.step()) {
    TD_LOG(applog::WARNING) << prefix << label << "no rows";
    return false;
  }
  if (sqlite3_column_count(stmt.get()) < 1) {
    TD_LOG(applog::WARNING) << prefix << label << "no columns";
    return false;
  }
  read(stmt);
  if (stmt.step()) TD_LOG(applog::WARNING) << prefix << label << "too many rows";
  return true;
}

}  // namespace

std::string db_sqlite::master_table_name(const std::string& schema) {
  return schema == "temp" ? "temp.sqlite_temp_master" : schema + ".sqlite_master";
}

bool db_sqlite::table_exists(const std::string& schema, const std::string& table) const {
  check_identifier(schema);
  shared_transaction level(*this, true);
  sqlite::statement stmt = level.read_handle()->prepare(
      "SELECT COUNT(*) FROM " + master_table_name(schema) + " WHERE type='table' AND name=?");
  stmt.bind_text(1, table);
  std::int64_t count = 0;
  single_value(log_prefix(), "", stmt, [&](sqlite::statement& s) { s.column_int64(0, count); });
  return count > 0;
}

std::int32_t db_sqlite::get_user_version() const {
  const std::string text = "PRAGMA user_version;";
  TD_LOG(applog::DEBUG) << log_prefix() << text;
  shared_transaction level(*this, true);
  sqlite::statement stmt = level.read_handle()->prepare(text);
  std::int64_t version = 0;
  single_value(log_prefix(), "", stmt, [&](sqlite::statement& s) { s.column_int64(0, version); });
  return static_cast<std::int32_t>(version);
}

void db_sqlite::set_user_version(std::int32_t version) const {
  const std::string text = "PRAGMA user_version = " + std::to_string(version) + ";";
  const int count = unique_write_handle()->exec(text);
  if (count != 1)
    TD_LOG(applog::WARNING) << log_prefix() << "PRAGMA SET user_version returned " << count;
}

std::string db_sqlite::pragma(const std::string& name) const {
  check_qualified_name(name);
  shared_transaction level(*this, true);
  sqlite::statement stmt = level.read_handle()->prepare("PRAGMA " + name + ";");
  std::string value;
  single_value(log_prefix(), name + " ", stmt, [&](sqlite::statement& s) {
    if (sqlite3_column_type(s.get(), 0) != SQLITE_NULL) s.column_text(0, value);
  });
  return value;
}

void db_sqlite::analyze(const std::string& name) const {
  if (!name.empty()) check_qualified_name(name);
  std::shared_ptr<detail::read_handle> handle = begin_write();
  if (name.empty()) {
    TD_LOG(applog::INFO) << log_prefix() << "ANALYZE";
    handle->exec("ANALYZE;");
  } else {
    TD_LOG(applog::INFO) << log_prefix() << "ANALYZE " << name;
    handle->exec("ANALYZE " + name + ";");
  }
  detail::commit_write_handle(std::move(handle));
  TD_LOG(applog::INFO) << log_prefix() << "ANALYZE (done)";
}

void db_sqlite::vacuum() const {
  connection& c = conn();
  {
    std::lock_guard lock(c.handle_mutex);
    TD_ASSERT(c.weak_write_handle.expired());
  }
  TD_LOG(applog::INFO) << c.prefix << "VACUUM";
  sqlite::exec("VACUUM;", c.write_db);
  TD_LOG(applog::INFO) << c.prefix << "VACUUM (done)";
}

void db_sqlite::backup_from(const db_sqlite& source, const backup_pacing& pacing) const {
  if (!source || source.state() == state_) throw logic_error("backup needs another database");
  if (current_transaction()) throw logic_error("backup destination is in a transaction");
  auto sleep = [&](std::chrono::milliseconds ms) {
    if (pacing.sleep)
      pacing.sleep(ms);
    else
      std::this_thread::sleep_for(ms);
  };

  // The source's write connection: in exclusive mode it holds the file lock, so its read-only
  // twin could never read.  The page copy runs under a SHARED level of the source, so no writer
  // of this process changes the source meanwhile; the level is left between attempts so that a
  // writer that holds the source's write transaction can finish.
  sqlite::backup backup(source.write_db(), write_db());
  TD_LOG(applog::INFO) << "db backup started";
  const auto start = pacing.now();
  auto t = start;
  while (true) {
    try {
      bool done;
      {
        // Readers of this database see the copied pages at once, also those of a failed step.
        struct count_copy {
          const sqlite::db::db_ptr& db;
          ~count_copy() { db->count_untracked_change(); }
        } counted{write_db()};
        shared_transaction level(source, true);
        done = backup.step(-1);
      }
      if (done) break;
      TD_LOG(applog::INFO) << "db backup pages: " << backup.remaining() << " / "
                           << backup.pagecount();
      const auto now = pacing.now();
      if (now < t) t = now;
      t += pacing.step_interval;
      if (now < t)
        sleep(std::chrono::duration_cast<std::chrono::milliseconds>(t - now));
      else
        t = now;
    } catch (const sqlite::exception& e) {
      if (!dynamic_cast<const sqlite::busy_error*>(&e) &&
          !dynamic_cast<const sqlite::locked_error*>(&e))
        throw;
      TD_LOG(applog::WARNING) << "db backup exception: " << e.what();
      if (pacing.now() - start >= pacing.time_limit)
        sqlite::throw_error("db backup gave up after " + std::to_string(pacing.time_limit.count()) +
                                " ms: " + e.what(),
                            SQLITE_BUSY);
      sleep(pacing.retry_delay);
    }
  }
  TD_LOG(applog::INFO) << "db backup done";
}

}  // namespace dba
