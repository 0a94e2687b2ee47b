// Membership edits of albums: adding, removing and moving images, each recorded for undo.
#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "applog/assert.hpp"
#include "dba/aggregate.hpp"

namespace Data::Lib {
namespace {

// Builds the two-element shape whose size delete_images and insert_images assert, both for whole
// arguments and for one image with its position.
json::value undo_pair(json::value first, json::value second) {
  json::value arr = json::value::make_array();
  arr.push_back(std::move(first));
  arr.push_back(std::move(second));
  return arr;
}

// JSON null stands for "no position", which keeps it distinct from position 0 when insert_images
// reads it back.
json::value position_json(const std::optional<std::int64_t>& position) {
  return position ? json::value(*position) : json::value();
}

// SELECT albumid FROM main.albums WHERE album_type = type (live albums only).
dba::sql_query albums_of_type(const dba::db_sqlite& db, const std::string& type) {
  Albums albums(db);
  return dba::select_set(albums.albumid).sql(albums.album_type == type);
}

}  // namespace

// Inserts by selecting from the images table, so an id without a row there adds nothing. When no
// row was inserted, no undo is recorded.
void AlbumsImages::append_images(undo_state::record& undo, AlbumId album,
                                 const std::set<ImageId>& images) {
  const dba::db_sqlite db = database();
  // Has to be read before the insert; afterwards the new members would count as already there and
  // be left out of the undo.
  const std::set<ImageId> there =
      dba::select_distinct_ids(imageid, albumid == album && dba::in_id_set(imageid, images));
  Images source(db);
  albumid.set(album);
  imageid.set(static_cast<const dba::detail::expression&>(source.imageid));
  if (insertWhere(dba::in_values(source.imageid, images)) == 0) return;
  json::value added = json::value::make_array();
  // Lists the requested ids that were not members before. For {10, 12, 99} on an album holding 10
  // that is 12 and 99; the undo's delete simply matches no row for 99.
  for (const ImageId image : images)
    if (!there.contains(image)) added.push_back(Lib::id_to_json(image));
  undo.add_fn(db, undo_pair(Lib::id_to_json(album), std::move(added)),
              &AlbumsImages::delete_images);
}

// Shared by the removals below: reads the matching rows, records one undo operation per album,
// then deletes with the same condition.
void AlbumsImages::remove_with_undo(undo_state::record& undo, const dba::sql_boolean& where) {
  const std::uint32_t n =
      dba::select_set(albumid, imageid, image_position)
          .select(where, dba::sql_true, {{albumid}, {image_position, dba::descending}, {imageid}});
  if (n == 0) return;
  std::map<AlbumId, json::value> rows;
  for (std::uint32_t row = 0; row < n; ++row) {
    set_row(row);
    // The array is created at an album's first row and reused for its later ones, which groups the
    // rows by album.
    auto [at, fresh] = rows.try_emplace(albumid.get(), json::value::make_array());
    const std::optional<std::int64_t>& position = image_position;
    at->second.push_back(undo_pair(Lib::id_to_json(imageid.get()), position_json(position)));
  }
  const dba::db_sqlite db = database();
  // Removing 10 (position 5) and 11 (no position) from album 1 records [1, [[10, 5], [11, null]]].
  for (auto& [album, images] : rows)
    undo.add_fn(db, undo_pair(Lib::id_to_json(album), std::move(images)),
                &AlbumsImages::insert_images);
  // Comes last because the positions needed for the undo exist only in these rows.
  deleteWhere(where);
}

void AlbumsImages::remove_images(undo_state::record& undo, AlbumId album,
                                 const std::set<ImageId>& images) {
  remove_with_undo(undo, dba::in_values(imageid, images) && albumid == album);
}

void AlbumsImages::remove_all_images(undo_state::record& undo, AlbumId album) {
  remove_with_undo(undo, albumid == album);
}

void AlbumsImages::remove_from_type(undo_state::record& undo, const std::string& type,
                                    const std::set<ImageId>& images) {
  remove_with_undo(undo, dba::in_values(imageid, images) &&
                             dba::in_subquery(albumid, albums_of_type(database(), type)));
}

void AlbumsImages::place_in_exclusive_album(undo_state::record& undo, AlbumId album,
                                            const std::string& type,
                                            const std::set<ImageId>& images) {
  // Leaves out the target album, so images already in it keep their row and position. The append
  // then adds only those not yet there.
  remove_with_undo(undo, dba::in_subquery(albumid, albums_of_type(database(), type)) &&
                             dba::not_equal(albumid, album) && dba::in_values(imageid, images));
  append_images(undo, album, images);
}

void AlbumsImages::moveImages(undo_state::record& undo, AlbumId source, AlbumId dest) {
  const dba::db_sqlite db = database();
  AlbumsImages in_dest(db);
  const dba::sql_query dest_images = dba::select_set(in_dest.imageid).sql(in_dest.albumid == dest);
  // Images in the source that the destination lacks. This must be known before the insert, after
  // which the destination would hold them all.
  const std::set<ImageId> moved = dba::select_distinct_ids(
      imageid, albumid == source && dba::not_in_subquery(imageid, dest_images));
  if (!moved.empty()) {
    AlbumsImages from(db);
    albumid.set(dest);
    imageid.set(static_cast<const dba::detail::expression&>(from.imageid));
    // Offers every source image, but those already in the destination must not be counted, as the
    // assertion requires. No position is set, so moved images arrive without one.
    const int n = insertWhere(from.albumid == source);
    TD_ASSERT(static_cast<std::size_t>(n) == moved.size());
  }
  // Must follow the insert, which selects from the source's rows. It also runs when nothing was
  // moved, since the source is emptied either way.
  remove_all_images(undo, source);
  if (moved.empty()) return;
  json::value ids = json::value::make_array();
  for (const ImageId image : moved) ids.push_back(Lib::id_to_json(image));
  // Names only the images this move added, so the undo leaves the destination's earlier members in
  // place.
  undo.add_fn(db, undo_pair(Lib::id_to_json(dest), std::move(ids)), &AlbumsImages::delete_images);
}

// Undo of an addition; takes [album, [image, ...]] as append_images and moveImages record it.
void AlbumsImages::delete_images(const dba::db_sqlite& db, const json::value& args) {
  const json::array_type& arr = args.get_array();
  TD_ASSERT(arr.size() == 2);
  std::set<ImageId> images;
  for (const json::value& image : arr.at(1).get_array())
    images.insert(id_from_json<ImageId>(image));
  AlbumsImages table(db);
  table.deleteWhere(dba::in_values(table.imageid, images) &&
                    table.albumid == id_from_json<AlbumId>(arr.at(0)));
}

// Undo of a removal; takes [album, [[image, position or null], ...]] as remove_with_undo records
// it.
void AlbumsImages::insert_images(const dba::db_sqlite& db, const json::value& args) {
  const json::array_type& arr = args.get_array();
  TD_ASSERT(arr.size() == 2);
  const AlbumId album = id_from_json<AlbumId>(arr.at(0));
  AlbumsImages table(db);
  for (auto it = arr.at(1).get_array().begin(); it != arr.at(1).get_array().end(); ++it) {
    const json::array_type& entry = it->get_array();
    TD_ASSERT(entry.size() == 2);
    table.albumid.set(album);
    table.imageid.set(id_from_json<ImageId>(entry.at(0)));
    // The table object is reused for the whole list, so each pass sets the position explicitly,
    // null included.
    if (entry.at(1).is_null())
      table.image_position.set_null();
    else
      table.image_position.set(entry.at(1).get_integer());
    table.insert_or_ignore();
  }
}

}  // namespace Data::Lib
