/*
 * Finds the photo a request means and replies with the bytes of its thumbnail or of the photo
 * itself. Both photo handlers try their selectors in a fixed order (ImageId, AlbumId, for
 * thumbnails GroupId, then Query) and take the first one given. A search is narrowed to one photo
 * by reading the matching rows and choosing near the middle. The lookup runs in a shared
 * transaction that closes before the thumbnail is fetched or the photo rendered, so what the later
 * step needs is carried out of that scope.
 */
#include "TDEngine/ui_library/ui_photo_files.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_query.hpp"
#include "TDEngine/ui_library/ui_photos.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/message_keys.hpp"
#include "dba/transaction.hpp"
#include "json/file_puller.hpp"

namespace Logic {
namespace {

using namespace Data::Lib;

constexpr const char* no_choice = "must specify ImageId, AlbumId or Query";
// A view this small is a thumbnail-sized look, no reason to hurry detection.
constexpr std::int64_t small_view = 400;
constexpr std::int64_t companion_quality = 80;

// The present photo a search shows (hidden photos avoided).
ImageId photo_of_search(const dba::db_sqlite& db, const json::value& terms) {
  Images images(db);
  const image_query<Images> query(images, terms.get_array());
  // Loads only the two columns needed here and returns the number of matching rows.
  const std::uint32_t n =
      dba::select_set(images.imageid, images.hidden).select(query.condition() && images.present);
  // shown_row needs at least one row: with none, its n - 1 would wrap around to a huge index.
  if (n == 0) throw comm::not_found_error(k_image_not_found);
  std::vector<std::optional<bool>> hidden;
  hidden.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    images.set_row(i);
    hidden.push_back(images.hidden);
  }
  // The loop above left the cursor on the last row, so it must move to the chosen one before
  // imageid is read.
  images.set_row(static_cast<std::uint32_t>(UI_PhotoFiles::shown_row(hidden)));
  return images.imageid.get();
}

// The thumbnail photo of an album or group (thumbid); not found without a row or a thumbnail.
template <class Table, class Key>
ImageId thumbnail_photo(const dba::db_sqlite& db, const json::value& id, Key Table::*key) {
  // The key column is passed as a member pointer, so one template serves albums and groups; the
  // JSON id is parsed as the id type of that column.
  Table rows(db);
  using id_type = std::decay_t<decltype((rows.*key).get())>;
  // The order matters: thumbid is looked at only once a single row has been loaded.
  if (dba::select_set(rows.thumbid).select(rows.*key == json_to_id<id_type>(id)) != 1 ||
      rows.thumbid.is_null())
    throw comm::not_found_error(k_image_not_found);
  return rows.thumbid.get();
}

// A size limit of "getPhoto": absent (null) or an integer of at least 1.
std::optional<std::int64_t> size_limit(const json::value& args, const char* key) {
  const std::optional<std::int64_t> limit = json_to_optional_int(args[key]);
  if (limit && *limit < 1) throw std::invalid_argument("invalid size");
  return limit;
}

// The request header `name` of an HTTP GET call (names compared without case), or "".
std::string request_header(const json::value& args, std::string_view name) {
  const json::value& headers = args["HTTP-Headers"];
  if (!headers.is_object()) return {};
  for (const auto& [key, value] : headers.get_object()) {
    const std::string_view k = key.view();
    // Equal length is checked first because std::equal is given no end for `name`. Setting bit
    // 0x20 folds ASCII case: 'A' (0x41) becomes 'a' (0x61), while '-' (0x2D) already has the bit.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return (a | 0x20) == (b | 0x20);
        }))
      return std::string(value.string_or({}).view());
  }
  return {};
}

// The agent value has to match whole and in case; only the header's name is compared without case.
bool from_companion(const UI& ui, const json::value& args) {
  return ui.peer_id_string() == UI_PhotoFiles::companion_agent ||
         request_header(args, "User-Agent") == UI_PhotoFiles::companion_agent;
}

}  // namespace

std::size_t UI_PhotoFiles::shown_row(const std::vector<std::optional<bool>>& hidden) {
  const std::size_t n = hidden.size();
  const std::size_t m = (n - 1) / 2;
  for (std::size_t c = 0; c < n; ++c) {
    // Attempts alternate around the middle; in a list of even length the last one lies above.
    const std::size_t row = c % 2 == 1 ? m + (c + 1) / 2 : m - c / 2;
    TD_LOG(applog::TRACE) << "query: " << c << " " << row << " " << m << " " << n;
    if (!hidden[row].value_or(false)) return row;
  }
  return m;
}

json::value UI_PhotoFiles::getPhotoThumbnail(UI&, const json::value& args) {
  handler_log log("getPhotoThumbnail");
  json::object_type size;
  // A null size counts as not given. If `size` stays empty, the stored thumbnail is returned as it
  // is.
  for (const char* key : {"Width", "Height", "MaxWidth", "MaxHeight"}) {
    if (!args[key].is_null()) {
      size = args.get_object();
      break;
    }
  }
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  ImageId photo;
  {
    dba::shared_transaction tr(*db);
    if (const json::value* id = comm::given_member(args, "ImageId")) {
      // Presence is not checked here, nor for an album's or group's thumbnail; such a photo fails
      // later, in get_thumbnail. Only a search filters out absent photos.
      photo = json_to_id<ImageId>(*id);
    } else if (const json::value* album = comm::given_member(args, "AlbumId")) {
      photo = thumbnail_photo(*db, *album, &Albums::albumid);
    } else if (const json::value* group = comm::given_member(args, "GroupId")) {
      photo = thumbnail_photo(*db, *group, &Groups::groupid);
    } else if (const json::value* query = comm::given_member(args, "Query")) {
      photo = photo_of_search(*db, *query);
    } else {
      throw std::invalid_argument(no_choice);
    }
  }
  // Outside the level: a thumbnail not stored yet is decoded from the photo's file, and no
  // writer of the library may wait for that.
  ImagesThumbnails thumbnails(*db);
  json::value reply = jpeg_reply(thumbnails.get_thumbnail(size, photo));
  log.end();
  return reply;
}

json::value_puller UI_PhotoFiles::getPhoto(UI& ui, const json::value& args) {
  handler_log log("getPhoto");
  // Both limits are checked before the database is touched, so a bad size fails first, whatever
  // photo is named.
  const std::optional<std::int64_t> max_width = size_limit(args, "MaxWidth");
  const std::optional<std::int64_t> max_height = size_limit(args, "MaxHeight");
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  // One of these two carries the result out of the transaction: `path` for an unchanged file,
  // `derived` for a photo still to be rendered.
  std::optional<Images::derived_photo> derived;
  std::string path;
  {
    dba::shared_transaction tr(*db);
    Images images(*db);
    if (const json::value* id = comm::given_member(args, "ImageId")) {
      if (images.select(images.imageid == json_to_id<ImageId>(*id) && images.present) != 1)
        throw comm::not_found_error(k_image_not_found);
    } else if (const json::value* album = comm::given_member(args, "AlbumId")) {
      Albums albums(*db);
      // An unknown album, a null thumbid and an absent photo all make this select find no row, so
      // they share one error.
      const dba::sql_query thumbnail =
          dba::select_set(albums.thumbid).sql(albums.albumid == json_to_id<AlbumId>(*album));
      if (images.select(dba::in_subquery(images.imageid, thumbnail) && images.present) != 1)
        throw comm::not_found_error(k_image_not_found);
    } else if (const json::value* query = comm::given_member(args, "Query")) {
      // photo_of_search reads through its own Images object, so the row is selected again into the
      // one used below.
      if (images.select(images.imageid == photo_of_search(*db, *query)) != 1)
        throw comm::not_found_error(k_image_not_found);
    } else {
      throw std::invalid_argument(no_choice);
    }
    const ImageId image = images.imageid.get();

    // A missing limit counts as 401, and both must exceed 400: 401 by 400 does not queue the
    // photo, no limits at all does.
    if (images.processed.get() == Images::not_processed &&
        max_width.value_or(small_view + 1) > small_view &&
        max_height.value_or(small_view + 1) > small_view) {
      TD_LOG(applog::INFO) << "getPhoto: increasing face detection priority for image "
                           << image.value;
      UI_Photos::queue_for_detection(image);
    }

    json::value request = args;
    // Only an integer counts as asking for a quality; null or a string from the companion is
    // replaced by 80. `args` is const, so the change goes into the copy.
    if (!args["JPEGQuality"].is_integer() && from_companion(ui, args)) {
      TD_LOG(applog::INFO) << "getPhoto: lowering jpeg quality for kestrivane";
      request["JPEGQuality"] = json::value(companion_quality);
    }

    // Only a JSON boolean counts here: "NoProcess":1 falls back to false and the photo is
    // rendered.
    if (args["NoProcess"].get_boolean_or(false)) {
      path = images.find_file();
      if (path.empty()) throw comm::not_found_error("image file not available");
    } else {
      TD_LOG(applog::DEBUG) << "getPhoto() processing image";
      // Gathers what the rendering needs while the row can still be read; processImage later gets
      // this object alone.
      derived = Images::derivedPhoto(images, request);
    }
  }
  // The photo is rendered after the level: no writer of the library waits for its decode.
  if (derived) path = Images::processImage(*derived);
  json::value_puller reply = jpeg_file_reply(path);
  log.end();
  return reply;
}

json::value UI_PhotoFiles::getDuplicateImages(UI&, const json::value&) {
  TD_LOG(applog::INFO) << "Start getDuplicateImages() ";
  TD_LOG(applog::INFO) << "End getDuplicateImages()";
  return {};
}

}  // namespace Logic
