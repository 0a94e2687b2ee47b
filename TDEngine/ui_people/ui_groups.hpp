// The UI methods on the open library's person groups: the listing and its counts (any UI), and
// creating, renaming, illustrating and filling groups (the local UI).
//
// Each handler takes the call's object of named arguments and returns one JSON value.  Ids are
// written in the calling connection's form (`id_for_ui`).  Edits run in one UNIQUE transaction
// committed only at the end of a successful call, so a failed call leaves the library as it
// was; they keep no undo record.  The automatic thumbnails of groups whose members changed are
// chosen again just before that commit (the membership table's hooks).
//
// Thread-safety: the handlers keep no state; each runs on the calling conversation's thread in
// its own transaction on the library database.
#pragma once

#include "TDEngine/ui_core/ui.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_Groups {
  // "groups": every live group passing "GroupIds", ordered by "Order" ("name" or "-name",
  // case-insensitive), with "PersonCount" from "requestedDetails" 2 and "PersonIds" from 3
  // (the default); members are live persons only.
  static json::value groups(UI& ui, const json::value& args);
  // "groupsCounts": per element of "Items", the number of live groups for "groups", else null.
  static json::value groupsCounts(UI& ui, const json::value& args);

  // "newGroup": a group named "Name" exactly as given; its id.
  static json::value newGroup(UI& ui, const json::value& args);
  // "renameGroup": null, or "group not found".
  static json::value renameGroup(UI& ui, const json::value& args);
  // "setGroupThumbnail": "ThumbnailId" becomes the explicit thumbnail, or without it the group
  // returns to an automatic one; the explicit thumbnail it had before, or null.
  static json::value setGroupThumbnail(UI& ui, const json::value& args);
  // "addPersonsToGroup": into "GroupId", or a new group named "Name"; {"GroupId", "PersonIds"
  // that became members}.
  static json::value addPersonsToGroup(UI& ui, const json::value& args);
  // "removePersonsFromGroup": the persons whose membership was removed.
  static json::value removePersonsFromGroup(UI& ui, const json::value& args);
  // "movePersonsBetweenGroups": the persons now in "ToGroupId" instead of "FromGroupId" (one in
  // both groups already stays in both and is not reported).
  static json::value movePersonsBetweenGroups(UI& ui, const json::value& args);
};

}  // namespace Logic
