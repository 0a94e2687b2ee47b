// Data::Lib::library_operations: the upkeep the library's table hooks hand on, done here - the
// album tree cache and the marks for album dates and thumbnails, and the marks for group
// thumbnails, each refreshed just before the UNIQUE transaction that made them commits, and
// the album permission answers, dropped by every edit of their table.
//
// The engine installs one (or a class derived from it that turns the refusals into its RPC
// errors) with set_table_operations before any library is opened.
//
// Thread-safety: stateless; the caches it reaches live in each database (see Albums::cache_type
// and Groups::cache_type).
#pragma once

#include "TDEngine/data/table_operations.hpp"

namespace Data::Lib {

class library_operations : public table_operations {
 public:
  void queue_group_thumbnails(const dba::db_sqlite& db, const std::set<GroupId>& groups) override;
  void update_group_thumbnail(const dba::db_sqlite& db, GroupId group) override;
  void invalidate_album_rows(const dba::db_sqlite& db, const std::set<AlbumId>& albums) override;
  void mark_album_for_update(const dba::db_sqlite& db, AlbumId album) override;
  void mark_album_image(const dba::db_sqlite& db, AlbumId album, ImageId image) override;
  void mark_album_images(const dba::db_sqlite& db,
                         const std::map<AlbumId, std::set<ImageId>>& images) override;
  void update_all_album_thumbnails(const dba::db_sqlite& db) override;
  void update_all_album_dates(const dba::db_sqlite& db) override;
  void invalidate_album_tree_cache(const dba::db_sqlite& db) override;
  // Drops the table's permission answers now and again if the current level rolls back.
  void drop_album_permissions(const dba::db_sqlite& db, const std::string& full_name) override;
  // Deletes the crops and templates of the purged faces.
  dba::undo_table::purge_pre_function faces_purge_function(const dba::db_sqlite& db) override;
  // Deletes the received files that only the purged e-mails list.
  dba::undo_table::purge_pre_function emails_purge_function(const dba::db_sqlite& db) override;
};

}  // namespace Data::Lib
