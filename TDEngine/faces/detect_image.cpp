/*
 * Takes one queued photo from its database row to stored faces. process_image decodes the file
 * once, makes the smaller pictures along the way and stores a missing thumbnail. It then lets go
 * of the database while the detector runs, and do_face_detection takes hold of it again to store
 * the result. If the faces were not stored but the library is still open, the photo is run again.
 * Shared flags in the options remember whether the face models proved usable; without them photos
 * finish without faces.
 */
#include "TDEngine/faces/detect_image.hpp"

#include <chrono>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/faces/image_work.hpp"
#include "TDEngine/library/library.hpp"
#include "TDEngine/library/library_detail.hpp"
#include "TDEngine/faces/store_faces.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "dba/transaction.hpp"
#include "icache/manipulations.hpp"
#include "zvr/images.hpp"
#include "zvr/internal.hpp"

namespace Logic::face_detection {

namespace {

// Creates the face library's context once and uses it for each picture it is given, so the cost of
// setting it up is not paid per photo.
class zvr_detector : public face_detector {
 public:
  zvr_detector() {
    TD_LOG(applog::INFO) << "FaceDetector: zvr context";
    context_ = zvr::create_context(detector_settings());
    TD_LOG(applog::INFO) << "FaceDetector: initialize zvr (done)";
  }

  std::vector<detected_face> detect(const cv::Mat& picture,
                                    const std::function<void()>& check_interruption) override {
    TD_LOG(applog::INFO) << "do_face_detection: create image";
    const zvr::raw_image_ptr raw = zvr::raw_image_from_iplimage(picture);
    const zvr::image_ptr image = zvr::create_image(*raw);
    // Returns nothing, so it can stop the work only by throwing. It is called between the steps
    // because a running library call is not interrupted from here.
    check_interruption();
    TD_LOG(applog::INFO) << "do_face_detection: detect faces";
    const zvr::face_list_ptr list = zvr::detect_faces(context_, image);
    std::vector<detected_face> faces;
    for (int i = 0; i < list->length; ++i) {
      const zvr_face_type face = list->faces[i];
      const zvr_face_attributes_type a = zvr::get_face_attributes(face);
      const zvr::landmark_list_ptr marks = zvr::get_face_landmarks(face);
      // The count in the attributes and the landmark list must agree before the list is copied.
      TD_ASSERT(a.num_landmarks == marks->length);
      detected_face d;
      d.x = a.x;
      d.y = a.y;
      d.width = a.width;
      d.height = a.height;
      d.roll = a.roll;
      d.confidence = a.confidence;
      for (int k = 0; k < marks->length; ++k)
        d.landmarks.push_back(
            {marks->landmarks[k].category, marks->landmarks[k].x, marks->landmarks[k].y});
      // Not every face comes with a template. The field then stays empty, and do_face_detection
      // counts the ones that are set.
      if (zvr::face_has_template(context_, face)) {
        const zvr::flat_data flat = zvr::flatten_face(context_, face);
        d.template_bytes = stdx::binary(flat.data.get(), flat.length);
      }
      faces.push_back(std::move(d));
    }
    return faces;
  }

 private:
  zvr::context_ptr context_;
};

// A models folder the face library cannot use stays so while the engine runs, so retrying
// only keeps every photo in the queue for good.  Null then: the photo leaves the queue without
// detection (mark_without_detection).
std::shared_ptr<face_detector> make_detector(const image_options& options) {
  if (options.models_unusable->load()) return nullptr;
  try {
    std::shared_ptr<face_detector> made = options.make_detector();
    // Set only when a detector was really made. A null from the factory is passed on and settles
    // neither flag.
    if (made) options.models_usable->store(true);
    return made;
  } catch (const zvr::error& e) {
    // Other errors say nothing about the models folder, so they go to the caller and a later photo
    // tries again.
    if (!unusable_models_code(e.code())) throw;
    // exchange returns the old value, so of several workers failing at once only one writes the
    // warning.
    if (!options.models_unusable->exchange(true))
      TD_LOG(applog::WARNING) << "FaceDetection: no usable face detection models in \""
                              << options.models_folder << "\" (" << e.what()
                              << "): photos are processed without faces";
    return nullptr;
  }
}

std::string log_prefix(Data::Lib::ImageId image) {
  return "FaceDetection[" + std::to_string(image.value) + "] ";
}

// A photo that no detection can search: one never processed becomes processed (1: it can be
// tagged by hand), without faces; the faces a photo already has are kept.  Below 2 it still
// needs detection, so a later start with usable models detects it.
void mark_without_detection(Data::Lib::ImageId image,
                            const std::weak_ptr<dba::db_sqlite::connection>& weak) {
  const std::shared_ptr<dba::db_sqlite::connection> strong = weak.lock();
  if (!strong) {
    TD_LOG(applog::WARNING) << log_prefix(image) << "database has been closed";
    return;
  }
  const dba::db_sqlite db(strong);
  dba::unique_transaction t(db);
  Data::Lib::Images row(db);
  row.processed.set(Data::Lib::Images::processed_flag(1));
  // The condition is part of the update itself, so a photo that was processed in the meantime
  // keeps its value.
  row.update(row.imageid == image && row.processed == Data::Lib::Images::not_processed);
  t.commit();
  TD_LOG(applog::INFO) << log_prefix(image) << "finished without face detection";
}

// The second half of a photo's detection: scale (`shrunk`: empty, or the turned photo already
// scaled while it decoded), detect, store.  False when the library closed or the photo was
// turned meanwhile.
bool do_face_detection(Data::Lib::ImageId image, const cv::Mat& turned, const cv::Mat& shrunk,
                       cv::Size loaded, const json::array_type& quarter,
                       const std::weak_ptr<dba::db_sqlite::connection>& weak,
                       detection_worker& worker) {
  detection_result result;
  result.image = image;
  result.loaded = loaded;
  result.quarter = quarter;
  result.turned = turned;
  // Also fills result.scale, which travels with the faces to store_faces.
  const cv::Size size = detection_size(turned.size(), loaded, result.scale);
  cv::Mat picture = turned;
  if (size != turned.size()) {
    TD_LOG(applog::INFO) << "do_face_detection: scaling image from " << turned.cols << "x"
                         << turned.rows << " to " << size.width << "x" << size.height;
    // The picture shrunk while decoding is used only if size and type match exactly; an empty one
    // fails this test. Otherwise resize makes it now. `picture` still shares the pixels of
    // `turned` then, but the new size makes OpenCV allocate fresh memory, so the turned photo is
    // not overwritten.
    if (shrunk.size() == size && shrunk.type() == turned.type())
      picture = shrunk;
    else
      cv::resize(turned, picture, size, 0, 0, cv::INTER_AREA);
  }
  worker.check_interruption();
  result.faces = worker.detector->detect(picture, [&] { worker.check_interruption(); });
  std::size_t templates = 0;
  for (const detected_face& f : result.faces) templates += f.template_bytes.has_value();
  TD_LOG(applog::INFO) << "do_face_detection: " << result.faces.size() << " faces found";
  TD_LOG(applog::INFO) << "do_face_detection: " << templates << " templates extracted";

  // Locked only now, after the long detection: until here the library was free to close.
  const std::shared_ptr<dba::db_sqlite::connection> strong = weak.lock();
  if (!strong) {
    TD_LOG(applog::WARNING) << log_prefix(image) << "database has been closed";
    return false;
  }
  return store_faces(dba::db_sqlite(strong), result);
}

}  // namespace

zvr_settings_type detector_settings() {
  // Starts from the library's defaults, so fields not named below keep them.
  zvr_settings_type s = zvr_get_default_settings();
  s.detection_enabled = 1;
  s.min_size = 3;
  s.max_size = 100;
  s.adaptive_min_size = 0.01f;
  s.adaptive_max_size = 1.0f;
  s.detection_threshold = 0.5f;
  s.use_search_region = 0;
  s.use_serial_face_detection = 1;
  s.num_detection_threads = 1;
  s.search_pruning_aggressiveness = 2;
  s.detect_best_face_only = 0;
  s.extract_thumbnails = 0;
  s.landmarks_enabled = 1;
  s.landmark_range = 3;
  s.manual_landmarks = 0;
  s.tracking_enabled = 0;
  s.extraction_enabled = 1;
  s.recognizer = 0;
  s.automatic_extraction = 1;
  s.extraction_option = 0;
  return s;
}

std::shared_ptr<face_detector> make_zvr_detector() { return std::make_shared<zvr_detector>(); }

// Works out the size to search and the divisor that leads to it. With four times the allowed
// pixels, scale is sqrt(4) = 2 and a turned photo of 4000x6000 becomes 2000x3000. At or below the
// limit the size is unchanged and scale is 1.
cv::Size detection_size(cv::Size turned, cv::Size loaded, float& scale) {
  scale = 1;
  // Multiplied as floats because the product of two ints can overflow: 50000 x 50000 is 2.5
  // billion.
  const float pixels = static_cast<float>(loaded.width) * static_cast<float>(loaded.height);
  if (pixels <= k_max_detection_pixels) return turned;
  scale = std::sqrt(pixels * (1.0f / k_max_detection_pixels));
  return {cvRound(turned.width / static_cast<double>(scale)),
          cvRound(turned.height / static_cast<double>(scale))};
}

// Only these codes condemn the models for the rest of the run; make_detector rethrows errors with
// other codes.
bool unusable_models_code(int code) {
  return code == SDK_NULL_MODELS_PATH || code == SDK_INVALID_MODELS_PATH;
}

// True means "not known to be unusable": without try_models an untested folder counts as usable.
// With it, a detector is made just to settle the flags and is then dropped.
bool models_usable(const image_options& options, bool try_models) {
  if (options.models_unusable->load()) return false;
  if (!try_models || options.models_usable->load()) return true;
  try {
    return make_detector(options) != nullptr;
  } catch (const std::exception& e) {
    TD_LOG(applog::WARNING) << "FaceDetection: exception: " << e.what();
    // An error of another kind proves nothing about the models, so the answer stays yes.
    return true;
  }
}

image_options image_options::engine(std::string models_folder) {
  image_options options;
  options.models_folder = std::move(models_folder);
  // Called by process_image when no file of the photo could be loaded.
  options.load_failed = [](Data::Lib::ImageId image, const dba::db_sqlite& db) {
    // Only the open library may process its files again; a photo of a library that has closed
    // meanwhile is dropped.
    const std::shared_ptr<Library::detail> library = Library::current();
    if (library && library->db().state() == db.state()) {
      library->image_load_failed(image);
    } else {
      TD_LOG(applog::WARNING) << log_prefix(image) << "library not running, image dropped";
    }
  };
  return options;
}

void process_image(detection_entry& entry, detection_worker& worker, const image_options& options) {
  // Copied out of the entry, because both are still needed after the entry is reset near the end.
  const Data::Lib::ImageId image = entry->image;
  const std::weak_ptr<dba::db_sqlite::connection> weak = entry->db;
  const std::string prefix = log_prefix(image);

  json::array_type edits;
  json::array_type quarter;
  std::optional<XMPImage> turned;
  cv::Mat detection_picture;
  cv::Size loaded_size;
  // Optional so that it begins only once the early returns are passed, yet lasts through
  // detection, beyond the block below.
  std::optional<image_work_scope> working;
  std::chrono::steady_clock::time_point start;
  {
    std::shared_ptr<dba::db_sqlite::connection> strong = weak.lock();
    if (!strong) {
      TD_LOG(applog::WARNING) << prefix << "database has been closed";
      return;
    }
    const dba::db_sqlite db(strong);
    Data::Lib::Images row(db);
    if (dba::select_set(row.processed, row.file_hash, row.file_size, row.manipulations,
                        row.serial_number)
            .select(row.imageid == image) != 1) {
      TD_LOG(applog::WARNING) << prefix << "image record not found";
      return;
    }
    // 1 means processed without detection and goes on from here; from 2 up there is nothing left
    // to do.
    if (row.processed.get() >= 2) {
      TD_LOG(applog::WARNING) << prefix << "image already processed";
      return;
    }
    Data::Lib::ImagesThumbnails thumbnails(db);
    const bool has_thumbnail =
        dba::select_set(thumbnails.imageid).count(thumbnails.imageid == image) != 0;
    // Without usable models a photo that was handled so before needs no loading.
    if (options.models_unusable->load() && has_thumbnail &&
        row.processed.get() != Data::Lib::Images::not_processed) {
      TD_LOG(applog::INFO) << prefix << "finished without face detection";
      return;
    }
    worker.check_interruption();
    working.emplace();
    start = std::chrono::steady_clock::now();
    TD_LOG(applog::INFO) << prefix << "processing started";

    if (!row.manipulations.is_null()) edits = row.manipulations.get();
    quarter = normalize_rotation(edits);
    // The thumbnail and the detection picture are shrunk from the rows as they decode, so
    // that neither reads the whole decoded photo again.
    const bool thumbnail_of_turned = !has_thumbnail && quarter.size() == edits.size();
    // The order matters: the thumbnail request goes first and the detection request last, and the
    // results are picked by front() and back(). When `quarter` is as long as `edits`, the turn is
    // taken to be the only edit, so the thumbnail can come from the turned photo.
    std::vector<icache::shrink_request> requests;
    if (thumbnail_of_turned)
      requests.push_back(Data::Lib::ImagesThumbnails::thumbnail_shrink(json::value(quarter)));
    if (!options.models_unusable->load())
      requests.push_back({json::value(quarter), [](cv::Size turned_size) {
                            // The scale is discarded here and computed again in do_face_detection.
                            // Passing the turned size twice gives the same answer, since a quarter
                            // turn keeps the pixel count: 4000x3000 and 3000x4000 are equal.
                            float scale;
                            return detection_size(turned_size, turned_size, scale);
                          }});
    Data::Lib::ImagesFiles files(db);
    icache::shrunk_photo decoded = Data::Lib::Images::loadImage(
        row.file_hash.get(), files, row.file_size.get(), image, requests);
    XMPImage& loaded = decoded.image;
    // The row is not marked as processed here; what happens to the photo next is left to the
    // load_failed hook.
    if (loaded.image.empty()) {
      TD_LOG(applog::WARNING) << prefix << "failed to load image";
      if (options.load_failed) options.load_failed(image, db);
      return;
    }
    // Taken before the turn below, which can swap width and height.
    loaded_size = loaded.image.size();
    const cv::Mat thumbnail = thumbnail_of_turned ? decoded.shrunk.front() : cv::Mat();
    // True only if a detection picture was requested: the flag counts as 1 or 0, so this asks for
    // a second request beside the thumbnail's, or for a first one without it.
    if (requests.size() > std::size_t{thumbnail_of_turned})
      detection_picture = decoded.shrunk.back();
    // Kept for a thumbnail with further edits. That branch applies the full list, so it must start
    // from the unturned photo.
    XMPImage untouched = loaded;
    // Nothing writes into the decoded photo: without a turn, the turned photo is the photo
    // itself, not a second 36 MB copy of a 12-megapixel one.
    apply_manipulations_shared(loaded, json::value(json::array_type(quarter)));

    if (!has_thumbnail) {
      // Committed before detection begins, so the thumbnail stays even if detection is interrupted
      // or fails.
      dba::unique_transaction t(db);
      if (thumbnail_of_turned) {
        thumbnails.make_thumbnail(row.serial_number.get(), image, loaded, thumbnail);
      } else {
        apply_manipulations(untouched, json::value(json::array_type(edits)));
        thumbnails.make_thumbnail(row.serial_number.get(), image, untouched);
      }
      t.commit();
    }
    // Moved out of the block so that the picture outlives the database objects, which end here.
    turned = std::move(loaded);
  }  // only the weak link to the library from here: it may close while detection runs

  // Made at the first photo that needs it and kept by the worker. After a null the next photo asks
  // again, which returns at once when the models are known to be unusable.
  if (!worker.detector) worker.detector = make_detector(options);
  if (!worker.detector) {
    turned.reset();
    detection_picture.release();
    mark_without_detection(image, weak);
    return;
  }
  const bool stored = do_face_detection(image, turned->image, detection_picture, loaded_size,
                                        quarter, weak, worker);
  // The large pictures are freed before the photo may be queued and decoded again.
  turned.reset();
  detection_picture.release();

  // Separates the two reasons for `stored` being false: no connection means that the library
  // closed and the photo is dropped; a live one means that the photo was turned and needs a new
  // run.
  std::shared_ptr<dba::db_sqlite::connection> again = weak.lock();
  entry.reset();
  if (!stored && again) {
    TD_LOG(applog::INFO) << prefix << "image modified, re-queueing";
    worker.process_now(image, weak);
  }
  // Lets go of the library at once, so that the statistics below do not hold it open.
  again.reset();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // Milliseconds to seconds: 1500 becomes 1.5. Photos that left early or finished without a
  // detector do not get here and so do not enter the statistics.
  worker.update_stats(static_cast<float>(elapsed.count()) / 1000.0f);
  TD_LOG(applog::INFO) << prefix << "finished";
}

}  // namespace Logic::face_detection
