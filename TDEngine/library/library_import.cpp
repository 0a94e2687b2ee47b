// Turning an image file of the library into rows: its size, capture date and rotation, what
// it inherits from the image it replaces, its albums and its place in the detection queue; and
// the other side, an image whose last file is gone.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <stdexcept>

#include "TDEngine/data/events/library_events.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/fragment_table.hpp"
#include "TDEngine/library/library_detail.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "icache/image.hpp"

namespace Logic {
namespace {

boost::posix_time::ptime now() { return boost::posix_time::microsec_clock::universal_time(); }

// The edit list that turns the photo upright, when its EXIF data asks for a rotation.
void set_rotation(Data::Lib::Images& images, const exif_info& exif) {
  if (!exif.rotation) return;
  json::array_type list;
  json::value step = json::value::make_object();
  step["rotate"] = json::value(static_cast<std::int64_t>(*exif.rotation));
  list.push_back(std::move(step));
  images.manipulations.set(list);
}

// The ISO basic text of a time without fraction; special values keep their text.
std::string iso_basic(const boost::posix_time::ptime& t) {
  // Cuts at the first dot or comma, whichever separator the fraction has, so
  // 20170714T024000.123456 becomes 20170714T024000. Text without either mark is returned
  // unchanged.
  std::string text = boost::posix_time::to_iso_string(t);
  const auto cut = text.find_first_of(".,");
  if (cut != std::string::npos) text.erase(cut);
  return text;
}

// Callers come here when a statement did not touch exactly one row. The exception leaves them
// before their transaction is committed.
[[noreturn]] void database_failure(const char* function) {
  applog::assertion_failed("!\"database failure\"", "Library_detail", function, __LINE__);
  throw std::logic_error("database failure");  // not reached: the assertion throws
}

}  // namespace

// Tries the quick JPEG size reader first and decodes the whole image only when that throws a
// cvException. Any other standard exception skips the second attempt. These failures are logged
// and come back as nullopt, so one unreadable photo does not stop an import.
std::optional<cv::Size> Library::detail::image_dimensions(const std::string& rel) const {
  try {
    const std::string full = full_path(rel);
    try {
      return Image::SizeJPEG(full);
    } catch (const cvException& e) {
      TD_LOG(applog::WARNING) << prefix_ << "failed to get jpeg dimensions the fast way for " << rel
                              << " (" << e.what() << ")";
    }
    try {
      const XMPImage image = Image::Load(full);
      // An image that loads without pixels counts as a failure and falls through to the last
      // warning.
      if (!image.image.empty()) return image.image.size();
    } catch (const cvException& e) {
      TD_LOG(applog::WARNING) << prefix_ << "failed to open/read image " << rel << " (" << e.what()
                              << ")";
    }
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << prefix_ << "exception: " << e.what();
  }
  TD_LOG(applog::WARNING) << prefix_ << "failed to load image " << rel;
  return std::nullopt;
}

// The same two attempts for a path used as it stands, but here failure is an exception: one thrown
// by the full load passes through to the caller, and an empty image throws too.
cv::Size Library::detail::file_dimensions(const std::string& path) {
  try {
    return Image::SizeJPEG(path);
  } catch (const cvException& e) {
    TD_LOG(applog::WARNING) << "failed to get dimensions the fast way: " << path << " (" << e.what()
                            << ")";
  }
  const XMPImage image = Image::Load(path);
  if (image.image.empty()) throw std::runtime_error("failed to load image");
  return image.image.size();
}

std::optional<std::string> Library::detail::take_caption(const std::string& p) {
  std::optional<std::string> caption;
  {
    // The lock covers only the map and is released before the rollback function is registered with
    // the database.
    std::lock_guard lock(mutex_);
    const auto it = pending_captions_.find(p);
    if (it == pending_captions_.end()) return std::nullopt;
    caption = std::move(it->second);
    pending_captions_.erase(it);
  }
  // A rolled-back import puts the request back, unless a newer one replaced it meanwhile.
  std::weak_ptr<detail> weak = weak_from_this();
  // The callback holds its own copies of the path and text, since the caption itself is returned
  // to the caller. The weak pointer keeps a waiting callback from prolonging the library's life;
  // if the library is gone, nothing is put back.
  db_.add_level_rollback_function([weak, p, text = *caption] {
    if (const auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->pending_captions_.try_emplace(p, text);
    }
  });
  return caption;
}

// Writes the image row, then the file row that points to it, then albums and detection, all inside
// the caller's transaction. A null parent means a new photo; otherwise the file replaces the
// parent's content and becomes its child.
void Library::detail::add_image(dba::unique_transaction& t, const std::string& rel,
                                const boost::posix_time::ptime& file_date, const std::string& hash,
                                std::uint32_t size, Data::Lib::ImageId parent) {
  const auto dims = image_dimensions(rel);
  // Leaving here writes no row and does not take the pending caption, so the request stays
  // registered.
  if (!dims) return;
  TD_LOG(applog::DEBUG) << prefix_ << rel << " is " << dims->width << "x" << dims->height;
  const auto added = now();
  Data::Lib::Images images(db_);
  bool captioned = false, dated = false;
  // The parent's values are copied into locals before the first set, because the same object is
  // then filled as the new row.
  if (!parent.is_null() && images.select_by_key(parent) != 0) {
    const bool hidden = images.hidden.get();
    const std::optional<std::string> caption = images.caption;
    const std::optional<boost::posix_time::ptime> original = images.image_date_orig;
    const boost::posix_time::ptime date = images.image_date.get();
    const std::uint32_t precision = images.image_date_precision.get();
    images.parentid.set(parent);
    images.hidden.set(hidden);
    if (caption) {
      images.caption.set(*caption);
      captioned = true;
    }
    // The date is inherited only when the parent has an original date stored, and then all three
    // fields go together. A parent dated 19990101 with precision 3 and original 20000101 passes on
    // exactly these, and the child's own EXIF date is ignored.
    if (original) {
      images.image_date.set(date);
      images.image_date_precision.set(precision);
      images.image_date_orig.set(*original);
      dated = true;
    }
  }
  images.file_hash.set(hash);
  images.file_size.set(size);
  images.image_width.set(dims->width);
  images.image_height.set(dims->height);
  images.add_date.set(added);
  images.present.set(true);
  // Taken also when the parent's caption wins: the request was for this file.
  if (auto caption = take_caption(rel); caption && !captioned) images.caption.set(*caption);
  const exif_info exif = process_exif(full_path(rel));
  // An EXIF date is stored with precision 6, the file's time stamp with precision 0.
  if (!dated) {
    images.image_date.set(exif.date ? *exif.date : file_date);
    images.image_date_precision.set(exif.date ? 6 : 0);
  }
  // The rotation is read from this file's EXIF data even when there is a parent.
  set_rotation(images, exif);
  // The insert fills in the generated id, which the file row below needs.
  images.insert(&images.imageid);
  const Data::Lib::ImageId id = images.imageid.get();

  Data::Lib::ImagesFiles files(db_);
  files.file_path.set(rel);
  files.file_date.set(file_date);
  files.imageid.set(id);
  files.insert();

  if (images.select_by_key(id) != 1) database_failure("Logic::Library::detail::add_image");
  mark_faces_dirty(t, images);
  if (!parent.is_null())
    copy_parent_albums(t, parent, id);
  else
    place_in_albums(t, rel, id);
  queue_for_detection(t, id);
}

// Makes a row for a file that need not lie in the library: it is marked absent, gets no file row,
// and the caller's hash is stored as given. Failures throw before the insert.
Data::Lib::ImageId Library::detail::create_image_record(const std::string& path,
                                                        dba::unique_transaction&,
                                                        const std::string& hash) {
  const auto status = platform::stat_file(path);
  if (!status) throw std::runtime_error("file not found");
  // The size column is 32 bits wide, so 4294967295 bytes is the largest size that survives the
  // cast below.
  if (status->size >= four_gib) throw std::runtime_error("file too large");
  Data::Lib::Images images(db_);
  images.file_hash.set(hash);
  images.file_size.set(static_cast<std::uint32_t>(status->size));
  images.add_date.set(now());
  images.present.set(false);
  const cv::Size size = file_dimensions(path);
  images.image_width.set(size.width);
  images.image_height.set(size.height);
  const exif_info exif = process_exif(path);
  // The fallback is the modification time in UTC: 1500000000 gives 20170714T024000.
  images.image_date.set(exif.date ? *exif.date : boost::posix_time::from_time_t(status->mtime));
  images.image_date_precision.set(exif.date ? 6 : 0);
  set_rotation(images, exif);
  images.insert(&images.imageid);
  return images.imageid.get();
}

// Expects `files` to stand on a row of the image, whose path and date are remembered. The image
// row stays, marked absent, so the same photo can be linked to it again later.
void Library::detail::last_file_deleted(dba::unique_transaction&, Data::Lib::ImagesFiles& files) {
  const Data::Lib::ImageId id = files.imageid.get();
  Data::Lib::Images images(db_);
  images.present.set(false);
  images.add_date.set(now());
  if (images.update(images.imageid == id) != 1)
    database_failure("Logic::Library::detail::last_file_deleted");

  json::value file = json::value::make_object();
  file["path"] = json::value(files.file_path.get().string());
  // A missing date is written with the text Boost uses for an invalid time.
  file["date"] = json::value(files.file_date.is_null() ? std::string("not-a-date-time")
                                                       : iso_basic(files.file_date.get()));
  json::array_type restore;
  restore.push_back(std::move(file));
  Data::Lib::ImagesFragments fragments(db_);
  fragments.restore_files.set(restore);
  // Only fragment 0 carries the list, such as [{"date":"20170714T024000","path":"a.jpg"}]. The row
  // count is not checked, since an image may have no fragments.
  fragments.update(fragments.imageid == id && fragments.frag_num == std::uint32_t{0});

  // Subscribers hear of the absence only after the commit, so a rolled-back removal posts nothing.
  Data::Lib::ImagesNotPresent event;
  event.database = std::make_shared<dba::db_sqlite>(db_);
  event.ids.insert(id.value);
  Data::Lib::post_on_commit(std::move(event), event_pool());
}

void Library::detail::mark_faces_dirty(dba::unique_transaction&, Data::Lib::Images& image) {
  const Data::Lib::ImageId id = image.imageid.get();
  Data::Lib::Faces faces(db_);
  // The addition is an SQL expression evaluated for each matching row, not a value computed here.
  faces.dirty_sem.set(faces.dirty_sem + 1);
  faces.update(faces.imageid == id);
  Data::Lib::Persons persons(db_);
  Data::Lib::Faces of_image(db_);
  persons.dirty_sem.set(persons.dirty_sem + 1);
  // Membership in the subquery counts once: a person with two faces in the image goes up by one,
  // while both faces go up by one each.
  persons.update(dba::in_subquery(persons.personid,
                                  dba::select_set(of_image.personid).sql(of_image.imageid == id)));
}

void Library::detail::queue_for_detection(dba::unique_transaction&, Data::Lib::ImageId id) {
  // Without a detection service nothing is queued.
  if (detection_) detection_->enqueue(id, db_);
}

// Drops the image's file rows and marks it absent in one transaction, then imports each path
// afresh. Unchanged content links back to the same image; content changed meanwhile becomes a new
// one. An id without file rows changes nothing.
void Library::detail::image_load_failed(Data::Lib::ImageId id) {
  std::vector<std::string> paths;
  {
    dba::unique_transaction t(db_);
    Data::Lib::ImagesFiles files(db_);
    const std::uint32_t n = files.select(files.imageid == id);
    if (n == 0) return;
    for (std::uint32_t row = 0; row < n; files.next(), ++row)
      paths.push_back(files.file_path.get().string());
    // The loop has moved past the last row, so the cursor returns to the first; with several
    // copies, only that one's path and date are remembered. The delete uses a separate object,
    // leaving these selected rows readable.
    files.set_row(0);
    Data::Lib::ImagesFiles rows(db_);
    rows.deleteWhere(rows.imageid == id);
    last_file_deleted(t, files);
    // Committed before the paths are processed, so that the import finds the old file rows gone.
    t.commit();
  }
  // The files are imported again as if they had changed, but the image is not queued for
  // detection again: a file that reads but never decodes would cycle for ever.
  for (const std::string& p : paths) process_file(p, false);
}

}  // namespace Logic
