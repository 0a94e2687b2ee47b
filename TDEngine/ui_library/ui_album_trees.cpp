/*
 * Builds whole album trees in one call, either by copying or moving existing albums into another
 * type, or by turning folder names into albums. Both handlers open a unique transaction, settle
 * the destination, and collect photos in groups that each have a path of album names. Paths are
 * shortened to the requested depth before the groups go one by one to an AlbumCreator through
 * build_tree. Only then does create_albums run, once, followed by update_albums_now and the
 * commit. An exception on the way leaves the transaction uncommitted, so a destination album made
 * earlier in the call does not stay behind either.
 */
#include "TDEngine/ui_library/ui_album_trees.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/albums/album_creator.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_sql.hpp"
#include "TDEngine/ui_library/ui_albums.hpp"
#include "comm/exception.hpp"
#include "dba/page_cache.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace {

using namespace Data::Lib;
using album_path = std::vector<std::string>;

// "MaxDepth": absent or null is no limit.
std::optional<std::int64_t> max_depth_of(const json::value& args) {
  if (!given(args, "MaxDepth")) return std::nullopt;
  return args["MaxDepth"].get_integer();
}

// A depth of 1 or more cuts longer paths to that many names; 0 or below does not limit.
void cut(album_path& path, const std::optional<std::int64_t>& max_depth) {
  // With MaxDepth 1 the path trip, day1 becomes just trip. The test for 1 or more comes first
  // because a 0 would otherwise resize the path to nothing and send the photos to the destination
  // itself.
  if (max_depth && *max_depth >= 1 && static_cast<std::uint64_t>(*max_depth) < path.size())
    path.resize(static_cast<std::size_t>(*max_depth));
}

// The creator's policy: any value but 0 reuses an album of the same name (negative ones too).
int reuse_policy(std::int32_t conflict_policy) { return conflict_policy == 0 ? 0 : 1; }

json::value reply(std::size_t not_copied, const Data::undo_state::record& undo) {
  json::value r = json::value::make_object();
  r["ImagesNotCopied"] = json::value(static_cast<std::int64_t>(not_copied));
  r["undo"] = undo.to_json();
  return r;
}

// One row of the source selection. `parent` is empty for a top-level album.
struct source_album {
  std::optional<std::int64_t> parent;
  std::string name;
};

// The names from the top-most selected ancestor down to the album; empty for an album that
// was not selected (the source album itself).
album_path path_of(std::int64_t album, const std::map<std::int64_t, source_album>& selected) {
  album_path path;
  // The walk climbs as long as the parent is itself in `selected`, so names come out deepest first
  // and are reversed at the end. For Newer > Moved > Child with Newer as the source, `selected`
  // holds Moved and Child, and Child yields Moved, Child.
  for (auto at = selected.find(album); at != selected.end();
       at = at->second.parent ? selected.find(*at->second.parent) : selected.end()) {
    path.push_back(at->second.name);
    // Without a cycle a path cannot have more names than there are selected albums, so one name
    // too many ends a walk that would otherwise run forever.
    if (path.size() > selected.size()) break;  // a cycle of parents
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// Joins the ids for an IN list, such as 5,6. An empty set gives an empty text, and SQLite accepts
// the resulting empty list as matching no row.
std::string id_list(const std::set<AlbumId>& ids) {
  std::string list;
  for (const AlbumId id : ids) list += (list.empty() ? "" : ",") + std::to_string(id.value);
  return list;
}

}  // namespace

// "ParentId" names it, else "Type" alone is the destination.
UI_AlbumTrees::destination UI_AlbumTrees::destination_of(UI& ui, const json::value& args,
                                                         const dba::db_sqlite& db,
                                                         Data::undo_state::record& undo,
                                                         const char* unknown_type) {
  destination d;
  Albums albums(db);
  // The mere presence of the key chooses this branch, while "ParentId" and "Type" are tested with
  // given.
  if (args.get_object().count("Name")) {
    const json::value made = UI_Albums::newAlbum(ui, args);
    // newAlbum replies with a bare id when the conflict policy is 0 or below. That album is
    // certainly new, since a taken name throws under such a policy.
    if (made.is_integer()) {
      d.album = Data::id_from_json<AlbumId>(made);
      albums.undo_album_rows(*d.album, undo);
    } else {
      d.album = Data::id_from_json<AlbumId>(made["AlbumId"]);
      const json::value& created = made["Created"];
      // An album that was found rather than made existed before the call, so it gets no rows in
      // the undo record.
      if (created.is_boolean() && created.get_boolean()) albums.undo_album_rows(*d.album, undo);
    }
  } else if (given(args, "ParentId")) {
    d.album = Data::id_from_json<AlbumId>(args["ParentId"]);
  }
  if (d.album) {
    // The type comes from the stored row, so a "Type" sent along with "ParentId" has no effect.
    d.type = &UI_Albums::album_root_of(db, *d.album);
    return d;
  }
  if (!given(args, "Type")) throw std::invalid_argument("album type not specified");
  d.type = Albums::root_index(args["Type"].get_string().str());
  if (d.type == Albums::roots_end()) throw comm::not_found_error(unknown_type);
  return d;
}

json::value UI_AlbumTrees::createAlbumsFromAlbum(UI& ui, const json::value& args) {
  const handler_log log("createAlbumsFromAlbum");
  const std::optional<std::int64_t> max_depth = max_depth_of(args);
  // 0 or below copies, 1 moves what the destination accepted, and 2 or more clears the source of
  // the refused photos too. A value that is no integer counts as 0.
  const std::int32_t move_policy = UI_Albums::low_bits(args["MovePolicy"]);
  const std::int32_t conflict_policy = UI_Albums::conflict_policy(args);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  const dba::larger_page_cache cache(*db, dba::larger_page_cache::edit_kib);
  dba::unique_transaction tr(*db);
  Data::undo_state::record undo(ui.undo_state());
  Albums albums(*db);
  const destination dest = destination_of(ui, args, *db, undo, "type not found");

  // The source: one album's tree, or every album of a type.
  std::optional<AlbumId> source;
  const Albums::album_root* source_type = nullptr;
  if (given(args, "SourceAlbumId")) {
    source = Data::id_from_json<AlbumId>(args["SourceAlbumId"]);
    source_type = &UI_Albums::stored_type(UI_Albums::album_type_of(albums, *source));
  } else {
    source_type = Albums::root_index(args["SourceType"].get_string().str());
    if (source_type == Albums::roots_end()) throw comm::not_found_error("type not found");
  }
  // Both pointers come from the one table behind Albums::root_index, so comparing addresses
  // compares types.
  if (source_type == dest.type)
    throw std::logic_error("source and destination may not be same type");

  std::set<AlbumId> candidates;  // the source albums, S included
  std::string where;
  std::vector<sql_bound> binds;
  if (source) {
    candidates = *albums.get_descendants(*source);
    where = "albumid IN (" + id_list(candidates) + ")";
    // The source joins only after `where` was built. It is therefore missing from `selected`, its
    // path is empty, and its own photos go straight to the destination album, while the link query
    // below still reads them.
    candidates.insert(*source);
  } else {
    where = "album_type = ? AND _df IS NULL";
    // This one value serves both queries below. With a source album neither query has a
    // placeholder and `binds` stays empty.
    binds.push_back(source_type->type);
  }
  std::map<std::int64_t, source_album> selected;
  each_row(*db, "SELECT albumid, album_parentid, album_name FROM main.albums WHERE " + where + ";",
           binds, [&](sqlite::statement& s) {
             source_album a;
             if (!is_null_at(s, 1)) a.parent = int_at(s, 1);
             a.name = text_at(s, 2);
             selected.emplace(int_at(s, 0), std::move(a));
             if (!source) candidates.insert(AlbumId(int_at(s, 0)));
           });

  // An album without photos gets no group, so its name is used only as part of the path of a
  // sub-album that has some.
  std::map<AlbumId, std::set<ImageId>> groups;
  each_row(*db,
           "SELECT albumid, imageid FROM main.album_images WHERE albumid IN (" +
               (source ? id_list(candidates)
                       : "SELECT albumid FROM main.albums WHERE album_type = ? AND _df IS NULL") +
               ");",
           binds, [&](sqlite::statement& s) {
             groups[AlbumId(int_at(s, 0))].insert(ImageId(int_at(s, 1)));
           });

  AlbumCreator creator(tr, *dest.type, dest.album);
  AlbumsImages links(*db);
  std::size_t not_copied = 0;
  for (const auto& [album, photos] : groups) {
    album_path path = path_of(album.value, selected);
    // Cut paths may coincide. At depth 1 Rome 2009 with photos 1,2 and its sub-album Day one with
    // 2,3 both give the path Rome 2009, which ends up with 1,2,3.
    cut(path, max_depth);
    const std::set<ImageId> refused = creator.build_tree(path, photos);
    // Refusals are added up per group, so a photo refused in two groups counts twice.
    not_copied += refused.size();
    if (move_policy <= 0) continue;
    // Policy 1 leaves the refused photos linked to their source album; a higher policy unlinks
    // them as well.
    std::set<ImageId> leaving = photos;
    if (move_policy == 1)
      for (const ImageId image : refused) leaving.erase(image);
    if (!leaving.empty()) links.remove_images(undo, album, leaving);
  }

  if (move_policy > 0) {
    if (move_policy == 1) {
      // An album that keeps a present photo stays, with its sub-albums and its ancestors: no
      // album that holds a present photo is deleted along with a parent.
      std::set<AlbumId> kept;
      // The accepted photos were unlinked above, so the links found here belong to refused ones.
      each_row(*db,
               "SELECT DISTINCT l.albumid FROM main.album_images l JOIN main.images i ON "
               "i.imageid = l.imageid WHERE i.present AND l.albumid IN (" +
                   id_list(candidates) + ");",
               {}, [&](sqlite::statement& s) { kept.insert(AlbumId(int_at(s, 0))); });
      for (const AlbumId album : kept) {
        for (const AlbumId below : *albums.get_descendants(album)) candidates.erase(below);
        // The climb stops at the first ancestor already taken out, because the pass that removed
        // it dealt with the albums above it too. If Child keeps a photo in Newer > Moved > Child,
        // then Child, Moved and Newer all leave `candidates`. The source has no row in `selected`,
        // so the climb goes no higher than it.
        for (std::optional<AlbumId> at = album; at && candidates.erase(*at);) {
          const auto row = selected.find(at->value);
          at = row != selected.end() && row->second.parent
                   ? std::optional<AlbumId>(AlbumId(*row->second.parent))
                   : std::nullopt;
        }
      }
    }
    // Under policy 1 this set has lost the albums that must stay; under a higher one it is the
    // whole source selection.
    if (!candidates.empty()) albums.update_subtree(undo, candidates);
  }

  creator.create_albums(undo, reuse_policy(conflict_policy));
  albums.update_albums_now();
  tr.commit();
  log.end();
  return reply(not_copied, undo);
}

json::value UI_AlbumTrees::createAlbumsFromFilesystem(UI& ui, const json::value& args) {
  const handler_log log("createAlbumsFromFilesystem");
  const std::optional<std::int64_t> max_depth = max_depth_of(args);
  const std::int32_t conflict_policy = UI_Albums::conflict_policy(args);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  const dba::larger_page_cache cache(*db, dba::larger_page_cache::edit_kib);
  dba::unique_transaction tr(*db);
  Data::undo_state::record undo(ui.undo_state());
  const destination dest = destination_of(ui, args, *db, undo, "invalid album type");

  // Paths are stored with "/" as their one separator; "\" and ":" are file-name characters.
  std::string prefix;
  if (given(args, "Prefix")) prefix = args["Prefix"].get_string().str();
  // With the slash, "trip" and "trip/" mean the same folder and "trip2/a.jpg" does not match.
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  ImagesFiles files(*db);
  // Escaping keeps % and _ in a folder name from acting as wildcards. The query only narrows the
  // rows; the exact test follows in the loop.
  const dba::sql_boolean condition =
      prefix.empty() ? dba::sql_boolean::constant(true)
                     : dba::like_escaped(files.file_path, dba::like_escape(prefix) + "%");

  // Folders whose paths are equal after the cut share one group, and a parent path sorts before
  // the paths below it.
  std::map<album_path, std::set<ImageId>> groups;
  const std::uint32_t rows = dba::select_set(files.file_path, files.imageid).select(condition);
  for (std::uint32_t row = 0; row < rows; ++row) {
    files.set_row(row);
    const std::string file = files.file_path.get().string();
    if (file.empty() || file.front() == '/') continue;  // only files inside the library folder
    const std::size_t slash = file.rfind('/');
    // The slash stays on so that a file directly in the prefix folder still passes starts_with:
    // "trip/p2.jpg" gives "trip/", which the prefix "trip/" reduces to nothing, meaning the
    // destination itself.
    std::string folder = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
    // LIKE ignores letter case: the prefix must match exactly.
    if (!prefix.empty()) {
      if (!folder.starts_with(prefix)) continue;
      folder.erase(0, prefix.size());
    }
    album_path path;
    if (!folder.empty()) {
      folder.pop_back();
      for (std::size_t start = 0;;) {
        const std::size_t end = folder.find('/', start);
        // For "trip/day1" the first round takes 4 characters from 0, the second starts at 5 and
        // finds no slash. `end - start` is then a huge count, which substr limits to the rest of
        // the text.
        path.push_back(folder.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    cut(path, max_depth);
    groups[path].insert(files.imageid.get());
  }

  AlbumCreator creator(tr, *dest.type, dest.album);
  std::size_t not_copied = 0;
  for (const auto& [path, photos] : groups) not_copied += creator.build_tree(path, photos).size();
  // Runs once after the last build_tree, so that the groups are complete when the albums are made.
  creator.create_albums(undo, reuse_policy(conflict_policy));
  Albums(*db).update_albums_now();
  tr.commit();
  log.end();
  return reply(not_copied, undo);
}

}  // namespace Logic
