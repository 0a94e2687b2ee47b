// The UI's mail methods, open to every UI conversation (the desktop UI and remote UIs alike).
//
// Settings of the user's own mail account ("emailSetConfig", "emailGetConfig") live in the user
// configuration under "email/provider", "email/username" and "email/password"; the user database
// file is readable by its owner only, and configuration values never reach the log.  A remote UI
// never reads the stored password ("Password" is null) and never replaces it.  "emailGetSent"
// reports the two usage counters that nothing in the engine writes; "emailSendPhotos" prepares
// the photos and then fails "not implemented": the engine sends no mail.
//
// Photos received by mail (the receiver of peer_monitor_parcelyn.cpp fills the "parcelyn"
// tables): "parcelynEmails" lists the mails with their files and states, "parcelynGetThumbnail"
// answers a file's thumbnail as an HTTP reply object, "parcelynDeleteEmails" deletes mails with
// an undo record, and "parcelynAcceptFiles" (ui_email_accept.cpp) takes files into the library:
// each checked against its hash, given an images row with the sender's date, caption, edits,
// faces and people, and copied into a folder of the library, where the folder monitor imports
// it (into the album asked for).
//
// File states as listed: 1 received with a thumbnail, 2 received without one (or the placeholder
// of a mail without files), 3 stored copy corrupted, 4 stored copy missing, 0 (listed only) a
// file in state 1 whose photo is a present image of the library.
//
// Thread-safety: the handlers keep no state; each runs on the calling conversation's thread.
#pragma once

#include <string>
#include <vector>

#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "json/value.hpp"

namespace Logic {

struct UI_Email {
  static json::value emailSetConfig(UI& ui, const json::value& args);
  static json::object_type emailGetConfig(UI& ui, const json::value& args);
  static json::object_type emailGetSent(UI& ui, const json::value& args);
  static json::value emailSendPhotos(UI& ui, const json::value& args);

  static json::value parcelynEmails(UI& ui, const json::value& args);
  static json::value parcelynGetThumbnail(UI& ui, const json::value& args);
  static json::value parcelynDeleteEmails(UI& ui, const json::value& args);
  // Null; see the header comment and ui_email_accept.cpp.
  static json::value parcelynAcceptFiles(UI& ui, const json::value& args);

  // The folders of "DestinationFolder" below the library folder, in order.
  // std::invalid_argument "invalid destination folder" for an absolute path, a NUL byte, a "."
  // or ".." component, or a component the folder monitor skips (one beginning with ".", or the
  // library's data folder first); empty components are dropped.
  static std::vector<std::string> destination_components(const std::string& folder);
  // The one folder named after an album: \ / : < > " | ? * become "_"; a name that leaves
  // nothing, "." or ".." is "_"; a name the folder monitor would skip gets "_" in front.
  static std::string album_folder_name(const std::string& album_name);
};

// Binds the eight methods above for every UI conversation.
void register_email_methods(MethodTable& table);

}  // namespace Logic
