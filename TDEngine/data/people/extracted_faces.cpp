// Face crops: cut from the photo along the face box, fitted to 200 x 200, stored as JPEG with
// the serial number of the face they were cut for.
#include <filesystem>
#include <mutex>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/people/face_crop.hpp"
#include "TDEngine/data/table_operations.hpp"
#include "applog/logger.hpp"
#include "dba/select.hpp"
#include "dba/transaction.hpp"
#include "icache/image.hpp"
#include "icache/manipulations.hpp"

namespace Data::Lib {
namespace {

// The two columns of "main.faces" that tell whether a stored crop is valid: a far lighter query
// object than Faces, for the read that serves stored crops.
class FaceSerials : public dba::undo_table {
 public:
  explicit FaceSerials(const dba::db_sqlite& db) : dba::undo_table("main.faces", db, "_df") {}
  void primary_key(key_columns& key) override { key.push_back(&faceid); }

  dba::column<FaceId, dba::NOT_NULL | dba::CONST> faceid{*this, "faceid"};
  dba::column<std::uint32_t, dba::NOT_NULL> serial_number{*this, "serial_number", "0"};
};

constexpr int kCropSide = 200;

std::mutex crop_poster_mutex;
// Empty until set_background_poster is called; get_face_image then serves fresh crops without
// having them stored.
ExtractedFaces::poster background_poster;  // guarded by crop_poster_mutex

const json::value& crop_size() {
  static const json::value spec = [] {
    json::value s = json::value::make_object();
    s["MaxWidth"] = kCropSide;
    s["MaxHeight"] = kCropSide;
    return s;
  }();
  return spec;
}

// The members of a caller's size that scale_to_fit reads, as integers from 1 to 200.
json::value clamped_size(const json::value& size) {
  json::value out = json::value::make_object();
  // An empty result means "no usable size", which get_face_image answers with the unscaled crop.
  if (!size.is_object()) return out;
  for (const char* key : {"Width", "Height", "MaxWidth", "MaxHeight"}) {
    const json::value& v = size[key];
    if (!v.is_integer() && !v.is_real()) continue;
    const double n = v.as_real();
    // NaN would pass through the clamp unchanged, and converting it to an integer is undefined.
    if (std::isnan(n)) continue;
    // Rounded first, then clamped: 0.4 becomes 1, 120.6 becomes 121 and 350 becomes 200.
    out[key] = static_cast<std::int64_t>(std::clamp(std::round(n), 1.0, double{kCropSide}));
  }
  return out;
}

// Updates the face's crop or, if it has none, inserts one. `ignore_existing` selects what happens
// when the insert meets an existing row: a logged warning if true, an ordinary insert that may
// fail if false.
void store(ExtractedFaces& crops, FaceId face, std::uint32_t serial_number, std::uint32_t version,
           const stdx::binary& jpeg, bool ignore_existing) {
  crops.serial_number.set(serial_number);
  crops.extracted_face.set(jpeg);
  crops.version.set(version);
  if (crops.update(crops.faceid == face) != 0) return;
  // The insert gets all four columns set anew and does not count on values left over from the
  // update.
  crops.faceid.set(face);
  crops.serial_number.set(serial_number);
  crops.extracted_face.set(jpeg);
  crops.version.set(version);
  if (!ignore_existing) {
    crops.insert();
  } else if (crops.insert_or_ignore() == 0) {
    TD_LOG(applog::WARNING) << "ExtractedFaces: failed to save face " << face.value;
  }
}

}  // namespace

void ExtractedFaces::set_background_poster(poster post) {
  std::lock_guard lock(crop_poster_mutex);
  background_poster = std::move(post);
}

// Writes the crop's size and serial number to the face row and the same serial number beside the
// crop. The two must agree, since get_face_image serves a stored crop only when they match.
void ExtractedFaces::save_face(std::uint32_t serial, FaceId face, const XMPImage& image) {
  XMPImage fitted = image;
  image_transformation::scale_to_fit(fitted, crop_size());
  const stdx::binary jpeg = Image::SaveJPEGData(fitted, crop_quality);
  const dba::db_sqlite db = database();
  Faces faces(db);
  faces.face_width.set(fitted.image.cols);
  faces.face_height.set(fitted.image.rows);
  faces.serial_number.set(serial);
  // Checked before the crop is stored, so that a missing face is reported and not given a crop.
  if (faces.update(faces.faceid == face) != 1) operations()->refuse_missing("face not found");
  store(*this, face, serial, crop_version, jpeg, false);
}

XMPImage ExtractedFaces::crop_face(const FacesImages& row) {
  const Faces& f = row;
  // All four parts of the box are needed to cut; only the rotation may be null, and it then counts
  // as 0.
  if (f.bbox_x.is_null() || f.bbox_y.is_null() || f.bbox_w.is_null() || f.bbox_h.is_null())
    throw std::runtime_error("no bounding box available for face");
  const Images& image = row;
  ImagesFiles files(row.database());
  const XMPImage photo = Images::loadImage(std::string(image.file_hash.get()), files,
                                           image.file_size.get(), image.imageid.get());
  if (photo.image.empty()) throw std::runtime_error("failed to load image");
  const float rotate = f.bbox_rotate.is_null() ? 0.0f : f.bbox_rotate.get();
  // The stored rotation is passed with its sign reversed, so that a box turned by some angle is
  // cut out by turning back.
  XMPImage crop(crop_face_box(
      photo.image,
      cv::Point2f(static_cast<float>(f.bbox_x.get()), static_cast<float>(f.bbox_y.get())),
      cv::Size2f(static_cast<float>(f.bbox_w.get()), static_cast<float>(f.bbox_h.get())), -rotate));
  image_transformation::scale_to_fit(crop, crop_size());
  return crop;
}

void ExtractedFaces::refresh_face(FaceId face) {
  FacesImages row(database());
  if (row.select(row.faceid == face) == 0) operations()->refuse_missing("face not found");
  // The crop is stored under the serial number the row had when it was read, which makes it the
  // valid one again.
  save_face(row.Faces::serial_number.get(), face, crop_face(row));
}

// Serves the stored crop if it is current; otherwise cuts one from the photo, hands the saving to
// the background poster and answers without waiting for it. The stored JPEG is always the full
// 200-pixel fit, and a smaller size is scaled from it for each request.
stdx::binary ExtractedFaces::get_face_image(const dba::db_sqlite& db, const json::value& size,
                                            FaceId face) {
  // Reading needs only the shared level; deferred_save opens a unique transaction of its own for
  // the write.
  dba::shared_transaction level(db);
  stdx::binary jpeg;
  {
    // The stored crop of a face that is not deleted, when it was cut for the face's current
    // serial number.  Every read serves crops: the text is fixed but for the aliases and the
    // face, so after the first read no condition is built and the statement is the pool's.
    static dba::select_shape stored;
    ExtractedFaces crops(db);
    FaceSerials faces(db);
    const auto id = static_cast<std::int64_t>(face.value);
    // The id is given twice because the condition names the face twice: once for the crop and once
    // in the subquery on the serial number.
    if (stored.select(dba::select_set(crops.extracted_face), {&crops, &faces}, {id, id}, [&] {
          const dba::sql_query current =
              dba::select_set(faces.serial_number).sql(faces.faceid == face);
          return crops.faceid == face && dba::in_subquery(crops.serial_number, current);
        }) != 0)
      jpeg = crops.extracted_face.get();
  }
  // Still empty when no crop is stored, when the stored one has another serial number or when the
  // face is deleted.
  if (jpeg.empty()) {
    FacesImages row(db);
    if (row.select(row.faceid == face) == 0) operations()->refuse_missing("face not found");
    const XMPImage crop = crop_face(row);
    jpeg = Image::SaveJPEGData(crop, crop_quality);
    // Carries the serial number read along with the box, so that deferred_save can tell whether
    // the face has changed since.
    deferred_task task{db.state(),     face, row.Faces::serial_number.get(),
                       crop_version,   jpeg, crop.image.cols,
                       crop.image.rows};
    poster post;
    {
      std::lock_guard lock(crop_poster_mutex);
      // Copied under the lock and called outside it, so a poster that runs the task at once does
      // not do so with the mutex held.
      post = background_poster;
    }
    if (post) {
      post([task = std::move(task)] {
        // Caught inside the task because the request has long been answered and whoever runs the
        // task cannot report the failure to it.
        try {
          deferred_save(task);
        } catch (const std::exception& e) {
          TD_LOG(applog::ERROR) << "ExtractedFaces: saving face " << task.face.value
                                << " failed: " << e.what();
        }
      });
    }
  }
  const json::value fit = clamped_size(size);
  // Without a usable size the stored bytes go out as they are, sparing a decode and a second lossy
  // encoding.
  if (fit.get_object().empty()) return jpeg;
  XMPImage image = LoadJPEGData(jpeg.data(), jpeg.size());
  image_transformation::scale_to_fit(image, fit);
  return Image::SaveJPEGData(image, crop_quality);
}

void ExtractedFaces::deferred_save(const deferred_task& task) {
  // The task holds only a weak reference, so a waiting save does not keep a closed library's
  // connection alive.
  const std::shared_ptr<dba::db_sqlite::connection> state = task.db.lock();
  if (!state) return;  // the library was closed
  const dba::db_sqlite db(state);
  dba::unique_transaction tr(db);
  Faces faces(db);
  // Compared inside the unique transaction, so the face cannot change between this check and the
  // writes. A crop cut for serial number 3 is dropped if the face is at 4 by now, or gone.
  if (dba::select_set(faces.serial_number).select(faces.faceid == task.face) == 0 ||
      faces.serial_number.get() != task.serial_number) {
    TD_LOG(applog::WARNING) << "ExtractedFaces: not saving face " << task.face.value;
    return;
  }
  // A separate object, so the update carries just the two sizes and not the serial number selected
  // above.
  Faces sized(db);
  sized.face_width.set(task.width);
  sized.face_height.set(task.height);
  sized.update(sized.faceid == task.face);
  ExtractedFaces crops(db);
  store(crops, task.face, task.serial_number, task.version, task.jpeg, true);
  // The face's size and its crop become visible together; an exception before this line leaves
  // both as they were.
  tr.commit();
}

}  // namespace Data::Lib
