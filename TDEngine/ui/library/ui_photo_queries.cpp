/*
 * Answers the UI's photo queries: listings, a check whether one photo matches a query, and counts.
 * run_photos turns the request into a photos_request and, under one shared transaction, runs
 * list_photos on the album join or the plain image table. list_photos selects the photos, fetches
 * paths and albums with separate queries, and hands each photo to an output object: whole_listing
 * builds JSON at once, streamed_listing keeps plain values and builds each record as the reply is
 * pulled. Outputs expect reserve first, then id or record per photo, then one take or reply.
 */
#include "TDEngine/ui/library/ui_photo_queries.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/variable_precision_date.hpp"
#include "TDEngine/ui/library/ui_photo_files.hpp"
#include "TDEngine/ui/method_table.hpp"
#include "TDEngine/ui/ui_handler_log.hpp"
#include "TDEngine/ui/ui_ids.hpp"
#include "TDEngine/ui/ui_methods.hpp"
#include "TDEngine/ui/ui_query.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"
#include "icache/manipulations.hpp"
#include "json/pull_types.hpp"

namespace Logic {
namespace {

using namespace Data::Lib;

// Above this many photos the pre-queries select by the main condition again; below it they
// name the photos found, so that a short page reads only its own rows.
constexpr std::size_t max_listed_ids = 1000;

struct photos_request {
  // 0 gives bare ids, 1 a short record, 2 the whole row; 2 also applies when the request names no
  // level.
  int level = 2;
  // Ordering keys in order of precedence, a leading "-" reversing one; when empty, the table's own
  // order applies.
  std::vector<std::string> order;
  json::value query;
  std::optional<AlbumId> album;
  // 0 or less: no paths; 1: only paths stored without a leading slash, as stored; above 1: the
  // full path of every file.
  std::int64_t path_level = 0;
  std::int64_t album_membership = 0;
  // Stays -1 unless the request gives a positive limit; SQLite takes a negative LIMIT as no limit.
  std::int32_t limit = -1;
};

// An integer member, or 0 for a member of any other kind.
std::int64_t integer_or_zero(const json::value& args, const char* key) {
  return args[key].get_integer_or(0);
}

// Lets the templates below use the album position and album id, which exist only on the joined
// table, inside "if constexpr" branches.
template <class Table>
constexpr bool is_album_table = std::is_same_v<Table, AlbumsImagesWithImages>;

template <class Table>
dba::select_set detail_columns(Table& t, int level) {
  // The columns chosen here decide the members of a record: streamed_listing lists a member only
  // if its column was read. A column added to level 1 therefore shows up in the replies.
  if (level == 0) return dba::select_set(t.imageid, t.present);
  if (level == 1) {
    return dba::select_set(t.imageid, t.serial_number, t.image_date_orig, t.image_date_precision,
                           t.image_date, t.restore_flag, t.backup_flag, t.processed, t.hidden,
                           t.present);
  }
  return dba::select_set(static_cast<dba::detail::base&>(t));
}

// The column of an ordering key (without its "-"), or null for a key this table lacks.
template <class Table>
const dba::detail::selectable* order_column(Table& t, const std::string& key) {
  if (key == "date") return &t.image_date;
  if (key == "date_precision") return &t.image_date_precision;
  if (key == "date_original") return &t.image_date_orig;
  if (key == "date_added") return &t.add_date;
  if (key == "processed") return &t.processed;
  if (key == "hidden") return &t.hidden;
  // Has to be "if constexpr": Images has no AlbumsImages part, so a plain "if" would not compile
  // for it. Without an album the key "album" ends as an invalid ordering.
  if constexpr (is_album_table<Table>) {
    if (key == "album") return &t.AlbumsImages::image_position;
  }
  return nullptr;
}

// An order of at most the seven ordering columns (order_by is built from a fixed list).
dba::order_by order_of(const std::vector<dba::order_item>& i) {
  switch (i.size()) {
    case 0:
      return {};
    case 1:
      return {i[0]};
    case 2:
      return {i[0], i[1]};
    case 3:
      return {i[0], i[1], i[2]};
    case 4:
      return {i[0], i[1], i[2], i[3]};
    case 5:
      return {i[0], i[1], i[2], i[3], i[4]};
    case 6:
      return {i[0], i[1], i[2], i[3], i[4], i[5]};
    case 7:
      return {i[0], i[1], i[2], i[3], i[4], i[5], i[6]};
  }
  // Not reached while order_column knows seven columns and photo_order drops repeats. An eighth
  // key needs another case above.
  throw std::logic_error("too many ordering columns");
}

// Turns the request's keys into an order on t's columns. The items point at those columns, and
// repeats are found by comparing the pointers, so "date" and "-date" count as the same column and
// the first one wins.
template <class Table>
dba::order_by photo_order(Table& t, const std::vector<std::string>& keys) {
  if (keys.empty()) {
    if constexpr (is_album_table<Table>)
      return t.album_order;
    else
      return t.default_order;
  }
  std::vector<dba::order_item> items;
  const auto listed = [&](const dba::detail::selectable* column) {
    for (const dba::order_item& item : items)
      if (item.column == column) return true;
    return false;
  };
  for (const std::string& entry : keys) {
    const bool reversed = !entry.empty() && entry.front() == '-';
    const std::string key = reversed ? entry.substr(1) : entry;
    const dba::detail::selectable* column = order_column(t, key);
    if (!column) {
      TD_LOG(applog::WARNING) << "photos: invalid ordering '" << entry << "'";
      // A bad key costs only itself, not the request. If no key is valid, the order is left empty
      // rather than falling back to the table's default.
      continue;
    }
    // A column already sorted by cannot change the order again.
    if (listed(column)) continue;
    // The album's own order is its positions from the highest down.
    const bool descending = (key == "album") != reversed;
    // "date" gives false != false, ascending; "-date" gives false != true, descending; "album"
    // gives true != false, descending; "-album" gives true != true, ascending.
    items.emplace_back(*column, descending ? dba::descending : dba::ascending);
  }
  return order_of(items);
}

// Runs the listing and hands its photos to `out`: out.reserve(n), then per photo out.id(ui's id)
// at level 0, or out.record(t, id, paths, albums) with the cursor on the photo.
template <class Table, class Out>
void list_photos(UI& ui, const dba::db_sqlite& db, const photos_request& r, Out& out) {
  // Works in two passes over one result: the first collects the ids for the path and album
  // queries, the second emits the photos in the selected order.
  Table t(db);
  dba::sql_boolean where = t.present;
  std::optional<image_query<Table>> query;
  if (!r.query.is_null()) {
    query.emplace(t, r.query.get_array());
    where = where && query->condition();
  }
  // The dereference relies on run_photos choosing the album table only when an album id was given.
  if constexpr (is_album_table<Table>) where = where && t.AlbumsImages::albumid == *r.album;

  const dba::order_by order = photo_order(t, r.order);
  const std::uint32_t n =
      detail_columns(t, r.level)
          .select(where, dba::sql_boolean::constant(true), order, dba::select_limit{r.limit, 0});

  // Level 0 replies hold nothing but ids, so both extra queries are skipped there whatever the
  // request asks.
  const bool paths = r.level > 0 && r.path_level > 0;
  const bool albums = r.level > 0 && r.album_membership > 0;
  std::vector<ImageId> found;
  if (paths || albums) {
    found.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      t.set_row(i);
      found.push_back(t.imageid.get());
    }
  }
  // The photos the pre-queries cover, as a condition on an image-id column.
  const auto covered = [&](const auto& column) {
    // With 50 photos found, the 50 ids are named; with 5000, the main condition runs again as a
    // subquery. The subquery carries no limit, so a request limited to 2000 of 10000 photos loads
    // entries for all 10000; the surplus stays in the maps and is never emitted.
    if (found.size() <= max_listed_ids) return dba::in_values(column, found);
    return dba::in_subquery(column, dba::select_set(t.imageid).sql(where));
  };

  // Keyed by the raw image id, since the file rows come in no order tied to the listing; a photo
  // with several files collects several paths.
  std::unordered_map<std::int64_t, json::array_type> paths_of;
  if (paths) {
    ImagesFiles files(db);
    const std::uint32_t rows = dba::select_set(files).select(covered(files.imageid));
    for (std::uint32_t i = 0; i < rows; ++i) {
      files.set_row(i);
      const std::string& stored = files.file_path.get().native();
      const bool rooted = !stored.empty() && stored.front() == '/';
      // At level 1 a stored "/a/b.jpg" is skipped and "a/b.jpg" is returned as it stands; at
      // higher levels both are returned through full_path().
      if (r.path_level == 1) {
        if (!rooted) paths_of[files.imageid.get().value].push_back(json::value(stored));
      } else {
        paths_of[files.imageid.get().value].push_back(json::value(files.full_path()));
      }
    }
  }
  std::unordered_map<std::int64_t, json::array_type> albums_of;
  if (albums) {
    AlbumsImagesWithAlbums links(db);
    // One row per pair of photo and album, so a photo in three albums adds three ids to its list.
    // This covers all its albums, not just the one being listed.
    const std::uint32_t rows = dba::select_set(links.AlbumsImages::imageid, links.albumid)
                                   .select(covered(links.AlbumsImages::imageid));
    for (std::uint32_t i = 0; i < rows; ++i) {
      links.set_row(i);
      albums_of[links.AlbumsImages::imageid.get().value].push_back(
          id_for_ui(ui, links.albumid.get()));
    }
  }
  TD_LOG(applog::DEBUG) << "photos queried";

  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    // The pre-query pass left the cursor on the last photo, so it is set again before any column
    // is read.
    t.set_row(i);
    const ImageId id = t.imageid.get();
    if (r.level == 0) {
      out.id(id_for_ui(ui, id));
      continue;
    }
    // A photo is listed once, so its entries can be handed over.
    std::optional<json::value> photo_paths, photo_albums;
    // operator[] creates a missing entry, so a photo without files gets an empty list, whereas a
    // request that did not ask for paths gets no list at all.
    if (paths) photo_paths.emplace(std::move(paths_of[id.value]));
    if (albums) photo_albums.emplace(std::move(albums_of[id.value]));
    out.record(t, id, std::move(photo_paths), std::move(photo_albums));
  }
}

// The whole listing as one value: ids, or the photo records of Images::image_json.
class whole_listing {
 public:
  void reserve(std::uint32_t n) { result_.reserve(n); }
  void id(json::value v) { result_.push_back(std::move(v)); }
  void record(const Images& t, ImageId id, std::optional<json::value> paths,
              std::optional<json::value> albums) {
    json::object_type record;
    // Writes the members the table itself knows; the two lists below are added after it, under
    // keys that are absent when they were not requested.
    t.image_json(record, local_, id);
    if (paths) record[std::string_view("Paths")] = std::move(*paths);
    if (albums) record[std::string_view("Albums")] = std::move(*albums);
    result_.push_back(json::value(std::move(record)));
  }

  explicit whole_listing(bool local) : local_(local) {}
  // Empties the listing, so call it once, after the last photo.
  json::value take() { return json::value(std::move(result_)); }

 private:
  bool local_;
  json::array_type result_;
};

// The photo records of a listing, kept as the plain values of their members and made into
// objects one at a time as the reply is pulled: a large listing never holds all its records as
// objects.  Everything that can fail (reading the columns, the edited size) happens while the
// handler reads its rows; what the reply pulls later only assembles.  The records are those of
// whole_listing (Images::image_json, then "Paths" and "Albums").
class streamed_listing {
 public:
  explicit streamed_listing(bool local) : local_(local) {}

  // Only remembers the count: whether ids_ or rows_ needs the room is known when the first photo
  // arrives.
  void reserve(std::uint32_t n) { n_ = n; }
  void id(json::value v) {
    if (ids_.empty()) ids_.reserve(n_);
    ids_.push_back(std::move(v));
  }
  void record(const Images& t, ImageId id, std::optional<json::value> paths,
              std::optional<json::value> albums) {
    // The first photo fixes the member set for the whole listing. members_ always gets at least
    // the image id there, so this runs once.
    if (members_.empty()) choose_members(t, paths.has_value(), albums.has_value());
    photo_row& r = rows_.emplace_back();
    r.id = local_ ? Data::Lib::id_to_json(id) : Data::id_to_json(id);
    // Each member as Images::image_json writes it; its columns are read only when it is listed.
    if (listed(m_hidden)) read(r, m_hidden, t.hidden, r.hidden);
    // A null is stored as false, not as a null member, unlike "Hidden" above.
    if (listed(m_processed)) r.processed = !t.processed.is_null() && t.processed.get() != 0;
    // A null leaves the default 0, which assemble() treats as absent, so null and 0 both drop the
    // member. "Restore" works the same way.
    if (listed(m_backup) && !t.backup_flag.is_null()) r.backup = t.backup_flag.get();
    if (listed(m_restore) && !t.restore_flag.is_null()) r.restore = t.restore_flag.get();
    if (listed(m_image_date)) read(r, m_image_date, t.image_date, r.image_date);
    if (listed(m_original_image_date))
      read(r, m_original_image_date, t.image_date_orig, r.original);
    if (listed(m_date_precision)) read(r, m_date_precision, t.image_date_precision, r.precision);
    if (listed(m_sn)) read(r, m_sn, t.serial_number, r.sn);
    if (listed(m_add_date)) read(r, m_add_date, t.add_date, r.add_date);
    if (listed(m_caption) && !null_at(r, m_caption, t.caption))
      r.caption = stdx::const_string(t.caption.get());
    if (listed(m_file_size)) read(r, m_file_size, t.file_size, r.file_size);
    if (listed(m_file_hash) && !null_at(r, m_file_hash, t.file_hash))
      r.file_hash = stdx::const_string(t.file_hash.get());
    // choose_members lists both raw sizes or neither, so testing one is enough; each can still be
    // null by itself.
    if (listed(m_raw_width)) {
      read(r, m_raw_width, t.image_width, r.raw_width);
      read(r, m_raw_height, t.image_height, r.raw_height);
    }
    // Stands for the edited width and height too, which choose_members lists together with the
    // manipulations.
    if (listed(m_manipulations)) {
      // A null column becomes an empty array, so this member is never null once listed.
      r.manipulations = t.manipulations.is_null() ? json::value::make_array()
                                                  : json::value(t.manipulations.get());
      if (t.image_width.is_null() || t.image_height.is_null()) {
        // One missing raw size makes both edited sizes null, as the edited size is computed from
        // the pair; the manipulations are still sent.
        r.nulls |= bit(m_width) | bit(m_height);
      } else {
        const cv::Size size = image_transformation::manipulated_size(
            cv::Size(t.image_width.get(), t.image_height.get()), r.manipulations);
        r.width = size.width;
        r.height = size.height;
      }
    }
    if (paths) r.paths = std::move(*paths);
    if (albums) r.albums = std::move(*albums);
  }

  // The reply: an array whose elements are made as they are pulled.
  json::value_puller reply() && {
    // Ids, or no photo at all: the elements are at hand.
    if (members_.empty()) return json::value_puller(json::value(std::move(ids_)));
    // Reads the row count before the move below empties rows_.
    json::array_puller out(static_cast<std::uint32_t>(rows_.size()));
    // The handler runs after this method has returned, so it shares ownership of the moved
    // listing; this object must not be used afterwards.
    auto state = std::make_shared<streamed_listing>(std::move(*this));
    out.set_handler(
        [state, next = std::size_t{0}]() mutable -> std::optional<json::value_puller> {
          // Ends the array after the last row; `next` lives in the handler, so a reply is read
          // through once from front to back.
          if (next == state->rows_.size()) return std::nullopt;
          photo_row& r = state->rows_[next++];
          const json::value record = state->assemble(r);
          // Frees the strings and lists of a row already sent, so memory shrinks while the reply
          // is pulled. assemble() has moved values out, so the row could not be used again anyway.
          r = photo_row();
          return json::value_puller(record);
        },
        true);
    return json::value_puller(out);
  }

 private:
  // The members a record may hold, in the byte order of their keys (the order of an object's
  // members).
  enum member : std::uint8_t {
    m_add_date,
    m_albums,
    m_backup,
    m_caption,
    m_date_precision,
    m_file_hash,
    m_file_size,
    m_height,
    m_hidden,
    m_image_date,
    m_image_id,
    m_manipulations,
    m_original_image_date,
    m_paths,
    m_processed,
    m_raw_height,
    m_raw_width,
    m_restore,
    m_sn,
    m_width,
    // Must stay last, as it sizes the arrays indexed by member. A new member needs its place here
    // and the same place in key(), plus its handling in choose_members, record and value_of; the
    // 32-bit masks leave room for 12 more.
    member_count
  };

  // Indexed by the enum's value, so both lists must keep the same order; a swap would send values
  // under the wrong names. The strings are built once and shared by all records.
  static const stdx::const_string& key(member m) {
    static const stdx::const_string keys[member_count] = {stdx::const_string("AddDate"),
                                                          stdx::const_string("Albums"),
                                                          stdx::const_string("Backup"),
                                                          stdx::const_string("Caption"),
                                                          stdx::const_string("DatePrecision"),
                                                          stdx::const_string("FileHash"),
                                                          stdx::const_string("FileSize"),
                                                          stdx::const_string("Height"),
                                                          stdx::const_string("Hidden"),
                                                          stdx::const_string("ImageDate"),
                                                          stdx::const_string("ImageId"),
                                                          stdx::const_string("Manipulations"),
                                                          stdx::const_string("OriginalImageDate"),
                                                          stdx::const_string("Paths"),
                                                          stdx::const_string("Processed"),
                                                          stdx::const_string("RawHeight"),
                                                          stdx::const_string("RawWidth"),
                                                          stdx::const_string("Restore"),
                                                          stdx::const_string("SN"),
                                                          stdx::const_string("Width")};
    return keys[m];
  }
  // m_add_date is 0 and gives 1; m_image_id is 10 and gives 1024.
  static std::uint32_t bit(member m) { return std::uint32_t{1} << m; }

  // One photo's member values; a member in `nulls` is null.  "Backup" and "Restore" are left
  // out when 0.
  struct photo_row {
    json::value id, manipulations, paths, albums;
    stdx::const_string caption, file_hash;
    boost::posix_time::ptime image_date, original, add_date;
    // The zero defaults matter for backup and restore: a row whose column was null or not read
    // keeps 0, and the member is left out.
    std::int64_t precision = 0, sn = 0, file_size = 0, backup = 0, restore = 0;
    std::int32_t raw_width = 0, raw_height = 0, width = 0, height = 0;
    std::uint32_t nulls = 0;
    bool hidden = false, processed = false;
  };

  template <class Column>
  static bool has(const Column& column) {
    // Asks whether the query read the column at all, which is different from its value being null:
    // an unread column gives no member, a null one gives a member that is null.
    return column.value().is_available();
  }
  bool listed(member m) const { return (listed_ & bit(m)) != 0; }
  template <class Column>
  static bool null_at(photo_row& r, member m, const Column& column) {
    // Marks the null in the row's mask and reports it, so the caller skips get(); the field then
    // keeps its default, which value_of never shows.
    if (!column.is_null()) return false;
    r.nulls |= bit(m);
    return true;
  }
  template <class Column, class T>
  static void read(photo_row& r, member m, const Column& column, T& into) {
    if (!null_at(r, m, column)) into = static_cast<T>(column.get());
  }

  // The members of every record: availability belongs to the columns a query read, so it is
  // the same on every row.  As in Images::image_json, the sizes need both raw sizes, and the
  // edited sizes and list need the list too.
  void choose_members(const Images& t, bool paths, bool albums) {
    bool may[member_count] = {};
    may[m_image_id] = true;
    may[m_hidden] = has(t.hidden);
    may[m_processed] = has(t.processed);
    may[m_backup] = has(t.backup_flag);
    may[m_restore] = has(t.restore_flag);
    may[m_image_date] = has(t.image_date);
    may[m_original_image_date] = has(t.image_date_orig);
    may[m_date_precision] = has(t.image_date_precision);
    may[m_sn] = has(t.serial_number);
    may[m_add_date] = has(t.add_date);
    may[m_caption] = has(t.caption);
    may[m_file_size] = has(t.file_size);
    may[m_file_hash] = has(t.file_hash);
    // Level 1 reads neither raw size, so all five size and manipulation members drop out there.
    const bool sizes = has(t.image_width) && has(t.image_height);
    may[m_raw_width] = may[m_raw_height] = sizes;
    may[m_width] = may[m_height] = may[m_manipulations] = sizes && has(t.manipulations);
    may[m_paths] = paths;
    may[m_albums] = albums;
    // Walking the enum upwards puts members_ in key order, and keeps listed_ and members_ holding
    // the same set: the mask for quick tests in record(), the list for assemble().
    for (std::uint8_t m = 0; m < member_count; ++m) {
      if (!may[m]) continue;
      listed_ |= bit(static_cast<member>(m));
      members_.push_back(static_cast<member>(m));
    }
    rows_.reserve(n_);
  }

  // Moves the id and the lists out of the row, so each member can be asked for only once.
  json::value value_of(photo_row& r, member m) const {
    // Comes before the switch so that a null is not sent as the field's default, such as 0 for a
    // missing file size.
    if (r.nulls & bit(m)) return json::value();
    switch (m) {
      case m_add_date:
        return time_to_json(r.add_date);
      case m_albums:
        return std::move(r.albums);
      case m_backup:
        return json::value(r.backup);
      case m_caption:
        return json::value(r.caption);
      case m_date_precision:
        return json::value(r.precision);
      case m_file_hash:
        return json::value(r.file_hash);
      case m_file_size:
        return json::value(r.file_size);
      case m_height:
        return json::value(std::int64_t{r.height});
      case m_hidden:
        return json::value(r.hidden);
      case m_image_date:
        return time_to_json(r.image_date);
      case m_image_id:
        return std::move(r.id);
      case m_manipulations:
        return std::move(r.manipulations);
      case m_original_image_date:
        return time_to_json(r.original);
      case m_paths:
        return std::move(r.paths);
      case m_processed:
        return json::value(r.processed);
      case m_raw_height:
        return json::value(std::int64_t{r.raw_height});
      case m_raw_width:
        return json::value(std::int64_t{r.raw_width});
      case m_restore:
        return json::value(r.restore);
      case m_sn:
        return json::value(r.sn);
      case m_width:
        return json::value(std::int64_t{r.width});
      case member_count:
        break;
    }
    return json::value();
  }

  // The record of `r`, taking its values.
  json::value assemble(photo_row& r) const {
    using item = json::object_type::value_type;
    // Sized for all members at once, so no count is needed beforehand; k counts the slots in use.
    std::array<item, member_count> room;
    std::size_t k = 0;
    for (const member m : members_) {
      // Decided per photo, since the values differ from row to row. A level 1 record without paths
      // and albums has nine members, or seven when both flags are 0.
      if ((m == m_backup && r.backup == 0) || (m == m_restore && r.restore == 0)) continue;
      room[k].first = key(m);
      room[k].second = value_of(r, m);
      ++k;
    }
    // Passes on just the first k slots; the rest are blank pairs and must not enter the object.
    return json::value(json::object_type::from_unordered(
        std::make_move_iterator(room.begin()),
        std::make_move_iterator(room.begin() + static_cast<std::ptrdiff_t>(k)),
        stdx::keep_duplicate::first));
  }

  bool local_;
  std::uint32_t n_ = 0;
  std::uint32_t listed_ = 0;
  std::vector<member> members_;
  std::vector<photo_row> rows_;
  // Level 0.
  json::array_type ids_;
};

// Reads the request, then fills `out` completely before the transaction ends, so whatever `out`
// produces later must not touch the database.
template <class Out>
void run_photos(UI& ui, const json::value& args, Out& out) {
  handler_log log("photos");
  photos_request r;
  if (const std::optional<std::int64_t> level = json_to_optional_int(args["requestedDetails"])) {
    // Throws before the library is opened, so a bad level costs no query.
    if (*level < 0 || *level > 2) throw std::invalid_argument("invalid value for requestedDetails");
    r.level = static_cast<int>(*level);
  }
  if (args["Order"].is_array()) {
    for (const json::value& key : args["Order"].get_array())
      r.order.emplace_back(key.get_string().view());
  }
  TD_LOG(applog::DEBUG) << "photos start";
  r.query = args["Query"];
  r.album = json_to_optional_id<AlbumId>(args["AlbumId"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  // Held across the photo, path and album queries, so that all three see the same state of the
  // library.
  dba::shared_transaction tr(*db);
  r.path_level = integer_or_zero(args, "localPathLevel");
  r.album_membership = integer_or_zero(args, "albumMembership");
  // An absent limit compares as less than 0 and, like 0 or a negative one, leaves -1 in place. A
  // limit of 5000000000 is cut to 2147483647 instead of wrapping in the cast.
  if (const std::optional<std::int64_t> limit = json_to_optional_int(args["Limit"]); limit > 0)
    r.limit = static_cast<std::int32_t>(
        std::min<std::int64_t>(*limit, std::numeric_limits<std::int32_t>::max()));

  if (r.album)
    list_photos<AlbumsImagesWithImages>(ui, *db, r, out);
  else
    list_photos<Images>(ui, *db, r, out);
  TD_LOG(applog::DEBUG) << "photos complete";
  log.end();
}

}  // namespace

// Gives the same records as photos_streamed, but holds the whole reply in memory.
json::value UI_PhotoQueries::photos(UI& ui, const json::value& args) {
  whole_listing out(ui.local);
  run_photos(ui, args, out);
  return out.take();
}

// The rows are all read before this returns, so errors in reading surface here and not in the
// middle of the reply; only the building of JSON objects is put off.
json::value_puller UI_PhotoQueries::photos_streamed(UI& ui, const json::value& args) {
  streamed_listing out(ui.local);
  run_photos(ui, args, out);
  return std::move(out).reply();
}

json::value UI_PhotoQueries::isPhotoInSearch(UI&, const json::value& args) {
  handler_log log("isPhotoInSearch");
  const ImageId image = json_to_id<ImageId>(args["ImageId"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction tr(*db);
  ImagesFiles files(*db);
  const image_query<ImagesFiles> query(files, args["Query"].get_array());
  log.end();
  // The query runs over file rows, so a photo with several files may be counted more than once;
  // any count above 0 means it matches. The id condition confines the count to this photo.
  return json::value(files.count(dba::select_set(files.imageid),
                                 query.condition() && files.imageid == image) != 0);
}

// Answers each requested name with one count, in the order asked, all inside one transaction so
// that the numbers agree with each other.
json::value UI_PhotoQueries::photosCounts(UI&, const json::value& args) {
  handler_log log("photosCounts");
  const json::value& hidden = args["Hidden"];
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction tr(*db);
  json::array_type result;
  for (const json::value& item : args["Items"].get_array()) {
    const std::string_view name = item.get_string().view();
    if (name == "present") {
      Images images(*db);
      result.push_back(json::value(std::int64_t{
          images.count(dba::select_set(images.imageid),
                       images.present && optional_bool_condition(hidden, images.hidden))}));
    } else if (name == "files") {
      ImagesWithFiles files(*db);
      result.push_back(
          json::value(std::int64_t{files.count(dba::select_set(files.ImagesFiles::imageid),
                                               optional_bool_condition(hidden, files.hidden))}));
    } else {
      // An unknown name yields null rather than being skipped, so that result i still belongs to
      // item i.
      result.push_back(json::value());
    }
  }
  log.end();
  return json::value(std::move(result));
}

void register_photo_query_methods(MethodTable& table) {
  using handler = json::value (*)(UI&, const json::value&);
  // Wraps a plain function for the table. The pointer is captured by value because `h` is gone
  // once this call returns, while the table calls the wrapper later.
  const auto any = [&](const char* name, handler h) {
    table.bind<UI>(name, [h](UI& ui, const json::value& a) { return h(ui, a); });
  };
  // The streamed form is the one bound to "photos"; it returns a puller, which the `handler` type
  // does not fit, so it bypasses the wrapper.
  table.bind<UI>("photos", &UI_PhotoQueries::photos_streamed);
  any("photosCounts", &UI_PhotoQueries::photosCounts);
  any("photoSummary", &UI_PhotoQueries::photosSummary);
  any("photosByDate", &UI_PhotoQueries::photosByDate);
  any("isPhotoInSearch", &UI_PhotoQueries::isPhotoInSearch);
  any("getPhotoThumbnail", &UI_PhotoFiles::getPhotoThumbnail);
  table.bind<UI>("getPhoto", &UI_PhotoFiles::getPhoto);
  any("duplicateImages", &UI_PhotoFiles::getDuplicateImages);
}

}  // namespace Logic
