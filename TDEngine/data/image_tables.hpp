// The photo tables of a library: "main.images" (one row per photo), "main.image_files" (the
// files that hold it) and "images.image_thumbnails" (its current thumbnail, in the attached
// images file), with the joins of a photo and its files or its up-to-date thumbnail.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <filesystem>
#include <opencv2/core/types.hpp>
#include <string>

#include "TDEngine/data/typed_id.hpp"
#include "dba/aggregate.hpp"
#include "dba/column.hpp"
#include "dba/composite_value.hpp"
#include "dba/table.hpp"
#include "json/value.hpp"
#include "stdext/binary.hpp"

struct XMPImage;

namespace Data::Lib {

class Images : public dba::table {
 public:
  // Stored as integers; the values other than 0 belong to detection and backup.
  enum processed_flag : std::int32_t { not_processed = 0 };
  enum backup_flag_type : std::int32_t {};
  enum restore_flag_type : std::int32_t {};

  explicit Images(const dba::db_sqlite& db) : dba::table("main.images", db) {}
  void primary_key(key_columns& key) override { key.push_back(&imageid); }

  // Stands on the photo when it exists; returns 1 then, else 0.
  std::uint32_t select_by_key(ImageId id) { return select(imageid == id); }

  dba::column<ImageId, dba::NOT_NULL | dba::CONST> imageid{*this, "imageid"};
  dba::column<ImageId> parentid{*this, "parentid"};
  dba::column<std::uint32_t, dba::NOT_NULL | dba::CONST> file_size{*this, "file_size"};
  dba::column<std::string, dba::NOT_NULL | dba::CONST | dba::UNIQUE> file_hash{*this, "file_hash"};
  dba::column<std::int32_t, dba::NOT_NULL | dba::CONST> image_width{*this, "image_width"};
  dba::column<std::int32_t, dba::NOT_NULL | dba::CONST> image_height{*this, "image_height"};
  dba::column<boost::posix_time::ptime, dba::NOT_NULL> image_date{*this, "image_date"};
  dba::column<std::uint32_t, dba::NOT_NULL> image_date_precision{*this, "image_date_precision",
                                                                 "0"};
  dba::column<boost::posix_time::ptime> image_date_orig{*this, "image_date_orig"};
  dba::column<std::string> caption{*this, "caption"};
  dba::column<bool, dba::NOT_NULL> present{*this, "present", "0"};
  dba::column<processed_flag, dba::NOT_NULL> processed{*this, "processed", "0"};
  dba::column<bool, dba::NOT_NULL> hidden{*this, "hidden", "0"};
  dba::column<json::array_type> manipulations{*this, "manipulations"};
  dba::column<std::uint32_t, dba::NOT_NULL> serial_number{*this, "serial_number", "0"};
  dba::column<boost::posix_time::ptime, dba::NOT_NULL> add_date{*this, "add_date"};
  dba::column<backup_flag_type> backup_flag{*this, "backup_flag"};
  dba::column<restore_flag_type> restore_flag{*this, "restore_flag"};

  dba::composite_value<cv::Size, decltype(image_width), decltype(image_height)> size{image_width,
                                                                                     image_height};
  const dba::order_by default_order{{image_date, dba::ascending},
                                    {image_date_precision, dba::ascending},
                                    {image_date_orig, dba::ascending}};

  // Writes the photo's caption, albums and named faces (with their regions) into `xmp`'s
  // metadata.  Reads only, in the caller's transaction.  The missing-row refusal "image not
  // found" for an unknown photo; std::runtime_error with the toolkit's message when the XMP
  // toolkit fails (what was set before stays).
  static void fill_xmp(XMPImage& xmp, const dba::db_sqlite& db, ImageId image);

  // --- derived images (the photo edited, fitted and encoded for a client) -------------------

  // The folder of the derived-image cache of every library (the thumbnail directory); set once
  // at start-up, before the first request.  Process-wide.
  static void set_derived_image_folder(std::string folder);
  // The path of the JPEG of the photo at `row`'s cursor for `request` ("Manipulations" (used
  // only when the photo has no stored list), "MaxWidth", "MaxHeight", "JPEGQuality",
  // "EmbedMetadata", "debug_faces"), made by produceImage when the cache lacks it (or always
  // with "EmbedMetadata").  Holds a SHARED level throughout.  Errors: json::bad_get (a size
  // that is not an integer), std::invalid_argument "invalid size" (below 1),
  // std::runtime_error "image too large" (the edited size above the decoders' pixel cap),
  // std::logic_error when no cache folder is set, and produceImage's.
  static std::string processImage(Images& row, const json::value& request);
  // Writes the photo at `row`'s cursor, edited and scaled to width x height, as a JPEG at
  // `path`.  std::runtime_error "path to image not found", "original image not available",
  // "failed to load image", "image dimensions do not match database record"; fill_xmp's.
  static void produceImage(Images& row, const json::value& request, int width, int height,
                           const std::string& path);

 protected:
  // A change of presence, visibility or date marks the albums holding the photos and queues
  // the groups showing them.
  void updatePreHook(const dba::sql_boolean& condition) override;
  // Removes the photos' thumbnails (another file: no trigger reaches them), then the same.
  void deletePreHook(const dba::sql_boolean& condition) override;
};

class ImagesFiles : public dba::table {
 public:
  explicit ImagesFiles(const dba::db_sqlite& db) : dba::table("main.image_files", db) {}
  void primary_key(key_columns& key) override { key.push_back(&file_path); }

  // file_path = its current value, or file_path IS NULL.
  dba::sql_boolean where_path() const;
  // Every column of the rows of `path`; the object stands on the first.
  std::uint32_t select_by_path(const std::filesystem::path& path);

  dba::column<std::filesystem::path, dba::NOT_NULL | dba::CONST> file_path{*this, "file_path"};
  dba::column<boost::posix_time::ptime> file_date{*this, "file_date"};
  dba::column<ImageId, dba::NOT_NULL> imageid{*this, "imageid"};
};

class ImagesThumbnails : public dba::table {
 public:
  explicit ImagesThumbnails(const dba::db_sqlite& db) : dba::table("images.image_thumbnails", db) {}
  void primary_key(key_columns& key) override { key.push_back(&imageid); }

  dba::column<ImageId, dba::NOT_NULL | dba::CONST> imageid{*this, "imageid"};
  dba::column<std::uint32_t, dba::NOT_NULL> serial_number{*this, "serial_number"};
  dba::column<stdx::binary, dba::NOT_NULL> image_thumbnail{*this, "image_thumbnail"};
  dba::column<std::uint32_t> version{*this, "version"};
};

// One row per file of a photo.
class ImagesWithFiles : public Images, public dba::inner_join<ImagesFiles> {
 public:
  explicit ImagesWithFiles(const dba::db_sqlite& db)
      : Images(db), dba::inner_join<ImagesFiles>(db) {
    where_and(Images::imageid == ImagesFiles::imageid);
  }
  decltype(Images::imageid)& imageid = Images::imageid;
};

// A photo with its thumbnail, only when the thumbnail was made for its current serial number.
class ImagesWithThumbnails : public Images, public dba::inner_join<ImagesThumbnails> {
 public:
  explicit ImagesWithThumbnails(const dba::db_sqlite& db)
      : Images(db), dba::inner_join<ImagesThumbnails>(db) {
    where_and(Images::imageid == ImagesThumbnails::imageid &&
              Images::serial_number == ImagesThumbnails::serial_number);
  }
  decltype(Images::imageid)& imageid = Images::imageid;
  decltype(Images::serial_number)& serial_number = Images::serial_number;
};

}  // namespace Data::Lib
