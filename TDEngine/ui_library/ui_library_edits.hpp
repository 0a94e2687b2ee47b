// The local UI's edits of the open library as a whole: bringing in the people of another
// library, running a batch of calls as one transaction, and deleting albums, faces, persons and
// groups by typed id.
//
// Thread-safety: the handlers keep no state; each runs in its own UNIQUE transaction(s) on the
// calling conversation's thread.
#pragma once

#include "TDEngine/ui_core/ui.hpp"
#include "json/pull_types.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_LibraryEdits {
  // Every person of the library under "BasePath" that the open library does not know by any of
  // its external ids becomes a new person here, with those ids. Returns the undo record.
  static json::value mergeLibrary(UI& ui, const json::value& args);
  // Runs each {"method", "args"} of "updates" as the UI would, inside one transaction on the
  // user database and one on the library; the results in order, or the first failure.
  static json::value_puller updateLibrary(UI& ui, const json::value& args);
  // Deletes the albums (with their sub-albums), faces, persons and groups named under "ItemId",
  // "AlbumId", "FaceId", "PersonId", "GroupId" and their plural keys; the id's form, not the
  // key, says what it names. Returns the undo record.
  static json::value deleteItems(UI& ui, const json::value& args);
};

}  // namespace Logic
