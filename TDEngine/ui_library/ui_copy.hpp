// The album tree through which albums are copied or moved between libraries: one side reads
// albums, their sub-albums and their photos out of a source library into records, the other
// recreates them in a destination library.  A move removes what it moved from the source
// through the records' own removals.
//
// Thread-safety: a tree lives on the one thread of its copy call, under that call's
// transactions on the source and destination databases.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "dba/db_sqlite.hpp"
#include "json/value.hpp"

namespace Logic {

class UI;

struct album_record {
  using ptr = std::shared_ptr<album_record>;
  using children_map = std::map<json::value, ptr>;
  using images_map = std::map<json::value, json::value>;

  album_record(json::value properties, children_map children, images_map images)
      : properties(std::move(properties)),
        children(std::move(children)),
        images(std::move(images)) {}
  virtual ~album_record() = default;
  // Removes the child albums with these keys, and everything below them, from the source.
  virtual void delete_albums(const std::set<json::value>& keys) = 0;
  // Takes the photos with these keys out of this record's album in the source.
  virtual void delete_images(const std::set<json::value>& keys) = 0;

  // {"AlbumId" (integer form), "Name"} for an album; {} for the root of a copy.
  json::value properties;
  children_map children;  // by the child's "AlbumId"
  images_map images;      // by the image id in the run's form
};

namespace UI_Copy {

// A record read from a library; its removals run on that library, recorded in `undo`.
class lib_album_record : public album_record {
 public:
  using image_records = std::map<Data::Lib::ImageId, json::value>;

  lib_album_record(std::shared_ptr<dba::db_sqlite> db, Data::undo_state::record& undo,
                   json::value properties, children_map children, images_map images)
      : album_record(std::move(properties), std::move(children), std::move(images)),
        undo_(undo),
        db_(std::move(db)) {}

  // The record of `albums` (each with its sub-albums and photos, recursively) and `images`,
  // each photo taken from `records` (photos without one are left out).  Runs inside the
  // caller's transaction on `db`.
  static std::shared_ptr<lib_album_record> construct(Data::undo_state::record& undo,
                                                     const std::shared_ptr<dba::db_sqlite>& db,
                                                     const std::set<Data::Lib::AlbumId>& albums,
                                                     const std::set<Data::Lib::ImageId>& images,
                                                     const image_records& records,
                                                     json::value properties);

  void delete_albums(const std::set<json::value>& keys) override;
  void delete_images(const std::set<json::value>& keys) override;

 private:
  Data::undo_state::record& undo_;
  std::shared_ptr<dba::db_sqlite> db_;
};

// The source side of a copy: the albums of "AlbumIds" (with their branches) and the photos of
// "ImageIds" ("Source" of the copy call) read out of the open library, with every photo's
// record (file identity, dates, caption, edits, thumbnail, faces, face crops, persons).
// Photos of a chosen album without a file are left out.  Changes nothing.
std::shared_ptr<album_record> read_albums(Data::undo_state::record& undo,
                                          const json::value& source);
// The same from the library `db`.
std::shared_ptr<album_record> read_albums(Data::undo_state::record& undo,
                                          const json::value& source,
                                          const std::shared_ptr<dba::db_sqlite>& db);

// The destination side of a copy: recreates the tree of `root` in the library `db` below the
// place "Destination" names (`destination`: a new album "Name" made as newAlbum makes it, the
// album "ParentId", or the root of the album type "Type"), as albums named like the source's
// holding the destination's photos of the same file hash, deeper levels than "MaxDepth" (when
// above 0) merged into their ancestor at that depth.  `move_policy` 1 then removes from the
// source what was placed, keeping every album that still holds something; 2 removes every
// resolved photo and every moved album.  Returns the number of photos the album creator did
// not place.  Runs inside the caller's UNIQUE transactions; everything it writes is recorded
// in `undo`.  std::logic_error "invalid ConflictPolicy", std::invalid_argument "album type not
// specified", comm::not_found_error "album not found" or "type not found", and
// std::runtime_error "not implemented" for a photo whose hash the destination lacks.
std::uint64_t write_albums(Data::undo_state::record& undo,
                           const std::shared_ptr<dba::db_sqlite>& db, UI& ui,
                           const json::value& destination, album_record& root, int move_policy);

// "copy": copies or moves the albums and photos of "Source" to "Destination" (both in the open
// library) and replies {"ImagesNotCopied", "undo"}; a move that removed anything from the
// source replies without "undo".
json::value copy(UI& ui, const json::value& args);
// The same between two libraries: their locks are taken in the databases' fixed order, the
// destination commits first, and a source that then fails to commit has the destination undone.
json::value copy_between(UI& ui, const json::value& args,
                         const std::shared_ptr<dba::db_sqlite>& source_db,
                         const std::shared_ptr<dba::db_sqlite>& destination_db);

}  // namespace UI_Copy
}  // namespace Logic
