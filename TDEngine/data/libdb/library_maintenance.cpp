/*
 * Brings a library's derived data into line and removes rows marked as deleted, inside a
 * transaction the caller holds. One entry point fills defaults, aligns album types and present
 * flags, then tests the local id rule, which it can only report by throwing. The other uses the
 * file version and a stored counter to decide on a purge, then drops outdated not-person marks and
 * logs settings. The purge resets that counter, so both must commit together.
 */
#include "TDEngine/data/libdb/library_maintenance.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/table_operations.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"
#include "dba/handles.hpp"
#include "dba/sqlite_statement.hpp"
#include "dba/transaction.hpp"

namespace Data {

AlbumParentChild::AlbumParentChild(const dba::db_sqlite& db)
    : AlbumParent(db), dba::inner_join<AlbumChild>(db) {
  // An album whose album_parentid matches no album forms no pair here and so keeps its type.
  where_and(Parent::albumid == Child::album_parentid);
}

namespace LibMaintenance {
namespace {

using namespace Data::Lib;

// The PRAGMA names of the settings log, in the order of its lines.
const char* const logged_settings[] = {
    "auto_vacuum", "cache_size",     "default_cache_size", "encoding",
    "fullfsync",   "journal_mode",   "legacy_file_format", "locking_mode",
    "page_size",   "max_page_count", "read_uncommitted",   "recursive_triggers",
    "synchronous", "temp_store",     "freelist_count",     "page_count"};

void update_present_flags(const dba::db_sqlite& db) {
  TD_LOG(applog::INFO) << "LibDB: updating present flag in images table";
  Images images(db);
  ImagesFiles files(db);
  images.present.set(
      dba::exists(dba::select_set(files.imageid).sql(files.imageid == images.imageid)));
  // Rewrites all rows, since a flag left at 1 has to fall back to 0 when the photo has no file
  // row.
  images.update(dba::sql_true);
}

bool local_ids_hold(const dba::db_sqlite& db) {
  TD_LOG(applog::INFO) << "LibDB: check external_persons invariant";
  ExternalPersons external(db);
  dba::aggregate<std::uint32_t, dba::aggregate_count> ids{external.externalid};
  // Counts the local ids per person; two local rows for person 1 give 2 and fail. A person without
  // a local row forms no group here, so the second query looks for those.
  const std::uint32_t not_one =
      dba::select_set(external.personid, ids)
          .select(external.local_flag, dba::not_equal(ids, std::uint32_t{1}));
  if (not_one != 0) return false;

  Persons persons(db);
  ExternalPersons local(db);
  return persons.count(
             dba::select_set(persons.personid),
             dba::not_in_subquery(persons.personid,
                                  dba::select_set(local.personid).sql(local.local_flag))) == 0;
}

bool purge_due(std::int32_t version, const dba::db_sqlite& db) {
  if (version < library_version) return true;
  Config config(db);
  // A missing or non-numeric counter reads as 1, so in doubt the purge runs.
  return config.get(Config::soft_delete_count_key).get_integer_or(1) != 0;
}

void purge_marked_rows(const dba::db_sqlite& db) {
  Albums(db).deleteWhere_not_null();
  {
    // Crops and templates of the faces go first, as in a purge when an undo record is dropped.
    const dba::undo_table::purge_pre_function pre = operations()->faces_purge_function(db);
    // The function may be empty, and then the faces are deleted without it. The ids are collected
    // first, because after the DELETE below nothing would tell which faces were marked.
    if (pre) {
      dba::undo_table::row_ids marked;
      sqlite::statement stmt = db.unique_write_handle()->prepare(
          "SELECT _ROWID_ FROM main.faces WHERE _df IS NOT NULL;");
      while (stmt.step()) {
        std::int64_t id = 0;
        stmt.column_int64(0, id);
        marked.insert(id);
      }
      if (!marked.empty()) pre(marked);
    }
    Faces(db).deleteWhere_not_null();
  }
  Persons(db).deleteWhere_not_null();
  Groups(db).deleteWhere_not_null();
  Config(db).set(Config::soft_delete_count_key, json::value(0));
}

void drop_named_not_person_marks(const dba::db_sqlite& db) {
  Faces faces(db);
  NotPersons not_persons(db);
  not_persons.deleteWhere(dba::in_subquery(
      not_persons.faceid, dba::select_set(faces.faceid).sql(dba::is_not_null(faces.personid))));
}

void log_settings(const dba::db_sqlite& db) {
  applog::log_record record(applog::INFO);
  if (!record) return;
  std::ostream& out = record.stream();
  out << "LibDB: sqlite pragmas";
  for (const char* name : logged_settings)
    out << applog::line_break << "  " << name << ": " << db.pragma(name);
  record.commit();
}

}  // namespace

std::uint32_t align_album_types(const dba::db_sqlite& db) {
  Albums albums(db);
  // In a tree of n albums the types settle within n - 1 passes, so only a cycle can reach this
  // limit; 3 albums give a limit of 4.
  const std::uint32_t limit = albums.count(dba::select_set(albums), dba::sql_true) + 1;
  std::uint32_t passes = 0;
  for (;;) {
    AlbumParentChild pairs(db);
    dba::select_set(pairs.Child::albumid, pairs.Parent::album_type)
        .select(dba::not_equal(pairs.Parent::album_type, pairs.Child::album_type));
    if (pairs.row_count() == 0) return passes;
    if (passes == limit) {
      TD_LOG(applog::ERROR) << "LibDB: album types still differ after " << passes
                            << " passes: the album parents form a cycle";
      return passes;
    }
    ++passes;
    for (std::uint32_t row = 0; row < pairs.row_count(); ++row) {
      pairs.set_row(row);
      Albums child(db);
      child.album_type.set(pairs.Parent::album_type.get());
      child.update(child.albumid == pairs.Child::albumid.get());
    }
  }
}

void check_invariants(const dba::db_sqlite& db) {
  db.fill_defaults();
  TD_LOG(applog::INFO) << "LibDB: ensure parent and child albums have same type";
  align_album_types(db);
  update_present_flags(db);
  if (!local_ids_hold(db)) {
    TD_LOG(applog::ERROR) << "LibDB: invariant violation";
    // Unlike a parent cycle, which is only logged, this ends the upgrade, and undoing the changes
    // made above is left to the caller's rollback.
    throw std::runtime_error(invariant_violation);
  }
}

void maintain(const dba::db_sqlite& db, std::int32_t version, json::value& progress) {
  if (purge_due(version, db)) {
    // A purge of a current file isn't reported; a file at version 30 reports 34 - 30 = 4.
    if (version < library_version)
      report_progress(progress, 34 - version, "cleanup deleted records");
    purge_marked_rows(db);
  }
  drop_named_not_person_marks(db);
  log_settings(db);
}

}  // namespace LibMaintenance
}  // namespace Data
