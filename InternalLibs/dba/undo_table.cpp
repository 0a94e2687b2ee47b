/*
 * Marks rows as deleted, restores them and finally removes them. delete_rows selects the ids of
 * the matching live rows, sets their flag and hands the ids to the caller in a shared set whose
 * deleter is release_rows. undelete_rows clears the flags and has the set emptied after the
 * commit. A set released while it still holds ids goes through release_rows to purge_rows, which
 * deletes those rows that are still flagged. The deleter carries a purge_job instead of the table
 * object, so a set can outlive its table.
 */
#include "dba/undo_table.hpp"

#include <exception>
#include <utility>

#include "applog/logger.hpp"
#include "dba/handles.hpp"
#include "dba/logic_error.hpp"
#include "dba/transaction.hpp"

namespace dba {
namespace {

constexpr const char* values_pending_message =
    "no insert or update following the setting of values";

// "3,17,42": the ids in ascending order.
std::string id_list(const undo_table::row_ids& rows) {
  std::string list;
  for (const std::int64_t id : rows) {
    if (!list.empty()) list += ',';
    list += std::to_string(id);
  }
  return list;
}

// What a statement writes inside "_ROWID_ IN (...)" for the rows (see id_list_source).
std::string id_source(const undo_table::row_ids& rows) {
  return detail::id_list_source(id_list(rows), rows.size());
}

// Every first-column value of the rows of `sql` (prepared on `handle`, `bound` bound), in a set.
undo_table::row_ids select_row_ids(const detail::read_handle& handle, const std::string& sql,
                                   const std::vector<std::int64_t>& bound = {}) {
  undo_table::row_ids rows;
  sqlite::statement stmt = handle.prepare(sql, bound);
  while (stmt.step()) {
    std::int64_t id = 0;
    stmt.column_int64(0, id);
    rows.insert(id);
  }
  return rows;
}

}  // namespace

// What the release of a set needs once the table object may be gone.
struct undo_table::purge_job {
  std::string table;
  std::string column;
  db_sqlite db;
  // Either function may be empty; purge_rows tests for that before calling it.
  purge_pre_function pre;
  purged_count_function count;
};

// The base part is constructed before a derived table's own columns, which is what puts the flag
// column ahead of them in the table.
undo_table::undo_table(const std::string& full_name, const db_sqlite& db,
                       const std::string& undo_column)
    : table(full_name, db), undo_column_(*this, undo_column) {
  add_own_condition(is_null(undo_column_));
  undo_column_.set_valid(false);
}

void undo_table::undeletePreHook(const row_ids&) {}
void undo_table::undeletePostHook(const row_ids&) {}
undo_table::purge_pre_function undo_table::purgePreHookFunction() { return {}; }
undo_table::purged_count_function undo_table::purgedCountFunction() { return {}; }
void undo_table::deletedCountHook(std::int32_t) {}

undo_table::row_ids_ptr undo_table::delete_rows(const sql_boolean& where) {
  if (values_pending()) raise_error(values_pending_message);
  require_unique_transaction();
  const db_sqlite db = database();
  const sql_boolean condition = own_condition() && where;
  deletePreHook(condition);
  const std::string where_text =
      condition.is_true() ? "" : " WHERE " + detail::text_for(condition, this, "");
  // As prepared: integers bound, long id lists read as JSON; the log shows where_text.
  std::vector<std::int64_t> bound;
  const std::string run_where =
      condition.is_true() ? "" : " WHERE " + detail::text_for(condition, this, "", bound);

  // The job is filled now because the purge functions come from virtual methods, which can no
  // longer be asked once the table object is gone.
  auto job = std::make_shared<purge_job>();
  job->table = full_name();
  job->column = undo_column_.name();
  job->db = db;
  job->count = purgedCountFunction();
  job->pre = purgePreHookFunction();
  auto* rows = new row_ids;
  // From here on an exception also releases the set. The purge then waits for the caller's level
  // to end, and rows whose marking was rolled back fail its IS NOT NULL test and stay.
  row_ids_ptr result(rows, [job](row_ids* r) { release_rows(r, job); });

  // The ids must be read before the UPDATE: marking makes the rows fail the "IS NULL" part of the
  // condition, so the same WHERE would find none of them afterwards.
  const std::shared_ptr<detail::read_handle>& handle = db.unique_write_handle();
  *rows = select_row_ids(*handle, "SELECT _ROWID_ FROM " + full_name() + run_where + ";", bound);
  if (rows->empty()) return result;

  const std::string mark = "UPDATE " + full_name() + " SET " + undo_column_.name() + "=1";
  sqlite::statement stmt = handle->prepare(mark + run_where + ";", bound);
  const int changed = exec(stmt, mark + where_text + ";");
  // Both statements ran with one condition inside one exclusive transaction.
  if (static_cast<std::size_t>(changed) != rows->size())
    raise_error("rows marked deleted (" + std::to_string(changed) +
                ") differ from rows selected (" + std::to_string(rows->size()) + ")");
  if (changed != 0) {
    db.mark_modified(full_name());
    deletedCountHook(changed);
  }
  deletePostHook(condition);
  return result;
}

void undo_table::undelete_rows(const row_ids_ptr& rows) {
  if (values_pending()) raise_error(values_pending_message);
  require_unique_transaction();
  const db_sqlite db = database();
  // Tested after the level check, so even an empty or absent set needs a UNIQUE level.
  if (!rows || rows->empty()) return;
  undeletePreHook(*rows);
  const std::string head =
      "UPDATE " + full_name() + " SET " + undo_column_.name() + "=NULL WHERE _ROWID_ IN (";
  // Rows that are already live are left out of the change count: for ids 1 and 2 with 1 already
  // restored, changed is 1, the count hook gets -1 and the mismatch is logged.
  const std::string tail = ") AND " + undo_column_.name() + " IS NOT NULL;";
  sqlite::statement stmt = db.unique_write_handle()->prepare(head + id_source(*rows) + tail);
  const int changed = exec(stmt, head + id_list(*rows) + tail);
  if (changed != 0) {
    db.mark_modified(full_name());
    deletedCountHook(-changed);
  }
  if (static_cast<std::size_t>(changed) != rows->size())
    TD_LOG(applog::ERROR) << log_prefix() << "undelete of " << rows->size()
                          << " rows only affected " << changed << " rows";
  // Emptied only once the restore is committed; a rollback marks the rows again and the set
  // still purges them.  The weak link leaves the release where the caller puts it.
  std::weak_ptr<const row_ids> weak = rows;
  db.add_post_commit([weak] {
    // The lock fails if the caller dropped the set before the commit; there is then nothing to
    // empty. The cast is valid because delete_rows creates the set as a non-const object.
    if (const row_ids_ptr r = weak.lock()) const_cast<row_ids&>(*r).clear();
  });
  undeletePostHook(*rows);
}

// Sets still held keep their ids. When one is released later its DELETE finds none of these rows,
// so the count function is not called for them.
int undo_table::deleteWhere_not_null() {
  require_unique_transaction();
  return exec("DELETE FROM " + full_name() + " WHERE " + undo_column_.name() + " IS NOT NULL;");
}

void undo_table::release_rows(row_ids* rows, const std::shared_ptr<purge_job>& job) {
  std::unique_ptr<row_ids> owned(rows);
  if (owned->empty()) return;
  // The ids move into shared ownership because the function below may run after this deleter has
  // returned, when the original set is already freed.
  auto ids = std::make_shared<row_ids>(std::move(*owned));
  try {
    call_transaction_safe(job->db, [ids, job](const db_sqlite&) { purge_rows(*ids, *job); });
  } catch (const std::exception& e) {
    // A deleter must not throw; the rows stay marked for a later deleteWhere_not_null.
    TD_LOG(applog::WARNING) << "DB: exception during cleanup: " << e.what();
  }
}

// An exception leaves the transaction without its commit, so the delete is undone and the rows
// keep their marks.
void undo_table::purge_rows(const row_ids& rows, const purge_job& job) {
  try {
    unique_transaction tr(job.db);
    const std::shared_ptr<detail::read_handle>& handle = tr.read_handle();
    // Spares rows that became live again while the set was held. If 1 and 2 were marked and 1 has
    // been restored, the release deletes only 2.
    const std::string tail = ") AND " + job.column + " IS NOT NULL";
    const std::string marked = " WHERE _ROWID_ IN (" + id_list(rows) + tail;
    const std::string run_marked = " WHERE _ROWID_ IN (" + id_source(rows) + tail;
    // The ids are selected again with the condition of the DELETE, so the function hears of the
    // rows really about to go, not of the whole set. It has to run first, while the rows can still
    // be read.
    if (job.pre) {
      const std::string query = "SELECT _ROWID_ FROM " + job.table;
      TD_LOG(applog::INFO) << "DB: " << query << marked;
      const row_ids purged = select_row_ids(*handle, query + run_marked + ";");
      TD_LOG(applog::INFO) << "DB: " << purged.size() << " rows";
      job.pre(purged);
    }
    const std::string statement = "DELETE FROM " + job.table;
    TD_LOG(applog::INFO) << "DB: " << statement << marked;
    const int deleted = handle->exec(statement + run_marked + ";");
    TD_LOG(applog::INFO) << "DB: " << deleted << " rows affected";
    // Called before the commit, so a count function that throws also undoes the delete.
    if (deleted != 0 && job.count) job.count(job.db, -static_cast<std::int64_t>(deleted));
    tr.commit();
    if (static_cast<std::size_t>(deleted) != rows.size())
      TD_LOG(applog::WARNING) << "DB: delete of " << rows.size() << " rows only affected "
                              << deleted << " rows";
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << "DB: exception during cleanup: " << e.what();
  }
}

}  // namespace dba
