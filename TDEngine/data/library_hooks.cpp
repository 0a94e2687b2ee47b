// The hooks of the library's table classes: they find the rows an edit touches and hand the
// upkeep to the library table operations (data/table_operations.hpp).
#include <map>
#include <set>
#include <string>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/table_operations.hpp"
#include "TDEngine/data/transfer_tables.hpp"
#include "applog/assert.hpp"
#include "dba/aggregate.hpp"

namespace Data::Lib {
namespace {

// SELECT imageid FROM main.images WHERE <condition of `images`>.
dba::sql_query images_matching(const Images& images, const dba::sql_boolean& condition) {
  // Yields a query to nest in other conditions, not a list of ids. The condition is written with
  // the table's full name because that is the name its FROM clause uses; a condition that is
  // simply true adds no WHERE.
  std::string text = "SELECT imageid FROM " + images.full_name();
  if (!condition.is_true())
    text += " WHERE " + dba::detail::text_for(condition, &images, images.full_name());
  return dba::sql_query({dba::detail::expression::piece(text)}, {images.full_name()}, 1);
}

// The albums holding the photos that `holds` picks (given a photo id column) are recomputed,
// by those photos; then the groups showing them as thumbnails are queued.
template <class Holds>
void album_and_group_upkeep(const dba::db_sqlite& db, const Holds& holds) {
  // `holds` is called twice, with album_images.imageid and with groups.thumbid, so one choice of
  // photos serves both lookups. It must therefore accept either column type.
  AlbumsImages album_images(db);
  // Collected first so that the operations get one call for all albums: photo 1 in albums 10 and
  // 11 gives {10: {1}, 11: {1}}.
  std::map<AlbumId, std::set<ImageId>> changed;
  for (dba::select_set(album_images.albumid, album_images.imageid)
           .select(holds(album_images.imageid));
       album_images.current_row() < album_images.row_count(); album_images.next())
    changed[album_images.albumid.get()].insert(album_images.imageid.get());
  // Albums and groups are tested separately: a photo that no album holds may still be the
  // thumbnail of a group.
  if (!changed.empty()) operations()->mark_album_images(db, changed);
  Groups groups(db);
  const std::set<GroupId> shown = dba::select_distinct_ids(groups.groupid, holds(groups.thumbid));
  if (!shown.empty()) operations()->queue_group_thumbnails(db, shown);
}

}  // namespace

// --- images -----------------------------------------------------------------------------------

void Images::updatePreHook(const dba::sql_boolean& condition) {
  // A photo that may lose its file is wanted again by a copy from a peer that asked for it.
  const auto& to_present = present.value();
  // An expression has no known result before the update runs, so it counts as a possible loss,
  // like an assigned null or false.
  if (to_present.has_expression() || (to_present.is_set() && (present.is_null() || !present.get())))
    Transfers::note_wanted_change(database());
  // Only a plain assignment of true counts as an arrival. The photos are passed as a query on the
  // condition, which still sees the rows as they were before the update.
  if (to_present.is_set() && !to_present.has_expression() && !present.is_null() && present.get())
    Transfers::complete_arrived(database(), images_matching(*this, condition));
  // Albums and groups are touched only when one of these five columns is assigned; a new caption
  // alone stops here. A further column that albums or group thumbnails depend on has to be added
  // to this test.
  if (!present.value().is_set() && !hidden.value().is_set() && !image_date.value().is_set() &&
      !image_date_precision.value().is_set() && !image_date_orig.value().is_set())
    return;
  // Has to be used before the write: afterwards a condition such as "not hidden" would no longer
  // find the photos just hidden.
  const dba::sql_query matching = images_matching(*this, condition);
  album_and_group_upkeep(database(),
                         [&](const auto& column) { return dba::in_subquery(column, matching); });
}

// Reads the ids before the rows go and uses them for all three steps. Thumbnails lie in an
// attached file, which a SQLite foreign key cannot reach, so they are deleted by hand. Memberships
// and group thumbnails must be looked up now, since the delete removes or clears them.
void Images::deletePreHook(const dba::sql_boolean& condition) {
  const std::set<ImageId> ids = dba::select_distinct_ids(imageid, condition);
  if (ids.empty()) return;
  const dba::db_sqlite db = database();
  ImagesThumbnails thumbnails(db);
  thumbnails.deleteWhere(dba::in_values(thumbnails.imageid, ids));
  album_and_group_upkeep(db, [&](const auto& column) { return dba::in_values(column, ids); });
}

// --- files ------------------------------------------------------------------------------------

dba::sql_boolean ImagesFiles::where_path() const {
  // In SQL `file_path = NULL` is never true, so a null path needs the IS NULL form to match its
  // row.
  return file_path.is_null() ? dba::is_null(file_path) : file_path == file_path.get();
}

// Compares with the argument and not with this object's own file_path. The result is the number of
// rows found, 0 for an unknown path.
std::uint32_t ImagesFiles::select_by_path(const std::filesystem::path& path) {
  return select(file_path == path);
}

// --- faces and persons ------------------------------------------------------------------------

void Faces::queue_person_groups() const {
  // Goes on only when this write assigns a person; leaving the column alone or setting it to null
  // queues nothing.
  if (!personid.value().is_set() || personid.is_null()) return;
  const dba::db_sqlite db = database();
  PersonsGroups members(db);
  const std::set<GroupId> groups =
      dba::select_distinct_ids(members.groupid, members.personid == personid.get());
  if (!groups.empty()) operations()->queue_group_thumbnails(db, groups);
}

// Both hooks look only at the person being assigned and never at the stored faces, so it makes no
// difference that one runs after its write and the other before.
void Faces::insertPostHook(const insert_args&) const { queue_person_groups(); }
void Faces::updatePreHook(const dba::sql_boolean&) { queue_person_groups(); }

Faces::purge_pre_function Faces::purgePreHookFunction() {
  return operations()->faces_purge_function(database());
}

// With keep_faces_ set, the persons go and their faces are left unmarked. Otherwise the faces must
// be found here, while the condition still picks the persons.
void PersonsBase::deletePreHook(const dba::sql_boolean& condition) {
  if (keep_faces_) return;
  const dba::db_sqlite db = database();
  Faces faces(db);
  std::string persons = "SELECT personid FROM " + full_name();
  if (!condition.is_true())
    persons += " WHERE " + dba::detail::text_for(condition, this, full_name());
  // Faces whose dirty_sem is set are passed over: if person 1 has faces 1, 2 and 3 and face 3 is
  // held, only 1 and 2 are marked.
  const dba::sql_query matching({dba::detail::expression::piece(persons)}, {full_name()}, 1);
  // Released at once: the purge follows when this thread's transaction has ended.
  faces.delete_rows(dba::in_subquery(faces.personid, matching) && dba::is_null(faces.dirty_sem));
}

// --- groups -----------------------------------------------------------------------------------

void PersonsGroups::insertPreHook(const insert_args&) const {
  // insertPostHook reads groupid, so a missing one is stopped here, before the insert is run.
  if (!groupid.value().is_set())
    applog::assertion_failed("is_set(*GroupId)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
}

void PersonsGroups::insertPostHook(const insert_args&) const {
  operations()->queue_group_thumbnails(database(), {groupid.get()});
}

void PersonsGroups::deletePreHook(const dba::sql_boolean& condition) {
  // The groups are read before the delete, when the memberships that name them still exist.
  const std::set<GroupId> groups = dba::select_distinct_ids(groupid, condition);
  if (!groups.empty()) operations()->queue_group_thumbnails(database(), groups);
}

void ExternalPersons::deletePreHook(const dba::sql_boolean& condition) {
  // One local row among those picked refuses the whole delete, including the rows that are not
  // local. The count runs before anything is removed.
  if (count(dba::select_set(*this), condition && local_flag) != 0)
    operations()->refuse_edit(local_delete_refused);
}

// --- albums -----------------------------------------------------------------------------------

void Albums::insertPostHook(const insert_args&) const {
  operations()->invalidate_album_tree_cache(database());
}

void Albums::updatePreHook(const dba::sql_boolean& condition) {
  // Only a move to another parent concerns the tree; a rename returns here.
  if (!album_parentid.value().is_set()) return;
  const dba::db_sqlite db = database();
  const std::shared_ptr<table_operations> ops = operations();
  // This reads the stored parents, while album_parentid.get() below gives the assigned one. Moving
  // album 3 from 1 to 2 invalidates 1 and marks 2, so this must run before the write.
  const std::set<AlbumId> left = dba::select_distinct_ids(album_parentid, condition);
  if (!left.empty()) ops->invalidate_album_rows(db, left);
  // A move to the top level has no new parent to mark.
  if (!album_parentid.is_null()) ops->mark_album_for_update(db, album_parentid.get());
  ops->invalidate_album_tree_cache(db);
}

void Albums::deletePreHook(const dba::sql_boolean& condition) {
  // The parents can be read only while the condition still finds the albums.
  const std::set<AlbumId> parents = dba::select_distinct_ids(album_parentid, condition);
  if (!parents.empty()) operations()->invalidate_album_rows(database(), parents);
}

// A deleted album leaves the tree at once (its parents were marked before the delete).
void Albums::deletePostHook(const dba::sql_boolean&) {
  operations()->invalidate_album_tree_cache(database());
}

// The row ids are the album ids. Here the restored albums themselves are invalidated, not their
// parents.
void Albums::undeletePostHook(const row_ids& rows) {
  const dba::db_sqlite db = database();
  std::set<AlbumId> albums;
  for (const std::int64_t id : rows) albums.insert(AlbumId(id));
  operations()->invalidate_album_rows(db, albums);
  operations()->invalidate_album_tree_cache(db);
}

Albums::purge_pre_function Albums::purgePreHookFunction() {
  return operations()->albums_purge_function(database());
}

void AlbumsImages::insertPreHook(const insert_args&) const {
  // Both branches of insertPostHook need the album, so a missing one stops the insert first.
  if (!albumid.value().is_set())
    applog::assertion_failed("is_set(*AlbumId)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
}

// A plain insert names its photo, so the album can be updated by that photo alone. For a copying
// select, or a photo given as an expression, the whole album is marked.
void AlbumsImages::insertPostHook(const insert_args& args) const {
  // A row copied by a select names no single photo here.
  if (args.where == nullptr && !imageid.value().has_expression())
    operations()->mark_album_image(database(), albumid.get(), imageid.get());
  else
    operations()->mark_album_for_update(database(), albumid.get());
}

void AlbumsImages::deletePreHook(const dba::sql_boolean& condition) {
  const std::set<AlbumId> albums = dba::select_distinct_ids(albumid, condition);
  if (!albums.empty()) operations()->invalidate_album_rows(database(), albums);
}

// Passes on the name of this table, so that only the permissions kept for that table are
// concerned. The three hooks run after their write: a cache dropped earlier could be filled again
// from the old rows.
void AlbumsPermissions::drop_cache() const {
  operations()->drop_album_permissions(database(), full_name());
}
void AlbumsPermissions::insertPostHook(const insert_args&) const { drop_cache(); }
void AlbumsPermissions::updatePostHook(const dba::sql_boolean&) { drop_cache(); }
void AlbumsPermissions::deletePostHook(const dba::sql_boolean&) { drop_cache(); }

}  // namespace Data::Lib
