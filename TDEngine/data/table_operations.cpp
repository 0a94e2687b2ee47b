/*
 * Holds the default hooks and the one process-wide pointer to the installed ones. Table code
 * fetches the current object with operations() and calls it; most defaults do nothing, two pass
 * the call on to a simpler hook, and the refusals throw. The pointer is read and replaced
 * atomically, so threads may fetch it at the same time.
 */
#include "TDEngine/data/table_operations.hpp"

#include <atomic>

namespace Data::Lib {
namespace {

// A function-local static is built on first use, so the defaults exist however early a caller
// asks. Access the pointer only through the atomic functions, as both callers below do.
std::shared_ptr<table_operations>& installed() {
  static std::shared_ptr<table_operations> ops = std::make_shared<table_operations>();
  return ops;
}

}  // namespace

void table_operations::queue_group_thumbnails(const dba::db_sqlite&, const std::set<GroupId>&) {}
void table_operations::update_group_thumbnail(const dba::db_sqlite&, GroupId) {}
void table_operations::invalidate_album_rows(const dba::db_sqlite&, const std::set<AlbumId>&) {}
void table_operations::mark_album_for_update(const dba::db_sqlite&, AlbumId) {}
// Forwards through a virtual call, so an implementation that overrides just mark_album_for_update
// gets these calls too.
void table_operations::mark_album_image(const dba::db_sqlite& db, AlbumId album, ImageId) {
  mark_album_for_update(db, album);
}
void table_operations::mark_album_images(const dba::db_sqlite& db,
                                         const std::map<AlbumId, std::set<ImageId>>& images) {
  // Keeps the album ids and drops the photos: {4: {1, 2}, 9: {}} becomes {4, 9}, so an album with
  // an empty photo set is still invalidated.
  std::set<AlbumId> albums;
  for (const auto& [album, photos] : images) albums.insert(album);
  invalidate_album_rows(db, albums);
}
void table_operations::update_all_album_thumbnails(const dba::db_sqlite&) {}
void table_operations::update_all_album_dates(const dba::db_sqlite&) {}
void table_operations::invalidate_album_tree_cache(const dba::db_sqlite&) {}
void table_operations::drop_album_permissions(const dba::db_sqlite&, const std::string&) {}
dba::undo_table::purge_pre_function table_operations::faces_purge_function(const dba::db_sqlite&) {
  return {};
}
dba::undo_table::purge_pre_function table_operations::emails_purge_function(const dba::db_sqlite&) {
  return {};
}
dba::undo_table::purge_pre_function table_operations::albums_purge_function(const dba::db_sqlite&) {
  return {};
}
void table_operations::faces_assigned(const dba::db_sqlite&, const std::set<FaceId>&, PersonId) {}
void table_operations::faces_deleted(const dba::db_sqlite&, const std::set<FaceId>&) {}
void table_operations::persons_deleted(const dba::db_sqlite&, const std::set<PersonId>&) {}
// Declared noreturn, so an override has to throw as well; returning would be undefined behaviour.
void table_operations::refuse_edit(const std::string& message) { throw edit_refused(message); }
void table_operations::refuse_missing(const std::string& message) { throw not_found(message); }

// The returned copy keeps the object alive for the caller even if another one is installed
// meanwhile.
std::shared_ptr<table_operations> operations() { return std::atomic_load(&installed()); }

std::shared_ptr<table_operations> set_table_operations(std::shared_ptr<table_operations> ops) {
  // Keeps the installed pointer from ever being null, so callers can use the result of
  // operations() unchecked.
  if (!ops) ops = std::make_shared<table_operations>();
  return std::atomic_exchange(&installed(), std::move(ops));
}

}  // namespace Data::Lib
