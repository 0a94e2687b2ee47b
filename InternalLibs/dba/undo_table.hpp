// dba::undo_table: a table whose deletes only mark rows, so that they can be undone.
//
// The table's first column (named by the constructor, "_df" for every undo table of the
// engine) is NULL for a live row and 1 for a row deleted but not yet purged.  The table
// object's own condition holds "<column> IS NULL", so its reads and edits never see a marked
// row; inserts write NULL into it.  Whole-table selects neither list nor read it.
//
//   dba::unique_transaction tr(db);
//   dba::undo_table::row_ids_ptr rows = faces.delete_rows(faces.imageid == 7);
//   tr.commit();
//   ...
//   faces.undelete_rows(rows);  // in a later UNIQUE level: the same rows live again
//   rows.reset();               // or: the last release purges the rows still marked
//
// A row id set belongs to the caller (an undo record): holding it keeps the delete undoable,
// releasing its last reference removes the rows still marked in a UNIQUE level of its own, run
// as a transaction-safe function (dba::call_transaction_safe), so a release inside a SHARED or
// UNIQUE level of the same thread waits until that level has ended.  An undelete that commits
// empties the set, so its release purges nothing.
//
// Thread-safety: as dba::table; a set may be released on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "dba/column.hpp"
#include "dba/table.hpp"

namespace dba {

class undo_table : public table {
 public:
  // Row ids in ascending order.
  using row_ids = std::set<std::int64_t>;
  // Shared and owning the purge (see above).
  using row_ids_ptr = std::shared_ptr<const row_ids>;
  // Called inside the purge's transaction with the ids about to be removed for good.
  using purge_pre_function = std::function<void(const row_ids&)>;
  // Called inside the purge's transaction with the database and minus the rows removed.
  using purged_count_function = std::function<void(const db_sqlite&, std::int64_t)>;

  // Marks the live rows meeting `where` (own condition included); returns their ids, empty
  // when none matched (then no UPDATE runs and neither the post hook nor the count hook).
  // Requires the thread's UNIQUE level; fails while values are pending.
  row_ids_ptr delete_rows(const sql_boolean& where);
  // Clears the marks of the rows of `rows` (a set returned by delete_rows on this table) and,
  // once the outermost UNIQUE level has committed, empties the set.  Nothing for an empty or
  // absent set.  Requires the thread's UNIQUE level; fails while values are pending.
  void undelete_rows(const row_ids_ptr& rows);
  // Removes every marked row at once, without hooks or counts; returns how many.
  int deleteWhere_not_null();

  const detail::column_base& undo_column() const { return undo_column_; }

 protected:
  undo_table(const std::string& full_name, const db_sqlite& db, const std::string& undo_column);

  virtual void undeletePreHook(const row_ids& rows);
  virtual void undeletePostHook(const row_ids& rows);
  // Asked by delete_rows for the functions its set's purge will call; empty by default.
  virtual purge_pre_function purgePreHookFunction();
  virtual purged_count_function purgedCountFunction();
  // Plus the rows marked by delete_rows, minus the rows restored by undelete_rows.
  virtual void deletedCountHook(std::int32_t count);

 private:
  struct purge_job;
  static void release_rows(row_ids* rows, const std::shared_ptr<purge_job>& job);
  static void purge_rows(const row_ids& rows, const purge_job& job);

  column<std::int32_t> undo_column_;
};

}  // namespace dba
