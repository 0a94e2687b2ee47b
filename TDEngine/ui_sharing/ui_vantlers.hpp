// The local UI's methods on the user's contacts (vantlers) and the groups they sort them into.
//
// Contacts are rows of the user database's "main.peers"; their states (Data::User::Peers):
//   0 active (accepted), 1 invited by this user, 2 a request waiting for acceptance,
//   3 ignored, 4 being recovered (the UI cannot change it), 5 removed (kept only until the
//   registration server has learnt of the removal).
// Every call that changes contacts gives the rows it changes one new change serial, the
// table's greatest plus one, computed inside its UNIQUE transaction.  The registration server
// is told of new invitations and link states only after the commit, through the registration
// manager; what the manager does then does not change the call's result.
//
// Group edits (rename, remove, memberships) return the JSON form of an undo record, which the
// UI hands back to "undo".  Contact state changes keep no undo.
//
// Thread-safety: the handlers keep no state; each runs on the calling conversation's thread in
// its own transactions.  vantlersInvite holds its UNIQUE user-database level while it reads the
// library under a SHARED one (order: user database, then library).
#pragma once

#include <string>

#include "TDEngine/ui_core/ui.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_Vantlers {
  // "vantlersGet": the contacts not removed (or those of "States"), filtered by "Online" and
  // "PeerGroupId", ordered by state.
  static json::value vantlersGet(UI& ui, const json::value& args);
  // "vantlersGetProfilePhoto": the contact's profile photo, or without "PeerId" the user's own
  // ("remote/display_photo"), as a JPEG reply object; not_found "photo not found".
  static json::value vantlersGetProfilePhoto(UI& ui, const json::value& args);
  // "vantlersInvite": one invited contact per element of "Peers" (with the hashes of the present
  // photos it selects); data_error "peer already invited" for an address any contact holds,
  // std::invalid_argument "invalid email address" for one without a usable address.
  static json::value vantlersInvite(UI& ui, const json::value& args);
  // "vantlersChangeState": "State" 0 accepts requests, 3 ignores contacts.
  static json::value vantlersChangeState(UI& ui, const json::value& args);
  // "vantlersRemove": unlinked contacts are deleted, linked ones emptied into state 5.
  static json::value vantlersRemove(UI& ui, const json::value& args);
  // "vantlersPushPhotos": the present photos "Query", "ImageIds" and "AlbumIds" (covers) choose,
  // sent with their metadata to the active contacts "PeerIds" as one mail through the mail
  // service's engine; progress as call status ("PushPhotos" 120-123), null when done.
  // not_found "peer not found" / "images not found"; connection_failure "failed to connect to
  // server"; the service's errors pass through.  Blocks the calling thread for the whole push.
  static json::value vantlersPushPhotos(UI& ui, const json::value& args);
  // The engine id pushes reach the mail service under; empty (the start): the build's
  // (PeerMonitorOptions::default_parcelyn_engine).  Benchmarks whose service has an engine
  // certificate of its own set it.
  static void set_push_engine(std::string engine_id);
  // "sharing.getInstances", "sharing.deactiveInstance": runtime_error "not implemented".
  static json::value sharingGetInstances(UI& ui, const json::value& args);
  static json::value sharingDeactiveInstance(UI& ui, const json::value& args);

  // "vantlersGroupsGet": every group by name (byte order); "vantlersGroupsNew": a new group.
  static json::value vantlersGroupsGet(UI& ui, const json::value& args);
  static json::value vantlersGroupsNew(UI& ui, const json::value& args);
  // The undoable group edits; each returns its undo record.
  static json::value vantlersGroupsRename(UI& ui, const json::value& args);
  static json::value vantlersGroupsRemove(UI& ui, const json::value& args);
  // Into "PeerGroupId", or a new group named "Name" (whose creation the record undoes too).
  static json::value vantlersGroupsAddVantlers(UI& ui, const json::value& args);
  static json::value vantlersGroupsRemoveVantlers(UI& ui, const json::value& args);
};

}  // namespace Logic
