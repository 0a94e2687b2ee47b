// Evaluation of an account's sharing rules over the album tree, and the per-database cache of
// the answers.  A rule on an album covers its sub-albums, a rule on a type the top-level albums
// of that type, a rule on the root everything; at one target the highest rank wins.
#include <typeindex>
#include <utility>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "applog/logger.hpp"
#include "dba/handles.hpp"
#include "dba/sqlite_statement.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {
namespace {

using tree_type = Albums::cache_type::tree_type;
using target_type = AlbumsPermissions::target_type;

// Rank of a row for one peer: own rule 6/5, a group's 4/3, the policy 2/1 (deny/allow).
int rank_of(const std::optional<std::string>& entity, const std::string& own, std::int64_t value) {
  // An own allow (5) beats a group's deny (4), which beats a policy's allow (1). Allow ranks are
  // odd and deny ranks even, and get_album_permissions reads the answer back from that parity. Any
  // value other than allow ranks as a deny. No row ranks 0, which leaves 0 free to mean "no rule
  // here".
  const int allow_rank = !entity ? 1 : *entity == own ? 5 : 3;
  return value == AlbumsPermissions::allow ? allow_rank : allow_rank + 1;
}

void report_cycle(bool* reported, AlbumId album) {
  // With a flag, a cycle is logged once until get_cache clears the flag for a new tree; with a
  // null pointer it is logged on each call.
  if (reported && *reported) return;
  if (reported) *reported = true;
  TD_LOG(applog::ERROR) << "AlbumsPermissions: cycle in the album tree at album " << album.value;
}

// The walk up from `album` to the first key for which `known` gives an answer: the albums on
// the way (in order), and where the walk ended.
struct walk {
  // For known and missing, `last` is not in `path`, because the walk ends before adding it. For a
  // cycle it is, since the walk has already passed it.
  enum end_kind { known, missing, cycle, root } end = known;
  std::vector<AlbumId> path;
  AlbumId last;      // the album where it ended (known, missing, cycle)
  std::string type;  // the root text (root)
};

template <class Known>
walk walk_up(const tree_type& tree, AlbumId album, Known&& is_known, bool* cycle_reported) {
  // Climbing from 3 under 2 under top-level album 1 gives the path 3, 2, 1 and the root text of 1.
  // With 8 and 9 as each other's parents, the walk from 8 collects 8 and 9 and ends in a cycle at
  // 8. The loop ends because each further round needs an album not yet in `seen`.
  walk w;
  std::set<AlbumId> seen;
  const auto& by_child = tree.by<Albums::child>();
  for (AlbumId current = album;;) {
    w.last = current;
    // Asked before the tree is searched, so an album that has a stored answer ends the walk as
    // known even if the tree lacks it.
    if (is_known(current)) return w.end = walk::known, w;
    const auto found = by_child.find(current);
    if (found == by_child.end()) return w.end = walk::missing, w;
    if (!seen.insert(current).second) {
      report_cycle(cycle_reported, current);
      return w.end = walk::cycle, w;
    }
    w.path.push_back(current);
    const auto& parent = found->get<Albums::parent>();
    if (const AlbumId* up = boost::get<AlbumId>(&parent)) {
      current = *up;
      continue;
    }
    w.type = boost::get<std::string>(parent);
    return w.end = walk::root, w;
  }
}

json::value rule_record(const std::optional<std::string>& type, const std::optional<AlbumId>& album,
                        const std::optional<std::string>& entity, std::int64_t value) {
  json::value record = json::value::make_object();
  // Absent parts are written as null, so a record has the same four keys whichever kind of rule it
  // came from.
  record["EntityId"] = entity ? json::value(*entity) : json::value();
  record["AlbumType"] = type ? json::value(*type) : json::value();
  record["AlbumId"] = album ? id_to_json(*album) : json::value();
  record["Permission"] = json::value(value);
  return record;
}

// A row's target; nothing for a row that names both a type and an album (no target).
std::optional<target_type> target_of(const std::optional<std::string>& type,
                                     const std::optional<AlbumId>& album) {
  if (type && album) return std::nullopt;
  if (album) return target_type(*album);
  if (type) return target_type(*type);
  return target_type(AlbumsPermissions::root_type{});
}

struct permission_row {
  std::optional<std::string> type;
  std::optional<AlbumId> album;
  std::optional<std::string> entity;
  std::int64_t value;
};

// The rows meeting `where` in row order (the earlier of two equal ranks wins).
std::vector<permission_row> read_rows(const AlbumsPermissions& table, const std::string& where,
                                      const std::vector<std::string>& texts) {
  const dba::db_sqlite db = table.database();
  dba::shared_transaction level(db, true);
  sqlite::statement stmt =
      level.read_handle()->prepare("SELECT album_type, albumid, entityid, permission FROM " +
                                   table.full_name() + " WHERE " + where + " ORDER BY rowid;");
  // SQLite numbers bind parameters from 1, hence i + 1.
  for (std::size_t i = 0; i < texts.size(); ++i) stmt.bind_text(static_cast<int>(i + 1), texts[i]);
  std::vector<permission_row> rows;
  sqlite3_stmt* row = stmt.get();
  std::string text;
  while (stmt.step()) {
    permission_row r;
    // NULL has to stay distinct from a value: an absent type or album changes the target, and an
    // absent entity makes the row a policy.
    if (sqlite3_column_type(row, 0) != SQLITE_NULL) stmt.column_text(0, text), r.type = text;
    if (sqlite3_column_type(row, 1) != SQLITE_NULL) r.album = AlbumId(sqlite3_column_int64(row, 1));
    if (sqlite3_column_type(row, 2) != SQLITE_NULL) stmt.column_text(2, text), r.entity = text;
    r.value = sqlite3_column_int64(row, 3);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

// --- the memoised walks ---------------------------------------------------------------------

std::pair<int, json::value> AlbumsPermissions::resolve_root_level(level_cache& cache,
                                                                  const std::string& root) {
  // Level 0 marks an entry not yet resolved. A type without a rule copies the root's entry, data
  // included, and a root without a rule becomes 2, a deny with null data. `entry` is still used
  // after the second lookup may have added an element, so `levels` must be a container whose
  // references survive insertion, as those of std::map do.
  level_entry& entry = cache.levels[target_type(root)];
  if (entry.level != 0) return {entry.level, entry.data};
  level_entry& all = cache.levels[target_type(root_type{})];
  if (all.level == 0) all.level = 2;
  entry = all;
  return {entry.level, entry.data};
}

std::pair<int, json::value> AlbumsPermissions::resolve_level(level_cache& cache, AlbumId album) {
  // The nearest target with a rule decides, whatever the ranks further up: an allow policy on
  // album 3 holds against an own deny on its parent 2. The caller must have set cache.tree, which
  // is dereferenced here.
  const walk w = walk_up(
      *cache.tree, album,
      [&](AlbumId a) {
        // Uses find, as operator[] would leave an empty entry for each album passed on the way.
        const auto found = cache.levels.find(target_type(a));
        return found != cache.levels.end() && found->second.level != 0;
      },
      cache.cycle_reported);
  level_entry answer;
  switch (w.end) {
    case walk::known:
      answer = cache.levels[target_type(w.last)];
      break;
    case walk::missing: {
      // The missing album is not in w.path, so its deny is stored here; the albums below it get
      // theirs after the switch.
      level_entry& entry = cache.levels[target_type(w.last)];
      entry.level = 2;
      answer = entry;
      break;
    }
    case walk::cycle:
      answer.level = 2;
      break;
    case walk::root: {
      auto [level, data] = resolve_root_level(cache, w.type);
      answer = {level, std::move(data)};
      break;
    }
  }
  // Storing the answer for the whole path lets later walks stop at the first album already passed.
  // The path is empty when the album itself was known.
  for (const AlbumId a : w.path) cache.levels[target_type(a)] = answer;
  return {answer.level, answer.data};
}

bool AlbumsPermissions::is_root_granted(const grant_cache& cache, const std::string& root) {
  const target_type key(root);
  // A type found in neither set takes the root's answer. That includes a type with nothing but
  // entity denies, because build_hierarchy_map does not read those.
  if (cache.granted.contains(key)) return true;
  if (cache.not_granted.contains(key)) return false;
  return cache.granted.contains(target_type(root_type{}));
}

bool AlbumsPermissions::is_granted(grant_cache& cache, AlbumId album) {
  const walk w = walk_up(
      *cache.tree, album,
      [&](AlbumId a) {
        const target_type key(a);
        return cache.granted.contains(key) || cache.not_granted.contains(key);
      },
      cache.cycle_reported);
  bool granted = false;
  switch (w.end) {
    case walk::known:
      granted = cache.granted.contains(target_type(w.last));
      break;
    case walk::missing:
      // Leaving here also skips the store below, so an album whose parent is missing is walked
      // again on the next call.
      return false;  // nothing is stored for an album outside the tree
    case walk::cycle:
      granted = false;
      break;
    case walk::root:
      granted = is_root_granted(cache, w.type);
      break;
  }
  for (const AlbumId a : w.path) (granted ? cache.granted : cache.not_granted).insert(a);
  return granted;
}

// --- the cache --------------------------------------------------------------------------------

void AlbumsPermissions::invalidate_table(cache_type& cache, const std::string& full_name) {
  // Answers for other tables stay. A result already handed out lives on through its shared
  // pointer.
  std::lock_guard lock(cache.mutex);
  cache.results.erase(full_name);
  cache.shared.erase(full_name);
}

void AlbumsPermissions::invalidate_tables(const dba::db_sqlite& db,
                                          const std::set<std::string>& names) {
  std::shared_ptr<cache_type> cache;
  {
    // `slot` goes away at the end of the block, before a cache mutex is taken; the copied pointer
    // keeps the cache alive meanwhile. A database without a cache has nothing to drop, and none is
    // created.
    const auto slot = db.internal_data(std::type_index(typeid(cache_type)));
    cache = std::static_pointer_cast<cache_type>(slot->object);
  }
  if (!cache) return;
  for (const std::string& name : names) invalidate_table(*cache, name);
}

std::shared_ptr<AlbumsPermissions::cache_type> AlbumsPermissions::cache_of(
    const dba::db_sqlite& db) {
  const auto slot = db.internal_data(std::type_index(typeid(cache_type)));
  if (!slot->object) {
    slot->object = std::make_shared<cache_type>();
    const std::weak_ptr<cache_type> weak = std::static_pointer_cast<cache_type>(slot->object);
    // Answers computed inside a transaction reflect its uncommitted edits, so a rollback must drop
    // them. The listener is added once, with the cache it serves, and its weak pointer does not
    // prolong the cache's life.
    db.add_rollback_listener([weak](const dba::db_sqlite&, const std::set<std::string>& tables) {
      const std::shared_ptr<cache_type> c = weak.lock();
      if (!c) return false;
      for (const std::string& name : tables) invalidate_table(*c, name);
      return true;
    });
  }
  return std::static_pointer_cast<cache_type>(slot->object);
}

std::shared_ptr<AlbumsPermissions::cache_type> AlbumsPermissions::get_cache() {
  const dba::db_sqlite db = database();
  const std::shared_ptr<cache_type> cache = cache_of(db);
  // get_tree records the albums table as queried.
  const std::shared_ptr<const tree_type> tree = Albums(db).get_tree();
  {
    std::lock_guard lock(cache->mutex);
    // Trees are compared by identity, so a rebuilt tree drops the answers even if its content is
    // the same. The cache refers to the tree weakly and does not keep a replaced one alive.
    if (cache->tree.lock() != tree) {
      // The answers name albums of the old tree, the shared sets too.
      cache->tree = tree;
      cache->results.clear();
      cache->shared.clear();
      cache->cycle_reported = false;
    }
  }
  // Done on each call, because a cached answer runs no statement that would show the table as
  // used.
  db.note_tables_queried({full_name()});
  return cache;
}

AlbumsPermissions::result_ptr AlbumsPermissions::get_permissions(
    const std::string& entity, const std::set<std::string>& groups) {
  return get_album_permissions(entity, groups);
}

AlbumsPermissions::result_ptr AlbumsPermissions::get_album_permissions(
    const std::string& entity, const std::set<std::string>& groups) {
  // The entity joins the set for the query but stays a separate part of the cache key, since its
  // own rows rank higher: "p" with group "g1" and "g1" with group "p" share a set yet can differ
  // in answer.
  std::set<std::string> key = groups;
  key.insert(entity);
  const std::shared_ptr<cache_type> cache = get_cache();
  std::lock_guard lock(cache->mutex);
  // The lock is held until the slot is filled, so concurrent callers do not compute the same
  // answer twice. If reading the rows throws, the slot stays null and the next call starts over.
  result_ptr& slot = cache->results[full_name()][{entity, key}];
  if (slot) return slot;

  std::string where = "entityid IS NULL";
  std::vector<std::string> texts(key.begin(), key.end());
  if (!texts.empty()) {
    where += " OR entityid IN (?";
    for (std::size_t i = 1; i < texts.size(); ++i) where += ",?";
    where += ")";
  }
  level_cache levels;
  levels.tree = cache->tree.lock();
  levels.cycle_reported = &cache->cycle_reported;
  for (const permission_row& row : read_rows(*this, where, texts)) {
    const std::optional<target_type> target = target_of(row.type, row.album);
    if (!target) continue;
    const int rank = rank_of(row.entity, entity, row.value);
    level_entry& entry = levels.levels[*target];
    // Strictly greater, so that of two equal ranks the earlier row keeps its record.
    if (rank > entry.level) entry = {rank, rule_record(row.type, row.album, row.entity, row.value)};
  }

  auto result = std::make_shared<permission_result>();
  std::set<AlbumId> allowed, denied;
  if (levels.tree) {
    for (const auto& node : levels.tree->by<Albums::child>()) {
      const AlbumId album = node.get<Albums::child>();
      auto [rank, record] = resolve_level(levels, album);
      (rank % 2 == 1 ? allowed : denied).insert(album);
      // An album denied because no rule reaches it gets a null record.
      result->records.emplace(album, std::move(record));
    }
  }
  // Keeps the shorter list, and the denied one on a tie. With two of six albums allowed the result
  // holds those two and albums_allowed is true; with five allowed it holds the one denied album
  // and the flag is false.
  if (allowed.size() >= denied.size()) {
    result->albums = std::move(denied);
    result->albums_allowed = false;
  } else {
    result->albums = std::move(allowed);
    result->albums_allowed = true;
  }
  slot = std::move(result);
  return slot;
}

AlbumsPermissions::album_set AlbumsPermissions::build_hierarchy_map() {
  // Finds the albums that are shared with anyone at all, so the answer depends on the table and
  // the tree but not on a peer.
  const std::shared_ptr<cache_type> cache = get_cache();
  std::lock_guard lock(cache->mutex);
  album_set& slot = cache->shared[full_name()];
  if (slot) return slot;

  grant_cache grants;
  grants.tree = cache->tree.lock();
  grants.cycle_reported = &cache->cycle_reported;
  // Denied policies are held back until the rows are read, because an allow row for the same
  // target may come later.
  std::set<target_type> denied_policies;
  // Entity denies are left out: refusing one peer does not stop an album being shared with others.
  for (const permission_row& row : read_rows(*this, "permission = 1 OR entityid IS NULL", {})) {
    const std::optional<target_type> target = target_of(row.type, row.album);
    if (!target) continue;
    if (row.value == allow) {
      grants.granted.insert(*target);
    } else {
      denied_policies.insert(*target);
    }
  }
  // A target with any allow row is shared whatever its policy says.
  for (const target_type& target : denied_policies)
    if (!grants.granted.contains(target)) grants.not_granted.insert(target);

  auto shared = std::make_shared<std::set<AlbumId>>();
  if (grants.tree) {
    for (const auto& node : grants.tree->by<Albums::child>()) {
      const AlbumId album = node.get<Albums::child>();
      if (is_granted(grants, album)) shared->insert(album);
    }
  }
  slot = std::move(shared);
  return slot;
}

}  // namespace Data::Lib
