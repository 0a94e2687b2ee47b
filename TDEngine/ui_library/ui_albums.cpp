/*
 * Answers the album calls of the UI: listing and counting, creating and renaming, moving photos
 * and albums, ordering photos and choosing thumbnails. The handlers that read hold a shared
 * transaction on the library, the others check and write inside one transaction, so that what was
 * checked still holds when the rows change. A conflict policy above 0 turns a taken name into
 * reuse or a merge; otherwise it is an error. Several edits fill an undo record and reply with it.
 * The function at the end binds these handlers, and those of related classes, to their method
 * names.
 */
#include "TDEngine/ui_library/ui_albums.hpp"

#include <algorithm>
#include <boost/thread/thread.hpp>
#include <list>
#include <map>
#include <variant>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/ui_core/album_listing.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_sql.hpp"
#include "TDEngine/ui_library/ui_album_permissions.hpp"
#include "TDEngine/ui_library/ui_album_trees.hpp"
#include "TDEngine/ui_library/ui_copy.hpp"
#include "TDEngine/ui_library/ui_library.hpp"
#include "TDEngine/ui_library/ui_library_edits.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/state.hpp"
#include "dba/aggregate.hpp"
#include "dba/handles.hpp"
#include "dba/sqlite_statement.hpp"
#include "dba/transaction.hpp"
#include "platform/files.hpp"

namespace Logic {
namespace {

using namespace Data::Lib;

constexpr const char* album_not_found = "album not found";
constexpr const char* album_exists = "album exists";
// For the log only; the caller gets the shorter text below.
constexpr const char* invalid_type_log = "library db corruption (invalid album type)";
constexpr const char* invalid_type = "album has invalid type";
// Upper limit for the pause after each type in albumTypes.
constexpr std::int64_t max_delay_seconds = 60;

// True only for a JSON true. An absent key, null or a number such as 1 counts as false.
bool flag(const json::value& args, const char* key) {
  const json::value& v = args[key];
  return v.is_boolean() && v.get_boolean();
}

// Who the rules are read for, and the names of peers and groups.
struct entity_data {
  // This user's own account id, which selects the permissions table. It stays empty when the
  // configuration holds no string for it.
  std::string account;
  // The guid of the requested group or the account id of the requested peer; empty when no
  // "EntityId" was given, and then no rules are read.
  std::string entity;
  // The guids of the groups a requested peer belongs to, so that group rules can be taken into
  // account for that peer. Empty for a group.
  std::set<std::string> groups;
  // Lead from the texts stored in rules back to the row ids the UI works with.
  std::map<std::string, std::int64_t> peers_by_account;
  std::map<std::string, std::int64_t> groups_by_guid;
};

entity_data read_entity(const json::value& args) {
  entity_data e;
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  // Ends when the function returns, so the user database is no longer held when the caller opens
  // its transaction on the library.
  dba::shared_transaction tr(*users);
  const json::value account = Data::User::Config(*users).get("reg/user/AccountId");
  if (account.is_string()) e.account = account.get_string().str();
  // The lookup maps stay empty here, which is enough because without an entity no rule objects are
  // built.
  if (!given(args, "EntityId")) return e;
  const json::value& id = args["EntityId"];
  // The form of the id tells a group from a peer.
  if (Data::is_json_id<Data::User::PeerGroupId>(id)) {
    const auto group = Data::id_from_json<Data::User::PeerGroupId>(id);
    // Rows arrive only through the callback, so counting them is what tells a missing group from
    // one with an empty text.
    int rows = 0;
    each_row(*users, "SELECT group_guid FROM main.peer_groups WHERE groupid = ? AND _df IS NULL;",
             {group.value}, [&](sqlite::statement& s) { ++rows, e.entity = text_at(s, 0); });
    if (rows != 1) throw comm::not_found_error("peer group not found");
  } else {
    const auto peer = Data::id_from_json<Data::User::PeerId>(id);
    int rows = 0;
    each_row(*users, "SELECT account_id FROM main.peers WHERE peerid = ?;", {peer.value},
             [&](sqlite::statement& s) { ++rows, e.entity = text_at(s, 0); });
    if (rows != 1) throw comm::not_found_error("peer not found");
    // A peer may be in several groups; those with _df set are left out.
    each_row(*users,
             "SELECT DISTINCT g.group_guid FROM main.peers_in_groups l JOIN main.peer_groups g "
             "ON g.groupid = l.groupid WHERE l.peerid = ? AND g._df IS NULL;",
             {peer.value}, [&](sqlite::statement& s) { e.groups.insert(text_at(s, 0)); });
  }
  // Peers without an account id are skipped, as they could not be found by it.
  each_row(*users, "SELECT account_id, peerid FROM main.peers WHERE account_id IS NOT NULL;", {},
           [&](sqlite::statement& s) { e.peers_by_account.emplace(text_at(s, 0), int_at(s, 1)); });
  each_row(*users, "SELECT group_guid, groupid FROM main.peer_groups WHERE _df IS NULL;", {},
           [&](sqlite::statement& s) { e.groups_by_guid.emplace(text_at(s, 0), int_at(s, 1)); });
  return e;
}

// Turns a stored rule into the form the UI gets, replacing the text that identifies the entity
// with a peer or group id.
json::value rule_object(const json::value& record, const entity_data& e) {
  json::value rule = json::value::make_object();
  const json::value& entity = record["EntityId"];
  if (entity.is_string()) {
    const std::string text = entity.get_string().str();
    // Peers are tried before groups, so the reply names at most one of the two.
    if (const auto p = e.peers_by_account.find(text); p != e.peers_by_account.end()) {
      rule["PeerId"] = Data::id_to_json(Data::User::PeerId(p->second));
    } else if (const auto g = e.groups_by_guid.find(text); g != e.groups_by_guid.end()) {
      rule["PeerGroupId"] = Data::id_to_json(Data::User::PeerGroupId(g->second));
    } else {
      // The rule is still returned, with its album, type and permission but without a peer or
      // group.
      TD_LOG(applog::WARNING) << "entity not found";
    }
  }
  rule["AlbumType"] = record["AlbumType"];
  rule["AlbumId"] = record["AlbumId"];
  rule["Permission"] = record["Permission"];
  return rule;
}

}  // namespace

// For types read from the library, where an unknown one means damaged data: it is logged as an
// error and reported as a runtime_error. Types sent in a request are checked with root_index
// directly and give a not_found_error. The reference points into the table of roots, so callers
// may keep its address and compare it.
const Albums::album_root& UI_Albums::stored_type(const std::string& type) {
  const Albums::album_root* root = Albums::root_index(type);
  if (root == Albums::roots_end()) {
    TD_LOG(applog::ERROR) << invalid_type_log;
    throw std::runtime_error(invalid_type);
  }
  return *root;
}

// The select loads the row into the caller's `albums`, and get() reads the type from there. Values
// still needed from an earlier select on the same object have to be copied out before this call.
std::string UI_Albums::album_type_of(Albums& albums, AlbumId album) {
  if (dba::select_set(albums.album_type).select(albums.albumid == album) != 1)
    throw comm::not_found_error(album_not_found);
  return albums.album_type.get();
}

// Keeps the low 32 bits instead of rejecting large numbers: 4294967297 becomes 1, 4294967296
// becomes 0 and -1 stays -1. Anything but an integer gives 0.
std::int32_t UI_Albums::low_bits(const json::value& v) {
  return v.is_integer() ? static_cast<std::int32_t>(static_cast<std::uint32_t>(v.get_integer()))
                        : 0;
}

const Albums::album_root& UI_Albums::album_root_of(const dba::db_sqlite& db, AlbumId album) {
  Albums albums(db);
  return stored_type(album_type_of(albums, album));
}

json::value UI_Albums::albumTypes(UI&, const json::value& args) {
  handler_log log("albumTypes");
  const bool include_empty = flag(args, "IncludeEmpty");
  const json::value& delay_arg = args["delay"];
  // An explicit 0 still counts as delayed: each type is then also sent as a status, only without a
  // pause.
  const bool delayed = !delay_arg.is_null();
  // Limited to 0 through 60, so -5 gives 0 and 100 gives 60.
  const std::int64_t delay =
      delayed ? std::clamp<std::int64_t>(delay_arg.get_integer(), 0, max_delay_seconds) : 0;
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  std::map<std::string, std::int64_t> counts;
  {
    // The block ends this transaction before the loop below, which may pause up to a minute for
    // each type and would otherwise keep the library locked meanwhile.
    dba::shared_transaction tr(*db);
    db->note_tables_queried({"main.albums"});
    // Only top-level albums are counted, which is what a type shows as its children.
    each_row(*db,
             "SELECT album_type, COUNT(*) FROM main.albums WHERE _df IS NULL AND "
             "album_parentid IS NULL GROUP BY album_type;",
             {}, [&](sqlite::statement& s) { counts[text_at(s, 0)] = int_at(s, 1); });
  }
  json::value result = json::value::make_array();
  // Walking the table of types, not the query's rows, fixes the order of the reply and lets a type
  // without albums appear with 0 when "IncludeEmpty" is set.
  for (const Albums::album_root* root = Albums::roots(); root != Albums::roots_end(); ++root) {
    const std::int64_t count = counts.contains(root->type) ? counts[root->type] : 0;
    if (!include_empty && count == 0) continue;
    json::value type = album_type_object(*root);
    type["ChildCount"] = json::value(count);
    result.push_back(type);
    if (delayed) {
      // Lets a cancelled call stop before it sends another status; the sleep below can be
      // interrupted as well.
      boost::this_thread::interruption_point();
      comm::send_call_status(type);
      boost::this_thread::sleep_for(boost::chrono::seconds(delay));
    }
  }
  log.end();
  return result;
}

// The reply has one entry per item, in the same order. An unknown item gets null rather than an
// error, so positions still match.
json::value UI_Albums::albumsCounts(UI&, const json::value& args) {
  handler_log log("albumsCounts");
  const json::array_type& items = args["Items"].get_array();
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction tr(*db);
  json::value result = json::value::make_array();
  for (const json::value& item : items) {
    if (item.get_string().view() == "albums") {
      Albums albums(*db);
      result.push_back(json::value(static_cast<std::int64_t>(
          albums.count(dba::select_set(albums.albumid), dba::sql_boolean::constant(true)))));
    } else {
      result.push_back(json::value());
    }
  }
  log.end();
  return result;
}

json::value UI_Albums::albums(UI& ui, const json::value& args) {
  handler_log log("albums");
  const bool image_counts = flag(args, "ImageCounts");
  const bool album_counts = flag(args, "AlbumCounts");
  const bool sharing = flag(args, "SharingFlag");
  entity_data entity;
  // Done before the library transaction starts, so the two databases are not held together. The
  // sharing flag needs it too, because the permissions table is found through the account.
  if (sharing || given(args, "EntityId")) entity = read_entity(args);

  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction tr(*db);
  db->note_tables_queried({"main.albums"});
  AlbumsPermissions::album_set shared;
  AlbumsPermissions::result_ptr rules;
  bool have_table = false;
  // Without an account, or without a table for it, `shared` and `rules` stay unset: "Shared" is
  // then null if asked for, and "Rule" is left out of the reply.
  if (!entity.account.empty()) {
    Config config(*db);
    const std::string table = config.get_table_permissions(entity.account);
    if (!table.empty()) {
      have_table = true;
      AlbumsPermissions permissions(*db, table);
      if (sharing) shared = permissions.build_hierarchy_map();
      if (!entity.entity.empty())
        rules = permissions.get_album_permissions(entity.entity, entity.groups);
    }
  }

  const album_choice choice = choose_albums(args, *db);
  bool nested = false;
  const std::string order = request_order(args, choice, nested);
  // The parentheses keep an OR inside the choice from getting around the first condition.
  const std::string where = "_df IS NULL AND (" + choice.where + ")";

  // Keeps the plain ids beside the JSON object, since the lookups and the nesting below work with
  // these and not with the ids made for the UI.
  struct row {
    std::int64_t id;
    std::optional<std::int64_t> parent;
    json::value album;
  };
  std::vector<row> rows;
  each_row(*db,
           "SELECT albumid, album_parentid, album_name, album_type, thumbid, thumb_auto, "
           "serial_number FROM main.albums WHERE " +
               where + (order.empty() ? "" : " ORDER BY " + order) + ";",
           choice.binds, [&](sqlite::statement& s) {
             // Fills the fields that come straight from the row. A NULL column becomes a JSON
             // null, so an album without a thumbnail still has the key.
             row r{int_at(s, 0), {}, json::value::make_object()};
             json::value& a = r.album;
             a["AlbumId"] = id_for_ui(ui, AlbumId(r.id));
             if (!is_null_at(s, 1)) r.parent = int_at(s, 1);
             a["ParentId"] = r.parent ? id_for_ui(ui, AlbumId(*r.parent)) : json::value();
             a["Name"] = is_null_at(s, 2) ? json::value() : json::value(text_at(s, 2));
             a["Type"] = is_null_at(s, 3) ? json::value() : json::value(text_at(s, 3));
             a["ThumbnailId"] =
                 is_null_at(s, 4) ? json::value() : id_for_ui(ui, ImageId(int_at(s, 4)));
             a["ThumbnailAuto"] = is_null_at(s, 5) ? json::value() : json::value(int_at(s, 5) != 0);
             a["SN"] = is_null_at(s, 6) ? json::value() : json::value(int_at(s, 6));
             rows.push_back(std::move(r));
           });

  // Album id to the number of present photos and how many of those are hidden.
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> counts;
  if (image_counts && !rows.empty()) {
    db->note_tables_queried({"main.album_images", "main.images"});
    // One grouped query for every listed album.
    each_row(*db,
             "SELECT l.albumid, COUNT(*), TOTAL(i.hidden) FROM main.album_images l JOIN "
             "main.images i ON i.imageid = l.imageid WHERE i.present AND l.albumid IN "
             "(SELECT albumid FROM main.albums WHERE " +
                 where + ") GROUP BY l.albumid;",
             choice.binds, [&](sqlite::statement& s) {
               counts[int_at(s, 0)] = {
                   int_at(s, 1), static_cast<std::int64_t>(sqlite3_column_double(s.get(), 2))};
             });
  }

  TD_LOG(applog::DEBUG) << "albums: compiling results";
  Albums tree(*db);
  std::map<const json::value*, json::value> rule_objects;  // one object per distinct rule
  // Receives the finished albums in query order and builds the reply from them, according to what
  // request_order left in `nested`.
  album_nesting placement(nested);
  for (row& r : rows) {
    json::value& a = r.album;
    if (image_counts) {
      const auto c = counts.find(r.id);
      a["ImageCount"] = json::value(c == counts.end() ? 0 : c->second.first);
      a["HiddenCount"] = json::value(c == counts.end() ? 0 : c->second.second);
    }
    if (album_counts)
      a["ChildCount"] =
          json::value(static_cast<std::int64_t>(tree.get_children(AlbumId(r.id))->size()));
    // Null means that sharing is not known for lack of a permissions table; false means that the
    // album is not shared.
    if (sharing)
      a["Shared"] = shared ? json::value(shared->contains(AlbumId(r.id))) : json::value();
    // The same two conditions under which `rules` was filled above, so the pointer is set when it
    // is used here.
    if (have_table && !entity.entity.empty()) {
      const auto found = rules->records.find(AlbumId(r.id));
      // The key is present with null when no rule applies, which differs from the missing key of a
      // request without an entity.
      if (found == rules->records.end() || found->second.is_null()) {
        a["Rule"] = json::value();
      } else {
        // The rule's address is the key, and `rules` keeps the records in place until the loop is
        // over. The object, and with it a possible warning, is made only the first time an address
        // turns up.
        auto [it, made] = rule_objects.try_emplace(&found->second);
        if (made) it->second = rule_object(found->second, entity);
        a["Rule"] = it->second;
      }
    }
    // The object is moved away here, so nothing may touch `a` afterwards.
    placement.add(r.id, r.parent, std::move(a));
  }
  json::value result = placement.finish();
  TD_LOG(applog::DEBUG) << "albums: done";
  log.end();
  return result;
}

// --- creation and renaming --------------------------------------------------------------------

json::value UI_Albums::newAlbum(UI& ui, const json::value& args) {
  handler_log log("newAlbum");
  const std::string name = platform::refuse_nul(args["Name"].get_string().str(), "album name");
  const std::int32_t policy = conflict_policy(args);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  // Covers the search for a taken name as well as the insert. When called from addItemsToAlbum or
  // the tree handlers it runs inside their unique transaction.
  dba::upgrade_transaction tr(*db);
  Albums albums(*db);
  std::optional<AlbumId> parent;
  std::string type;
  if (given(args, "ParentId")) {
    parent = Data::id_from_json<AlbumId>(args["ParentId"]);
    const Albums::album_root& root = UI_Albums::stored_type(album_type_of(albums, *parent));
    // Checked before anything is written: a flat type such as keyword cannot take sub-albums.
    if (!root.hierarchy) throw std::logic_error("cannot place new album in non-hierarchy album");
    // A sub-album takes the type of its parent, and a "Type" in the arguments is not read.
    type = root.type;
  } else {
    const json::value& t = args["Type"];
    // A missing type, or one that is no string, means "fixed".
    type = t.is_string() ? t.get_string().str() : "fixed";
    if (Albums::root_index(type) == Albums::roots_end())
      throw comm::not_found_error("album type not found");
  }
  // A clash needs the same name, type and parent. The top level is tested with is_null because in
  // SQL a comparison with NULL matches nothing.
  const dba::sql_boolean siblings =
      albums.album_name == name && albums.album_type == type &&
      (parent ? albums.album_parentid == *parent : dba::is_null(albums.album_parentid));
  if (dba::select_set(albums.albumid).select(siblings) > 0) {
    // Here -1 refuses just as 0 does; only a policy above 0 hands back the existing album.
    if (policy <= 0) throw comm::data_error(album_exists);
    json::value out = json::value::make_object();
    out["AlbumId"] = id_for_ui(ui, albums.albumid.get());
    out["Created"] = json::value(false);
    log.end("create is false");
    return out;
  }
  AlbumId made;
  {
    // Only the insert needs unique access, so this transaction spans just the block and is
    // committed at its end.
    dba::unique_transaction write(*db);
    // A fresh object for the new row, apart from the selection held in `albums`.
    Albums row(*db);
    row.album_type.set(type);
    row.album_name.set(name);
    if (parent)
      row.album_parentid.set(*parent);
    else
      row.album_parentid.set_null();
    // The column passed in receives the id the database assigned, which is read on the next line.
    row.insert(&row.albumid);
    made = row.albumid.get();
    write.commit();
  }
  // The shape of the reply depends on the policy: a bare id at 0 or below, otherwise an object
  // with "Created". Callers inside the program tell the two apart with is_integer.
  if (policy <= 0) {
    log.end();
    return id_for_ui(ui, made);
  }
  json::value out = json::value::make_object();
  out["AlbumId"] = id_for_ui(ui, made);
  out["Created"] = json::value(true);
  log.end("create is true");
  return out;
}

json::value UI_Albums::renameAlbum(UI& ui, const json::value& args) {
  handler_log log("renameAlbum");
  const std::int32_t policy = conflict_policy(args);
  const AlbumId album = Data::id_from_json<AlbumId>(args["AlbumId"]);
  const std::string name = platform::refuse_nul(args["Name"].get_string().str(), "album name");
  Data::undo_state::record undo(ui.undo_state());
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Albums albums(*db);
  // Selects the parent and type needed to look for siblings, and at the same time establishes that
  // the album exists.
  if (dba::select_set(albums.album_parentid, albums.album_type).select(albums.albumid == album) !=
      1)
    throw comm::not_found_error(album_not_found);
  // Copied out now because the sibling query below selects into the same `albums`.
  const std::optional<AlbumId> parent = albums.album_parentid;
  const std::string type = albums.album_type.get();
  // The album itself is excluded, so giving it the name it already has is no clash. Below a parent
  // the type need not be compared, since sub-albums share the type of their parent; at the top
  // level albums of different types may have the same name.
  const dba::sql_boolean siblings =
      dba::not_equal(albums.albumid, album) && albums.album_name == name &&
      (parent ? albums.album_parentid == *parent
              : dba::is_null(albums.album_parentid) && albums.album_type == type);
  if (dba::select_set(albums.albumid).select(siblings) > 0) {
    if (policy <= 0) throw comm::data_error(album_exists);
    // With a policy above 0 the albums are merged instead of renamed. The one that already has the
    // name comes first and the renamed one second, as in addItemsToAlbum.
    albums.set_parent(undo, albums.albumid.get(), album);
  } else {
    albums.rename_album(undo, album, name);
  }
  tr.commit();
  log.end();
  return undo.to_json();
}

// --- membership, order, thumbnail -------------------------------------------------------------

json::value UI_Albums::addItemsToAlbum(UI& ui, const json::value& args) {
  // Puts photos and albums into one destination: an album made or found by "Name", one given by
  // "ParentId", or no album at all, meaning the top level of a type. The type is settled first,
  // then the photos are placed, then the albums are moved or merged. The checks are spread between
  // these steps, and a late failure still drops the earlier changes because the commit comes last.
  handler_log log("addItemsToAlbum");
  const std::int32_t policy = conflict_policy(args);
  const std::set<ImageId> images = ids_or_none<ImageId>(args["ImageIds"]);
  const std::set<AlbumId> moved = ids_or_none<AlbumId>(args["AlbumIds"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Data::undo_state::record undo(ui.undo_state());
  Albums albums(*db);

  std::optional<AlbumId> target;
  if (args.get_object().count("Name")) {
    const json::value made = newAlbum(ui, args);
    // A bare id stands for a new album; otherwise "Created" tells. Only a new one is recorded for
    // undo.
    const bool created = made.is_integer() || made["Created"].get_boolean();
    target = Data::id_from_json<AlbumId>(made.is_integer() ? made : made["AlbumId"]);
    if (created) albums.undo_album_rows(*target, undo);
  } else if (given(args, "ParentId")) {
    target = Data::id_from_json<AlbumId>(args["ParentId"]);
  }

  const Albums::album_root* kind = nullptr;
  if (target) {
    // With a destination its stored type decides, and the moved albums have to match it.
    kind = &UI_Albums::stored_type(album_type_of(albums, *target));
    if (!moved.empty() && dba::select_set(albums.albumid)
                                  .select(dba::in_values(albums.albumid, moved) &&
                                          dba::not_equal(albums.album_type, kind->type)) > 0)
      throw std::logic_error("child album must be same type as parent");
  } else if (!moved.empty()) {
    const std::set<std::string> types =
        dba::select_distinct_values(albums.album_type, dba::in_values(albums.albumid, moved));
    // This also catches ids that match no album, where the set is empty, so begin() below has
    // something to point to.
    if (types.size() != 1) throw std::logic_error("child albums must all be same type");
    kind = &UI_Albums::stored_type(*types.begin());
  } else {
    // Without a destination and without moved albums nothing else reveals the type, so it has to
    // be given.
    if (!given(args, "Type")) throw std::invalid_argument("album type not specified");
    const Albums::album_root* root = Albums::root_index(args["Type"].get_string().str());
    if (root == Albums::roots_end()) throw comm::not_found_error("type not found");
    kind = root;
  }

  if (!images.empty()) {
    AlbumsImages links(*db);
    // Types with multi_membership just gain links. For the others the call also gets the type,
    // since the photo's place in other albums of it matters. With no destination such photos are
    // taken out of the type, while for a type with multi_membership nothing happens.
    if (target && kind->multi_membership)
      links.append_images(undo, *target, images);
    else if (target)
      links.place_in_exclusive_album(undo, *target, kind->type, images);
    else if (!kind->multi_membership)
      links.remove_from_type(undo, kind->type, images);
  }

  if (!moved.empty()) {
    if (target) {
      if (!kind->hierarchy) throw std::logic_error("cannot place albums in non-hierarchy album");
      const Albums::album_set above = albums.get_ancestors(*target);
      // Prevents cycles. With Newer > Moved, moving Newer into Moved is refused because Newer is
      // among the ancestors of Moved; moving an album into itself is caught by the first test.
      if (moved.contains(*target) ||
          std::any_of(above->begin(), above->end(), [&](AlbumId a) { return moved.contains(a); }))
        throw comm::data_error("adding ancestor as child violates hierarchy");
    }
    // Albums already named so at the destination: merged, or the move is refused.
    const dba::sql_boolean destination =
        target ? albums.album_parentid == *target
               : albums.album_type == kind->type && dba::is_null(albums.album_parentid);
    // Several albums at the destination may have the same name, so each name leads to a list of
    // ids.
    std::map<std::string, std::vector<AlbumId>> at_destination;
    const std::uint32_t n = dba::select_set(albums.albumid, albums.album_name).select(destination);
    for (std::uint32_t i = 0; i < n; ++i) {
      albums.set_row(i);
      at_destination[albums.album_name.get()].push_back(albums.albumid.get());
    }
    // Ids without an album drop out here, because only rows that were found get an entry.
    std::map<AlbumId, std::string> names;
    const std::uint32_t m = dba::select_set(albums.albumid, albums.album_name)
                                .select(dba::in_values(albums.albumid, moved));
    for (std::uint32_t i = 0; i < m; ++i) {
      albums.set_row(i);
      names.emplace(albums.albumid.get(), albums.album_name.get());
    }
    std::set<AlbumId> kept;
    // Each album either clashes and is merged, or goes into `kept` to be moved with the rest in
    // one call afterwards.
    for (const auto& [album, name] : names) {
      const auto clash = at_destination.find(name);
      // An album already at the destination is no clash with itself. Among several others the
      // lowest id is taken, so the result does not depend on the order of the rows.
      std::optional<AlbumId> other;
      if (clash != at_destination.end())
        for (const AlbumId a : clash->second)
          if (a != album && (!other || a < *other)) other = a;
      if (!other) {
        kept.insert(album);
        continue;
      }
      // Albums merged in earlier rounds, photos placed above and a destination just made are all
      // given up with the uncommitted transaction.
      if (policy <= 0) throw comm::data_error(album_exists);
      albums.set_parent(undo, *other, album);
    }
    if (!kept.empty()) {
      // With a destination the albums get it as their parent; without one they go to the top level
      // of their type.
      if (target)
        albums.update_moved_albums(kept, undo, *target);
      else
        albums.update_moved_albums2(kept, undo);
    }
  }
  // Comes after the last change to the albums and still inside the transaction.
  albums.update_albums_now();
  tr.commit();
  return undo.to_json();
}

json::value UI_Albums::removePhotosFromAlbum(UI& ui, const json::value& args) {
  handler_log log("removePhotosFromAlbum");
  const AlbumId album = Data::id_from_json<AlbumId>(args["AlbumId"]);
  // get_array is called for its check alone, since ids_or_none by itself would let a missing list
  // pass.
  args["ImageIds"].get_array();  // required
  const std::set<ImageId> images = ids_or_none<ImageId>(args["ImageIds"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Albums albums(*db);
  // Tested even when the list is empty, so a wrong album id is reported in that case too.
  if (albums.count(dba::select_set(albums.albumid), albums.albumid == album) != 1)
    throw comm::not_found_error(album_not_found);
  json::value result = json::value::make_array();
  if (images.empty()) {
    log.end();
    return result;
  }
  AlbumsImages links(*db);
  // Narrows the request to photos really linked to the album. Asked to remove 1, 2 and 3 where
  // only 2 and 3 are linked, the call deletes and returns 2 and 3.
  const std::set<ImageId> present = dba::select_distinct_ids(
      links.imageid, links.albumid == album && dba::in_values(links.imageid, images));
  if (!present.empty())
    links.deleteWhere(links.albumid == album && dba::in_values(links.imageid, present));
  tr.commit();
  // The reply lists the removed photos rather than an undo record, and is filled only once the
  // removal is committed.
  for (const ImageId image : present) result.push_back(id_for_ui(ui, image));
  log.end();
  return result;
}

json::value UI_Albums::reorderPhotosInAlbum(UI& ui, const json::value& args) {
  handler_log log("reorderPhotosInAlbum");
  const AlbumId album = Data::id_from_json<AlbumId>(args["AlbumId"]);
  // Stays empty without "BeforeId", and reorderImages is given it in that form.
  boost::optional<ImageId> before;
  if (given(args, "BeforeId")) before = Data::id_from_json<ImageId>(args["BeforeId"]);
  args["ImageIds"].get_array();  // required
  const std::set<ImageId> images = ids_or_none<ImageId>(args["ImageIds"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Data::undo_state::record undo(ui.undo_state());
  AlbumsImages(*db).reorderImages(undo, album, before, images);
  tr.commit();
  log.end();
  return undo.to_json();
}

json::value UI_Albums::setAlbumThumbnail(UI& ui, const json::value& args) {
  handler_log log("setAlbumThumbnail");
  const AlbumId album = Data::id_from_json<AlbumId>(args["AlbumId"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Albums albums(*db);
  // The album together with its sub-albums, because a photo from any of them may serve as the
  // thumbnail.
  std::set<AlbumId> tree = *albums.get_descendants(album);
  tree.insert(album);
  if (dba::select_set(albums.thumbid, albums.thumb_auto, albums.serial_number)
          .select(albums.albumid == album) != 1)
    throw comm::not_found_error(album_not_found);
  // These three are taken from the selected row before anything is written; the reply and the
  // serial number are worked out from the old values.
  const std::optional<ImageId> thumb = albums.thumbid;
  const bool automatic = albums.thumb_auto.get();
  const std::uint32_t serial = albums.serial_number.get();
  // The reply is the earlier choice, or null if the thumbnail was automatic. Sent back as
  // "ThumbnailId" it restores that state, since null leads into the branch for an automatic
  // thumbnail.
  json::value result = thumb && !automatic ? id_for_ui(ui, *thumb) : json::value();
  if (!given(args, "ThumbnailId")) {
    // Nothing is written when the thumbnail is automatic already.
    if (!automatic) albums.set_thumbnail(album);
  } else {
    const ImageId image = Data::id_from_json<ImageId>(args["ThumbnailId"]);
    ImagesFiles files(*db);
    // Kept apart from the membership test below so that the caller learns whether the photo is
    // unknown or merely outside the album.
    if (files.count(dba::select_set(files.imageid), files.imageid == image) == 0)
      throw comm::not_found_error("image not found");
    AlbumsImages links(*db);
    if (links.count(dba::select_set(links.imageid),
                    links.imageid == image && dba::in_values(links.albumid, tree)) == 0)
      throw comm::data_error("image not in album");
    // A fresh object that sets only the columns to be written, apart from the row read above.
    Albums row(*db);
    row.thumb_auto.set(false);
    // The serial number rises only when the picture changes. Fixing the photo that was shown
    // automatically keeps serial 3 at 3, while choosing another makes it 4.
    if (!thumb || *thumb != image) {
      row.thumbid.set(image);
      row.serial_number.set(serial + 1);
    }
    // The album was found earlier in the same unique transaction, so any count but 1 is treated as
    // a broken assumption rather than a user error.
    if (row.update(row.albumid == album) != 1)
      applog::assertion_failed("database failure", __FILE__, __PRETTY_FUNCTION__, __LINE__);
  }
  tr.commit();
  log.end();
  return result;
}

}  // namespace Logic

namespace Logic {

// Binds method names to handlers in two ways: `local` ties a method to LocalUI, `any` to the
// general UI. Only the calls that list or count albums use the second way, so whatever changes the
// library requires a local UI. A new handler has to be added here to be reachable by name.
void register_library_album_methods(MethodTable& table) {
  using handler = json::value (*)(UI&, const json::value&);
  const auto local = [&](const char* name, handler h) {
    // The handler is captured by value because the table keeps the lambda after this function has
    // returned.
    table.bind<LocalUI>(name, [h](LocalUI& ui, const json::value& a) { return h(ui, a); });
  };
  const auto any = [&](const char* name, handler h) {
    table.bind<UI>(name, [h](UI& ui, const json::value& a) { return h(ui, a); });
  };
  local("libraryGetState", &UI_Library::libraryGetState);
  local("librarySetState", &UI_Library::librarySetState);
  local("suggestLibrary", &UI_Library::suggestLibrary);
  local("getLibraries", &UI_Library::getLibraries);
  local("openLibrary", &UI_Library::openLibrary);
  local("createLibrary", &UI_Library::createLibrary);
  // These three read albums and write nothing, so they are bound for UI in general.
  any("albumTypes", &UI_Albums::albumTypes);
  any("albums", &UI_Albums::albums);
  any("albumsCounts", &UI_Albums::albumsCounts);
  local("newAlbum", &UI_Albums::newAlbum);
  local("renameAlbum", &UI_Albums::renameAlbum);
  local("addItemsToAlbum", &UI_Albums::addItemsToAlbum);
  local("removePhotosFromAlbum", &UI_Albums::removePhotosFromAlbum);
  local("reorderPhotosInAlbum", &UI_Albums::reorderPhotosInAlbum);
  local("setAlbumThumbnail", &UI_Albums::setAlbumThumbnail);
  local("albumsGetPermissions", &UI_AlbumPermissions::albumsGetPermissions);
  local("albumsGetEntityPermissions", &UI_AlbumPermissions::albumsGetEntityPermissions);
  local("albumsSetPermissions", &UI_AlbumPermissions::albumsSetPermissions);
  local("createAlbumsFromAlbum", &UI_AlbumTrees::createAlbumsFromAlbum);
  local("createAlbumsFromFilesystem", &UI_AlbumTrees::createAlbumsFromFilesystem);
  local("copy", &UI_Copy::copy);
  local("mergeLibrary", &UI_LibraryEdits::mergeLibrary);
  local("deleteItems", &UI_LibraryEdits::deleteItems);
  // Bound by hand instead of through `local`, so the handler receives the LocalUI itself and not a
  // plain UI reference.
  table.bind<LocalUI>("updateLibrary", [](LocalUI& ui, const json::value& a) {
    return UI_LibraryEdits::updateLibrary(ui, a);
  });
}

}  // namespace Logic
