// The photo tables of a library: "main.images" (one row per photo), "main.image_files" (the
// files that hold it) and "images.image_thumbnails" (its current thumbnail, in the attached
// images file), with the joins of a photo and its files or its up-to-date thumbnail.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <opencv2/core/types.hpp>
#include <optional>
#include <string>
#include <vector>

#include "TDEngine/data/typed_id.hpp"
#include "dba/aggregate.hpp"
#include "dba/column.hpp"
#include "dba/composite_value.hpp"
#include "dba/table.hpp"
#include "icache/shrink_request.hpp"
#include "icache/xmp_image.hpp"
#include "json/value.hpp"
#include "stdext/binary.hpp"

struct XMPImage;
namespace icache {
class processing;
}  // namespace icache

namespace Data::Lib {

class ImagesFiles;
class ImagesThumbnails;

// A file row of a photo as a proven read needs it (ImagesFiles::candidates), so that the read,
// which may hash or decode the file, can run after the level that read the row has ended.
struct file_candidate {
  std::string path;  // full path
  std::optional<boost::posix_time::ptime> date;
};

// The hash text of a file: the Tiger digest of all its bytes in base64 (32 characters), or ""
// when the file cannot be opened or read (logged at WARNING).  Files are read 16 KiB at a time.
std::string file_hash(const std::string& path);

// The bytes of a file of image `id` that has `size` bytes and whose hash text is `hash`: every
// candidate is read whole and hashed, time stamps are never trusted.  Empty when none is.
stdx::binary loadFile(const std::string& hash, ImagesFiles& files, ImageId id, std::uint32_t size);

// A JSON integer, or null for an empty optional.
json::value to_json(const std::optional<std::int64_t>& value);

// The base folder of the library whose main file `db` opened: the folder above its data folder
// "Tandorelle Data", or the main file's own folder for a database kept elsewhere (tests).
std::string library_base(const dba::db_sqlite& db);

class Images : public dba::table {
 public:
  // Stored as integers; the values other than 0 belong to detection and backup.
  enum processed_flag : std::int32_t { not_processed = 0 };
  enum backup_flag_type : std::int32_t {};
  enum restore_flag_type : std::int32_t {};

  explicit Images(const dba::db_sqlite& db);
  ~Images() override;
  void primary_key(key_columns& key) override { key.push_back(&imageid); }

  // Stands on the photo when it exists; returns 1 then, else 0.
  std::uint32_t select_by_key(ImageId id) { return select(imageid == id); }

  // Proven reads of a photo's files.  Each walks the rows of `files` for image `id` (selected
  // anew) and looks only at files of exactly `size` bytes.
  //
  // The full path of a file whose last-write time equals its stored file_date (all rows are
  // tried so before any is hashed), else of the first whose hash text is `hash`; "" when none.
  static std::string locateFile(const std::string& hash, ImagesFiles& files, ImageId id,
                                std::uint32_t size);
  // The same over rows read before; touches no database.
  static std::string locateFile(const std::string& hash, const std::vector<file_candidate>& rows,
                                std::uint32_t size);
  // The decoded photo of a file proven by its time stamp or its hash that did not change while
  // it was decoded; an XMPImage without image when there is none.
  static XMPImage loadImage(const std::string& hash, ImagesFiles& files, std::uint32_t size,
                            ImageId id);
  // The same, with the pictures `requests` ask for shrunk from it while it decoded
  // (Image::LoadShrinking); an empty image and empty pictures when there is no such file.
  static icache::shrunk_photo loadImage(const std::string& hash, ImagesFiles& files,
                                        std::uint32_t size, ImageId id,
                                        const std::vector<icache::shrink_request>& requests);
  // Makes the photo's thumbnail again from its file and current edit list and stores it.
  // Needs a UNIQUE transaction.  Errors: not found "image not found" (through the table
  // operations), std::runtime_error "image file not available".
  static void refresh_thumbnail(ImagesThumbnails& thumbnails, ImageId id);

  // The pieces of refresh_thumbnail for a caller that decodes outside its level.
  //
  // What making the photo's thumbnail reads from the library: the images row (file_size,
  // file_hash, manipulations, serial_number) and the photo's file rows.  Needs a level; errors:
  // not found "image not found" (through the table operations).
  struct thumbnail_source {
    ImageId id;
    std::uint32_t size = 0;
    std::string hash;
    json::value list;
    std::uint32_t serial = 0;
    // Not through face detection yet: its worker decodes the photo anyway and stores the
    // thumbnail then, after the library thread's work (it pauses for it).
    bool unprocessed = false;
    std::vector<file_candidate> files;
  };
  static thumbnail_source read_thumbnail_source(Images& images, ImageId id);
  // The thumbnail refresh_thumbnail stores, of the file of `source` edited by its `list`.
  // Touches no database.  Errors: std::runtime_error "image file not available".
  static stdx::binary thumbnail_of(const thumbnail_source& source);
  // Tests only: called with the photo's id just before each decode of a thumbnail's photo, on
  // the decoding thread; an empty function (the default) calls nothing.
  static void set_thumbnail_decode_hook(std::function<void(ImageId)> hook);
  // Tests only: called with the photo's id when a request joins a thumbnail another request
  // is making (or has made and kept), before it waits for its bytes, on the joining thread.
  static void set_thumbnail_join_hook(std::function<void(ImageId)> hook);

  // The path of a proven file of the photo under the cursor (file_hash, file_size and imageid
  // must be read); "" when none.
  std::string find_file();
  // The photo record under the cursor (photo_record.hpp), from the columns this object has read:
  // "ImageId" always, every other member only when its columns are available.  With
  // `integer_ids` the id is written as id * 16 + 5, otherwise in the run's form.
  void image_json(json::object_type& out, bool integer_ids, ImageId id) const;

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
  // What rendering a photo for a client needs, read from the library by derivedPhoto under a
  // level, so that processImage can decode after the level has ended.
  struct derived_photo {
    dba::db_sqlite db;
    ImageId image;
    std::string file_hash;
    std::uint32_t file_size = 0;
    cv::Size stored;      // image_width x image_height
    json::value request;  // the caller's, with the photo's stored edit list
    cv::Size out;         // the size to render
    std::string name;     // in the image cache
    std::shared_ptr<icache::processing> cache;
    std::vector<file_candidate> files;
  };
  // Reads, under a SHARED level of its own (nested in the caller's), what rendering the photo at
  // `row`'s cursor for `request` needs ("Manipulations" (used only when the photo has no stored
  // list), "MaxWidth", "MaxHeight", "JPEGQuality", "EmbedMetadata", "debug_faces").  Errors:
  // json::bad_get (a size that is not an integer), std::invalid_argument "invalid size" (below
  // 1), std::runtime_error "image too large" (the edited size above the decoders' pixel cap),
  // std::logic_error when no cache folder is set.
  static derived_photo derivedPhoto(Images& row, const json::value& request);
  // The path of the JPEG of `photo`, made by produceImage when the cache lacks it (or always
  // with "EmbedMetadata").  Call it outside any level of the library: the decode holds none
  // (the faces of "debug_faces" and the XMP of "EmbedMetadata" are read under SHARED levels of
  // their own).
  static std::string processImage(const derived_photo& photo);
  // Both in one, for callers that hold no level (the decode runs inside the caller's).
  static std::string processImage(Images& row, const json::value& request);
  // Writes `photo` edited and scaled to its size as a JPEG at `path`.  std::runtime_error "path
  // to image not found", "original image not available", "failed to load image", "image
  // dimensions do not match database record"; fill_xmp's.
  static void produceImage(const derived_photo& photo, const std::string& path);

 protected:
  // A change of presence, visibility or date marks the albums holding the photos and queues
  // the groups showing them.
  void updatePreHook(const dba::sql_boolean& condition) override;
  // Removes the photos' thumbnails (another file: no trigger reaches them), then the same.
  void deletePreHook(const dba::sql_boolean& condition) override;
};

class ImagesFiles : public dba::table {
 public:
  explicit ImagesFiles(const dba::db_sqlite& db);
  ~ImagesFiles() override;
  void primary_key(key_columns& key) override { key.push_back(&file_path); }

  // file_path = its current value, or file_path IS NULL.
  dba::sql_boolean where_path() const;
  // Every column of the rows of `path`; the object stands on the first.
  std::uint32_t select_by_path(const std::filesystem::path& path);
  // The row's file_path when it is rooted, else the library's base folder + "/" + file_path.
  std::string full_path() const;
  // The rows of photo `id` (selected anew), in the order the select returns them.
  std::vector<file_candidate> candidates(ImageId id);
  // Images::locateFile on this object.
  std::string find_verified_file(const std::string& hash, ImageId id, std::uint32_t size) {
    return Images::locateFile(hash, *this, id, size);
  }

  dba::column<std::filesystem::path, dba::NOT_NULL | dba::CONST> file_path{*this, "file_path"};
  dba::column<boost::posix_time::ptime> file_date{*this, "file_date"};
  dba::column<ImageId, dba::NOT_NULL> imageid{*this, "imageid"};
};

class ImagesThumbnails : public dba::table {
 public:
  explicit ImagesThumbnails(const dba::db_sqlite& db);
  ~ImagesThumbnails() override;
  void primary_key(key_columns& key) override { key.push_back(&imageid); }

  dba::column<ImageId, dba::NOT_NULL | dba::CONST> imageid{*this, "imageid"};
  dba::column<std::uint32_t, dba::NOT_NULL> serial_number{*this, "serial_number"};
  dba::column<stdx::binary, dba::NOT_NULL> image_thumbnail{*this, "image_thumbnail"};
  dba::column<std::uint32_t> version{*this, "version"};

  // What a thumbnail made while serving one asks to store later.  The database is held weakly:
  // a library closed meanwhile is not kept open (its files stay locked while any holder lives).
  struct thumbnail_save_request {
    std::weak_ptr<dba::db_sqlite::connection> db;
    ImageId imageid;
    std::uint32_t serial_number = 0;
    std::uint32_t version = 2;
    stdx::binary thumbnail;
  };
  // Where deferred saves run: the engine posts them to its event loop.  Without a poster (tools,
  // tests that do not install one) a made thumbnail is served and not stored.
  using save_poster = std::function<void(std::function<void()>)>;
  static void set_save_poster(save_poster poster);

  // Scales `image` (which carries the photo's edits) into 200 x 200, encodes it at quality 85
  // and stores it for `id` with `serial`.  Needs a UNIQUE transaction.
  // `shrunk`: empty, or the image already shrunk to the thumbnail's size (thumbnail_shrink).
  void make_thumbnail(std::uint32_t serial, ImageId id, const XMPImage& image,
                      const cv::Mat& shrunk = cv::Mat());
  // What Images::loadImage is asked for to shrink a photo edited by `list` to the thumbnail's
  // size while it decodes.
  static icache::shrink_request thumbnail_shrink(json::value list);
  // Stores `bytes` (Images::thumbnail_of) for `id` with `serial`.  Needs a UNIQUE transaction.
  void store_made(std::uint32_t serial, ImageId id, const stdx::binary& bytes);
  // The photo's thumbnail: the stored one while it is current, else one made now (its storage
  // posted; of a photo face detection has still to take, kept in memory for later views
  // instead, 16 MiB at most over all photos, the oldest dropped first); re-encoded at quality 80 to
  // `options` (sizes clamped to 1..200, non-numbers ignored) when they hold any member.  Opens its
  // own shared transaction.  Errors as Images::refresh_thumbnail.
  stdx::binary get_thumbnail(const json::object_type& options, ImageId id);
  // Tests only: the bound of the thumbnails kept in memory from the next one kept on, in bytes
  // (each costs its bytes and 512); empty restores the 16 MiB.
  static void set_kept_thumbnails_limit(std::optional<std::size_t> bytes);
  // The deferred write, in a UNIQUE transaction of its own; writes nothing ("not saving image")
  // when the photo is gone, its serial number moved on, or the library was closed.
  static void save_thumbnail(const thumbnail_save_request& request);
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
