// "albums" of the peer protocol: the albums that hold, in themselves or below, a photo the peer
// may see, with optional counts and the hierarchical order.
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/peers/peer_state.hpp"
#include "TDEngine/ui_core/album_listing.hpp"
#include "TDEngine/ui_core/ui_sql.hpp"
#include "applog/logger.hpp"
#include "dba/aggregate.hpp"

namespace Logic {
namespace peer_state_albums {

using namespace Data::Lib;

// Above this many albums the visibility query reads every album instead of naming them.
constexpr std::size_t max_listed_albums = 500;

// One selected album on its way from the query to the reply. The plain id and parent are kept
// beside the JSON because the visibility pass and the final placement need them; parent stays
// empty for a NULL album_parentid.
struct album_row {
  std::int64_t id;
  std::optional<std::int64_t> parent;
  json::value album;
};

}  // namespace peer_state_albums

// Works in two passes: the first query builds a JSON object for every requested album, the second
// finds which albums in their subtrees hold a photo the peer may see, and rows without one are
// dropped before placement.
json::value PeerState::albums(const json::value& args) const {
  using namespace peer_state_albums;
  const std::unique_ptr<const library_read> read = read_library();
  if (!read) return json::value::make_array();
  const std::shared_ptr<dba::db_sqlite>& db = read->db;
  const permission_context& seen = read->seen;

  const bool image_counts = args["ImageCounts"].get_boolean_or(false);
  const bool album_counts = args["AlbumCounts"].get_boolean_or(false);
  const album_choice choice = choose_albums(args, *db);
  bool nested = false;
  const std::string order = request_order(args, choice, nested);

  std::vector<album_row> rows;
  std::set<AlbumId> selected;
  // The callback reads columns by position, so the SELECT list and the indexes 0 to 4 must change
  // together. rows keeps the query's order, and the albums reach placement in that order.
  each_row(*db,
           "SELECT albumid, album_parentid, album_type, album_name, serial_number FROM "
           "main.albums WHERE _df IS NULL AND (" +
               choice.where + ")" + (order.empty() ? "" : " ORDER BY " + order) + ";",
           choice.binds, [&](sqlite::statement& s) {
             album_row r{int_at(s, 0), {}, json::value::make_object()};
             if (!is_null_at(s, 1)) r.parent = int_at(s, 1);
             json::value& a = r.album;
             a["AlbumId"] = Data::id_to_json(AlbumId(r.id));
             a["ParentId"] = r.parent ? Data::id_to_json(AlbumId(*r.parent)) : json::value();
             a["Name"] = is_null_at(s, 3) ? json::value() : json::value(text_at(s, 3));
             a["Type"] = is_null_at(s, 2) ? json::value() : json::value(text_at(s, 2));
             a["SN"] = json::value(int_at(s, 4));
             selected.insert(AlbumId(r.id));
             rows.push_back(std::move(r));
           });
  if (rows.empty()) return json::value::make_array();

  // Every direct child of a selected album, and the albums whose photos make it visible.
  Albums tree(*db);
  std::map<AlbumId, std::vector<std::pair<AlbumId, std::set<AlbumId>>>> children_of;
  std::set<AlbumId> reach(selected);
  // Each child keeps its own subtree so that ChildCount counts direct children, not descendants.
  // With album 1 over 2 and 2 over 3, selecting 1 gives children_of[1] = {(2, {2, 3})} and reach =
  // {1, 2, 3}.
  for (const AlbumId a : selected) {
    auto& children = children_of[a];
    for (const AlbumId c : *tree.get_children(a)) {
      std::set<AlbumId> below{c};
      for (const AlbumId d : *tree.get_descendants(c)) below.insert(d);
      reach.insert(below.begin(), below.end());
      children.emplace_back(c, std::move(below));
    }
  }

  AlbumsImagesWithImages links(*db);
  AlbumsImages& membership = links;
  Images& image = links;
  const dba::sql_boolean visible_photo = seen.visible_in_album(image, membership.albumid);
  // The constant only widens the read: albums outside reach may then enter holding, but the loop
  // below looks up ids from reach alone, so the answer is the same. 500 albums are still named,
  // 501 are not.
  const dba::sql_boolean in_reach = reach.size() <= max_listed_albums
                                        ? dba::in_values(membership.albumid, reach)
                                        : dba::sql_boolean::constant(true);
  std::set<AlbumId> holding;  // albums holding a visible photo themselves
  const std::uint32_t n = dba::distinct(membership.albumid).select(visible_photo && in_reach);
  for (std::uint32_t i = 0; i < n; ++i) {
    links.set_row(i);
    holding.insert(membership.albumid.get());
  }

  // Counts cover visible photos directly in a selected album. An album kept only for what lies
  // below it has no entry here and gets ImageCount 0.
  std::map<AlbumId, std::int64_t> counts;
  if (image_counts) {
    dba::aggregate<std::uint32_t, dba::aggregate_count> count{membership.imageid};
    const std::uint32_t m =
        dba::select_set(membership.albumid, count)
            .select(visible_photo && dba::in_values(membership.albumid, selected));
    for (std::uint32_t i = 0; i < m; ++i) {
      links.set_row(i);
      counts[membership.albumid.get()] = count.get();
    }
  }

  TD_LOG(applog::DEBUG) << "albums: compiling results";
  album_nesting placement(nested);
  for (album_row& r : rows) {
    const AlbumId id(r.id);
    std::int64_t visible_children = 0;
    // A child counts once, selected or not, as soon as one album in its subtree is in holding.
    // With holding = {3} and child 2 with subtree {2, 3}, visible_children becomes 1.
    for (const auto& [child, below] : children_of[id]) {
      for (const AlbumId d : below) {
        if (holding.count(d)) {
          ++visible_children;
          break;
        }
      }
    }
    if (!holding.count(id) && visible_children == 0) continue;
    json::value& a = r.album;
    if (image_counts) {
      const auto c = counts.find(id);
      a["ImageCount"] = json::value(c == counts.end() ? 0 : c->second);
    }
    // A ChildCount above zero is written even when AlbumCounts was not asked for; that argument
    // only adds the zeros.
    if (visible_children > 0 || album_counts) a["ChildCount"] = json::value(visible_children);
    placement.add(r.id, r.parent, std::move(a));
  }
  json::value result = placement.finish();
  TD_LOG(applog::DEBUG) << "albums: done";
  return result;
}

}  // namespace Logic
