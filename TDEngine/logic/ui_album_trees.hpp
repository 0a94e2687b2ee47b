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

#include "TDEngine/logic/ui.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_AlbumTrees {
  static json::value createAlbumsFromAlbum(UI& ui, const json::value& args);
  static json::value createAlbumsFromFilesystem(UI& ui, const json::value& args);
};

}  // namespace Logic
