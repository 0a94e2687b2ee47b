// The order of the images inside one album: moving a group of them before another image or to
// the end by new image_position values (a larger position comes earlier), with undo.
//
// Positions come back from the client in undo arguments, so every step of the arithmetic is
// checked: a result outside 64 bits refuses the reorder before anything is written.
#include <list>
#include <optional>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/table_operations.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"

namespace Data::Lib {
namespace {

// Distance between newly made positions. It leaves room to place images between two neighbours
// later without shifting others.
constexpr std::int64_t step = 256;
constexpr const char* before_missing = "image not found (BeforeId)";
constexpr const char* out_of_range = "image position out of range";

// On overflow r holds the wrapped value, so the checked helpers depend on refuse_edit not
// returning.
std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) operations()->refuse_edit(out_of_range);
  return r;
}
std::int64_t sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) operations()->refuse_edit(out_of_range);
  return r;
}
std::int64_t mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) operations()->refuse_edit(out_of_range);
  return r;
}

// An empty old_position means the row has none stored; an empty new_position at the end means the
// row is not written.
struct entry {
  ImageId image;
  std::optional<std::int64_t> old_position;
  std::optional<std::int64_t> new_position;
};
using entry_list = std::list<entry>;

}  // namespace

// Splits the album's rows into moved and other, gives positions around the anchor, splices the
// moved ones in before it and writes only the changes. Without `before` the anchor is the end of
// the list. Ids that are not in the album are ignored.
void AlbumsImages::reorderImages(undo_state::record& undo, AlbumId album,
                                 boost::optional<ImageId> before, const std::set<ImageId>& images) {
  const dba::db_sqlite db = database();
  entry_list moved;
  entry_list other;
  // List iterators, end() included, survive push_back and splice, so the anchor stays valid
  // throughout.
  auto anchor = other.end();
  {
    AlbumsImagesWithImages rows(db);
    const std::uint32_t n = dba::select_set(rows.imageid, rows.AlbumsImages::image_position)
                                .select(rows.AlbumsImages::albumid == album,
                                        dba::sql_boolean::constant(true), rows.album_order);
    bool null_found = false;
    for (std::uint32_t row = 0; row < n; ++row) {
      rows.set_row(row);
      const auto& ai = static_cast<AlbumsImages&>(rows);
      // Rows without a position must come last: the loops below stop at the first one and treat
      // those before it as numbered.
      TD_ASSERT(!null_found || ai.image_position.is_null());
      null_found = ai.image_position.is_null();
      entry e{rows.imageid.get(), ai.image_position, std::nullopt};
      if (images.contains(e.image)) {
        moved.push_back(e);
      } else {
        other.push_back(e);
        if (before && e.image == *before) anchor = std::prev(other.end());
      }
    }
  }
  // Also reached when `before` is itself among the moved images, since it then never enters
  // `other`.
  if (before && anchor == other.end()) operations()->refuse_missing(before_missing);

  const auto count = static_cast<std::int64_t>(moved.size() + other.size());
  // Centres made-up positions near zero: four images give 512, so an unnumbered album would run
  // 256, 0, -256, -512.
  const std::int64_t base = mul(count, step) / 2;
  std::int64_t v = base;
  // Everything ahead of the anchor needs a number, or it would sort behind the moved images.
  // Stored ones stay; 700 followed by none becomes 700, 444.
  for (auto it = other.begin(); it != anchor; ++it) {
    v = it->old_position ? *it->old_position : sub(v, step);
    it->new_position = v;
  }
  for (auto it = anchor; it != other.end() && it->old_position; ++it)
    it->new_position = it->old_position;

  if (anchor != other.end() && anchor->old_position) {
    const auto m = static_cast<std::int64_t>(moved.size());
    // Nothing precedes the anchor, so the moved images stack above it: two before position 100 get
    // 612 and 356.
    if (anchor == other.begin()) {
      v = add(*anchor->old_position, mul(m, step));
      for (entry& e : moved) {
        e.new_position = v;
        v = sub(v, step);
      }
    } else {
      const std::int64_t p = *std::prev(anchor)->new_position;
      // Pushes the anchor and its followers down just far enough to leave m free integers below p.
      // With p = 10, followers 9 and 8 and two moved images, they become 7 and 6.
      v = sub(p, m);
      for (auto it = anchor; it != other.end() && it->new_position && *it->new_position >= v;
           ++it) {
        v = sub(v, 1);
        it->new_position = v;
      }
      // The gap is negative and at least m + 1 wide, so the moved images get distinct values. From
      // 512 to 256 with three images they are 448, 384 and 320.
      const std::int64_t gap = sub(*anchor->new_position, p);
      std::int64_t k = 0;
      for (entry& e : moved) e.new_position = add(p, mul(++k, gap) / (m + 1));
    }
  }
  other.splice(anchor, moved);

  v = base;
  // Numbers the moved images when the anchor has no position or is the end, each 256 below its
  // predecessor.
  for (auto it = other.begin(); it != anchor; ++it) {
    if (!it->new_position) it->new_position = sub(v, step);
    v = *it->new_position;
  }
  if (anchor != other.end() && !anchor->new_position) anchor->new_position = sub(v, step);

  json::value args = json::value::make_array();
  args.push_back(Lib::id_to_json(album));
  for (const entry& e : other) {
    // Unchanged rows are neither written nor put in the undo.
    if (!e.new_position || e.new_position == e.old_position) continue;
    image_position.set(*e.new_position);
    if (update(imageid == e.image && albumid == album) == 0) continue;
    json::value pair = json::value::make_array();
    pair.push_back(Lib::id_to_json(e.image));
    // The arguments are flat, the album followed by pairs, such as [1, [10, 5], [11, null]].
    pair.push_back(e.old_position ? json::value(*e.old_position) : json::value());
    args.push_back(std::move(pair));
  }
  undo.add_fn(db, args, &AlbumsImages::update_order);
}

void AlbumsImages::update_order(const dba::db_sqlite& db, const json::value& args) {
  const json::array_type& arr = args.get_array();
  TD_ASSERT(!arr.empty());
  const AlbumId album = id_from_json<AlbumId>(arr.at(0));
  AlbumsImages table(db);
  for (auto it = std::next(arr.begin()); it != arr.end(); ++it) {
    const json::array_type& pair = it->get_array();
    TD_ASSERT(pair.size() == 2);
    const ImageId image = id_from_json<ImageId>(pair.at(0));
    if (pair.at(1).is_null())
      table.image_position.set_null();
    else
      table.image_position.set(pair.at(1).get_integer());
    // A membership that has gone since the reorder is logged and skipped, so the remaining
    // positions are still restored.
    if (table.update(table.imageid == image && table.albumid == album) != 1)
      TD_LOG(applog::WARNING) << "AlbumsImages record (" << album.value << "," << image.value
                              << ") not found";
  }
}

}  // namespace Data::Lib
