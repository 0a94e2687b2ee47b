// "photos" of the peer protocol: a photo query in the UI's query language, answered with the
// photos the peer may see, plain or grouped by the albums the query names.
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/peers/peer_state.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_query.hpp"
#include "applog/logger.hpp"

namespace Logic {
namespace peer_state_photos {

using namespace Data::Lib;

// The columns of a detail level (image_json writes one member for each), and `extra`.
template <class... Extra>
dba::select_set level_columns(Images& t, std::int64_t level, Extra&... extra) {
  if (level == 0) return dba::select_set(t.imageid, extra...);
  if (level == 1) {
    return dba::select_set(t.imageid, t.image_date, t.image_date_precision, t.image_date_orig,
                           t.caption, t.add_date, t.serial_number, extra...);
  }
  return dba::select_set(t.imageid, t.image_date, t.image_date_precision, t.image_date_orig,
                         t.caption, t.add_date, t.serial_number, t.image_width, t.image_height,
                         t.manipulations, t.file_size, t.file_hash, extra...);
}

// An integer member in 0..2; `fallback` when it is absent or of another kind.
std::int64_t level_of(const json::value& args, const char* key, std::int64_t fallback) {
  const std::int64_t level = args[key].get_integer_or(fallback);
  if (level < 0 || level > 2) throw std::domain_error(std::string("invalid value for ") + key);
  return level;
}

json::value photo_object(const Images& t) {
  json::object_type record;
  t.image_json(record, false, t.imageid.get());
  return json::value(std::move(record));
}

// The albums a query names: "albumid" or else "albumids", and every branch ("branchids" or else
// "branchid") with all that lies below it.
std::set<AlbumId> named_albums(const json::array_type& terms, Albums& tree) {
  std::set<AlbumId> named;
  std::set<AlbumId> branches;
  for (const json::value& term : terms) {
    const json::object_type& o = term.get_object();
    if (o.count("albumid")) {
      named.insert(json_to_id<AlbumId>(term["albumid"]));
    } else if (o.count("albumids")) {
      const std::set<AlbumId> listed = read_ids<AlbumId>(term["albumids"]);
      named.insert(listed.begin(), listed.end());
    }
    if (o.count("branchids")) {
      const std::set<AlbumId> listed = read_ids<AlbumId>(term["branchids"]);
      branches.insert(listed.begin(), listed.end());
    } else if (o.count("branchid")) {
      branches.insert(json_to_id<AlbumId>(term["branchid"]));
    }
  }
  for (const AlbumId b : branches) {
    named.insert(b);
    const auto below = tree.get_descendants(b);
    named.insert(below->begin(), below->end());
  }
  return named;
}

struct album_record {
  std::string type;
  std::string name;
  std::optional<AlbumId> stored_parent;
  std::optional<AlbumId> parent;  // only when the parent is named too
  json::value path = json::value::make_array();
  json::array_type photos;
};

json::value grouped_photos(const dba::db_sqlite& db, const json::array_type& terms,
                           std::int64_t level, std::int64_t membership,
                           const PeerState::permission_context& seen) {
  Albums albums(db);
  const std::set<AlbumId> named = named_albums(terms, albums);
  TD_LOG(applog::DEBUG) << "creating album records";
  std::map<AlbumId, album_record> records;
  const std::uint32_t n =
      dba::select_set(albums.albumid, albums.album_parentid, albums.album_type, albums.album_name)
          .select(dba::in_values(albums.albumid, named));
  for (std::uint32_t i = 0; i < n; ++i) {
    albums.set_row(i);
    album_record r;
    r.type = albums.album_type.is_null() ? std::string() : albums.album_type.get();
    r.name = albums.album_name.is_null() ? std::string() : albums.album_name.get();
    if (!albums.album_parentid.is_null()) r.stored_parent = albums.album_parentid.get();
    records.emplace(albums.albumid.get(), std::move(r));
  }
  TD_LOG(applog::DEBUG) << "making into hierarchy";
  for (auto& [id, r] : records)
    if (r.stored_parent && records.count(*r.stored_parent)) r.parent = r.stored_parent;
  TD_LOG(applog::DEBUG) << "assigning album path";
  for (auto& [id, r] : records) {
    // A parent cycle (a damaged tree) ends the walk once every record has been passed.
    const album_record* at = &r;
    for (std::size_t steps = 0; at && steps <= records.size(); ++steps) {
      r.path.push_back(json::value(at->name));
      at = at->parent ? &records.at(*at->parent) : nullptr;
    }
  }

  TD_LOG(applog::DEBUG) << "query images";
  AlbumsImagesWithImages t(db);
  AlbumsImages& link = t;
  Images& image = t;
  const image_query<AlbumsImagesWithImages> query(t, terms, *seen.permissions,
                                                  seen.peer.peer_account, seen.peer.peer_groups);
  // Within an album, photos in date order.
  const std::uint32_t rows = level_columns(image, level, link.albumid)
                                 .select(query.condition() && dba::in_values(link.albumid, named) &&
                                             seen.album_filter(link.albumid),
                                         dba::sql_boolean::constant(true), image.default_order);
  for (std::uint32_t i = 0; i < rows; ++i) {
    t.set_row(i);
    const AlbumId album = link.albumid.get();
    const auto found = records.find(album);
    if (found == records.end()) continue;
    album_record& r = found->second;
    json::value photo = photo_object(image);
    photo["AlbumId"] = Data::id_to_json(album);
    if (r.photos.empty() || membership == 2) {
      photo["AlbumParentId"] = r.parent ? Data::id_to_json(*r.parent) : json::value();
      photo["AlbumName"] = json::value(r.name);
      photo["AlbumPath"] = r.path;
    }
    r.photos.push_back(std::move(photo));
  }

  // Groups by type, then name (bytes), then album id.
  std::map<std::tuple<std::string, std::string, AlbumId>, const album_record*> index;
  for (const auto& [id, r] : records) index.emplace(std::make_tuple(r.type, r.name, id), &r);
  json::array_type result;
  for (const auto& [key, r] : index)
    for (const json::value& photo : r->photos) result.push_back(photo);
  return json::value(std::move(result));
}

}  // namespace peer_state_photos

json::value PeerState::photos(const json::value& args) const {
  using namespace peer_state_photos;
  // The arguments are read between the two halves of read_library: a peer not recognised is
  // answered an empty array whatever it asks, and bad arguments are refused before the library.
  std::shared_ptr<const peer_context> who = recognised_peer();
  if (!who) return json::value::make_array();
  const std::int64_t level = level_of(args, "requestedDetails", 2);
  const std::int64_t membership = level == 0 ? 0 : level_of(args, "albumMembership", 0);
  const json::array_type& terms = args["Query"].get_array();

  TD_LOG(applog::DEBUG) << "photos start";
  const library_read read(std::move(who));
  const std::shared_ptr<dba::db_sqlite>& db = read.db;
  const permission_context& seen = read.seen;
  if (!seen.permissions) return json::value::make_array();

  json::value result;
  if (membership != 0) {
    result = grouped_photos(*db, terms, level, membership, seen);
  } else {
    Images t(*db);
    const image_query<Images> query(t, terms, *seen.permissions, seen.peer.peer_account,
                                    seen.peer.peer_groups);
    const std::uint32_t n = level_columns(t, level).select(
        query.condition(), dba::sql_boolean::constant(true), t.default_order);
    json::array_type photos;
    photos.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      t.set_row(i);
      photos.push_back(level == 0 ? Data::id_to_json(t.imageid.get()) : photo_object(t));
    }
    result = json::value(std::move(photos));
  }
  TD_LOG(applog::DEBUG) << "photos complete";
  return result;
}

}  // namespace Logic
