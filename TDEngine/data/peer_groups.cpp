// The undoable edits of the user's peer groups and their memberships.
#include <algorithm>
#include <iterator>

#include "TDEngine/data/user_tables.hpp"
#include "applog/assert.hpp"
#include "dba/aggregate.hpp"
#include "dba/expression.hpp"

namespace Data::User {
namespace {

// The set yields the ids in order and without duplicates, so equal sets give equal arrays.
json::value peers_to_json(const std::set<PeerId>& peers) {
  json::value out = json::value::make_array();
  for (const PeerId& p : peers) out.push_back(id_to_json(p));
  return out;
}

// The arguments of an undo function as a two-element array: the group's id, then either an array
// of peer ids (read back by read_membership) or the group's former name (read back by
// update_name).
json::value group_args(PeerGroupId group, json::value second) {
  json::value arr = json::value::make_array();
  arr.push_back(id_to_json(group));
  arr.push_back(std::move(second));
  return arr;
}

struct membership_args {
  PeerGroupId group;
  std::set<PeerId> peers;
};

membership_args read_membership(const json::value& args) {
  const json::array_type& arr = args.get_array();
  // Exactly the two elements that group_args writes are accepted.
  TD_ASSERT(arr.size() == 2);
  membership_args out{id_from_json<PeerGroupId>(arr.at(0)), {}};
  for (const json::value& p : arr.at(1).get_array()) out.peers.insert(id_from_json<PeerId>(p));
  return out;
}

// Those of `peers` that belong to the group at this moment; called before an edit, it tells what
// the edit will really change.
std::set<PeerId> members_among(PeersGroups& table, PeerGroupId group,
                               const std::set<PeerId>& peers) {
  return dba::select_distinct_values(table.peerid,
                                     table.groupid == group && dba::in_values(table.peerid, peers));
}

// INSERT OR IGNORE of the known peers among `peers` into `group`; the rows added.
int insert_known(PeersGroups& table, PeerGroupId group, const std::set<PeerId>& peers) {
  Peers known(table.database());
  table.groupid.set(group);
  // Setting the column to an expression instead of a value makes insertWhere take one row for each
  // matching row of Peers, so an id that Peers lacks adds nothing.
  table.peerid.set(static_cast<const dba::detail::expression&>(known.peerid));
  return table.insertWhere(dba::in_values(known.peerid, peers));
}

void undelete(const dba::db_sqlite& db, const undo_state::held_value& rows) {
  Groups(db).undelete_rows(rows);
}

}  // namespace

void PeersGroups::add_peers(const std::set<PeerId>& peers, PeersGroups& table,
                            undo_state::record& undo, PeerGroupId group) {
  // Must be read before the insert, after which the new members could not be told from the old.
  const std::set<PeerId> existing = members_among(table, group, peers);
  // When all were members already or are unknown, nothing has changed and no undo step is
  // recorded.
  if (insert_known(table, group, peers) == 0) return;
  // Undo must remove only what this call brought in: adding {1, 2, 3} to a group that has 2
  // records {1, 3}, so undoing it leaves 2 a member.
  std::set<PeerId> added;
  std::set_difference(peers.begin(), peers.end(), existing.begin(), existing.end(),
                      std::inserter(added, added.end()));
  undo.add_fn(table.database(), group_args(group, peers_to_json(added)), &delete_peers);
}

void PeersGroups::remove_peers(const std::set<PeerId>& peers, PeersGroups& table,
                               undo_state::record& undo, PeerGroupId group) {
  // Read before the delete, so that undo puts back the actual members and does not add peers that
  // were merely named in the request.
  const std::set<PeerId> existing = members_among(table, group, peers);
  undo.add_fn(table.database(), group_args(group, peers_to_json(existing)), &insert_peers);
  table.deleteWhere(table.groupid == group && dba::in_values(table.peerid, peers));
}

void PeersGroups::delete_peers(const dba::db_sqlite& db, const json::value& args) {
  const membership_args a = read_membership(args);
  PeersGroups table(db);
  table.deleteWhere(table.groupid == a.group && dba::in_values(table.peerid, a.peers));
}

// Undoes remove_peers. Going through insert_known, it skips peers that have since left Peers and
// ignores memberships that exist again.
void PeersGroups::insert_peers(const dba::db_sqlite& db, const json::value& args) {
  const membership_args a = read_membership(args);
  PeersGroups table(db);
  insert_known(table, a.group, a.peers);
}

void Groups::update_name_apply(PeerGroupId group, Groups& table, undo_state::record& undo,
                               const std::string& name) {
  // No row matches when the group is missing or has this name already; then there is neither an
  // update nor an undo step. Otherwise the select also loads the old name.
  if (table.select(dba::not_equal(table.group_name, name) && table.groupid == group) == 0) return;
  // The old name has to be taken here, before the next line sets the new one on the same column.
  const json::value args = group_args(group, table.group_name.get());
  table.group_name.set(name);
  table.update(table.groupid == group);
  undo.add_fn(table.database(), args, &update_name);
}

// Undoes a rename by writing the recorded name back; it takes no undo record and so adds no step
// of its own.
void Groups::update_name(const dba::db_sqlite& db, const json::value& args) {
  const json::array_type& arr = args.get_array();
  TD_ASSERT(arr.size() == 2);
  Groups table(db);
  table.group_name.set(std::string(arr.at(1).get_string().view()));
  table.update(table.groupid == id_from_json<PeerGroupId>(arr.at(0)));
}

void Groups::remove_groups(Groups& table, undo_state::record& undo,
                           const std::set<PeerGroupId>& groups) {
  // The deleted rows stay held by the undo record, and `undelete` gets them back from it to
  // restore the groups.
  undo.add_ret(table.database(), table.delete_rows(dba::in_values(table.groupid, groups)),
               &undelete);
}

// Records the undo step for a group the caller creates. The id is stored bare, not in an array,
// and delete_group reads it in that form.
void Groups::record_new_group(PeerGroupId group, Groups& table, undo_state::record& undo) {
  undo.add_fn(table.database(), id_to_json(group), &delete_group);
}

void Groups::delete_group(const dba::db_sqlite& db, const json::value& args) {
  Groups table(db);
  // The result of delete_rows is not kept, unlike in remove_groups, so no undo record holds these
  // rows.
  table.delete_rows(table.groupid == id_from_json<PeerGroupId>(args));
}

}  // namespace Data::User
