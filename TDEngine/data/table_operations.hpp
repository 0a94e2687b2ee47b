// Data::Lib::table_operations: what the hooks of the library's table classes hand on to the
// library table operations, which sit above this folder (album tree cache, group thumbnails,
// permission cache, purge of faces and e-mails, refusal of edits).
//
// The table classes know which rows an edit touches; what follows from that (recomputing an
// album's dates, a group's thumbnail) is decided above.  The engine installs its
// implementation once at start-up with set_table_operations; until then (and in tools that
// only read a library) the defaults here apply: nothing is cached, so nothing needs upkeep,
// and a refused edit throws Data::edit_refused.
//
// Thread-safety: the installed object is shared by every thread and every library; its
// functions are called on the thread that runs the edit, inside that thread's transaction on
// `db` (the post-commit work they register runs on the same thread).  Install it before any
// library is opened.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "TDEngine/data/typed_id.hpp"
#include "dba/db_sqlite.hpp"
#include "dba/undo_table.hpp"

namespace Data {

// An edit that the data forbids (for example deleting a local external id).
class edit_refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A row an edit names does not exist (for example the image to move others before).
class not_found : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace Lib {

class table_operations {
 public:
  virtual ~table_operations() = default;

  // Queues the groups for thumbnail upkeep after the current UNIQUE level commits.
  virtual void queue_group_thumbnails(const dba::db_sqlite& db, const std::set<GroupId>& groups);
  // Brings one group's automatic thumbnail up to date.
  virtual void update_group_thumbnail(const dba::db_sqlite& db, GroupId group);
  // Marks albums for recomputation of their dates and thumbnails in the album tree cache.
  virtual void invalidate_album_rows(const dba::db_sqlite& db, const std::set<AlbumId>& albums);
  // Adds one album to the albums recomputed before the UNIQUE level commits.
  virtual void mark_album_for_update(const dba::db_sqlite& db, AlbumId album);
  // The same for one photo put in the album.  Default: mark_album_for_update.
  virtual void mark_album_image(const dba::db_sqlite& db, AlbumId album, ImageId image);
  // The same, naming the photos that changed in each album: their membership, or their dates,
  // presence or hiding.  Default: invalidate_album_rows of the albums.
  virtual void mark_album_images(const dba::db_sqlite& db,
                                 const std::map<AlbumId, std::set<ImageId>>& images);
  // Chooses every album's automatic thumbnail again, and computes every album's dates again
  // (the library upgrade's album steps).
  virtual void update_all_album_thumbnails(const dba::db_sqlite& db);
  virtual void update_all_album_dates(const dba::db_sqlite& db);
  // Drops the library's album tree cache.
  virtual void invalidate_album_tree_cache(const dba::db_sqlite& db);
  // Drops what the album permission cache holds for the permission table `full_name`.
  virtual void drop_album_permissions(const dba::db_sqlite& db, const std::string& full_name);
  // The functions the purge of marked faces and of marked e-mails calls with their ids.
  virtual dba::undo_table::purge_pre_function faces_purge_function(const dba::db_sqlite& db);
  virtual dba::undo_table::purge_pre_function emails_purge_function(const dba::db_sqlite& db);
  // The function the purge of marked albums calls with their ids, asked for when they are
  // marked.  Default: none.
  virtual dba::undo_table::purge_pre_function albums_purge_function(const dba::db_sqlite& db);
  // Announce, once the current UNIQUE level has committed, faces given a person, deleted faces
  // and deleted persons (the library's change events).  Default: nothing.
  virtual void faces_assigned(const dba::db_sqlite& db, const std::set<FaceId>& faces,
                              PersonId person);
  virtual void faces_deleted(const dba::db_sqlite& db, const std::set<FaceId>& faces);
  virtual void persons_deleted(const dba::db_sqlite& db, const std::set<PersonId>& persons);
  // Throws the error that refuses an edit; never returns.  Default: Data::edit_refused.
  [[noreturn]] virtual void refuse_edit(const std::string& message);
  // Throws the error for a row an edit names that does not exist; never returns.  Default:
  // Data::not_found.
  [[noreturn]] virtual void refuse_missing(const std::string& message);
};

// The installed operations (the defaults above until something is installed).
std::shared_ptr<table_operations> operations();
// Installs `ops` (null restores the defaults); returns the previous one.
std::shared_ptr<table_operations> set_table_operations(std::shared_ptr<table_operations> ops);

}  // namespace Lib
}  // namespace Data
