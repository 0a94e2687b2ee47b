// Edits of the album hierarchy: rename, move, merge, delete of subtrees and the undo of a
// creation, each recorded for undo.  Moves and merges that would put an album into itself or
// below itself are refused before anything is written: the tree would lose the branch.
#include <map>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/table_operations.hpp"
#include "applog/assert.hpp"
#include "dba/aggregate.hpp"

namespace Data::Lib {
namespace {

constexpr const char* below_itself = "cannot move an album into itself or below it";

json::value pair_of(json::value first, json::value second) {
  json::value arr = json::value::make_array();
  arr.push_back(std::move(first));
  arr.push_back(std::move(second));
  return arr;
}

// Refuses new parents that would close a cycle: `changes` maps albums to their new parent
// (empty: top level); every other album keeps its parent in the tree.
void refuse_cycles(Albums& albums, const std::map<AlbumId, std::optional<AlbumId>>& changes) {
  const auto tree = albums.get_tree();
  const auto& by_child = tree->by<Albums::child>();
  // Pending changes win over the tree, so a batch is judged by its final shape. With 1 > 2, making
  // 2 top level and 1 its child in one call is accepted, though the old tree alone would show a
  // cycle.
  auto parent_of = [&](AlbumId album) -> std::optional<AlbumId> {
    if (const auto changed = changes.find(album); changed != changes.end()) return changed->second;
    const auto found = by_child.find(album);
    if (found == by_child.end()) return std::nullopt;
    const AlbumId* up = boost::get<AlbumId>(&found->get<Albums::parent>());
    return up ? std::optional<AlbumId>(*up) : std::nullopt;
  };
  for (const auto& [album, parent] : changes) {
    std::set<AlbumId> seen{album};
    // Walks up from the new parent to the top level. With 1 > 2 and a move of 1 below 2, the walk
    // visits 2, then 1, which is the moved album itself, and the edit is refused.
    for (std::optional<AlbumId> up = parent; up; up = parent_of(*up)) {
      if (*up == album) operations()->refuse_edit(below_itself);
      if (!seen.insert(*up).second) break;  // an old cycle above, not one of ours
    }
  }
}

}  // namespace

void Albums::rename_album(undo_state::record& undo, AlbumId album, const std::string& name) {
  // The query also loads the old name, which must go into args before set overwrites it. No row
  // means the album is absent or already has the name, and nothing is recorded.
  if (dba::select_set(album_name).select(albumid == album && dba::not_equal(album_name, name)) == 0)
    return;
  const json::value args = pair_of(Lib::id_to_json(album), json::value(album_name.get()));
  album_name.set(name);
  update(albumid == album);
  undo.add_fn(database(), args, &Albums::update_name);
}

// Undo half of rename_album; args is the pair of album id and old name. It works from args and db
// alone, since the undo record may be applied later from JSON.
void Albums::update_name(const dba::db_sqlite& db, const json::value& args) {
  const json::array_type& arr = args.get_array();
  TD_ASSERT(arr.size() == 2);
  Albums table(db);
  table.album_name.set(std::string(arr.at(1).get_string().view()));
  table.update(table.albumid == id_from_json<AlbumId>(arr.at(0)));
}

void Albums::move_albums(const std::set<AlbumId>& albums, undo_state::record& undo,
                         std::optional<AlbumId> dest) {
  // Picks only albums whose parent really changes, so the undo record lists no others. The null
  // test is separate because a SQL comparison with NULL is not true, and top-level albums would be
  // missed.
  const dba::sql_boolean moving =
      dest ? dba::in_values(albumid, albums) &&
                 (dba::is_null(album_parentid) || dba::not_equal(album_parentid, *dest))
           : dba::in_values(albumid, albums) && dba::is_not_null(album_parentid);
  const std::uint32_t n = dba::select_set(albumid, album_parentid).select(moving);
  if (n == 0) return;
  json::value args = json::value::make_array();
  std::map<AlbumId, std::optional<AlbumId>> changes;
  for (std::uint32_t row = 0; row < n; ++row) {
    set_row(row);
    const std::optional<AlbumId>& old_parent = album_parentid;
    args.push_back(pair_of(Lib::id_to_json(albumid.get()),
                           old_parent ? Lib::id_to_json(*old_parent) : json::value()));
    changes.emplace(albumid.get(), dest);
  }
  // A move to the top level cannot close a cycle, so only a destination needs the check, which
  // must come before the first write.
  if (dest) refuse_cycles(*this, changes);
  if (dest)
    album_parentid.set(*dest);
  else
    album_parentid.set_null();
  update(dba::in_values(albumid, albums));
  undo.add_fn(database(), args, &Albums::update_parents);
}

void Albums::update_moved_albums(const std::set<AlbumId>& albums, undo_state::record& undo,
                                 AlbumId dest) {
  move_albums(albums, undo, dest);
}

void Albums::update_moved_albums2(const std::set<AlbumId>& albums, undo_state::record& undo) {
  move_albums(albums, undo, std::nullopt);
}

void Albums::update_parents(const dba::db_sqlite& db, const json::value& args) {
  std::vector<std::pair<AlbumId, std::optional<AlbumId>>> moves;
  for (auto it = args.get_array().begin(); it != args.get_array().end(); ++it) {
    const json::array_type& pair = it->get_array();
    TD_ASSERT(pair.size() == 2);
    moves.emplace_back(
        id_from_json<AlbumId>(pair.at(0)),
        pair.at(1).is_null() ? std::nullopt : std::optional(id_from_json<AlbumId>(pair.at(1))));
  }
  Albums table(db);
  // Parents may have changed since the move, so the old ones are checked as one batch before the
  // first update: putting 3 back below 2 is refused if 2 now lies below 3.
  refuse_cycles(table, {moves.begin(), moves.end()});
  for (const auto& [album, parent] : moves) {
    if (parent)
      table.album_parentid.set(*parent);
    else
      table.album_parentid.set_null();
    table.update(table.albumid == album);
  }
}

// Merges source into dest: images move first, children with a namesake below dest are merged into
// it by recursion, the others get dest as parent, and the source row is deleted last. With Day and
// Night below the source and Day below dest, the two Day albums become one and Night changes
// parent.
void Albums::set_parent(undo_state::record& undo, AlbumId dest, AlbumId source) {
  if (dest == source || get_descendants(source)->contains(dest))
    operations()->refuse_edit(below_itself);
  const dba::db_sqlite db = database();
  AlbumsImages(db).moveImages(undo, source, dest);
  // The children of the source, each with the child of the destination of the same name.
  std::vector<std::pair<AlbumId, std::optional<AlbumId>>> children;
  {
    // The matches are collected before the recursion starts, because merging and moving change the
    // very rows this query selects on.
    Albums src(db);
    const std::uint32_t n =
        dba::select_set(src.albumid, src.album_name).select(src.album_parentid == source);
    for (std::uint32_t row = 0; row < n; ++row) {
      src.set_row(row);
      Albums clash(db);
      const std::set<AlbumId> same = dba::select_distinct_ids(
          clash.albumid, clash.album_parentid == dest && clash.album_name == src.album_name.get());
      children.emplace_back(src.albumid.get(),
                            same.empty() ? std::nullopt : std::optional(*same.begin()));
    }
  }
  std::set<AlbumId> unclashed;
  for (const auto& [child, match] : children) {
    if (match)
      set_parent(undo, *match, child);
    else
      unclashed.insert(child);
  }
  update_moved_albums(unclashed, undo, dest);
  undo.add_ret(db, delete_rows(albumid == source), &Albums::restore_rows);
}

// Deletes the given albums with all their descendants. Collecting ids in a set removes overlaps,
// as when an album and one below it are both given.
void Albums::update_subtree(undo_state::record& undo, const std::set<AlbumId>& albums) {
  std::set<AlbumId> all = albums;
  for (const AlbumId album : albums) {
    const album_set below = get_descendants(album);
    all.insert(below->begin(), below->end());
  }
  undo.add_ret(database(), delete_rows(dba::in_values(albumid, all)), &Albums::restore_rows);
}

// Undo of both deletions above, the merged source and the subtrees; the row ids serve directly as
// album ids.
void Albums::restore_rows(const dba::db_sqlite& db, const undo_state::held_value& rows) {
  std::set<AlbumId> restored;
  for (const std::int64_t row : *rows) restored.insert(AlbumId(row));
  Albums albums(db);
  albums.undelete_rows(rows);
  // The albums are back in the tree, and their photos count again in their ancestors' dates
  // and thumbnails.
  invalidate_tree(db);
  albums.cache_invalidate_rows(restored, false);
}

void Albums::undo_album_rows(AlbumId album, undo_state::record& undo) {
  undo.add_void(database(), Lib::id_to_json(album),
                std::make_shared<undo_state::undo_fn_ret>(&Albums::album_rowids));
}

// Deletes the album, not just lists its ids: this is the undo of a creation. The returned ids go
// back to the undo state.
undo_state::held_value Albums::album_rowids(const dba::db_sqlite& db, const json::value& args) {
  return Albums(db).delete_album(id_from_json<AlbumId>(args));
}

// Takes only the album's own row, not those below it, so each created album needs an undo entry of
// its own.
Albums::row_ids_ptr Albums::delete_album(AlbumId album) { return delete_rows(albumid == album); }

}  // namespace Data::Lib
