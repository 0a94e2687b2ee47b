// Proven reads of a photo's files and its thumbnail.  Files change or vanish behind the
// library's back, so every read first proves that the file it picks still holds the bytes the
// images row describes (by its last-write time, else by its Tiger hash) and tries the next file
// row when it does not.

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/table_operations.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"
#include "icache/image.hpp"
#include "icache/manipulations.hpp"
#include "icache/tiger.hpp"
#include "platform/files.hpp"

namespace Data::Lib {
namespace {

constexpr std::size_t read_size = 16384;
constexpr int thumbnail_quality = 85;
constexpr int served_quality = 80;
constexpr std::int64_t thumbnail_side = 200;
constexpr std::uint32_t thumbnail_version = 2;

constexpr char image_not_found[] = "image not found";
constexpr char file_not_available[] = "image file not available";

const json::value& thumbnail_box() {
  static const json::value box = [] {
    json::value v = json::value::make_object();
    v["MaxWidth"] = json::value(thumbnail_side);
    v["MaxHeight"] = json::value(thumbnail_side);
    return v;
  }();
  return box;
}

boost::posix_time::ptime time_of(std::int64_t seconds) {
  return boost::posix_time::from_time_t(static_cast<std::time_t>(seconds));
}

// The file's status when it is a regular file of exactly `size` bytes (so never one of 4 GiB or
// more).
std::optional<platform::file_status> qualifying(const std::string& path, std::uint32_t size) {
  auto status = platform::stat_file(path);
  if (!status || !status->regular || status->size != size) return std::nullopt;
  return status;
}

bool same_hash(const std::string& computed, const std::string& expected) {
  return !computed.empty() && computed == expected;
}

// Reads the whole file in pieces, feeding each to `piece`; false on an open or read error
// (logged with `who`).
template <class Piece>
bool read_pieces(const std::string& path, const char* who, Piece&& piece) {
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) {
    TD_LOG(applog::WARNING) << who << ": failed to open '" << path << "'";
    return false;
  }
  char buffer[read_size];
  while (in.good()) {
    in.read(buffer, read_size);
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > 0) piece(buffer, got);
  }
  if (in.bad()) {
    TD_LOG(applog::WARNING) << who << ": error reading '" << path << "'";
    return false;
  }
  return true;
}

std::string digest_text(icache::tiger_context& ctx) {
  return icache::hash_to_string(icache::tiger_digest_string(ctx));
}

// The edit list of the images row under the cursor (NULL: none).
json::value edit_list(const Images& images) {
  if (images.manipulations.is_null()) return json::value::make_array();
  return json::value(images.manipulations.get());
}

stdx::binary thumbnail_bytes(XMPImage& photo, const cv::Mat& shrunk = cv::Mat()) {
  image_transformation::scale_to_fit(photo, thumbnail_box(), shrunk);
  return Image::SaveJPEGData(photo, thumbnail_quality);
}

// The caller's size options as scale_to_fit reads them: numbers clamped to 1..200, anything
// else dropped, so no peer can ask for a huge image.
json::value clamped_options(const json::object_type& options) {
  json::value spec = json::value::make_object();
  for (const char* key : {"Width", "Height", "MaxWidth", "MaxHeight"}) {
    const auto it = options.find(std::string_view(key));
    if (it == options.end()) continue;
    const json::value& v = it->second;
    double n;
    if (v.is_integer())
      n = static_cast<double>(v.get_integer());
    else if (v.is_real() && v.get_real() == v.get_real())
      n = v.get_real();
    else
      continue;
    spec[key] = json::value(static_cast<std::int64_t>(std::clamp(n, 1.0, 200.0)));
  }
  return spec;
}

std::mutex thumbnail_poster_mutex;
ImagesThumbnails::save_poster& poster() {
  static ImagesThumbnails::save_poster p;
  return p;
}

// Writes the thumbnail values on `t` for `id`: an update of its row, else a new row.  Returns
// the number of rows written.
int store_thumbnail(ImagesThumbnails& t, ImageId id, std::uint32_t serial, std::uint32_t version,
                    const stdx::binary& bytes) {
  t.serial_number.set(serial);
  t.image_thumbnail.set(bytes);
  t.version.set(version);
  if (t.update(t.imageid == id) != 0) return 1;
  t.imageid.set(id);
  t.serial_number.set(serial);
  t.image_thumbnail.set(bytes);
  t.version.set(version);
  return t.insert_or_ignore();
}

}  // namespace

std::string library_base(const dba::db_sqlite& db) {
  const std::filesystem::path folder = std::filesystem::path(db.path()).parent_path();
  if (folder.filename() == "Tandorelle Data") return folder.parent_path().string();
  return folder.string();
}

std::string file_hash(const std::string& path) {
  icache::tiger_context ctx;
  icache::tiger_init(ctx);
  const bool read = read_pieces(path, "file_hash", [&](const char* data, std::size_t n) {
    icache::tiger_update(ctx, data, static_cast<std::uint32_t>(n));
  });
  return read ? digest_text(ctx) : std::string();
}

std::string ImagesFiles::full_path() const {
  const std::string& p = file_path.get().native();
  if (!p.empty() && p.front() == '/') return p;
  return library_base(database()) + "/" + p;
}

std::vector<file_candidate> ImagesFiles::candidates(ImageId id) {
  const std::uint32_t n = select(imageid == id);
  std::vector<file_candidate> rows;
  rows.reserve(n);
  for (std::uint32_t row = 0; row < n; next(), ++row)
    rows.push_back(
        {full_path(), file_date.is_null() ? std::nullopt : std::optional(file_date.get())});
  return rows;
}

std::string Images::locateFile(const std::string& hash, const std::vector<file_candidate>& rows,
                               std::uint32_t size) {
  for (const file_candidate& row : rows) {
    if (!row.date) continue;
    const auto status = qualifying(row.path, size);
    if (status && time_of(status->mtime) == *row.date) return row.path;
  }
  for (const file_candidate& row : rows) {
    const auto status = qualifying(row.path, size);
    if (!status || !same_hash(Lib::file_hash(row.path), hash)) continue;
    if (!row.date)
      TD_LOG(applog::WARNING) << "file '" << row.path
                              << "' has correct hash but null last modified date";
    else
      TD_LOG(applog::WARNING) << "file '" << row.path
                              << "' has correct hash but incorrect last modified date ("
                              << *row.date << " vs. " << time_of(status->mtime) << ")";
    return row.path;
  }
  return {};
}

std::string Images::locateFile(const std::string& hash, ImagesFiles& files, ImageId id,
                               std::uint32_t size) {
  const std::uint32_t n = files.select(files.imageid == id);
  for (std::uint32_t row = 0; row < n; files.next(), ++row) {
    if (files.file_date.is_null()) continue;
    const std::string path = files.full_path();
    const auto status = qualifying(path, size);
    if (status && time_of(status->mtime) == files.file_date.get()) return path;
  }
  files.set_row(0);
  for (std::uint32_t row = 0; row < n; files.next(), ++row) {
    const std::string path = files.full_path();
    const auto status = qualifying(path, size);
    if (!status || !same_hash(Lib::file_hash(path), hash)) continue;
    if (files.file_date.is_null())
      TD_LOG(applog::WARNING) << "file '" << path
                              << "' has correct hash but null last modified date";
    else
      TD_LOG(applog::WARNING) << "file '" << path
                              << "' has correct hash but incorrect last modified date ("
                              << files.file_date.get() << " vs. " << time_of(status->mtime) << ")";
    return path;
  }
  return {};
}

stdx::binary loadFile(const std::string& hash, ImagesFiles& files, ImageId id, std::uint32_t size) {
  const std::uint32_t n = files.select(files.imageid == id);
  for (std::uint32_t row = 0; row < n; files.next(), ++row) {
    const std::string path = files.full_path();
    if (!qualifying(path, size)) continue;
    TD_LOG(applog::DEBUG) << "loadFile: opening '" << path << "'";
    std::string bytes;
    bytes.reserve(size);
    icache::tiger_context ctx;
    icache::tiger_init(ctx);
    const bool read = read_pieces(path, "loadFile", [&](const char* data, std::size_t got) {
      icache::tiger_update(ctx, data, static_cast<std::uint32_t>(got));
      bytes.append(data, got);
    });
    if (!read) continue;
    if (same_hash(digest_text(ctx), hash)) {
      TD_LOG(applog::DEBUG) << "loadFile: read " << bytes.size() << " bytes from '" << path << "'";
      return stdx::binary(std::move(bytes));
    }
    TD_LOG(applog::WARNING) << "loadFile: file '" << path << "' has incorrect hash";
  }
  return {};
}

namespace {

// The first of `rows` that is proven to hold the photo's bytes, decoded by `load` (which gives
// a T with an `image` member): by date, else by hash, and unchanged while it decoded.  Touches
// no database, so that it can run after the level that read `rows` has ended.
template <class Load>
auto load_proven(const std::string& hash, const std::vector<file_candidate>& rows,
                 std::uint32_t size, Load&& load) -> std::optional<decltype(load(std::string()))> {
  for (const file_candidate& row : rows) {
    const std::string& path = row.path;
    try {
      const auto before = qualifying(path, size);
      if (!before) continue;
      const bool by_date = row.date && *row.date == time_of(before->mtime);
      if (!by_date && !same_hash(Lib::file_hash(path), hash)) continue;
      auto photo = load(path);
      if (photo.image.image.empty()) continue;
      const auto after = qualifying(path, size);
      if (after && after->mtime == before->mtime) return photo;
    } catch (const boost::exception& e) {
      TD_LOG(applog::WARNING) << "exception while loading image: "
                              << boost::diagnostic_information(e);
    } catch (const std::exception& e) {
      TD_LOG(applog::WARNING) << "exception while loading image: " << e.what();
    }
  }
  return std::nullopt;
}

// The two columns of "main.images" that say whether a stored thumbnail is current.  Serving a
// thumbnail builds this, not a whole Images object, whose columns cost more to set up than the
// look-up itself.
class image_serials : public dba::table {
 public:
  explicit image_serials(const dba::db_sqlite& db) : dba::table("main.images", db) {}
  void primary_key(key_columns& key) override { key.push_back(&imageid); }

  dba::column<ImageId, dba::NOT_NULL | dba::CONST> imageid{*this, "imageid"};
  dba::column<std::uint32_t, dba::NOT_NULL> serial_number{*this, "serial_number", "0"};
};

using thumbnail_source = Images::thumbnail_source;

std::mutex decode_hook_mutex;
std::function<void(ImageId)>& decode_hook() {
  static std::function<void(ImageId)> hook;
  return hook;
}
std::function<void(ImageId)>& join_hook() {
  static std::function<void(ImageId)> hook;
  return hook;
}
std::function<void(ImageId)> current_hook(std::function<void(ImageId)>& (*which)()) {
  std::lock_guard lock(decode_hook_mutex);
  return which();
}

thumbnail_source read_source(Images& images, ImageId id) {
  if (images.select(images.imageid == id) == 0) operations()->refuse_missing(image_not_found);
  thumbnail_source source;
  source.id = id;
  source.size = images.file_size.get();
  source.hash = images.file_hash.get();
  source.list = edit_list(images);
  source.serial = images.serial_number.get();
  source.unprocessed = images.processed.get() == Images::not_processed;
  ImagesFiles files(images.database());
  source.files = files.candidates(id);
  return source;
}

// The photo of `source`, edited and fitted to the thumbnail box; a JPEG is shrunk while it
// decodes.
XMPImage thumbnail_photo(const thumbnail_source& source) {
  if (const std::function<void(ImageId)> hook = current_hook(&decode_hook)) hook(source.id);
  std::optional<Image::FittingPhoto> photo =
      load_proven(source.hash, source.files, source.size, [&](const std::string& path) {
        return Image::LoadFitting(path, source.list, thumbnail_box());
      });
  if (!photo) throw std::runtime_error(file_not_available);
  return Image::Finish(std::move(*photo));
}

// Thumbnails being made while they are served, one per library, photo and serial number:
// requests for one photo at once wait for one decode, and later ones take its bytes until its
// save has run (a grid asks again before the event loop has stored the first) or, for a photo
// not saved now, while it is kept (kept_thumbnails).
class thumbnail_flights {
 public:
  struct flight {
    std::mutex mutex;
    std::condition_variable made;
    bool done = false;
    stdx::binary bytes;
    bool failed = false;
  };
  using key = std::tuple<const void*, std::int64_t, std::uint32_t>;

  // The flight of `k` on library `db`, and whether the caller makes it.
  std::pair<std::shared_ptr<flight>, bool> join(
      const std::shared_ptr<dba::db_sqlite::connection>& db, const key& k) {
    std::lock_guard lock(mutex_);
    auto it = flights_.find(k);
    // A library closed and another opened at its address is another library.
    if (it != flights_.end() && it->second.db.lock() == db) return {it->second.made, false};
    auto made = std::make_shared<flight>();
    flights_[k] = {db, made};
    return {made, true};
  }
  void end(const key& k, const std::shared_ptr<flight>& f) {
    std::lock_guard lock(mutex_);
    auto it = flights_.find(k);
    if (it != flights_.end() && it->second.made == f) flights_.erase(it);
  }

 private:
  struct entry {
    std::weak_ptr<dba::db_sqlite::connection> db;
    std::shared_ptr<flight> made;
  };
  std::mutex mutex_;
  std::map<key, entry> flights_;
};

thumbnail_flights& flights() {
  static thumbnail_flights f;
  return f;
}

// Ends a flight once, after its save has run or when the save is dropped unrun.
class flight_release {
 public:
  flight_release(thumbnail_flights::key k, std::shared_ptr<thumbnail_flights::flight> f)
      : key_(std::move(k)), flight_(std::move(f)) {}
  ~flight_release() { release(); }
  flight_release(const flight_release&) = delete;
  flight_release& operator=(const flight_release&) = delete;
  void release() {
    std::call_once(once_, [this] { flights().end(key_, flight_); });
  }

 private:
  thumbnail_flights::key key_;
  std::shared_ptr<thumbnail_flights::flight> flight_;
  std::once_flag once_;
};

// The thumbnails made for photos that face detection has still to take, which nothing stores
// until its worker decodes the photo (minutes after a card is imported, never while the user
// pauses processing, not at all for a photo it cannot load): their flights stay, so that later
// views take the bytes made once instead of decoding the file again.  The oldest go first past
// 16 MiB (about a thousand thumbnails of a grid); a flight of a photo whose thumbnail was
// stored meanwhile, or whose serial number moved on, is never asked for again.
class kept_thumbnails {
 public:
  static constexpr std::size_t default_limit = 16u << 20;
  // Each kept flight's cost beside its bytes: the flight, its entry in the map and here.
  static constexpr std::size_t overhead = 512;

  void set_limit(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    limit_ = bytes;
  }

  void keep(std::shared_ptr<flight_release> release, std::size_t bytes) {
    std::vector<std::shared_ptr<flight_release>> dropped;
    {
      std::lock_guard lock(mutex_);
      kept_.push_back({std::move(release), bytes + overhead});
      total_ += bytes + overhead;
      while (total_ > limit_) {
        total_ -= kept_.front().cost;
        dropped.push_back(std::move(kept_.front().release));
        kept_.pop_front();
      }
    }
    // Released outside the lock: ending a flight takes the flights' lock.
  }

 private:
  struct entry {
    std::shared_ptr<flight_release> release;
    std::size_t cost;
  };
  std::mutex mutex_;
  std::deque<entry> kept_;
  std::size_t total_ = 0;
  std::size_t limit_ = default_limit;
};

kept_thumbnails& kept() {
  // The kept flights end in the flights' map at exit: made first, it is destroyed after them.
  flights();
  static kept_thumbnails k;
  return k;
}

}  // namespace

XMPImage Images::loadImage(const std::string& hash, ImagesFiles& files, std::uint32_t size,
                           ImageId id) {
  return loadImage(hash, files, size, id, {}).image;
}

icache::shrunk_photo Images::loadImage(const std::string& hash, ImagesFiles& files,
                                       std::uint32_t size, ImageId id,
                                       const std::vector<icache::shrink_request>& requests) {
  std::optional<icache::shrunk_photo> photo =
      load_proven(hash, files.candidates(id), size,
                  [&](const std::string& path) { return Image::LoadShrinking(path, requests); });
  if (!photo) return {XMPImage(cv::Mat()), std::vector<cv::Mat>(requests.size())};
  return std::move(*photo);
}

std::string Images::find_file() {
  const std::string hash = file_hash.get();
  const std::uint32_t size = file_size.get();
  const ImageId id = imageid.get();
  ImagesFiles files(database());
  return locateFile(hash, files, id, size);
}

// --- thumbnails -------------------------------------------------------------------------------

void ImagesThumbnails::set_save_poster(save_poster p) {
  std::lock_guard lock(thumbnail_poster_mutex);
  poster() = std::move(p);
}

void ImagesThumbnails::make_thumbnail(std::uint32_t serial, ImageId id, const XMPImage& image,
                                      const cv::Mat& shrunk) {
  XMPImage scaled = image;
  const stdx::binary bytes = thumbnail_bytes(scaled, shrunk);
  store_thumbnail(*this, id, serial, thumbnail_version, bytes);
}

icache::shrink_request ImagesThumbnails::thumbnail_shrink(json::value list) {
  return {std::move(list), [](cv::Size edited) {
            return image_transformation::fitted_size(thumbnail_box(), edited);
          }};
}

void Images::refresh_thumbnail(ImagesThumbnails& thumbnails, ImageId id) {
  Images images(thumbnails.database());
  const thumbnail_source source = read_source(images, id);
  thumbnails.store_made(source.serial, id, thumbnail_of(source));
}

Images::thumbnail_source Images::read_thumbnail_source(Images& images, ImageId id) {
  return read_source(images, id);
}

stdx::binary Images::thumbnail_of(const thumbnail_source& source) {
  XMPImage photo = thumbnail_photo(source);
  // Already fitted: the fitting keeps it as it is.
  return thumbnail_bytes(photo);
}

void Images::set_thumbnail_decode_hook(std::function<void(ImageId)> hook) {
  std::lock_guard lock(decode_hook_mutex);
  decode_hook() = std::move(hook);
}

void Images::set_thumbnail_join_hook(std::function<void(ImageId)> hook) {
  std::lock_guard lock(decode_hook_mutex);
  join_hook() = std::move(hook);
}

void ImagesThumbnails::set_kept_thumbnails_limit(std::optional<std::size_t> bytes) {
  kept().set_limit(bytes.value_or(kept_thumbnails::default_limit));
}

void ImagesThumbnails::store_made(std::uint32_t serial, ImageId id, const stdx::binary& bytes) {
  store_thumbnail(*this, id, serial, thumbnail_version, bytes);
}

namespace {

// The saves of thumbnails made while served, waiting for the event loop.  One posted task
// writes every save queued until it runs, in one transaction per library: each commit waits for
// the disk, and a grid's saves, one commit each, would make the library thread's own commits
// queue behind them.
class save_queue {
 public:
  struct item {
    ImagesThumbnails::thumbnail_save_request request;
    std::shared_ptr<flight_release> release;
  };
  // Queues `i`; true when no task is posted to take it yet (the caller posts one).
  bool add(item i) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(i));
    if (posted_) return false;
    posted_ = true;
    return true;
  }
  std::vector<item> take() {
    std::lock_guard lock(mutex_);
    posted_ = false;
    return std::exchange(items_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<item> items_;
  bool posted_ = false;
};

save_queue& saves() {
  static save_queue q;
  return q;
}

// Writes `request` in the caller's UNIQUE level unless its photo is gone or its serial number
// moved on; whether the level has anything to commit.
bool save_in_level(const dba::db_sqlite& db,
                   const ImagesThumbnails::thumbnail_save_request& request) {
  Images images(db);
  if (dba::select_set(images.serial_number).select(images.imageid == request.imageid) == 0 ||
      images.serial_number.get() != request.serial_number) {
    TD_LOG(applog::WARNING) << "ImageThumbnails: not saving image " << request.imageid.value;
    return false;
  }
  ImagesThumbnails thumbnails(db);
  if (store_thumbnail(thumbnails, request.imageid, request.serial_number, request.version,
                      request.thumbnail) == 0)
    TD_LOG(applog::WARNING) << "ImageThumbnails: failed to save image " << request.imageid.value;
  return true;
}

// The posted task of the queued saves.  Dropped unrun (an event loop that stopped), it drops
// them, so that later saves post a task of their own.
class save_batch {
 public:
  save_batch() = default;
  save_batch(const save_batch&) = delete;
  save_batch& operator=(const save_batch&) = delete;
  ~save_batch() {
    if (!ran_) saves().take();
  }
  void run() {
    ran_ = true;
    std::vector<save_queue::item> items = saves().take();
    // The flights end after their saves have committed (or failed), as the items go.
    while (!items.empty()) {
      const auto state = items.front().request.db.lock();
      std::vector<save_queue::item> same;
      std::vector<save_queue::item> others;
      for (save_queue::item& i : items)
        (i.request.db.lock() == state ? same : others).push_back(std::move(i));
      items = std::move(others);
      if (!state) {
        for (const save_queue::item& i : same)
          TD_LOG(applog::WARNING) << "ImageThumbnails: not saving image "
                                  << i.request.imageid.value;
        continue;
      }
      const dba::db_sqlite db(state);
      dba::unique_transaction t(db);
      bool written = false;
      for (const save_queue::item& i : same) written = save_in_level(db, i.request) || written;
      if (written) t.commit();
    }
  }

 private:
  bool ran_ = false;
};

// The thumbnail of `source` made from its file outside any level, once for all requests that
// ask for it before its save has run (or, unsaved, while it is kept); the one that makes it
// posts the save or keeps it.
stdx::binary made_thumbnail(const dba::db_sqlite& db, const thumbnail_source& source) {
  const std::shared_ptr<dba::db_sqlite::connection> state = db.state();
  const thumbnail_flights::key k{state.get(), source.id.value, source.serial};
  auto [flight, maker] = flights().join(state, k);
  if (!maker) {
    if (const std::function<void(ImageId)> hook = current_hook(&join_hook)) hook(source.id);
    std::unique_lock lock(flight->mutex);
    flight->made.wait(lock, [&] { return flight->done; });
    // A failed flight has ended already: the request tries for itself and meets its own error,
    // rather than one exception object shared by threads.
    if (flight->failed) {
      lock.unlock();
      return made_thumbnail(db, source);
    }
    return flight->bytes;
  }
  auto release = std::make_shared<flight_release>(k, flight);
  stdx::binary bytes;
  try {
    bytes = Image::SaveJPEGData(thumbnail_photo(source), thumbnail_quality);
  } catch (...) {
    release->release();  // before its requests wake: they try again
    {
      std::lock_guard lock(flight->mutex);
      flight->failed = true;
      flight->done = true;
    }
    flight->made.notify_all();
    throw;
  }
  {
    std::lock_guard lock(flight->mutex);
    flight->bytes = bytes;
    flight->done = true;
  }
  flight->made.notify_all();
  ImagesThumbnails::save_poster post;
  {
    std::lock_guard lock(thumbnail_poster_mutex);
    post = poster();
  }
  // A photo face detection has still to take gets its thumbnail stored by it: a save now would
  // be one more commit among the library thread's while it takes an import.  Its flight is kept
  // instead, for the views until then.
  if (source.unprocessed) {
    kept().keep(std::move(release), bytes.size());
  } else if (post) {
    ImagesThumbnails::thumbnail_save_request request{state, source.id, source.serial,
                                                     thumbnail_version, bytes};
    if (saves().add({std::move(request), std::move(release)})) {
      auto batch = std::make_shared<save_batch>();
      post([batch] { batch->run(); });
    }
  }
  return bytes;
}

}  // namespace

stdx::binary ImagesThumbnails::get_thumbnail(const json::object_type& options, ImageId id) {
  const dba::db_sqlite db = database();
  stdx::binary result;
  std::optional<thumbnail_source> source;
  {
    // Only reads: the decode below runs after the level, so that no writer of the library waits
    // for it.
    dba::shared_transaction t(db);
    image_serials serials(db);
    // Every look-up runs this one text but for the aliases and the id.
    static dba::select_shape stored;
    const auto stored_for_id = [&] {
      const dba::sql_query current =
          dba::select_set(serials.serial_number).sql(serials.imageid == id);
      return imageid == id && dba::in_subquery(serial_number, current);
    };
    if (stored.select(dba::select_set(image_thumbnail), {this, &serials}, {id.value, id.value},
                      stored_for_id) != 0) {
      result = image_thumbnail.get();
    } else {
      Images images(db);
      source = read_source(images, id);
    }
  }
  if (source) result = made_thumbnail(db, *source);
  if (options.empty()) return result;
  // Scaled from the encoded thumbnail even when the decoded photo is at hand: a thumbnail made
  // now and the stored one then give the same bytes, whenever the stored one arrives.
  XMPImage decoded = LoadJPEGData(result.data(), result.size());
  image_transformation::scale_to_fit(decoded, clamped_options(options));
  return Image::SaveJPEGData(decoded, served_quality);
}

void ImagesThumbnails::save_thumbnail(const thumbnail_save_request& request) {
  const auto state = request.db.lock();
  if (!state) {
    TD_LOG(applog::WARNING) << "ImageThumbnails: not saving image " << request.imageid.value;
    return;
  }
  const dba::db_sqlite db(state);
  dba::unique_transaction t(db);
  if (save_in_level(db, request)) t.commit();
}

}  // namespace Data::Lib
