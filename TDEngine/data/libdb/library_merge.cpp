// The merge driver: version check, the steps in their order, the progress reports, the commit.
#include "TDEngine/data/libdb/library_merge.hpp"

#include <boost/thread/thread.hpp>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"
#include "dba/page_cache.hpp"
#include "dba/transaction.hpp"

namespace Data {
namespace {

// Runs a whole library merge as one transaction on the destination. The source tables are read
// into memory first, then photos and faces are merged, and groups, person data and albums follow,
// because those steps translate source ids through maps that the photo step starts to fill. The
// step order is therefore part of the logic.
constexpr const char* version_check =
    "src_db.get_user_version() == MERGE_VERSION && dest_db.get_user_version() == "
    "MERGE_VERSION";

}  // namespace

namespace merge_detail {

std::set<Lib::ImageId> curated_images(const dba::db_sqlite& db) {
  Lib::Faces faces(db);
  // One matching face is enough: a photo whose faces all have no person and serial number 0 is
  // left out.
  return dba::select_distinct_ids(
      faces.imageid, dba::is_not_null(faces.personid) || dba::greater(faces.serial_number, 0));
}

std::map<Lib::ImageId, std::uint32_t> face_counts(const dba::db_sqlite& db) {
  Lib::Faces faces(db);
  dba::aggregate<std::uint32_t, dba::aggregate_count> count{faces.faceid};
  std::map<Lib::ImageId, std::uint32_t> out;
  // A photo without faces gets no entry, so a failed lookup means zero.
  return dba::select_distinct_keys(dba::sql_boolean::constant(true), faces.imageid, count, out);
}

}  // namespace merge_detail

lib_merge::lib_merge(const dba::db_sqlite& src_db, const dba::db_sqlite& dest_db)
    : src_db_(src_db),
      dest_db_(dest_db),
      albums_(dest_db),
      images_(dest_db),
      fragments_(dest_db),
      faces_(dest_db),
      persons_(dest_db),
      external_persons_(dest_db),
      groups_(dest_db) {
  // Two equal versions are not enough; each must be MERGE_VERSION. Throwing here stops the run
  // before a table is read.
  if (!(src_db.get_user_version() == MERGE_VERSION && dest_db.get_user_version() == MERGE_VERSION))
    applog::assertion_failed(version_check, "LibDB_merge", __PRETTY_FUNCTION__, __LINE__);
}

lib_merge::~lib_merge() {
  album_ids_.clear();
  src_albums_.clear();
  image_ids_.clear();
  src_images_.clear();
  dest_images_by_hash_.clear();
  face_ids_.clear();
  src_faces_.clear();
  person_ids_.clear();
  new_persons_.clear();
  group_ids_.clear();
  src_groups_.clear();
  named_faces_.clear();
}

void lib_merge::merge(const dba::db_sqlite& src_db, const dba::db_sqlite& dest_db) {
  lib_merge m(src_db, dest_db);
  m.run();
}

void lib_merge::run() {
  // Put back once the transaction has ended.
  const dba::larger_page_cache cache(dest_db_, dba::larger_page_cache::edit_kib);
  // Declared after the cache, so it is destroyed first: when a step throws, the rollback precedes
  // the cache's restoration.
  dba::unique_transaction transaction(dest_db_);
  json::value progress = json::value::make_object();
  progress["action"] = json::value("LibraryDatabaseMerge");
  progress["total"] = json::value(9);

  report_progress(progress, 0, "reading source tables");
  read_albums();
  read_persons();
  read_groups();
  read_faces();
  read_images();
  report_progress(progress, 1, "merging photos");
  read_dest_images();
  merge_images();
  report_progress(progress, 2, "merging groups");
  // Needs the faces merged above, since a group is copied for the sake of members that reached the
  // destination.
  merge_groups();
  report_progress(progress, 3, "setting person thumbnails");
  set_person_thumbnails();
  report_progress(progress, 4, "setting person ids");
  set_person_ids();
  report_progress(progress, 5, "setting not persons");
  set_not_persons();
  report_progress(progress, 6, "merging albums");
  merge_albums();
  report_progress(progress, 7, "setting album thumbnails");
  // Comes after the albums are filled, because a picked thumbnail is kept only if its photo is in
  // the album or one below it.
  set_album_thumbnails();
  // The last point where a stop can still undo the merge: one requested during report 7 surfaces
  // here, one requested during report 8 comes too late.
  report_progress(progress, 8, "commit changes");
  transaction.commit();
  // The merge is in: a stop asked for now is left to the caller's next interruption point
  // rather than reported as a failure of what has already been committed.
  boost::this_thread::disable_interruption committed;
  report_progress(progress, 9, "merge complete");
}

}  // namespace Data
