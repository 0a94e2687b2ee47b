// The built-in album types and the per-database album tree with its memoised answers and the
// marks for the refresh of album dates and thumbnails.
#include <algorithm>
#include <memory_resource>
#include <typeindex>
#include <utility>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"
#include "dba/handles.hpp"
#include "dba/sqlite_statement.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {
namespace {

using roots_type = std::vector<Albums::album_root>;

struct root_table {
  roots_type roots;
  std::map<std::string, const Albums::album_root*> index;

  root_table() {
    roots.push_back({"event", "Events", true, false, {"hierarchy", "date"}});
    roots.push_back({"place", "Places", true, false, {"hierarchy", "name"}});
    roots.push_back({"keyword", "Keywords", false, true, {"name"}});
    roots.push_back({"fixed", "Collections", true, true, {"hierarchy", "name"}});
    for (const Albums::album_root& root : roots) index.emplace(root.type, &root);
  }
};

const root_table& root_table_instance() {
  static const root_table table;
  return table;
}

// A tree with the arena of its nodes: one allocation per block of nodes instead of one per
// node, and nothing to free node by node when the last holder lets the tree go.
struct arena_tree {
  // About the size of a node (its two index links and a parent key), so that a tree of this
  // many albums fits the first block.
  static constexpr std::size_t node_bytes = 128;

  explicit arena_tree(std::size_t albums)
      : arena(std::max<std::size_t>(albums, 1) * node_bytes), tree(&arena) {}

  std::pmr::monotonic_buffer_resource arena;
  Albums::cache_type::tree_type tree;
};

const std::string& albums_table_name() {
  static const std::string name = "main.albums";
  return name;
}

}  // namespace

std::shared_ptr<Albums::cache_type> cache_slot(const dba::db_sqlite& db);

// --- roots ------------------------------------------------------------------------------------

const Albums::album_root* Albums::roots() { return root_table_instance().roots.data(); }

const Albums::album_root* Albums::roots_end() {
  const roots_type& roots = root_table_instance().roots;
  return roots.data() + roots.size();
}

const Albums::album_root* Albums::root_index(const std::string& type) {
  const auto& index = root_table_instance().index;
  const auto found = index.find(type);
  return found == index.end() ? roots_end() : found->second;
}

// --- cache_type -------------------------------------------------------------------------------

void Albums::cache_type::populate(const dba::db_sqlite& db) {
  std::lock_guard lock(mutex_);
  if (tree_) return;
  TD_LOG(applog::INFO) << "Albums: populating tree cache";
  // Straight from the statement: the table layer's row store would copy every value first.
  Albums albums(db);
  const std::string query = "SELECT " + albums.albumid.name() + ", " + albums.album_type.name() +
                            ", " + albums.album_parentid.name() + " FROM " + albums.full_name() +
                            " WHERE " + albums.undo_column().name() + " IS NULL;";
  dba::shared_transaction level(db, true);
  sqlite::statement stmt = level.read_handle()->prepare(query);
  sqlite3_stmt* row = stmt.get();
  // The rows sorted by parent (roots first, as parent_key orders), equal parents kept in the
  // order read: each goes in at the end of the parent index, one comparison instead of a
  // descent through variant keys, giving the tree a one-by-one insert would build.
  std::vector<std::pair<std::string, AlbumId>> roots;
  std::vector<std::pair<std::int64_t, AlbumId>> children;
  std::string type;
  while (stmt.step()) {
    const AlbumId album(sqlite3_column_int64(row, 0));
    if (sqlite3_column_type(row, 2) == SQLITE_NULL) {
      stmt.column_text(1, type);
      roots.emplace_back(type, album);
    } else {
      children.emplace_back(sqlite3_column_int64(row, 2), album);
    }
  }
  const auto by_parent = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::stable_sort(roots.begin(), roots.end(), by_parent);
  std::stable_sort(children.begin(), children.end(), by_parent);
  const auto built = std::make_shared<arena_tree>(roots.size() + children.size());
  tree_type& tree = built->tree;
  for (auto& [parent, album] : roots) {
    tree.left.insert(tree.left.end(),
                     tree_type::left_value_type(parent_key(std::move(parent)), album));
  }
  for (const auto& [parent, album] : children) {
    tree.left.insert(tree.left.end(),
                     tree_type::left_value_type(parent_key(AlbumId(parent)), album));
  }
  tree_ = std::shared_ptr<const tree_type>(built, &built->tree);
}

void Albums::cache_type::invalidate() {
  std::lock_guard lock(mutex_);
  // A kept content holds the photos of the sub-albums it was read with.
  contents.clear();
  if (!tree_) return;
  TD_LOG(applog::INFO) << "Albums: invalidating tree cache";
  tree_.reset();
  ancestors_map_.clear();
  children_map_.clear();
  descendants_map_.clear();
  cycle_reported_ = false;
}

std::shared_ptr<const Albums::cache_type::tree_type> Albums::cache_type::tree() const {
  std::lock_guard lock(mutex_);
  return tree_;
}

Albums::album_set Albums::cache_type::answer(memo& map, AlbumId album,
                                             void (cache_type::*fill)(AlbumId,
                                                                      std::set<AlbumId>&)) {
  std::lock_guard lock(mutex_);
  TD_ASSERT(tree_);
  const auto found = map.find(album);
  if (found != map.end()) return found->second;
  auto out = std::make_shared<std::set<AlbumId>>();
  (this->*fill)(album, *out);
  return map.emplace(album, std::move(out)).first->second;
}

Albums::album_set Albums::cache_type::children(AlbumId album) {
  return answer(children_map_, album, &cache_type::fill_children);
}
Albums::album_set Albums::cache_type::descendants(AlbumId album) {
  return answer(descendants_map_, album, &cache_type::fill_descendants);
}
Albums::album_set Albums::cache_type::ancestors(AlbumId album) {
  return answer(ancestors_map_, album, &cache_type::fill_ancestors);
}

void Albums::cache_type::report_cycle(AlbumId album) {
  if (cycle_reported_) return;
  cycle_reported_ = true;
  TD_LOG(applog::ERROR) << "Albums: cycle at album " << album.value;
}

void Albums::cache_type::fill_children(AlbumId album, std::set<AlbumId>& out) {
  const auto range = tree_->by<parent>().equal_range(parent_key(album));
  for (auto it = range.first; it != range.second; ++it) out.insert(it->get<child>());
}

void Albums::cache_type::fill_descendants(AlbumId album, std::set<AlbumId>& out) {
  // Depth first with an explicit stack; an album met twice (a cycle) is not walked again, and
  // the album itself never counts as its own descendant.
  std::vector<AlbumId> stack{album};
  while (!stack.empty()) {
    const AlbumId current = stack.back();
    stack.pop_back();
    const auto range = tree_->by<parent>().equal_range(parent_key(current));
    for (auto it = range.first; it != range.second; ++it) {
      const AlbumId next = it->get<child>();
      if (next == album || !out.insert(next).second) {
        report_cycle(next);
        continue;
      }
      stack.push_back(next);
    }
  }
}

void Albums::cache_type::fill_ancestors(AlbumId album, std::set<AlbumId>& out) {
  AlbumId current = album;
  for (;;) {
    const auto found = tree_->by<child>().find(current);
    if (found == tree_->by<child>().end()) return;
    const AlbumId* up = boost::get<AlbumId>(&found->get<parent>());
    if (up == nullptr) return;
    if (*up == album || !out.insert(*up).second) {
      report_cycle(*up);
      return;
    }
    current = *up;
  }
}

void Albums::cache_type::guard_level(const dba::db_sqlite& db,
                                     const std::shared_ptr<cache_type>& cache) {
  const std::shared_ptr<void> level = db.current_transaction();
  const std::shared_ptr<void> guarded = cache->guarded_level_.lock();
  if (guarded && guarded == level) return;
  cache->guarded_level_ = level;
  db.add_level_rollback_function([weak = std::weak_ptr<cache_type>(cache)] {
    const std::shared_ptr<cache_type> c = weak.lock();
    if (!c) return;
    for (const auto& [album, photos] : c->images_to_update) c->albums_to_reread.insert(album);
    c->contents.clear();
  });
}

bool Albums::cache_type::on_rollback(const dba::db_sqlite&, const std::set<std::string>& tables) {
  // The kept contents stay: a transaction that brought them forward and rolled back dropped
  // them itself (guard_level), and most transactions rolled back never touched an album.
  albums_to_update.clear();
  images_to_update.clear();
  albums_to_reread.clear();
  if (tables.contains(albums_table_name())) invalidate();
  return true;
}

// --- the table's access to its cache ----------------------------------------------------------

std::shared_ptr<Albums::cache_type> Albums::find_cache(const dba::db_sqlite& db) {
  const auto slot = db.internal_data(std::type_index(typeid(cache_type)));
  return std::static_pointer_cast<cache_type>(slot->object);
}

// The database's cache, created (without its tree) when missing.
std::shared_ptr<Albums::cache_type> cache_slot(const dba::db_sqlite& db) {
  std::shared_ptr<Albums::cache_type> cache;
  {
    using cache_type = Albums::cache_type;
    const auto slot = db.internal_data(std::type_index(typeid(cache_type)));
    if (!slot->object) {
      slot->object = std::make_shared<cache_type>();
      const std::weak_ptr<cache_type> weak = std::static_pointer_cast<cache_type>(slot->object);
      db.add_rollback_listener(
          [weak](const dba::db_sqlite& d, const std::set<std::string>& tables) {
            const std::shared_ptr<cache_type> c = weak.lock();
            return c ? c->on_rollback(d, tables) : false;
          });
    }
    cache = std::static_pointer_cast<cache_type>(slot->object);
  }
  return cache;
}

namespace {

// The database's cache with its tree built.
std::shared_ptr<Albums::cache_type> populated_cache(const dba::db_sqlite& db) {
  std::shared_ptr<Albums::cache_type> cache = cache_slot(db);
  cache->populate(db);
  return cache;
}

}  // namespace

std::shared_ptr<Albums::cache_type> Albums::get_cache() { return populated_cache(database()); }

Albums::album_set Albums::get_children(AlbumId album) {
  const std::shared_ptr<cache_type> cache = get_cache();
  database().note_tables_queried({full_name()});
  return cache->children(album);
}

Albums::album_set Albums::get_descendants(AlbumId album) {
  const std::shared_ptr<cache_type> cache = get_cache();
  database().note_tables_queried({full_name()});
  return cache->descendants(album);
}

Albums::album_set Albums::get_ancestors(AlbumId album) {
  const std::shared_ptr<cache_type> cache = get_cache();
  database().note_tables_queried({full_name()});
  return cache->ancestors(album);
}

std::shared_ptr<const Albums::cache_type::tree_type> Albums::get_tree() {
  const std::shared_ptr<cache_type> cache = get_cache();
  database().note_tables_queried({full_name()});
  return cache->tree();
}

void Albums::cache_invalidate_album(AlbumId album) { mark_album(database(), album); }

void Albums::cache_invalidate_rows(const std::set<AlbumId>& albums, bool ancestors_only) {
  mark_rows(database(), albums, ancestors_only);
}

void Albums::mark_album(const dba::db_sqlite& db, AlbumId album) { mark_rows(db, {album}, false); }

void Albums::mark_rows(const dba::db_sqlite& db, const std::set<AlbumId>& albums,
                       bool ancestors_only) {
  if (albums.empty()) return;
  const std::shared_ptr<cache_type> cache = populated_cache(db);
  if (cache->albums_to_update.empty()) db.add_pre_commit_hook(&Albums::refresh_on_commit);
  const auto mark = [&](AlbumId marked) {
    cache->albums_to_update.insert(marked);
    cache->albums_to_reread.insert(marked);
  };
  for (const AlbumId album : albums) {
    const album_set above = cache->ancestors(album);
    for (const AlbumId up : *above) mark(up);
    if (!ancestors_only) mark(album);
  }
}

void Albums::mark_images(const dba::db_sqlite& db,
                         const std::map<AlbumId, std::set<ImageId>>& images) {
  if (images.empty()) return;
  const std::shared_ptr<cache_type> cache = populated_cache(db);
  if (cache->albums_to_update.empty()) db.add_pre_commit_hook(&Albums::refresh_on_commit);
  cache_type::guard_level(db, cache);
  for (const auto& [album, photos] : images) {
    const album_set above = cache->ancestors(album);
    for (const AlbumId marked : *above) {
      cache->albums_to_update.insert(marked);
      cache->images_to_update[marked].insert(photos.begin(), photos.end());
    }
    cache->albums_to_update.insert(album);
    cache->images_to_update[album].insert(photos.begin(), photos.end());
  }
}

void Albums::invalidate_tree(const dba::db_sqlite& db) {
  const std::shared_ptr<cache_type> cache = cache_slot(db);
  cache->invalidate();
  // A rolled-back savepoint must not leave its albums in the tree: the rollback listeners
  // run only for the outermost level.
  const std::weak_ptr<cache_type> weak = cache;
  db.add_level_rollback_function([weak] {
    if (const std::shared_ptr<cache_type> c = weak.lock()) c->invalidate();
  });
}

}  // namespace Data::Lib
