/*
 * Turns an album listing request into the parts of a SQL query and puts the resulting albums in
 * their places. choose_albums makes the condition and its bound values, and also says whether
 * nesting is allowed and which order is the default; request_order builds the ordering from that
 * choice and reports whether nesting is in force. album_nesting takes the albums through add and
 * gives them out as one array in finish. It keeps them in a std::list because splicing leaves
 * iterators valid, so where_ can go on pointing at placed albums while groups are inserted between
 * them.
 */
#include "TDEngine/ui_core/album_listing.hpp"

#include <iterator>
#include <set>
#include <utility>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "applog/logger.hpp"

namespace Logic {

using Data::Lib::AlbumId;
using Data::Lib::Albums;

album_choice choose_albums(const json::value& args, const dba::db_sqlite& db) {
  album_choice c;
  // A type that is not found leaves default_order empty, which later gives no ordering terms.
  const auto default_of = [&](const std::string& type) {
    const Albums::album_root* root = Albums::root_index(type);
    if (root != Albums::roots_end()) c.default_order = root->album_order;
  };
  if (given(args, "AlbumIds")) {
    c.nesting_allowed = false;
    std::string list;
    for (const AlbumId a : read_ids<AlbumId>(args["AlbumIds"]))
      list += (list.empty() ? "" : ",") + std::to_string(a.value);
    // An empty id list gives "0", a condition no row meets: it asks for no albums, not for all.
    // Ids 3 and 7 give "albumid IN (3,7)".
    c.where = list.empty() ? "0" : "albumid IN (" + list + ")";
  } else if (given(args, "ParentId")) {
    c.nesting_allowed = false;
    const AlbumId parent = Data::id_from_json<AlbumId>(args["ParentId"]);
    c.where = "album_parentid = ?";
    c.binds.push_back(parent.value);
    Albums albums(db);
    if (dba::select_set(albums.album_type).select(albums.albumid == parent) == 1)
      default_of(albums.album_type.get());
  } else if (given(args, "Types")) {
    // The set drops duplicates, so a type named twice binds one value and still counts as a single
    // type with a default order.
    std::set<std::string> types;
    for (const json::value& t : args["Types"].get_array()) types.insert(t.get_string().str());
    std::string list;
    for (const std::string& t : types) {
      list += list.empty() ? "?" : ",?";
      c.binds.push_back(t);
    }
    c.where = types.empty() ? "0" : "album_type IN (" + list + ")";
    // A "ParentId" that is not null was taken by the branch above, so a key present here is null
    // and asks for top-level albums only.
    if (args.get_object().count("ParentId")) {
      c.where += " AND album_parentid IS NULL";
      c.nesting_allowed = false;
    }
    if (types.size() == 1) default_of(*types.begin());
  } else {
    c.where = "1";
  }
  return c;
}

// ORDER BY terms of the order keys; whether "hierarchy" is in force.
std::string order_terms(const std::vector<std::string>& keys, bool nesting_allowed, bool& nesting) {
  std::string terms;
  const auto add = [&](const std::string& t) { terms += (terms.empty() ? "" : ", ") + t; };
  // ["-date", "name"] gives "date_median DESC, album_name COLLATE NOCASE".
  for (const std::string& entry : keys) {
    const bool descending = entry.starts_with("-");
    const std::string key = descending ? entry.substr(1) : entry;
    const char* suffix = descending ? " DESC" : "";
    if (key == "name") {
      add(std::string("album_name COLLATE NOCASE") + suffix);
    } else if (key == "type") {
      add(std::string("album_type") + suffix);
    } else if (key == "date") {
      add(std::string("date_median") + suffix);
    } else if (key == "hierarchy") {
      if (!nesting_allowed) continue;
      // A "-" has no effect here. Ascending order is needed: SQLite sorts NULL first, so with this
      // as the leading key top-level albums come before sub-albums, and siblings follow one
      // another.
      add("album_parentid");
      nesting = true;
    } else {
      TD_LOG(applog::WARNING) << "albums: invalid ordering '" << entry << "'";
    }
  }
  return terms;
}

std::string request_order(const json::value& args, const album_choice& choice, bool& nesting) {
  std::vector<std::string> keys;
  if (args["Order"].is_array()) {
    // An empty array gives no terms; it does not fall back on the default order.
    for (const json::value& k : args["Order"].get_array()) keys.push_back(k.get_string().str());
  } else {
    keys = choice.default_order;
  }
  return order_terms(keys, choice.nesting_allowed, nesting);
}

json::value album_type_object(const Albums::album_root& root) {
  json::value type = json::value::make_object();
  type["Type"] = json::value(root.type);
  type["Description"] = json::value(root.name);
  type["Hierarchy"] = json::value(root.hierarchy);
  type["MultiMembership"] = json::value(root.multi_membership);
  json::value order = json::value::make_array();
  for (const std::string& key : root.album_order) order.push_back(json::value(key));
  type["AlbumOrder"] = order;
  return type;
}

void album_nesting::top(std::int64_t id, json::value album) {
  list_.push_back(std::move(album));
  placed(id, std::prev(list_.end()));
}

void album_nesting::child(std::int64_t parent, std::int64_t id, json::value album) {
  // Siblings are collected while the parent stays the same; another parent closes the group.
  // Top-level albums in between do not.
  if (group_parent_ != parent) finish_group();
  group_parent_ = parent;
  group_.push_back(std::move(album));
  group_ids_.push_back(id);
}

void album_nesting::add(std::int64_t id, const std::optional<std::int64_t>& parent,
                        json::value album) {
  if (!nested_) {
    list_.push_back(std::move(album));
  } else if (!parent) {
    top(id, std::move(album));
  } else {
    child(*parent, id, std::move(album));
  }
}

json::value album_nesting::finish() {
  // The last group has no later sibling of another parent to close it.
  finish_group();
  for (auto& [parent, groups] : waiting_)
    for (group& g : groups) list_.splice(list_.end(), g.albums);
  json::value result = json::value::make_array();
  for (json::value& a : list_) result.push_back(std::move(a));
  list_.clear();
  return result;
}

void album_nesting::finish_group() {
  if (group_.empty()) return;
  TD_LOG(applog::TRACE) << "albums: splice";
  // A moved-from container has no specified content, hence the explicit clears below.
  group g{std::move(group_), std::move(group_ids_)};
  group_.clear();
  group_ids_.clear();
  const auto at = where_.find(group_parent_);
  if (at == where_.end()) {
    waiting_[group_parent_].push_back(std::move(g));
  } else {
    splice_after(at->second, std::move(g));
  }
}

void album_nesting::splice_after(std::list<json::value>::iterator parent, group g) {
  // Splicing moves the nodes themselves, so this iterator stays valid and then walks the same
  // albums inside list_, in step with g.ids.
  auto it = g.albums.begin();
  list_.splice(std::next(parent), g.albums);
  // The iterator moves on to the next sibling before placed runs, because placed may insert
  // waiting sub-albums right behind this one. With B and C placed after A, and D waiting for B,
  // the list becomes A, B, D, C.
  for (const std::int64_t id : g.ids) placed(id, it++);
}

void album_nesting::placed(std::int64_t id, std::list<json::value>::iterator it) {
  where_.emplace(id, it);
  const auto waiting = waiting_.find(id);
  if (waiting == waiting_.end()) return;
  // The groups leave waiting_ before they are spliced: splice_after calls placed again for each
  // sub-album, and finish must not find these groups a second time.
  std::vector<group> groups = std::move(waiting->second);
  waiting_.erase(waiting);
  // Each goes right after the parent: the one read last comes first, as when read in order.
  for (group& g : groups) splice_after(it, std::move(g));
}

}  // namespace Logic
