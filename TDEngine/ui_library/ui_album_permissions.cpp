/*
 * Turns the rows of an account's permission table into JSON rules and writes edits back to it.
 * Both reads answer with empty results when the account or its table is missing, while the edit
 * refuses a missing account and creates a missing table. Rows name peers and groups by strings,
 * which `entity_directory` matches to ids from the user database. `permission_reader` goes from a
 * level to its parent for as long as the level has no policy, and the root ends the walk. An edit
 * resolves its arguments before it opens its write transaction.
 */
#include "TDEngine/ui_library/ui_album_permissions.hpp"

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_sql.hpp"
#include "TDEngine/ui_library/ui_library.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace {

using Data::Lib::AlbumId;
using Data::Lib::AlbumsPermissions;
using Data::User::PeerGroupId;
using Data::User::PeerId;
using target_type = AlbumsPermissions::target_type;

// These are also the member names of the JSON result. `empty_permissions` creates each of them as
// an array, so `add_entity` can append without a check, and `names_nobody` tests the same four.
constexpr const char* entity_lists[] = {"GroupsAllow", "GroupsDeny", "PeersAllow", "PeersDeny"};

// The account's permission table in the open library; "" when it has none.
std::string read_table(const dba::db_sqlite& db, const std::string& account) {
  dba::shared_transaction tr(db);
  return Data::Lib::Config(db).get_table_permissions(account);
}

// Peers and live peer groups by their entity strings, and back.
struct entity_directory {
  std::map<std::string, PeerId> peers;
  std::map<std::string, PeerGroupId> groups;

  // Only the given ids when `only` is set (an empty filter reads none).
  static entity_directory read(const std::set<PeerId>* only_peers = nullptr,
                               const std::set<PeerGroupId>* only_groups = nullptr) {
    entity_directory d;
    const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
    // A peer without an account id has no string that a rule could name, so it is left out.
    each_row(*users, "SELECT peerid, account_id FROM main.peers WHERE account_id IS NOT NULL;", {},
             [&](sqlite::statement& s) {
               const PeerId peer(int_at(s, 0));
               // The filter is applied here and not in the SQL, so the query text stays fixed for
               // any number of ids. If two rows share a string, emplace keeps the first.
               if (!only_peers || only_peers->contains(peer)) d.peers.emplace(text_at(s, 1), peer);
             });
    each_row(*users, "SELECT groupid, group_guid FROM main.peer_groups WHERE _df IS NULL;", {},
             [&](sqlite::statement& s) {
               // A group whose _df is set never gets here, so a rule that still names it is
               // handled like one for an unknown entity.
               const PeerGroupId group(int_at(s, 0));
               if (!only_groups || only_groups->contains(group))
                 d.groups.emplace(text_at(s, 1), group);
             });
    return d;
  }
};

// "AlbumId", else "AlbumType", else the root.
target_type target_of(const json::value& args) {
  // A null member counts as absent: {"AlbumId":null,"AlbumType":"event"} targets the type. When
  // both are given, the album wins.
  if (given(args, "AlbumId")) return Data::id_from_json<AlbumId>(args["AlbumId"]);
  if (given(args, "AlbumType")) return args["AlbumType"].get_string().str();
  return AlbumsPermissions::root_type{};
}

// The rows of `target` in table order: the condition and its bound values. The table name was
// checked as "album_perms_" and a number, so it may stand in the text.
struct target_rows {
  std::string where;
  std::vector<sql_bound> binds;
};
// The binds must follow the order of the "?" marks. The root needs both NULL tests, because the
// row of a single album has a NULL album_type and the row of a type has a NULL albumid; either
// test alone would also pick up those rows.
target_rows rows_of(const target_type& target) {
  if (const auto* album = boost::get<AlbumId>(&target)) return {"albumid = ?", {album->value}};
  if (const auto* type = boost::get<std::string>(&target)) return {"album_type = ?", {*type}};
  return {"album_type IS NULL AND albumid IS NULL", {}};
}

// Policy 0 means that the level has no policy of its own.
json::value empty_permissions() {
  json::value result = json::value::make_object();
  result["Policy"] = json::value(std::int64_t{0});
  for (const char* list : entity_lists) result[list] = json::value::make_array();
  return result;
}

// A list that is missing or not an array counts as empty.
bool names_nobody(const json::value& level) {
  for (const char* list : entity_lists) {
    const json::value& v = level[list];
    if (v.is_array() && !v.get_array().empty()) return false;
  }
  return true;
}

// -1 marks a level without an integer policy. It differs from 0 on purpose, so such a level ends
// the loop in `inherited` instead of being skipped.
std::int64_t policy_of(const json::value& level) {
  const json::value& policy = level["Policy"];
  return policy.is_integer() ? policy.get_integer() : -1;
}

// Serves one query: `visited_` keeps growing, so a second target asked of the same reader could
// have its chain of parents cut short. It holds the UI and the database by reference and must not
// outlive them. The directory is read once and used for each level of the walk.
class permission_reader {
 public:
  permission_reader(const UI& ui, const dba::db_sqlite& db, std::string table)
      : ui_(ui), db_(db), table_(std::move(table)), directory_(entity_directory::read()) {}

  // The target's own rules and, without a policy, what it inherits. Each album is visited
  // once, so a cycle of parents ends at the root.
  json::value permissions(const target_type& target) {
    json::value result = empty_permissions();
    const bool root = boost::get<AlbumsPermissions::root_type>(&target) != nullptr;
    // The root's answer when it has no policy row. Together with the check in the row handler
    // below, this keeps the root's policy at 1 or 2, so `inherited` is never called for it and the
    // recursion ends.
    if (root) result["Policy"] = json::value(std::int64_t{2});
    const target_rows rows = rows_of(target);
    // Rows come in the order they were stored: the lists keep that order, and the last of several
    // policy rows would win.
    each_row(db_,
             "SELECT entityid, permission FROM main." + table_ + " WHERE " + rows.where +
                 " ORDER BY rowid;",
             rows.binds, [&](sqlite::statement& s) {
               const std::int64_t permission = int_at(s, 1);
               // A row without an entity holds the level's policy; any other row is a rule for one
               // peer or group.
               if (is_null_at(s, 0)) {
                 // The root never takes a parent: a stored value other than 1 or 2 reads as 2.
                 const bool usable = !root || permission == 1 || permission == 2;
                 result["Policy"] = json::value(usable ? permission : std::int64_t{2});
                 return;
               }
               // 1 allows and any other value denies, so ('guid-1', 2) ends up in "GroupsDeny".
               add_entity(result, text_at(s, 0), permission == 1);
             });
    // Decided after the last row, since the policy row may follow the entity rows. Rules for
    // entities do not stop the inheritance: a level that only denies one peer still gets an
    // "Inherit" member.
    if (policy_of(result) == 0) result["Inherit"] = inherited(target);
    return result;
  }

 private:
  // Peers are tried first, so a string known as both would count as a peer. An unknown string is
  // logged and skipped, and the rest of the level is still returned.
  void add_entity(json::value& result, const std::string& entity, bool allowed) const {
    if (const auto peer = directory_.peers.find(entity); peer != directory_.peers.end()) {
      result[allowed ? "PeersAllow" : "PeersDeny"].push_back(Data::id_to_json(peer->second));
    } else if (const auto group = directory_.groups.find(entity);
               group != directory_.groups.end()) {
      result[allowed ? "GroupsAllow" : "GroupsDeny"].push_back(Data::id_to_json(group->second));
    } else {
      TD_LOG(applog::INFO) << "albumsGetPermissions: unknown entity: " << entity;
    }
  }

  // The parent's object with its member, then down its "Inherit" chain to the first level
  // that has a policy of its own or names anybody.
  json::value inherited(const target_type& target) {
    // Stays the root, without a member to add, when the target is an album type or when the
    // album's parent was already visited.
    target_type parent = AlbumsPermissions::root_type{};
    std::string member;
    json::value member_value;
    if (const auto* album = boost::get<AlbumId>(&target)) {
      // Recorded before the parent is looked at, so an album that is its own parent is caught too.
      visited_.insert(*album);
      Data::Lib::Albums albums(db_);
      dba::shared_transaction tr(db_);
      // The select fills the two columns read below. Any count other than 1 means there is no such
      // album.
      if (dba::select_set(albums.album_parentid, albums.album_type)
              .select(albums.albumid == *album) != 1)
        throw comm::not_found_error("album not found");
      const std::optional<AlbumId>& above = albums.album_parentid;
      // An album goes to its parent album and, once there is none, to its album type, whose own
      // parent is the root. For album 2 inside album 1 of type "event" the walk is 2, 1, "event",
      // root. An already visited parent matches neither branch.
      if (above && !above->is_null() && !visited_.contains(*above)) {
        parent = *above;
        member = "AlbumId";
        member_value = id_for_ui(ui_, *above);
      } else if (!above || above->is_null()) {
        parent = albums.album_type.get();
        member = "AlbumType";
        member_value = json::value(albums.album_type.get());
      }
    }
    // Recurses: if the parent has no policy either, its object already carries an "Inherit" that
    // was built the same way.
    json::value level = permissions(parent);
    if (!member.empty()) level[member] = member_value;
    // Skips a parent that says nothing. Its member goes with it, and the level below already
    // carries its own. If album 1 has no rules, the result for album 2 shows
    // {"AlbumType":"event",...} directly.
    while (policy_of(level) == 0 && names_nobody(level)) {
      // Copied out first, because the value is a part of `level` and assigning to `level` would
      // replace its own source.
      const json::value next =
          level.get_object().count("Inherit") ? level["Inherit"] : json::value::make_object();
      level = next;
    }
    return level;
  }

  const UI& ui_;
  const dba::db_sqlite& db_;
  const std::string table_;
  const entity_directory directory_;
  std::set<AlbumId> visited_;
};

// An element of "Allow", "Deny" or "Remove" as its entity string.
std::string entity_of(const json::value& id, const std::map<PeerId, std::string>& peers,
                      const std::map<PeerGroupId, std::string>& groups) {
  // Anything that is not a peer id is read as a group id, so an id of a third kind, such as an
  // album's, is refused by that conversion.
  if (Data::is_json_id<PeerId>(id)) {
    const auto found = peers.find(Data::id_from_json<PeerId>(id));
    if (found == peers.end()) throw comm::not_found_error("peer not found");
    return found->second;
  }
  const auto found = groups.find(Data::id_from_json<PeerGroupId>(id));
  if (found == groups.end()) throw comm::not_found_error("group not found");
  return found->second;
}

}  // namespace

json::value UI_AlbumPermissions::albumsGetPermissions(UI& ui, const json::value& args) {
  const handler_log log("albumsGetPermissions");
  // Read before the account is checked, so a malformed target fails even when there is no account.
  const target_type target = target_of(args);
  const std::string account = UI_Library::account_id();
  if (account.empty()) {
    log.end("account empty");
    // Without an account or a table even the root reads as Policy 0, not as the 2 it gets from an
    // empty table.
    return empty_permissions();
  }
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  const std::string table = read_table(*db, account);
  if (table.empty()) {
    log.end("perm_table_name empty");
    return empty_permissions();
  }
  // Held during the whole walk, so the album, type and root levels are read from one state of the
  // library.
  dba::shared_transaction tr(*db);
  json::value result = permission_reader(ui, *db, table).permissions(target);
  log.end();
  return result;
}

json::value UI_AlbumPermissions::albumsGetEntityPermissions(UI& ui, const json::value& args) {
  const handler_log log("albumsGetEntityPermissions");
  const json::value& flag = args["IncludePolicy"];
  // Only the JSON value true asks for policy rows; 1 or a missing member does not.
  const bool include_policy = flag.is_boolean() && flag.get_boolean();
  std::set<PeerId> peer_ids;
  std::set<PeerGroupId> group_ids;
  // "EntityIds" is required: a missing one throws here, before the account is looked at, while an
  // empty array is fine.
  for (const json::value& id : args["EntityIds"].get_array()) {
    if (Data::is_json_id<PeerGroupId>(id))
      group_ids.insert(Data::id_from_json<PeerGroupId>(id));
    else
      peer_ids.insert(Data::id_from_json<PeerId>(id));
  }
  json::value result = json::value::make_array();
  const std::string account = UI_Library::account_id();
  if (account.empty()) {
    log.end("account was empty");
    return result;
  }
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  const std::string table = read_table(*db, account);
  if (table.empty()) {
    log.end("perm_table_name was empty");
    return result;
  }
  // Ids without an entry in the user database drop out here without an error.
  const entity_directory requested = entity_directory::read(&peer_ids, &group_ids);
  std::vector<sql_bound> entities;
  for (const auto& [entity, peer] : requested.peers) entities.emplace_back(entity);
  for (const auto& [entity, group] : requested.groups) entities.emplace_back(entity);
  // With neither entities nor policy rows to look for, no row could match.
  if (!include_policy && entities.empty()) {
    log.end("ids was empty");
    return result;
  }
  std::string in_list;
  // One "?" for each entity: three entities give "?,?,?".
  for (std::size_t i = 0; i < entities.size(); ++i) in_list += i ? ",?" : "?";
  // With no entities this reads "entityid IN ()", which SQLite accepts as false, so only the
  // policy rows match.
  const std::string where =
      "entityid IN (" + in_list + ")" + (include_policy ? " OR entityid IS NULL" : std::string());
  each_row(*db,
           "SELECT entityid, album_type, albumid, permission FROM main." + table + " WHERE " +
               where + " ORDER BY rowid;",
           entities, [&](sqlite::statement& s) {
             json::value row = json::value::make_object();
             // A policy row gets neither "PeerId" nor "PeerGroupId", which is how the caller tells
             // it from an entity's rule.
             if (!is_null_at(s, 0)) {
               const std::string entity = text_at(s, 0);
               if (const auto peer = requested.peers.find(entity); peer != requested.peers.end())
                 row["PeerId"] = Data::id_to_json(peer->second);
               else if (const auto group = requested.groups.find(entity);
                        group != requested.groups.end())
                 row["PeerGroupId"] = Data::id_to_json(group->second);
             }
             row["AlbumType"] = is_null_at(s, 1) ? json::value() : json::value(text_at(s, 1));
             row["AlbumId"] =
                 is_null_at(s, 2) ? json::value() : id_for_ui(ui, AlbumId(int_at(s, 2)));
             row["Permission"] = json::value(int_at(s, 3));
             result.push_back(std::move(row));
           });
  log.end();
  return result;
}

// The ids, the policy value and the target are resolved before the library is opened for writing,
// so a call with a bad argument does not even create the account's table.
json::value UI_AlbumPermissions::albumsSetPermissions(UI& ui, const json::value& args) {
  const handler_log log("albumsSetPermissions");
  const std::string account = UI_Library::account_id();
  if (account.empty()) throw std::logic_error("account required to set permissions");
  const entity_directory directory = entity_directory::read();
  std::map<PeerId, std::string> peers;
  std::map<PeerGroupId, std::string> groups;
  // The directory maps strings to ids; an edit starts from ids and needs the reverse.
  for (const auto& [entity, peer] : directory.peers) peers.emplace(peer, entity);
  for (const auto& [entity, group] : directory.groups) groups.emplace(group, entity);

  // Unset leaves the stored policy alone, while 0 removes it.
  std::optional<std::int64_t> policy;
  if (given(args, "Policy")) {
    policy = args["Policy"].get_integer();
    if (*policy < 0 || *policy > 2) throw std::invalid_argument("invalid policy");
  }
  // Within one call Remove wins over Deny, and Deny over Allow.
  std::set<std::string> allow, deny, remove;
  const auto each_entity = [&](const char* key, auto&& take) {
    if (!given(args, key)) return;
    for (const json::value& id : args[key].get_array()) take(entity_of(id, peers, groups));
  };
  // The order of these three calls gives the precedence. With Allow [r1, h1], Deny [r1] and Remove
  // [h1, r2], `allow` ends empty, `deny` holds r1 and `remove` holds h1 and r2.
  each_entity("Allow", [&](const std::string& e) { allow.insert(e); });
  each_entity("Deny", [&](const std::string& e) {
    allow.erase(e);
    deny.insert(e);
  });
  each_entity("Remove", [&](const std::string& e) {
    allow.erase(e);
    deny.erase(e);
    remove.insert(e);
  });
  const target_type target = target_of(args);

  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  // One record collects the entity rules and the policy change, so a single undo takes back both.
  Data::undo_state::record undo(ui.undo_state());
  const std::string table = Data::Lib::Config(*db).ensure_table_permissions(account);
  if (table.empty())
    applog::assertion_failed("!perm_table_name.empty()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
  AlbumsPermissions permissions(*db, table);
  if (!allow.empty() || !deny.empty() || !remove.empty())
    permissions.setPermissions(undo, allow, deny, remove, target);
  if (policy) {
    // 0 becomes nullopt, which deletes the policy row instead of storing a 0; 1 and 2 are stored
    // as they are.
    const auto stored =
        *policy == 0 ? std::nullopt
                     : std::optional(static_cast<AlbumsPermissions::permission_type>(*policy));
    permissions.setPolicy(undo, target, stored);
  }
  tr.commit();
  log.end();
  return undo.to_json();
}

}  // namespace Logic
