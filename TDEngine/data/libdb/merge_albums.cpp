// The album half of the merge: the album entries of the merged photos are copied root by root,
// creating each source album (and its parents) the first time an entry needs it; the created
// albums then take the source's hand-picked thumbnail and have dates and thumbnails recomputed.
#include <map>
#include <set>

#include "TDEngine/data/libdb/library_merge.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"

namespace Data {
namespace {

using Lib::AlbumId;
using Lib::ImageId;
using merge_detail::in_rowid_order;

constexpr const char* album_not_found = "lib_merge: source album not found";
constexpr const char* album_parent_not_found = "lib_merge: source album parent not found";

// SELECT albumid FROM main.albums WHERE album_type = type, on `db`.
dba::sql_query albums_of_type(const dba::db_sqlite& db, const std::string& type) {
  Lib::Albums albums(db);
  return dba::select_set(albums.albumid).sql(albums.album_type == type);
}

}  // namespace

void lib_merge::read_albums() {
  Lib::Albums a(src_db_);
  const std::uint32_t n = dba::select_set(a.albumid, a.album_parentid, a.album_type, a.album_name,
                                          a.thumbid, a.thumb_auto)
                              .select(dba::sql_true, dba::sql_true, a.albumid);
  for (std::uint32_t row = 0; row < n; ++row) {
    a.set_row(row);
    const AlbumId id = a.albumid.get();
    album_record record;
    record.parent = a.album_parentid;
    record.album_type = a.album_type.get();
    record.album_name = a.album_name.get();
    if (!a.thumb_auto.get()) record.thumbnail = a.thumbid;
    src_albums_.emplace(id, std::move(record));
  }
}

std::optional<AlbumId> lib_merge::map_album(AlbumId source) {
  if (auto it = album_ids_.find(source); it != album_ids_.end()) return it->second;
  const auto record = src_albums_.find(source);
  if (record == src_albums_.end()) return std::nullopt;
  albums_.album_type.set(record->second.album_type);
  albums_.album_name.set(record->second.album_name);
  albums_.insert(&albums_.albumid);
  const AlbumId id = albums_.albumid.get();
  // Entered before the parent is looked up: a cycle of parents ends at this album.
  album_ids_[source] = id;
  if (record->second.parent) {
    if (const std::optional<AlbumId> parent = map_album(*record->second.parent)) {
      albums_.album_parentid.set(*parent);
      albums_.update(albums_.albumid == id);
    } else {
      TD_LOG(applog::WARNING) << album_parent_not_found;
    }
  }
  return id;
}

void lib_merge::merge_albums() {
  Lib::AlbumsImages dest(dest_db_);
  for (const Lib::Albums::album_root* root = Lib::Albums::roots(); root != Lib::Albums::roots_end();
       ++root) {
    std::set<ImageId> taken;
    if (!root->multi_membership) {
      Lib::AlbumsImages there(dest_db_);
      taken = dba::select_distinct_ids(
          there.imageid, dba::in_subquery(there.albumid, albums_of_type(dest_db_, root->type)));
    }
    in_rowid_order<Lib::AlbumsImages> src(src_db_);
    const std::uint32_t n =
        src.select(dba::in_subquery(src.albumid, albums_of_type(src_db_, root->type)), src.rowid);
    for (std::uint32_t row = 0; row < n; ++row) {
      src.set_row(row);
      const auto image = image_ids_.find(src.imageid.get());
      const AlbumId source_album = src.albumid.get();
      if (image == image_ids_.end() || taken.count(image->second) != 0) continue;
      const std::optional<AlbumId> album = map_album(source_album);
      if (!album) {
        TD_LOG(applog::WARNING) << album_not_found;
        continue;
      }
      dest.albumid.set(*album);
      dest.imageid.set(image->second);
      merge_detail::set_or_null(
          dest.image_position, static_cast<const std::optional<std::int64_t>&>(src.image_position));
      dest.insert_or_ignore();
      if (!root->multi_membership) taken.insert(image->second);
    }
  }
}

void lib_merge::set_album_thumbnails() {
  std::set<AlbumId> created;
  std::map<AlbumId, ImageId> picked;
  for (const auto& [source, dest] : album_ids_) {
    created.insert(dest);
    const std::optional<ImageId>& thumbnail = src_albums_.at(source).thumbnail;
    if (!thumbnail) continue;
    const auto image = image_ids_.find(*thumbnail);
    if (image == image_ids_.end()) continue;
    picked.emplace(dest, image->second);
    set_picked_thumbnail(dest, image->second);
  }
  albums_.cache_invalidate_rows(created, false);
  albums_.update_albums_now();
  // The refresh keeps a user's thumbnail only while its photo has a file, and the photos this
  // merge copied have none until their files arrive: a choice whose photo is in the album (or
  // below it) is put back, one whose photo is elsewhere stays replaced.
  Lib::AlbumsImages members(dest_db_);
  for (const auto& [album, image] : picked) {
    const Lib::Albums::album_set below = albums_.get_descendants(album);
    dba::sql_boolean in_album = members.albumid == album;
    if (!below->empty()) in_album = in_album || dba::in_values(members.albumid, *below);
    if (dba::select_set(members.imageid).count(members.imageid == image && in_album) != 0)
      set_picked_thumbnail(album, image);
  }
}

void lib_merge::set_picked_thumbnail(AlbumId album, ImageId image) {
  albums_.thumb_auto.set(false);
  albums_.thumbid.set(image);
  albums_.update(albums_.albumid == album && (dba::is_null(albums_.thumbid) || albums_.thumb_auto));
}

}  // namespace Data
