// The local UI's album trees made in one call: from the albums below one album (or of one type)
// into another album type, and from the folders the library's photo files lie in.
//
// Both collect (album path, photos) groups, hand them to one Data::Lib::AlbumCreator below the
// destination (an album, or only a type), and reply {"ImagesNotCopied", "undo"}: the photos the
// destination type refused, and the undo record of the whole call.
//
// Thread-safety: the handlers keep no state; each call runs in one UNIQUE transaction on the
// library, on the calling conversation's thread.
#pragma once

#include <optional>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_AlbumTrees {
  // Where a new tree goes: an album and its type, or only a type (its root).
  struct destination {
    const Data::Lib::Albums::album_root* type = nullptr;
    std::optional<Data::Lib::AlbumId> album;
  };
  // "Name" makes (or finds) the album through newAlbum inside the caller's UNIQUE transaction,
  // recording a new one in `undo`; else "ParentId" names it; else "Type" alone is the
  // destination. std::invalid_argument "album type not specified" without any of them,
  // comm::not_found_error `unknown_type` for a type the engine lacks, "album not found".
  static destination destination_of(UI& ui, const json::value& args, const dba::db_sqlite& db,
                                     Data::undo_state::record& undo, const char* unknown_type);

  static json::value createAlbumsFromAlbum(UI& ui, const json::value& args);
  static json::value createAlbumsFromFilesystem(UI& ui, const json::value& args);
};

}  // namespace Logic
