// The local UI's view and edits of which peers and peer groups may see which albums.
//
// Rules are kept per account of the user ("reg/user/AccountId" in the user database), in the
// account's permission table of the open library. A target is one level of the album hierarchy:
// an album ("AlbumId"), an album type ("AlbumType") or, with neither, the root. Peers travel as
// PeerId, peer groups as PeerGroupId; the table names them by account id and group guid.
//
// Thread-safety: the handlers keep no state; reads run in SHARED transactions on the user and
// library databases, an edit in one UNIQUE transaction on the library.
#pragma once

#include "TDEngine/ui_core/ui.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_AlbumPermissions {
  // {"Policy", "GroupsAllow", "GroupsDeny", "PeersAllow", "PeersDeny"} of the target, with
  // "Inherit" (the nearest ancestor with rules of its own) when the target has no policy.
  static json::value albumsGetPermissions(UI& ui, const json::value& args);
  // Every rule naming one of "EntityIds", with the policy rows when "IncludePolicy" is true.
  static json::value albumsGetEntityPermissions(UI& ui, const json::value& args);
  // Allows, denies, removes and sets the policy of the target; returns the undo record.
  static json::value albumsSetPermissions(UI& ui, const json::value& args);
};

}  // namespace Logic
