// The UI methods on the open library's albums: album types and counts, the album listing (any
// UI), and creating, renaming, filling, ordering and illustrating albums (the local UI).
//
// Each handler takes the call's object of named arguments and returns one JSON value; edits
// return the JSON form of their undo record.  Ids read from table columns are written in their
// integer form to the local UI and in the run's form to a remote UI (`UI::local`).
//
// Thread-safety: the handlers keep no state; each runs in its own transactions on the library
// (and user) database, on the calling conversation's thread or a background call's.
#pragma once

#include <cstdint>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_Albums {
  // A JSON integer's low 32 bits as a signed number; anything else counts as 0.
  static std::int32_t low_bits(const json::value& v);
  // "ConflictPolicy" read so.
  static std::int32_t conflict_policy(const json::value& args) {
    return low_bits(args["ConflictPolicy"]);
  }
  // The album-type entry of a stored type name; a name the table lacks is logged at ERROR as
  // database corruption and fails with std::runtime_error "album has invalid type".
  static const Data::Lib::Albums::album_root& stored_type(const std::string& type);
  // The stored type of `album`, or comm::not_found_error "album not found".
  static std::string album_type_of(Data::Lib::Albums& albums, Data::Lib::AlbumId album);

  // The type of the stored album `album` on `db`: comm::not_found_error "album not found"; a
  // type the engine does not know is logged as library corruption and throws
  // std::runtime_error "album has invalid type".
  static const Data::Lib::Albums::album_root& album_root_of(const dba::db_sqlite& db,
                                                            Data::Lib::AlbumId album);

  static json::value albumTypes(UI& ui, const json::value& args);
  static json::value albumsCounts(UI& ui, const json::value& args);
  static json::value albums(UI& ui, const json::value& args);

  // Also the engine's one way of making an album by name: internal callers pass their own
  // call's arguments inside their UNIQUE transaction and read an integer (made now) or
  // {"AlbumId", "Created"}.
  static json::value newAlbum(UI& ui, const json::value& args);
  static json::value renameAlbum(UI& ui, const json::value& args);
  static json::value addItemsToAlbum(UI& ui, const json::value& args);
  static json::value removePhotosFromAlbum(UI& ui, const json::value& args);
  static json::value reorderPhotosInAlbum(UI& ui, const json::value& args);
  static json::value setAlbumThumbnail(UI& ui, const json::value& args);
};

}  // namespace Logic
