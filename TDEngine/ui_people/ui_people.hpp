// The UI methods on the library's persons: the people listing and its count (any UI), and the
// local UI's person edits - create, rename, external ids, thumbnail, merge.
//
// Each handler takes the call's object of named arguments and returns one JSON value; ids are
// written in the calling connection's form (`id_for_ui`).  The listing reads in one shared
// transaction with a fixed number of queries (persons, external ids, at most three grouped
// counts); every edit runs in one unique transaction (a savepoint inside a caller's, which is
// how "newFace", "assignFaces" and "addPersonToPhoto" make their persons), so a failure leaves
// nothing behind.  Only "mergePersons" makes an undo record; only it reaches the recognition
// service (the persons-deleted event, posted after commit).
//
// External ids: "source:rest" with a source of `external_sources` (compared case-sensitively),
// a non-empty rest and no NUL byte.  Invalid ids, and ids another person holds, are logged at
// WARNING and skipped, never an error.
//
// Thread-safety: stateless; each call runs on the calling thread in its own transaction.
#pragma once

#include <array>
#include <string_view>

#include "TDEngine/ui_core/ui.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_People {
  // "people": the persons of "PersonIds" and of the groups "GroupIds" (their union; all when
  // neither is given), at the detail level "requestedDetails", in the order "Order".
  static json::value people(UI& ui, const json::value& args);
  // "peopleCounts": per element of "Items", the number of persons for "people", else null.
  static json::value peopleCounts(UI& ui, const json::value& args);

  // "newPerson" / "addPerson": a person from "FirstName", "LastName", "ThumbnailJPEG",
  // "ExternalIds" and "FacebookID", with a new global id of its own; its id.
  static json::value newPerson(UI& ui, const json::value& args);
  // "editPerson": names, external ids ("AddExternalIds", "RemoveExternalIds", "FacebookID")
  // and thumbnail ("ThumbnailJPEG", else "ThumbnailId") of "PersonId"; null.
  static json::value editPerson(UI& ui, const json::value& args);
  // "setPersonThumbnail": the thumbnail of "PersonId" (a picture, a face of the person, or the
  // library's choice); the face that was chosen by hand before, else null.
  static json::value setPersonThumbnail(UI& ui, const json::value& args);
  // "mergePersons": folds "SourceIds" into "PersonId"; the undo record ("unmergePersons").
  // The arguments are checked before the library is looked at.
  static json::value mergePersons(UI& ui, const json::value& args);

  static constexpr std::array<std::string_view, 2> external_sources{"facebook", "radida"};
  static constexpr std::string_view facebook_prefix = "facebook:";
  // True for "source:rest" with a known source, a non-empty rest and no NUL byte.
  static bool valid_external_id(std::string_view id);
};

}  // namespace Logic
