/*
 * Turns a call's JSON arguments into selects on the photo library and the rows found into a JSON
 * answer. Both forms of the listing go through run_photos, which fills a photos_request, opens the
 * shared transaction and picks the table type by whether an album is given. list_photos then
 * selects the photos, gathers paths and albums with one extra query each, and feeds a
 * photo_listing row by row. The transaction ends when run_photos returns, so by then the listing
 * must hold whatever its answer needs. Membership and counts are separate, shorter handlers, and
 * the last function binds method names to handlers.
 */
#include "TDEngine/ui_library/ui_photo_queries.hpp"

#include <algorithm>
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
#include "TDEngine/data/photo_record.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "TDEngine/ui_core/ui_query.hpp"
#include "TDEngine/ui_library/ui_photo_files.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"
#include "json/pull_types.hpp"

namespace Logic {
namespace {

using namespace Data::Lib;

// Above this many photos the pre-queries select by the main condition again; below it they
// name the photos found, so that a short page reads only its own rows.
constexpr std::size_t max_listed_ids = 1000;

// The parsed arguments of a listing. The initial values are what an absent argument means: whole
// records, the table's own order, no album, no paths or albums, no limit.
struct photos_request {
  int level = 2;
  std::vector<std::string> order;
  json::value query;
  std::optional<AlbumId> album;
  // 0 or less asks for no paths, 1 for the relative ones as stored, and any higher number for the
  // full path of every file.
  std::int64_t path_level = 0;
  std::int64_t album_membership = 0;
  // A negative number means no limit. run_photos overwrites it only with a positive one, so a
  // "Limit" of 0 or -4 also lists everything.
  std::int32_t limit = -1;
};

// An integer member, or 0 for a member of any other kind.
std::int64_t integer_or_zero(const json::value& args, const char* key) {
  return args[key].get_integer_or(0);
}

// Tests of this must be if constexpr: the album columns exist only in the joined table, and the
// plain Images instantiation would not compile if it named them.
template <class Table>
constexpr bool is_album_table = std::is_same_v<Table, AlbumsImagesWithImages>;

// Level 0 reads little more than the id, level 1 a fixed set of short columns, and level 2 passes
// the table itself rather than a choice of its columns.
template <class Table>
dba::select_set detail_columns(Table& t, int level) {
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
  // Keys match by exact spelling, so "Date" is unknown. The pointer refers to a member of t, which
  // lets photo_order recognise a repeated column by its address.
  if (key == "date") return &t.image_date;
  if (key == "date_precision") return &t.image_date_precision;
  if (key == "date_original") return &t.image_date_orig;
  if (key == "date_added") return &t.add_date;
  if (key == "processed") return &t.processed;
  if (key == "hidden") return &t.hidden;
  if constexpr (is_album_table<Table>) {
    if (key == "album") return &t.AlbumsImages::image_position;
  }
  return nullptr;
}

// An order of at most the seven ordering columns (order_by is built from a fixed list).
dba::order_by order_of(const std::vector<dba::order_item>& i) {
  // photo_order drops repeated columns, so the size cannot exceed the number of distinct columns
  // order_column knows. A new key there needs another case here.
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
  throw std::logic_error("too many ordering columns");
}

// With no keys the table's own order applies. Keys that are all unknown leave the item list empty
// instead, which gives no ordering at all. As an example, ["-date","date","-date_precision"]
// becomes date descending, then precision descending, because the second "date" is dropped.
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
    // The empty check comes first because front() needs a character. An empty entry, or a lone
    // "-", ends up as an empty key and is skipped as unknown.
    const bool reversed = !entry.empty() && entry.front() == '-';
    const std::string key = reversed ? entry.substr(1) : entry;
    const dba::detail::selectable* column = order_column(t, key);
    // A bad key costs only itself: it is logged and the remaining keys still apply.
    if (!column) {
      TD_LOG(applog::WARNING) << "photos: invalid ordering '" << entry << "'";
      continue;
    }
    // A column already sorted by cannot change the order again.
    if (listed(column)) continue;
    // The album's own order is its positions from the highest down.
    const bool descending = (key == "album") != reversed;
    // For "album" the flag is true != false, so descending; for "-album" it is true != true, so
    // ascending. For "-date" it is false != true, so descending.
    items.emplace_back(*column, descending ? dba::descending : dba::ascending);
  }
  return order_of(items);
}

// Runs the listing and hands its photos to `out`: out.reserve(n), then per photo out.id(ui's id)
// at level 0, or out.record(t, id, paths, albums) with the cursor on the photo.
template <class Table, class Out>
void list_photos(UI& ui, const dba::db_sqlite& db, const photos_request& r, Out& out) {
  Table t(db);
  // Every listing starts from the present photos; query and album only narrow that further.
  dba::sql_boolean where = t.present;
  // Declared outside the if so that the query object lives as long as the condition taken from it
  // is in use.
  std::optional<image_query<Table>> query;
  // A null query means no restriction. Any other kind that is not an array makes get_array()
  // throw.
  if (!r.query.is_null()) {
    query.emplace(t, r.query.get_array());
    where = where && query->condition();
  }
  if constexpr (is_album_table<Table>) where = where && t.AlbumsImages::albumid == *r.album;

  const dba::order_by order = photo_order(t, r.order);
  const std::uint32_t n =
      detail_columns(t, r.level)
          .select(where, dba::sql_boolean::constant(true), order, dba::select_limit{r.limit, 0});

  // Level 0 sends bare ids, which have no place for these members, so the extra queries are not
  // run.
  const bool paths = r.level > 0 && r.path_level > 0;
  const bool albums = r.level > 0 && r.album_membership > 0;
  std::vector<ImageId> found;
  // This pass moves the cursor of t through all rows. The output loop below therefore sets the row
  // again for each photo.
  if (paths || albums) {
    found.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      t.set_row(i);
      found.push_back(t.imageid.get());
    }
  }
  // The photos the pre-queries cover, as a condition on an image-id column.
  const auto covered = [&](const auto& column) {
    // The subquery carries neither the order nor the limit. With a limit of 2000 on 5000 matches
    // it covers all 5000, which is harmless: entries are looked up by listed id, and the surplus
    // is never read.
    if (found.size() <= max_listed_ids) return dba::in_values(column, found);
    return dba::in_subquery(column, dba::select_set(t.imageid).sql(where));
  };

  std::unordered_map<std::int64_t, json::array_type> paths_of;
  if (paths) {
    ImagesFiles files(db);
    const std::uint32_t rows = dba::select_set(files).select(covered(files.imageid));
    for (std::uint32_t i = 0; i < rows; ++i) {
      files.set_row(i);
      const std::string& stored = files.file_path.get().native();
      const bool rooted = !stored.empty() && stored.front() == '/';
      // At level 1 a path starting with '/' is left out, so a photo with only such files ends up
      // with an empty list.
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
    const std::uint32_t rows = dba::select_set(links.AlbumsImages::imageid, links.albumid)
                                   .select(covered(links.AlbumsImages::imageid));
    for (std::uint32_t i = 0; i < rows; ++i) {
      links.set_row(i);
      // The ids take the connection's form here, so the listing needs no UI object for them later.
      albums_of[links.AlbumsImages::imageid.get().value].push_back(
          id_for_ui(ui, links.albumid.get()));
    }
  }
  TD_LOG(applog::DEBUG) << "photos queried";

  // Must come before the first id() or record(), since photo_listing sizes its vectors from this
  // number at that first call.
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    t.set_row(i);
    const ImageId id = t.imageid.get();
    if (r.level == 0) {
      out.id(id_for_ui(ui, id));
      continue;
    }
    // A photo is listed once, so its entries can be handed over.
    std::optional<json::value> photo_paths, photo_albums;
    // operator[] creates an empty array for a photo without entries, so a requested member shows
    // as [] while one not asked for is missing.
    if (paths) photo_paths.emplace(std::move(paths_of[id.value]));
    if (albums) photo_albums.emplace(std::move(albums_of[id.value]));
    out.record(t, id, std::move(photo_paths), std::move(photo_albums));
  }
}

// The photos of a listing: ids, or records read while the handler holds its transaction.  The
// reply makes each record only as it is pulled (its text straight into a JSON reply, its object
// for any other), so a large listing never holds its records as objects.
class photo_listing {
 public:
  explicit photo_listing(bool local) : local_(local) {}

  void reserve(std::uint32_t n) { n_ = n; }
  void id(json::value v) {
    if (ids_.empty()) ids_.reserve(n_);
    ids_.push_back(std::move(v));
  }
  void record(const Images& t, ImageId id, std::optional<json::value> paths,
              std::optional<json::value> albums) {
    // The first record fixes the layout for all, which works because every row of one listing has
    // the same columns and the same choice of paths and albums. A set layout also tells whole()
    // and reply() that there are records.
    if (!layout_) {
      layout_.emplace(t, paths.has_value(), albums.has_value());
      records_.reserve(n_);
    }
    photo_record& r = records_.emplace_back(t, *layout_, local_, id);
    if (paths) r.set_paths(std::move(*paths));
    if (albums) r.set_albums(std::move(*albums));
  }

  // The listing as one value.
  json::value whole() && {
    // No layout means level 0 or no photo found; in the second case ids_ is empty and the answer
    // is []. The content is moved out, so a listing can be turned into an answer once.
    if (!layout_) return json::value(std::move(ids_));
    json::array_type out;
    out.reserve(records_.size());
    for (photo_record& r : records_) out.push_back(json::value(r.take()));
    return json::value(std::move(out));
  }

  // The reply: an array whose records are made as they are pulled.
  json::value_puller reply() && {
    // Ids, or no photo at all: the elements are at hand, their text written straight from them.
    if (!layout_) return json::value_puller(json::stored_rows(ids_, 0, ids_.size()));
    // The count is read before the records are moved into the rows object. Inside one call the
    // order of the arguments would not be fixed, and the size could be read too late.
    const auto n = static_cast<std::uint32_t>(records_.size());
    return json::value_puller(json::array_puller(n, std::make_shared<rows>(std::move(records_))));
  }

 private:
  // Owns the records on behalf of the puller, so they stay alive after the listing and the
  // handler's call are gone.
  class rows final : public json::record_rows {
   public:
    explicit rows(std::vector<photo_record> records) : records_(std::move(records)) {}
    json::value make(std::size_t i) override { return json::value(records_[i].take()); }
    void append_json(std::size_t i, std::string& out) override { records_[i].append_json(out); }

   private:
    std::vector<photo_record> records_;
  };

  bool local_;
  std::uint32_t n_ = 0;
  std::optional<photo_record::layout> layout_;
  std::vector<photo_record> records_;
  // Level 0.
  json::array_type ids_;
};

// Level and ordering are checked before the library is opened, so a bad value there is reported
// even when no library is open. The kind of "Query" is checked only in list_photos.
template <class Out>
void run_photos(UI& ui, const json::value& args, Out& out) {
  handler_log log("photos");
  photos_request r;
  if (const std::optional<std::int64_t> level = json_to_optional_int(args["requestedDetails"])) {
    // Checked as 64 bits, before the cast to int could bring a huge number into range.
    if (*level < 0 || *level > 2) throw std::invalid_argument("invalid value for requestedDetails");
    r.level = static_cast<int>(*level);
  }
  // An "Order" that is not an array is ignored, but inside an array an entry that is not a string
  // throws.
  if (args["Order"].is_array()) {
    for (const json::value& key : args["Order"].get_array())
      r.order.emplace_back(key.get_string().view());
  }
  TD_LOG(applog::DEBUG) << "photos start";
  r.query = args["Query"];
  r.album = json_to_optional_id<AlbumId>(args["AlbumId"]);
  // Throws when no library is open. The pointer is declared before the transaction, so the
  // transaction ends first and the library object outlives it.
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction tr(*db);
  r.path_level = integer_or_zero(args, "localPathLevel");
  r.album_membership = integer_or_zero(args, "albumMembership");
  // An empty optional compares less than 0, so a null limit fails the test as well. A limit of
  // 3000000000 is cut to 2147483647 instead of wrapping in the cast.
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

json::value UI_PhotoQueries::photos(UI& ui, const json::value& args) {
  photo_listing out(ui.local);
  run_photos(ui, args, out);
  return std::move(out).whole();
}

json::value_puller UI_PhotoQueries::photos_streamed(UI& ui, const json::value& args) {
  photo_listing out(ui.local);
  run_photos(ui, args, out);
  return std::move(out).reply();
}

// Counts the image's file rows that match the query. A photo without a file row is therefore never
// in a search, while an absent photo that still has one can be. Unlike in the listing, "Query"
// must be given.
json::value UI_PhotoQueries::isPhotoInSearch(UI&, const json::value& args) {
  handler_log log("isPhotoInSearch");
  const ImageId image = json_to_id<ImageId>(args["ImageId"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction tr(*db);
  ImagesFiles files(*db);
  const image_query<ImagesFiles> query(files, args["Query"].get_array());
  log.end();
  return json::value(files.count(dba::select_set(files.imageid),
                                 query.condition() && files.imageid == image) != 0);
}

// Gives one result per item, in the same position. "Hidden" is looked at only when a known item
// builds its condition, so a value of the wrong kind passes unnoticed if no item is known.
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
      // Counts file rows, not photos, and does not test for presence: a photo with two files adds
      // two, and files of absent photos count too.
      ImagesWithFiles files(*db);
      result.push_back(
          json::value(std::int64_t{files.count(dba::select_set(files.ImagesFiles::imageid),
                                               optional_bool_condition(hidden, files.hidden))}));
    } else {
      // An unknown name gives null rather than an error, which keeps the later results at the
      // positions of their items.
      result.push_back(json::value());
    }
  }
  log.end();
  return json::value(std::move(result));
}

void register_photo_query_methods(MethodTable& table) {
  using handler = json::value (*)(UI&, const json::value&);
  const auto any = [&](const char* name, handler h) {
    // The handler pointer is captured by value because the bound function is called after this one
    // has returned.
    table.bind<UI>(name, [h](UI& ui, const json::value& a) { return h(ui, a); });
  };
  // Bound directly, because it returns a puller and `any` takes only handlers that return a whole
  // value.
  table.bind<UI>("photos", &UI_PhotoQueries::photos_streamed);
  any("photosCounts", &UI_PhotoQueries::photosCounts);
  // The name a client calls is "photoSummary", without the "s" of the function's name.
  any("photoSummary", &UI_PhotoQueries::photosSummary);
  any("photosByDate", &UI_PhotoQueries::photosByDate);
  any("isPhotoInSearch", &UI_PhotoQueries::isPhotoInSearch);
  any("getPhotoThumbnail", &UI_PhotoFiles::getPhotoThumbnail);
  table.bind<UI>("getPhoto", &UI_PhotoFiles::getPhoto);
  any("duplicateImages", &UI_PhotoFiles::getDuplicateImages);
}

}  // namespace Logic
