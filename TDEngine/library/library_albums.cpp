// The albums a newly added image enters: the one a service registered for its file, or those of
// the image it replaces.  An image enters an album of an exclusive type (one photo, one album:
// events, places, and types no built-in root knows) only when it is in none of that type yet.
#include <optional>
#include <set>
#include <string>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/library/library_detail.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/handles.hpp"
#include "dba/sqlite_statement.hpp"

namespace Logic {
namespace {

bool exclusive(const std::string& type) {
  const auto* root = Data::Lib::Albums::root_index(type);
  return root == Data::Lib::Albums::roots_end() || !root->multi_membership;
}

// Inserts the membership unless it exists; false when it did.
bool insert_membership(const dba::db_sqlite& db, Data::Lib::AlbumId album,
                       Data::Lib::ImageId image) {
  Data::Lib::AlbumsImages members(db);
  members.albumid.set(album);
  members.imageid.set(image);
  return members.insert_or_ignore() != 0;
}

}  // namespace

std::optional<std::string> Library::detail::stored_album_type(Data::Lib::AlbumId album) const {
  // Read past the table object, whose own condition hides a deleted (marked) album.
  sqlite::statement row =
      db_.unique_write_handle()->prepare("SELECT album_type FROM main.albums WHERE albumid = ?;");
  row.bind_int64(1, album.value);
  if (!row.step()) return std::nullopt;
  std::string type;
  row.column_text(0, type);
  return type;
}

void Library::detail::place_in_albums(dba::unique_transaction& t, const std::string& rel,
                                      Data::Lib::ImageId image) {
  TD_ASSERT(rel.empty() || rel.front() != '/');
  album_registration registration;
  {
    std::lock_guard lock(mutex_);
    const auto it = pending_albums_.find(rel);
    if (it == pending_albums_.end()) return;
    registration = it->second;
    pending_albums_.erase(it);
  }
  const Data::Lib::AlbumId target = registration.album;
  // A rolled-back import puts the request back, unless a newer one replaced it meanwhile.
  std::weak_ptr<detail> weak = weak_from_this();
  db_.add_level_rollback_function([weak, rel, registration] {
    if (const auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->pending_albums_.try_emplace(rel, registration);
    }
  });
  static_cast<void>(t);

  // Purged since it was registered: whatever holds the id now is another album.
  if (album_generation(target) != registration.generation) return;
  // An album deleted while its import runs is only marked until its undo is dropped: it takes
  // the photo as a live album does, and its undo brings it back with every photo the import
  // landed (its purge removes the memberships with it).
  const std::optional<std::string> type = stored_album_type(target);
  if (!type) return;
  Data::Lib::AlbumsImagesWithAlbums held(db_);
  if (dba::select_set(held.album_type)
              .select(held.Data::Lib::AlbumsImages::imageid == image && held.album_type == *type) !=
          0 &&
      exclusive(*type)) {
    TD_LOG(applog::INFO) << "photo " << image.value << " not added to album " << target.value
                         << " (already present in " << *type << ")";
    return;
  }
  if (!insert_membership(db_, target, image)) TD_LOG(applog::INFO) << "photo already in album";
}

void Library::detail::copy_parent_albums(dba::unique_transaction&, Data::Lib::ImageId parent,
                                         Data::Lib::ImageId image) {
  std::set<std::string> types;
  {
    Data::Lib::AlbumsImagesWithAlbums held(db_);
    const std::uint32_t n =
        dba::select_set(held.album_type).select(held.Data::Lib::AlbumsImages::imageid == image);
    for (std::uint32_t row = 0; row < n; held.next(), ++row) types.insert(held.album_type.get());
  }
  Data::Lib::AlbumsImagesWithAlbums of_parent(db_);
  const std::uint32_t n = dba::select_set(of_parent.albumid, of_parent.album_type)
                              .select(of_parent.Data::Lib::AlbumsImages::imageid == parent);
  for (std::uint32_t row = 0; row < n; of_parent.next(), ++row) {
    const std::string type = of_parent.album_type.get();
    const Data::Lib::AlbumId album = of_parent.albumid.get();
    if (types.contains(type) && exclusive(type)) {
      TD_LOG(applog::INFO) << "photo " << image.value << " not added to album " << album.value
                           << " (already present in " << type << ")";
      continue;
    }
    if (!insert_membership(db_, album, image)) TD_LOG(applog::WARNING) << "photo already in album";
  }
}

}  // namespace Logic
