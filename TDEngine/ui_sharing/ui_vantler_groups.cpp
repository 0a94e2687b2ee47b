// The undoable edits of the user's contact groups.
#include <set>
#include <string>

#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "TDEngine/ui_core/ui_rows.hpp"
#include "TDEngine/ui_sharing/ui_vantlers.hpp"
#include "dba/expression.hpp"
#include "dba/transaction.hpp"

namespace Logic {

// Reads id and name of each group under a shared transaction. Rows are sorted by name, and the id
// breaks ties, so groups with equal names keep a fixed order from call to call.
json::value UI_Vantlers::vantlersGroupsGet(UI&, const json::value&) {
  const handler_log log("vantlersGroupsGet");
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  dba::shared_transaction tr(*users);
  Data::User::Groups groups(*users);
  json::value result = json::value::make_array();
  const std::uint32_t n =
      dba::select_set(groups.groupid, groups.group_name)
          .select(
              dba::sql_boolean::constant(true), dba::sql_boolean::constant(true),
              dba::order_by{{groups.group_name, dba::ascending}, {groups.groupid, dba::ascending}});
  for (std::uint32_t i = 0; i < n; ++i) {
    groups.set_row(i);
    json::value group = json::value::make_object();
    group["PeerGroupId"] = Data::id_to_json(groups.groupid.get());
    group["Name"] = column_to_json<std::string>(groups.group_name);
    result.push_back(std::move(group));
  }
  log.end();
  return result;
}

// Inserts one group and returns its id. Unlike the other edits here it takes no undo record, so a
// caller that wants the creation to be undoable must record it itself, as
// vantlersGroupsAddVantlers does. The name is read before the transaction opens, so a malformed
// one fails before anything is written.
json::value UI_Vantlers::vantlersGroupsNew(UI&, const json::value& args) {
  const handler_log log("vantlersGroupsNew");
  const std::string name = args["Name"].get_string().str();
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  dba::unique_transaction tr(*users);
  Data::User::Groups row(*users);
  row.group_guid.set(Data::User::Groups::make_group_guid());
  row.group_name.set(name);
  // The insert is given the id column to fill in, which is why the id can be read from the row
  // only after this line.
  row.insert(&row.groupid);
  const Data::User::PeerGroupId made = row.groupid.get();
  tr.commit();
  json::value result = json::value::make_object();
  result["PeerGroupId"] = Data::id_to_json(made);
  log.end();
  return result;
}

// The pattern of the undoable edits: parse the arguments, open the write transaction, let the
// table's own function make the change and note it in the undo record, commit, then return the
// record as JSON. An exception before the commit leaves the change uncommitted, and the caller
// gets no undo record for it.
json::value UI_Vantlers::vantlersGroupsRename(UI& ui, const json::value& args) {
  const handler_log log("vantlersGroupsRename");
  const Data::User::PeerGroupId group = json_to_id<Data::User::PeerGroupId>(args["PeerGroupId"]);
  const std::string name = args["Name"].get_string().str();
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  dba::unique_transaction tr(*users);
  Data::undo_state::record undo(ui.undo_state());
  Data::User::Groups groups(*users);
  Data::User::Groups::update_name_apply(group, groups, undo, name);
  tr.commit();
  log.end();
  return undo.to_json();
}

// Takes a single "PeerGroupId", a list in "PeerGroupIds", or both. They are merged in a set, so a
// group named twice is removed once: 3 together with [3, 5] gives {3, 5}.
json::value UI_Vantlers::vantlersGroupsRemove(UI& ui, const json::value& args) {
  const handler_log log("vantlersGroupsRemove");
  std::set<Data::User::PeerGroupId> ids;
  if (const json::value& one = args["PeerGroupId"]; !one.is_null())
    ids.insert(json_to_id<Data::User::PeerGroupId>(one));
  if (const json::value& many = args["PeerGroupIds"]; !many.is_null()) {
    const id_set<Data::User::PeerGroupId> more = read_ids<Data::User::PeerGroupId>(many);
    ids.insert(more.begin(), more.end());
  }
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  dba::unique_transaction tr(*users);
  Data::undo_state::record undo(ui.undo_state());
  // With neither argument given, or an empty list, the removal is skipped, but the call still
  // commits and returns its undo record like any other.
  if (!ids.empty()) {
    Data::User::Groups groups(*users);
    Data::User::Groups::remove_groups(groups, undo, ids);
  }
  tr.commit();
  log.end();
  return undo.to_json();
}

// Adds contacts to the given group or, when "PeerGroupId" is null, to a group made from the same
// arguments, which must then hold a "Name" string. The contact ids are parsed first, so a
// malformed list fails before a group is made.
json::value UI_Vantlers::vantlersGroupsAddVantlers(UI& ui, const json::value& args) {
  const handler_log log("vantlersGroupsAddVantlers");
  const id_set<Data::User::PeerId> peers = read_ids<Data::User::PeerId>(args["PeerIds"]);
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  dba::unique_transaction tr(*users);
  Data::undo_state::record undo(ui.undo_state());
  Data::User::Groups groups(*users);
  Data::User::PeerGroupId group;
  if (const json::value& given = args["PeerGroupId"]; !given.is_null()) {
    group = json_to_id<Data::User::PeerGroupId>(given);
  } else {
    // Made inside this call's transaction: a failure below takes the group away too.
    group = json_to_id<Data::User::PeerGroupId>(vantlersGroupsNew(ui, args)["PeerGroupId"]);
    // vantlersGroupsNew leaves no undo entry, so the creation is noted here, in the same record
    // that add_peers receives; the one returned record thus covers both the new group and its
    // members.
    Data::User::Groups::record_new_group(group, groups, undo);
  }
  // A group that does not exist (or was removed) is passed over like an unknown contact.
  if (groups.count(dba::select_set(groups.groupid), groups.groupid == group) == 1) {
    Data::User::PeersGroups members(*users);
    Data::User::PeersGroups::add_peers(peers, members, undo, group);
  }
  // The commit inside vantlersGroupsNew does not make a new group final by itself; this one does,
  // together with the members.
  tr.commit();
  log.end();
  return undo.to_json();
}

// Hands the ids straight to remove_peers without first looking the group up, as the adding call
// does. Both arguments are parsed before the write transaction opens.
json::value UI_Vantlers::vantlersGroupsRemoveVantlers(UI& ui, const json::value& args) {
  const handler_log log("vantlersGroupsRemoveVantlers");
  const Data::User::PeerGroupId group = json_to_id<Data::User::PeerGroupId>(args["PeerGroupId"]);
  const id_set<Data::User::PeerId> peers = read_ids<Data::User::PeerId>(args["PeerIds"]);
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  dba::unique_transaction tr(*users);
  Data::undo_state::record undo(ui.undo_state());
  Data::User::PeersGroups members(*users);
  Data::User::PeersGroups::remove_peers(peers, members, undo, group);
  tr.commit();
  log.end();
  return undo.to_json();
}

// These handlers take the general UI&, so they are bound with bind_ui<LocalUI>; the upload
// handlers take LocalUI& and use bind. A new handler must be bound by the form that fits its first
// parameter.
void register_vantler_group_methods(MethodTable& table) {
  table.bind_ui<LocalUI>("vantlersGroupsGet", &UI_Vantlers::vantlersGroupsGet);
  table.bind_ui<LocalUI>("vantlersGroupsNew", &UI_Vantlers::vantlersGroupsNew);
  table.bind_ui<LocalUI>("vantlersGroupsRename", &UI_Vantlers::vantlersGroupsRename);
  table.bind_ui<LocalUI>("vantlersGroupsRemove", &UI_Vantlers::vantlersGroupsRemove);
  table.bind_ui<LocalUI>("vantlersGroupsAddVantlers", &UI_Vantlers::vantlersGroupsAddVantlers);
  table.bind_ui<LocalUI>("vantlersGroupsRemoveVantlers",
                         &UI_Vantlers::vantlersGroupsRemoveVantlers);
}

}  // namespace Logic
