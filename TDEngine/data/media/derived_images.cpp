// Derived images: a photo with its edit list applied, fitted into the requested box and encoded
// as JPEG, kept in the image cache under a digest of everything that determines it.
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <typeindex>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"
#include "icache/image.hpp"
#include "icache/image_cache.hpp"
#include "icache/manipulations.hpp"
#include "icache/tiger.hpp"

namespace Data::Lib {
namespace {

// Used only when encoding. The cache name holds a quality only if the request gave one, so a
// request without quality and one with 95 store the same bytes under two names, and a new default
// would not replace files already cached under names without a quality.
constexpr int kDefaultQuality = 95;

std::mutex folder_mutex;
std::string derived_folder;  // guarded by folder_mutex

// The request's size limit `key`: absent when missing or null, else an integer of at least 1.
std::optional<std::int64_t> size_limit(const json::value& request, const char* key) {
  const json::value& v = request[key];
  if (v.is_null()) return std::nullopt;
  // A value of another type, such as the string "100", makes get_integer throw json::bad_get
  // instead of counting as no limit.
  const std::int64_t limit = v.get_integer();
  if (limit < 1) throw std::invalid_argument("invalid size");
  return limit;
}

// In the default rounding mode ties go to the even number: 150.5 becomes 150, where std::round
// would give 151.
int nearest(double x) { return static_cast<int>(std::nearbyint(x)); }

// The output size: the edited size fitted into the limits, never enlarged, never below 1.
cv::Size output_size(cv::Size edited, const json::value& request) {
  // Both limits are read before either is used, so an invalid one is refused even when the other
  // would decide the size.
  const std::optional<std::int64_t> mw = size_limit(request, "MaxWidth");
  const std::optional<std::int64_t> mh = size_limit(request, "MaxHeight");
  const double w0 = edited.width;
  const double h0 = edited.height;
  cv::Size out = edited;
  if (mw && mh) {
    // The tighter limit decides. 400x301 into 200x300 gives min(0.5, 0.997) = 0.5, so 200x150.5
    // and then 200x150; a factor of 1 or more leaves the size as it is.
    const double s = std::min(static_cast<double>(*mw) / w0, static_cast<double>(*mh) / h0);
    if (s < 1) out = {nearest(s * w0), nearest(s * h0)};
  } else if (mw && edited.width > *mw) {
    // With one limit that side is met exactly and the other follows from a 64-bit product that an
    // int might not hold: 400x301 with MaxWidth 100 gives 301 * 100 / 400 = 75.25, so 75.
    out = {static_cast<int>(*mw),
           nearest(static_cast<double>(std::int64_t{edited.height} * *mw) / w0)};
  } else if (mh && edited.height > *mh) {
    out = {nearest(static_cast<double>(std::int64_t{edited.width} * *mh) / h0),
           static_cast<int>(*mh)};
  }
  // A very flat picture can round to 0: 1000x1 with MaxWidth 100 has a height of 0.1, which is
  // raised to 1 here.
  return {std::max(out.width, 1), std::max(out.height, 1)};
}

// Unlike a size limit, a quality that is not an integer counts as absent. Clamping here serves
// both the name and the encoder, so 400 and 100 share one cached file.
std::optional<int> quality_of(const json::value& request) {
  const json::value& q = request["JPEGQuality"];
  if (!q.is_integer()) return std::nullopt;
  return static_cast<int>(std::clamp<std::int64_t>(q.get_integer(), 1, 100));
}

// Whatever is not an array counts as no edits, so a missing list is written as "[]" in the
// digested text.
json::value edit_list(const json::value& request) {
  const json::value& list = request["Manipulations"];
  return list.is_array() ? list : json::value(json::array_type());
}

// The cache name: the image id (at least 8 digits) and 8 characters of the key of the digest
// of size, edit list, metadata flag and file hash.  The key never starts with a digit.
std::string cache_name(ImageId image, const std::string& size_text, const std::string& list_text,
                       bool embed, const std::string& file_hash) {
  icache::tiger_context ctx;
  icache::tiger_init(ctx);
  // The order of the parts is fixed, since another order would give every image a new name and
  // leave the cached files unused. For photo 1 at width 100 the digested text is "100x75 []0"
  // followed by the file hash.
  for (const std::string* part : {&size_text, &list_text})
    icache::tiger_update(ctx, part->data(), static_cast<std::uint32_t>(part->size()));
  icache::tiger_update(ctx, embed ? "1" : "0", 1);
  icache::tiger_update(ctx, file_hash.data(), static_cast<std::uint32_t>(file_hash.size()));
  std::string key = icache::hash_to_key(icache::tiger_digest_string(ctx));
  // Adding 49 turns '0' (48) into 'a' (97) and '9' into 'j'. As ids longer than 8 digits are kept
  // whole, the letter shows where the id ends.
  if (key[0] >= '0' && key[0] <= '9') key[0] = static_cast<char>(key[0] + 49);
  std::string id = std::to_string(image.value);
  if (id.size() < 8) id.insert(0, 8 - id.size(), '0');
  return id + key.substr(0, 8);
}

// The database's image cache, made on first use.  Requires a SHARED or UNIQUE level.
std::shared_ptr<icache::processing> image_cache(const dba::db_sqlite& db) {
  // The slot belongs to the database and holds one cache object; once it is set, a later change of
  // the folder no longer reaches this database's cache.
  const auto slot = db.internal_data(std::type_index(typeid(icache::processing)));
  if (!slot->object) {
    std::string folder;
    {
      // The lock covers only the copy of the string, so the cache object is built without holding
      // it.
      std::lock_guard lock(folder_mutex);
      folder = derived_folder;
    }
    if (folder.empty()) throw std::logic_error("derived image folder not set");
    slot->object = std::make_shared<icache::processing>(folder);
  }
  return std::static_pointer_cast<icache::processing>(slot->object);
}

// The corner is recomputed in float from the box, so a difference below 2 on each axis still
// counts as the same point.
bool same_point(const json::value& point, cv::Point2f corner) {
  const json::array_type& p = point.get_array();
  return std::abs(p.at(0).as_real() - corner.x) < 2 && std::abs(p.at(1).as_real() - corner.y) < 2;
}

// The marks of the photo's faces (debug aid): tag, box centre, corners and eyes of each face,
// as one "points" step.
json::value face_overlay(const dba::db_sqlite& db, ImageId image, const json::value& list) {
  FacesImages rows(db);
  const std::uint32_t n = Faces::face_geometry_columns(rows).select(rows.Faces::imageid == image);
  json::array_type points;
  // Only the first two values are kept, so passing the five-value ImageBox (centre x and y, width,
  // height, angle) marks its centre.
  const auto add = [&](const json::value& p, int marker) {
    const json::array_type& xy = p.get_array();
    points.push_back(json::array_type{xy.at(0), xy.at(1), marker});
  };
  for (std::uint32_t row = 0; row < n; ++row) {
    rows.set_row(row);
    const json::value face = Faces::face_geometry_json(rows, false, rows.faceid.get(), list);
    TD_LOG(applog::DEBUG) << "face: " << face;
    if (!face["ImageTag"].is_null()) add(face["ImageTag"], 2);
    if (!face["ImageBox"].is_null()) add(face["ImageBox"], 0);
    if (!face["ImageTopLeft"].is_null()) {
      const json::array_type& box = face["ImageBox"].get_array();
      const float cx = static_cast<float>(box.at(0).as_real());
      const float cy = static_cast<float>(box.at(1).as_real());
      const float w = static_cast<float>(box.at(2).as_real());
      const float h = static_cast<float>(box.at(3).as_real());
      // The box angle is in degrees; the factor is pi / 180, which turns 90 into about 1.5708.
      const float a = static_cast<float>(box.at(4).as_real() * 0.017453292519943295);
      const auto corner = [&](float dx, float dy) {
        // Turns the offset by the angle around the centre. With centre (10, 10), width 4, height 2
        // and 90 degrees, the offset (-2, -1) of the top left corner lands at (11, 8).
        return cv::Point2f(cx + dx * std::cos(a) - dy * std::sin(a),
                           cy + dx * std::sin(a) + dy * std::cos(a));
      };
      if (!same_point(face["ImageTopLeft"], corner(-w / 2, -h / 2)))
        applog::assertion_failed("same_point(arr,tl)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
      if (!same_point(face["ImageTopRight"], corner(w / 2, -h / 2)))
        applog::assertion_failed("same_point(arr,tr)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
      if (!same_point(face["ImageBottomLeft"], corner(-w / 2, h / 2)))
        applog::assertion_failed("same_point(arr,bl)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
      if (!same_point(face["ImageBottomRight"], corner(w / 2, h / 2)))
        applog::assertion_failed("same_point(arr,br)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
      add(face["ImageTopLeft"], 0);
      add(face["ImageTopRight"], 1);
      add(face["ImageBottomLeft"], 1);
      add(face["ImageBottomRight"], 1);
    }
    // The left eye's presence decides for both eyes.
    if (!face["ImageLeftEye"].is_null()) {
      add(face["ImageLeftEye"], 1);
      add(face["ImageRightEye"], 1);
    }
  }
  json::value step = json::value::make_object();
  step["points"] = std::move(points);
  return step;
}

}  // namespace

// Must run before the first derived image of a database, because image_cache reads the folder just
// once for each slot.
void Images::set_derived_image_folder(std::string folder) {
  std::lock_guard lock(folder_mutex);
  derived_folder = std::move(folder);
}

// Collects everything the production needs from the database under one SHARED level. The level
// taken here ends on return, so decoding and encoding in produceImage do not depend on it.
Images::derived_photo Images::derivedPhoto(Images& row, const json::value& request) {
  const dba::db_sqlite db = row.database();
  dba::shared_transaction level(db);
  const ImageId image = row.imageid.get();
  TD_LOG(applog::DEBUG) << "Images processImage " << image.value;

  json::value req = request;  // the caller's object stays as it is
  // The list stored in the row replaces the one in the request, even when the request sends an
  // empty list.
  if (!row.manipulations.is_null()) req["Manipulations"] = json::value(row.manipulations.get());
  const json::value list = edit_list(req);
  std::ostringstream list_text;
  list_text << list;

  const cv::Size stored(row.image_width.get(), row.image_height.get());
  const cv::Size edited = image_transformation::manipulated_size(stored, list);
  // Judged from the row's size, before any file is opened. Negative sides become 0 so that the
  // unsigned cast cannot make them huge, and the product is 64-bit because 50000 x 50000 would
  // overflow an int.
  if (static_cast<std::uint64_t>(std::max(edited.width, 0)) *
          static_cast<std::uint64_t>(std::max(edited.height, 0)) >
      kMaxImagePixels)
    throw std::runtime_error("image too large");
  TD_LOG(applog::DEBUG) << req;
  const cv::Size out = output_size(edited, req);
  const bool embed = req["EmbedMetadata"].get_boolean_or(false);

  // The digest takes the resulting size and not the limits, so different limits that lead to
  // 100x75 share one cached file.
  std::string size_text = std::to_string(out.width) + "x" + std::to_string(out.height) + " ";
  if (const std::optional<int> q = quality_of(req)) size_text += "q" + std::to_string(*q) + " ";
  TD_LOG(applog::DEBUG) << "processImage hashing '" << size_text << list_text.str() << "'";
  const std::string file_hash(row.file_hash.get());
  derived_photo photo{db,
                      image,
                      file_hash,
                      row.file_size.get(),
                      stored,
                      req,
                      out,
                      cache_name(image, size_text, list_text.str(), embed, file_hash),
                      image_cache(db),
                      {}};
  ImagesFiles files(db);
  photo.files = files.candidates(image);
  return photo;
}

// With EmbedMetadata the file is made again on each request: the embedded values come from
// database rows that are not part of the digest, so a cached copy could show an old caption.
std::string Images::processImage(const derived_photo& photo) {
  return icache::get(*photo.cache, photo.name, photo.request["EmbedMetadata"].get_boolean_or(false),
                     [&](const std::string& path) { produceImage(photo, path); });
}

std::string Images::processImage(Images& row, const json::value& request) {
  return processImage(derivedPhoto(row, request));
}

void Images::produceImage(const derived_photo& derived, const std::string& path) {
  const std::string file = Images::locateFile(derived.file_hash, derived.files, derived.file_size);
  if (file.empty()) throw std::runtime_error("path to image not found");
  if (!std::filesystem::exists(file)) throw std::runtime_error("original image not available");
  std::optional<XMPImage> photo;
  // An undecodable file and an empty picture end in the same error below; exceptions of other
  // types pass through.
  try {
    photo.emplace(Image::Load(file));
  } catch (const cvException&) {
  }
  if (!photo || photo->image.empty()) throw std::runtime_error("failed to load image");
  // The output size and the name were computed from the row's size, so a file of another size
  // would be scaled to the wrong proportions.
  if (photo->image.cols != derived.stored.width || photo->image.rows != derived.stored.height)
    throw std::runtime_error("image dimensions do not match database record");

  const json::value& request = derived.request;
  json::value list = edit_list(request);
  if (request["debug_faces"].get_boolean_or(false)) {
    // The level of derivedPhoto is gone by now, so reading the faces needs its own; it ends before
    // the slow picture work.
    dba::shared_transaction level(derived.db);
    list.get_array().push_back(face_overlay(derived.db, derived.image, list));
  }
  if (!list.get_array().empty()) apply_manipulations(*photo, list);  // it always copies
  // The target size was computed for the edited picture, so scaling has to follow the edits.
  Image::scale_image(*photo, derived.out.width, derived.out.height);
  const int quality = quality_of(request).value_or(kDefaultQuality);
  TD_LOG(applog::DEBUG) << "produceImage saving " << path << " (qual=" << quality << ")";
  Image::SaveJPEG(*photo, path, quality);
  if (request["EmbedMetadata"].get_boolean_or(false)) {
    // The original's metadata is read first, then the database's values are filled in, and the
    // result goes into the JPEG at `path`, which SaveJPEG must have written before.
    photo->read_xmp(file);
    {
      dba::shared_transaction level(derived.db);
      fill_xmp(*photo, derived.db, derived.image);
    }
    photo->write_xmp(path);
  }
}

}  // namespace Data::Lib
