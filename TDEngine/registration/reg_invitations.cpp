// Invitations of the registration connection: "inviteRequest" per pending invitation, then
// "invitePhotos" with the sharing service's answer or the photos' thumbnails.
#include <algorithm>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/registration/reg_connection.hpp"
#include "TDEngine/sharing/hollisant_uploader.hpp"
#include "TDEngine/ui_core/ui_values.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/expression.hpp"
#include "dba/transaction.hpp"

namespace Logic {

namespace {

using Data::User::PeerId;
using Data::User::Peers;

// Turns peer rows in the invited state into server calls. The rows are first copied into plain
// values under a shared transaction, which has ended before the first call goes out. Each
// invitation then gets its photos looked up in the library and one "inviteRequest"; its reply
// handler offers the images to the sharing service and sends "invitePhotos". The hold token
// travels in the first handler and keeps the connection open until that reply is dealt with, while
// the connection object itself is reached through a weak pointer only.
constexpr std::int32_t k_invited = 1;
constexpr const char* k_default_name = "Tandorelle User";

struct invitation {
  std::string email;
  json::value message;  // text or null
  std::set<std::string> hashes;
};

// What an invitation's photos are in the library: the distinct thumbnails, and the images.
struct invitation_photos {
  json::array_type thumbnails;
  std::set<Data::Lib::ImageId> images;
};

invitation_photos find_photos(Data::LibDB& library, const std::set<std::string>& hashes) {
  invitation_photos found;
  dba::shared_transaction t(library);
  Data::Lib::ImagesWithThumbnails rows(library);
  // Keyed by the thumbnail's bytes: two images with identical thumbnails give one inline thumbnail
  // but two image ids, since the sharing service is handed the ids.
  std::set<std::string> seen;
  // Hashes that the library does not know match no row, so the result can cover fewer photos than
  // the invitation names, or none.
  for (rows.select(dba::in_values(rows.file_hash, hashes)); rows.current_row() < rows.row_count();
       rows.next()) {
    found.images.insert(rows.imageid.get());
    const stdx::binary thumbnail = rows.image_thumbnail.get();
    std::string bytes(reinterpret_cast<const char*>(thumbnail.data()), thumbnail.size());
    if (seen.insert(std::move(bytes)).second) found.thumbnails.push_back(json::value(thumbnail));
  }
  return found;
}

std::string display_name() {
  // A value that is not a string is treated like an empty one, and a name that is empty after
  // trimming also ends in the default.
  const json::value stored = Data::User::Config(*Data::UserDB::get()).get("remote/display_name");
  const std::string name(stored.is_string() ? UI_Values::trim_name(stored.get_string().view())
                                            : std::string_view());
  if (!name.empty()) return name;
  TD_LOG(applog::INFO) << "RegConnection: profile name not set, using \"" << k_default_name << "\"";
  return k_default_name;
}

std::vector<invitation> pending(const std::set<PeerId>* only) {
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
  dba::shared_transaction t(*db);
  Peers rows(*db);
  dba::sql_boolean where =
      rows.peer_state == Peers::peer_state_type(k_invited) && dba::is_not_null(rows.peer_email);
  // A null `only` adds no condition on the peer, so every invited row with an e-mail is taken.
  if (only) where = where && dba::in_values(rows.peerid, *only);
  std::vector<invitation> out;
  for (rows.select(where); rows.current_row() < rows.row_count(); rows.next()) {
    invitation i{rows.peer_email.get(), json::value(), {}};
    if (!rows.invite_message.is_null()) i.message = json::value(rows.invite_message.get());
    if (!rows.invite_images.is_null()) {
      for (const json::value& h : rows.invite_images.get()) {
        // Elements that are not strings are passed over, and the set merges repeated hashes.
        if (h.is_string()) i.hashes.insert(h.get_string().str());
      }
    }
    out.push_back(std::move(i));
  }
  return out;
}

void invite_request_reply(const std::weak_ptr<RegConnection>& weak, const std::string& email,
                          const json::value& photos, const std::set<Data::Lib::ImageId>& images,
                          const json::value& reply) {
  if (reg_call_failed("inviteRequest", reply)) return;
  const json::value& invite_id = reply["data"];
  // A zero code with null data means there is no invitation to attach photos to, so the second
  // call is not made.
  if (invite_id.is_null()) {
    TD_LOG(applog::INFO) << "RegConnection: inviteRequest invite not sent";
    return;
  }
  json::value args = json::value::make_object();
  args["InviteId"] = invite_id;
  try {
    // Runs even when `images` is empty, and before the weak pointer is locked, so the connection
    // may go while the service is at work.
    const json::value shared = HollisantUploader::create()->send_invite(images, email);
    // Null means the service did not take the photos, and the thumbnails go inline. Otherwise its
    // answer goes as "URLData" with an empty "Photos" array, so the photos are sent one way only.
    if (shared.is_null()) {
      args["Photos"] = photos;
    } else {
      args["URLData"] = shared;
      args["Photos"] = json::value::make_array();
    }
  } catch (const comm::exception& e) {
    TD_LOG(applog::DEBUG) << "HollisantUploader exception (" << comm::exception::name_of(e.kind())
                          << "): " << e.what();
    TD_LOG(applog::INFO) << "RegConnection: inviteRequest invite not sent";
    return;
  }
  const std::shared_ptr<RegConnection> self = weak.lock();
  if (!self) {
    TD_LOG(applog::DEBUG) << "RegConnection: object gone";
    return;
  }
  // No hold: the session may idle once the photos are on their way.
  self->call("invitePhotos", args, applog::DEBUG,
             [](const json::value& r) { reg_call_failed("invitePhotos", r); });
}

}  // namespace

void RegConnection::send_invites(const std::set<Data::User::PeerId>& peers, hold_token hold) {
  send_invitations(&peers, hold);
}

void RegConnection::send_pending_invites(hold_token hold) { send_invitations(nullptr, hold); }

void RegConnection::send_invitations(const std::set<Data::User::PeerId>* peers,
                                     const hold_token& hold) {
  const std::string name = display_name();
  std::shared_ptr<Data::LibDB> library;
  try {
    // A library that cannot be opened is no reason to stop: `library` stays null, and only the
    // invitations that name photos are skipped below.
    library = Data::LibDB::db();
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << "RegConnection: library not open (" << e.what() << ")";
  }
  const std::weak_ptr<RegConnection> weak =
      std::static_pointer_cast<RegConnection>(shared_from_this());
  for (invitation& i : pending(peers)) {
    invitation_photos photos;
    if (!i.hashes.empty()) {
      if (!library) {
        TD_LOG(applog::WARNING) << "RegConnection: not sending invite to '" << i.email
                                << "' because library not open";
        continue;
      }
      photos = find_photos(*library, i.hashes);
    }
    json::value args = json::value::make_object();
    args["DisplayName"] = json::value(name);
    args["Email"] = json::value(i.email);
    args["Message"] = i.message;
    // The handler runs after this loop has moved on, so it owns its e-mail and photos instead of
    // referring to `i`.
    call("inviteRequest", args, applog::DEBUG,
         [weak, hold, email = i.email, photos = std::move(photos)](const json::value& reply) {
           invite_request_reply(weak, email, json::value(photos.thumbnails), photos.images, reply);
         });
    TD_LOG(applog::DEBUG) << "RegConnection: inviteRequest call issued";
  }
}

}  // namespace Logic
