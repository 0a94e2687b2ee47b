/*
 * Hands each upkeep request from the table hooks to the group, album, face or e-mail tables and
 * keeps no state of its own. Requests about single rows or images are passed on as marks, while
 * the two update_all calls work over the whole album table. Permission answers are the exception:
 * they are dropped at once and a second drop is tied to the rollback of the current level.
 */
#include "TDEngine/data/albums/library_operations.hpp"

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/parcelyn_tables.hpp"

namespace Data::Lib {

void library_operations::queue_group_thumbnails(const dba::db_sqlite& db,
                                                const std::set<GroupId>& groups) {
  Groups(db).cache_invalidate_rows(groups);
}

void library_operations::update_group_thumbnail(const dba::db_sqlite& db, GroupId group) {
  Groups(db).choose_thumbnail(group);
}

void library_operations::invalidate_album_rows(const dba::db_sqlite& db,
                                               const std::set<AlbumId>& albums) {
  Albums::mark_rows(db, albums, false);
}

void library_operations::mark_album_for_update(const dba::db_sqlite& db, AlbumId album) {
  Albums::mark_album(db, album);
}

void library_operations::mark_album_image(const dba::db_sqlite& db, AlbumId album, ImageId image) {
  // Wraps the pair in a one-entry map so that single images and batches share one path: album 7
  // with image 3 becomes {7: {3}}.
  Albums::mark_images(db, {{album, {image}}});
}

void library_operations::mark_album_images(const dba::db_sqlite& db,
                                           const std::map<AlbumId, std::set<ImageId>>& images) {
  Albums::mark_images(db, images);
}

void library_operations::update_all_album_thumbnails(const dba::db_sqlite& db) {
  Albums(db).update_all_thumbnails();
}

void library_operations::update_all_album_dates(const dba::db_sqlite& db) {
  Albums(db).update_all_dates();
}

void library_operations::invalidate_album_tree_cache(const dba::db_sqlite& db) {
  Albums::invalidate_tree(db);
}

void library_operations::drop_album_permissions(const dba::db_sqlite& db,
                                                const std::string& full_name) {
  const std::shared_ptr<AlbumsPermissions::cache_type> cache = AlbumsPermissions::cache_of(db);
  AlbumsPermissions::invalidate_table(*cache, full_name);
  // The rollback listeners see only the outermost level: answers computed from the rows of a
  // savepoint that rolls back must go too.
  const std::weak_ptr<AlbumsPermissions::cache_type> weak = cache;
  // Captures the name by value because the callback runs after this call has returned, and the
  // cache weakly so that a waiting callback does not keep it alive. If the cache is already gone,
  // there is nothing to drop.
  db.add_level_rollback_function([weak, full_name] {
    if (const auto c = weak.lock()) AlbumsPermissions::invalidate_table(*c, full_name);
  });
}

dba::undo_table::purge_pre_function library_operations::faces_purge_function(
    const dba::db_sqlite& db) {
  return Faces::purge_pre_hook(db);
}

dba::undo_table::purge_pre_function library_operations::emails_purge_function(
    const dba::db_sqlite& db) {
  return ParcelynEmails::purge_pre_hook(db);
}

}  // namespace Data::Lib
