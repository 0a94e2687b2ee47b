/*
 * Serves the UI's calls on the contacts kept in the user database: it lists them, returns profile
 * photos, stores invitations, changes contact states and removes contacts. The three writing calls
 * share one pattern: a unique transaction on the user database, one new serial for the rows they
 * insert or update, a commit, and only then a word to RegManager. An exception thrown before the
 * commit therefore leaves RegManager without any notice of the call. Small helpers pick the linked
 * contacts, collect photo hashes and build the JSON, and the last function binds the methods to
 * the names callers use.
 */
#include "TDEngine/ui_sharing/ui_vantlers.hpp"

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/peer_rows.hpp"
#include "TDEngine/peers/reg_support.hpp"
#include "TDEngine/registration/reg_manager.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "TDEngine/ui_core/ui_rows.hpp"
#include "TDEngine/ui_library/ui_photo_files.hpp"
#include "TDEngine/ui_sharing/ui_peers.hpp"
#include "TDEngine/ui_sharing/ui_upload_service.hpp"
#include "comm/crypto.hpp"
#include "comm/exception.hpp"
#include "dba/aggregate.hpp"
#include "dba/expression.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace {

using Data::User::PeerGroupId;
using Data::User::PeerId;
using Data::User::Peers;
using Data::User::PeersEngines;
using Data::User::PeersGroups;

using peer_rows::ACTIVE;
using peer_rows::IGNORED;
using peer_rows::INVITED;
using peer_rows::nullable_text;
using peer_rows::RECOVER;
using peer_rows::REMOVED;
using peer_rows::REQUEST;
using peer_rows::set_nullable;
using peer_rows::state_of;

// Passed where a select takes a condition but no row is to be filtered out.
const dba::sql_boolean TRUE = dba::sql_boolean::constant(true);

// Contacts with at least one engine online, as a sub-select (engines of no contact left out:
// a NULL in the list would make NOT IN unknown for every contact).
dba::sql_query online_peers(PeersEngines& engines) {
  // No online flag is tested: having a row in PeersEngines is what makes a contact online, both in
  // this filter and in the "Online" member that vantlersGet fills.
  return dba::select_set(engines.peerid).sql(dba::is_not_null(engines.peerid));
}

// The linked contacts among `peers` (only those the registration server knows a link of).
std::set<PeerId> linked_among(Peers& peers, const std::set<PeerId>& ids) {
  if (ids.empty()) return {};
  // A non-null link_hash is the mark of a link. vantlersRemove relies on the same test: what is
  // left out here for a null link_hash is what it deletes.
  return dba::select_distinct_ids(
      peers.peerid, dba::is_not_null(peers.link_hash) && dba::in_values(peers.peerid, ids));
}

// Callers run this after their commit. With no linked contact among the changed ones, RegManager
// is not called.
void report_link_states(const std::set<PeerId>& linked) {
  if (!linked.empty()) RegManager::instance()->set_link_state(linked);
}

// The hashes of the present photos an invitation attaches (ascending), or null when it names
// none.
json::value invitation_photos(const dba::db_sqlite& library, const json::value& invitation) {
  if (invitation["Query"].is_null() && invitation["AlbumIds"].is_null() &&
      invitation["ImageIds"].is_null())
    return json::value();
  Data::Lib::Images photos(library);
  // Collecting into a set gives the ascending order and drops duplicates: two chosen images with
  // the same file hash yield one entry.
  const std::set<std::string> hashes = dba::select_distinct_values(
      photos.file_hash, chosen_photos_condition(photos, invitation) && photos.present);
  // A selection that matches no present photo counts as none, so the invitation is stored without
  // photos instead of failing.
  if (hashes.empty()) return json::value();
  json::value out = json::value::make_array();
  for (const std::string& h : hashes) out.push_back(json::value(h));
  return out;
}

// Reads the row that `row` currently stands on, so the caller must have called set_row first.
// `online` is passed in because it comes from another table.
json::value contact_json(const Peers& row, bool online) {
  json::value c = json::value::make_object();
  c["PeerId"] = Data::id_to_json(row.peerid.get());
  c["State"] = json::value(static_cast<std::int64_t>(row.peer_state.get()));
  c["Online"] = json::value(online);
  c["AccountId"] = column_to_json<std::string>(row.account_id);
  c["ProfileSN"] = column_to_json<std::int64_t>(row.profile_sn);
  c["Name"] = column_to_json<std::string>(row.peer_name);
  c["Email"] = column_to_json<std::string>(row.peer_email);
  c["Message"] = column_to_json<std::string>(row.invite_message);
  return c;
}

}  // namespace

// Builds one condition from the optional filters, runs one select and turns its rows into JSON. A
// filter that is null does not narrow the list.
json::value UI_Vantlers::vantlersGet(UI&, const json::value& args) {
  const handler_log log("vantlersGet");
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
  // Spans the query for the online set and the one for the contacts, so that both describe the
  // same state of the database.
  dba::shared_transaction tr(*db);
  Peers peers(*db);
  PeersEngines engines(*db);

  dba::sql_boolean where = dba::not_equal(peers.peer_state, state_of(REMOVED));
  // "States" replaces the default condition, so naming the REMOVED state does list removed
  // contacts. It has to be handled before the other filters, because it overwrites `where` while
  // they add to it.
  if (const json::value& states = args["States"]; !states.is_null()) {
    std::set<Peers::peer_state_type> wanted;
    for (const json::value& s : states.get_array())
      wanted.insert(state_of(static_cast<std::int32_t>(s.get_integer())));
    where = dba::in_values(peers.peer_state, wanted);
  }
  if (const json::value& online = args["Online"]; !online.is_null()) {
    where =
        where && (online.get_boolean() ? dba::in_subquery(peers.peerid, online_peers(engines))
                                       : dba::not_in_subquery(peers.peerid, online_peers(engines)));
  }
  if (const json::value& group = args["PeerGroupId"]; !group.is_null()) {
    PeersGroups members(*db);
    where =
        where &&
        dba::in_subquery(
            peers.peerid,
            dba::select_set(members.peerid).sql(members.groupid == json_to_id<PeerGroupId>(group)));
  }

  // Read once for the whole list, so each contact below costs a set lookup and not a query of its
  // own.
  const std::set<PeerId> online = dba::select_distinct_ids(engines.peerid, TRUE);
  json::value result = json::value::make_array();
  const std::uint32_t n = dba::select_set(peers).select(
      where, TRUE,
      dba::order_by{{peers.peer_state, dba::ascending}, {peers.peerid, dba::ascending}});
  for (std::uint32_t i = 0; i < n; ++i) {
    peers.set_row(i);
    result.push_back(contact_json(peers, online.count(peers.peerid.get()) > 0));
  }
  log.end();
  return result;
}

// Without a "PeerId" the photo is the user's own, from the configuration; with one it is the
// contact's, from its profile row. Either way a missing photo ends in the same not-found error.
json::value UI_Vantlers::vantlersGetProfilePhoto(UI&, const json::value& args) {
  const handler_log log("vantlersGetProfilePhoto");
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
  stdx::binary photo;
  if (const json::value& peer = args["PeerId"]; peer.is_null()) {
    const json::value own = Data::User::Config(*db).get("remote/display_photo");
    if (own.is_null()) throw comm::not_found_error("photo not found");
    photo = own.as_binary();
  } else {
    const PeerId id = json_to_id<PeerId>(peer);
    dba::shared_transaction tr(*db);
    Data::User::PeersProfile profile(*db);
    // The order of the two tests matters: the column may be looked at only once the select has
    // found a row.
    if (dba::select_set(profile.profile_photo).select(profile.peerid == id) == 0 ||
        profile.profile_photo.is_null())
      throw comm::not_found_error("photo not found");
    photo = profile.profile_photo.get();
  }
  json::value reply = jpeg_reply(std::move(photo));
  log.end();
  return reply;
}

// All invitations are stored or none: if the third of three has an invalid address, the throw
// skips the commit and the first two rows are not kept.
json::value UI_Vantlers::vantlersInvite(UI&, const json::value& args) {
  const handler_log log("vantlersInvite");
  const json::array_type& invitations = args["Peers"].get_array();
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  std::set<PeerId> invited;
  {
    dba::unique_transaction tr(*users);
    const std::shared_ptr<dba::db_sqlite> library = UI::library_db();
    dba::shared_transaction library_tr(*library);
    Peers existing(*users);
    // New rows are changes like any other: they get the call's serial.
    const std::int64_t serial = Peers::max_peer_sn(existing) + 1;
    for (const json::value& invitation : invitations) {
      const json::value photos = invitation_photos(*library, invitation);
      // Despite its name, is_valid_email yields the address text, which is empty for an invalid
      // one. The normalized form is what gets compared and stored.
      const std::string address =
          comm::is_valid_email(comm::normalize_email(invitation["Email"].get_string().str()));
      if (address.empty()) throw std::invalid_argument("invalid email address");
      // The contact's state plays no part. Rows inserted earlier in this loop count too, so a list
      // naming the same address twice fails as a whole.
      if (existing.count(dba::select_set(existing.peerid), existing.peer_email == address) > 0)
        throw comm::data_error("peer already invited");

      // A fresh row object for each invitation, so that a column left unset, such as
      // invite_images, cannot carry over from the one before.
      Peers row(*users);
      row.peer_email.set(address);
      row.peer_state.set(state_of(INVITED));
      // With 41 as the highest serial before the call, every row of this call gets 42.
      row.peer_sn.set(serial);
      set_nullable(row.peer_name, nullable_text(invitation["Name"]));
      set_nullable(row.invite_message, nullable_text(invitation["Message"]));
      row.link_id.set(Peers::new_link_id());
      if (!photos.is_null()) row.invite_images.set(photos.get_array());
      // The insert fills in the new row's id, which the next line collects for send_invite.
      row.insert(&row.peerid);
      invited.insert(row.peerid.get());
    }
    tr.commit();
  }
  // Runs after the commit and outside both transactions, so the ids passed on belong to stored
  // rows.
  if (!invited.empty()) RegManager::instance()->send_invite(invited);
  log.end();
  return json::value();
}

// ACTIVE can be reached only from REQUEST, IGNORED from any state but RECOVER. One contact that
// breaks this fails the whole call, while ids without a row are passed over.
json::value UI_Vantlers::vantlersChangeState(UI&, const json::value& args) {
  const handler_log log("vantlersChangeState");
  const id_set<PeerId> ids = read_ids<PeerId>(args["PeerIds"]);
  const std::int64_t wanted = args["State"].get_integer();
  if (wanted != ACTIVE && wanted != IGNORED) throw std::logic_error("invalid state");

  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  std::set<PeerId> linked;
  {
    dba::unique_transaction tr(*users);
    Peers peers(*users);
    const std::int64_t serial = Peers::max_peer_sn(peers) + 1;
    std::set<PeerId> changed;
    const std::uint32_t n = dba::select_set(peers.peerid, peers.peer_state)
                                .select(dba::in_values(peers.peerid, ids), TRUE, peers.peerid);
    for (std::uint32_t i = 0; i < n; ++i) {
      peers.set_row(i);
      const std::int64_t state = peers.peer_state.get();
      // Must come before the checks below: an already active contact asked to be ACTIVE would
      // otherwise fail as a non-request one. Skipped contacts keep their serial and are not
      // reported.
      if (state == wanted) continue;
      if (state == RECOVER) throw comm::data_error("cannot change state on recover peer");
      if (wanted == ACTIVE && state != REQUEST)
        throw comm::data_error("cannot activate non-request peer");
      const PeerId id = peers.peerid.get();
      // A second object carries the new column values, as `peers` still holds the selected rows
      // the loop walks through.
      Peers edit(*users);
      // An accepted request no longer needs the address it came with.
      if (wanted == ACTIVE) edit.peer_email.set_null();
      edit.peer_sn.set(serial);
      edit.peer_state.set(state_of(static_cast<std::int32_t>(wanted)));
      edit.invite_message.set_null();
      edit.update(edit.peerid == id);
      changed.insert(id);
    }
    // Contacts without a link are changed as well, but only the linked ones are reported.
    linked = linked_among(peers, changed);
    tr.commit();
  }
  report_link_states(linked);
  log.end();
  return json::value();
}

// Treats contacts in two ways. Given ids 1 and 2, where only 1 has a link_hash, row 1 is updated
// to the removed form and reported, while row 2 is deleted and not reported.
json::value UI_Vantlers::vantlersRemove(UI&, const json::value& args) {
  const handler_log log("vantlersRemove");
  const id_set<PeerId> ids = read_ids<PeerId>(args["PeerIds"]);
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  std::set<PeerId> linked;
  {
    dba::unique_transaction tr(*users);
    Peers peers(*users);
    linked = linked_among(peers, ids);
    const std::int64_t serial = Peers::max_peer_sn(peers) + 1;
    if (!linked.empty()) {
      // Only the link stays, so that the registration server can learn of the removal.
      Peers edit(*users);
      set_removed_columns(edit);
      edit.peer_sn.set(serial);
      edit.update(dba::in_values(edit.peerid, linked));
    }
    if (!ids.empty())
      peers.deleteWhere(dba::is_null(peers.link_hash) && dba::in_values(peers.peerid, ids));
    tr.commit();
  }
  // `linked` was filled inside the transaction but is used only now, when the removal is
  // committed.
  report_link_states(linked);
  log.end();
  return json::value();
}

json::value UI_Vantlers::sharingGetInstances(UI&, const json::value&) {
  const scoped_handler_log log("sharingGetInstances");
  throw_not_implemented();
}

json::value UI_Vantlers::sharingDeactiveInstance(UI&, const json::value&) {
  const scoped_handler_log log("sharingDeactiveInstance");
  throw_not_implemented();
}

// The strings are what callers dispatch by, so renaming a C++ method leaves them as they are,
// while changing a string breaks its callers.
void register_vantler_methods(MethodTable& table) {
  table.bind_ui<LocalUI>("vantlersGet", &UI_Vantlers::vantlersGet);
  table.bind_ui<LocalUI>("vantlersGetProfilePhoto", &UI_Vantlers::vantlersGetProfilePhoto);
  table.bind_ui<LocalUI>("vantlersInvite", &UI_Vantlers::vantlersInvite);
  table.bind_ui<LocalUI>("vantlersChangeState", &UI_Vantlers::vantlersChangeState);
  table.bind_ui<LocalUI>("vantlersRemove", &UI_Vantlers::vantlersRemove);
  table.bind_ui<LocalUI>("vantlersPushPhotos", &UI_Vantlers::vantlersPushPhotos);
  table.bind_ui<LocalUI>("sharingGetInstances", &UI_Vantlers::sharingGetInstances);
  table.bind_ui<LocalUI>("sharingDeactiveInstance", &UI_Vantlers::sharingDeactiveInstance);
}

}  // namespace Logic
