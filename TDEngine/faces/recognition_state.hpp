// The recognition service's picture of the library: the recent unidentified faces grouped by
// photo (one single-face gallery each), the photos in date order, and the known people with the
// galleries of their face clusters; and the runner on whose worker the heavy work runs.
//
// OWNERSHIP: the state owns every record; records refer to each other through iterators and
// pointers into ordered maps, which stay valid until the referred entry is erased. The remove
// operations keep the index (`m_image_by_face`) equal to the faces held.
//
// THREADS: no lock of its own. Only the recognition thread touches it, and the job runner's
// worker while the recognition thread waits for it in run(). Galleries are compared only on the
// thread that runs the job (a face-library context per thread).
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/thread/tss.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/library/library_interfaces.hpp"
#include "TDEngine/faces/parallel_job.hpp"
#include "zvr/internal.hpp"

namespace Logic {

namespace detail {
// The per-thread slot of the runner's contexts; a base constructed before the runner's worker,
// so it outlives the worker's exit, where each thread's context is released.
struct context_slot {
  boost::thread_specific_ptr<FaceRecognition::context_ptr> slot_;
};
}  // namespace detail

// A parallel_job whose threads each get their own face-library context on first request.
struct FaceRecognition::job_runner : private detail::context_slot, parallel_job {
  // The calling thread's context for comparing galleries (made on its first call; released when
  // the thread ends). Throws zvr::error when the library refuses the context.
  context_ptr context();

  // The settings of that context: comparison only, with the detection workers' recognizer.
  static zvr_settings_type context_settings();
};

struct FaceRecognition::face_record {
  // Holds exactly this face, under subject id -faceid and face id faceid.
  zvr::gallery_ptr gal;
  // The face's entry in m_image_by_face.
  std::optional<std::map<Data::Lib::FaceId, image_record*>::iterator> index;
  // Its cluster among the unidentified faces; absent until it has one.
  std::optional<Data::Lib::ClusterId> cluster_id;
};

struct FaceRecognition::image_record {
  Data::Lib::ImageId id;
  // The photo's unidentified faces that have a template.
  image_faces faces;
  std::optional<std::multimap<boost::posix_time::ptime, image_record*>::iterator> date_entry;
};

struct FaceRecognition::person_record {
  // Each cluster's face ids → a gallery of up to 20 of them under subject id = the person id.
  std::map<std::set<Data::Lib::FaceId>, zvr::gallery_ptr> clusters;
  // The representative face; null until the person is first clustered.
  Data::Lib::FaceId thumb_id;
  std::set<Data::Lib::FaceId> clustered_faces;
};

// Faces read with their templates, for add_loaded_faces.
struct FaceRecognition::loaded_faces {
  explicit loaded_faces(const dba::db_sqlite& db) : rows(db) {}
  // Image id → date of every photo that holds a requested face.
  std::map<Data::Lib::ImageId, boost::posix_time::ptime> date_map;
  // The requested faces that have a template: faceid, zvr_template, clusterid, imageid.
  Data::Lib::FacesWithTemplates rows;
  std::uint32_t row_count = 0;
  // Faces whose template the library refused while they were added (left out of the state).
  std::set<Data::Lib::FaceId> damaged;
};

struct FaceRecognition::internal {
  using image_map = std::map<Data::Lib::ImageId, image_record>;
  using date_index = std::multimap<boost::posix_time::ptime, image_record*>;

  // `bound`: the most unidentified faces to keep loaded (max_unknown_faces() by default).
  explicit internal(dba::db_sqlite db, std::optional<unsigned> bound = std::nullopt);

  // Job records of the loads (recognition_loading.hpp).
  struct load_unidentified_work;
  struct load_people_work;

  // Change items (recognition_changes.hpp).
  struct item_type;
  struct nop_item;
  struct images_deleted;
  struct faces_deleted;
  struct persons_deleted;

  // The library database. The service's thread and its loop members come with the service.
  dba::db_sqlite db;
  // What other threads ask of the recognition thread, in arrival order. queue_mutex guards only
  // the queue (and the thread's stop flag); queue_cv wakes the thread when an item arrives.
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<std::shared_ptr<item_type>> queue;
  // Set when the service stops: the thread ends at its next look at the queue.
  bool stopping = false;
  const unsigned max_unknown;
  image_map images;
  std::map<Data::Lib::FaceId, image_record*> m_image_by_face;
  date_index images_by_date;
  std::map<Data::Lib::PersonId, person_record> persons;

  // Find or add the photo's record; a new one is placed in images_by_date by `date` (after any
  // photo of equal date). Returns the record and whether it was added.
  std::pair<image_record*, bool> add_image(Data::Lib::ImageId id,
                                           const boost::posix_time::ptime& date);
  // Points the face's index entry at `image` (an existing entry stays) and keeps it in `face`.
  void index_face(Data::Lib::FaceId id, face_record& face, image_record& image);

  void remove_image(Data::Lib::ImageId id);
  // A photo left without faces goes with its last one.
  void remove_face(Data::Lib::FaceId id);
  void remove_person(Data::Lib::PersonId id);
};

// The flat template of a face, shared with the bytes that hold it (no copy).
zvr::flat_data flat_template(const stdx::binary& bytes);

// A one-face gallery of `bytes` under subject -id and face id id. Throws zvr::error.
zvr::gallery_ptr one_face_gallery(const FaceRecognition::context_ptr& context,
                                  const stdx::binary& bytes, Data::Lib::FaceId id);

// The photo's date for recognition: the original date, else the file date, else the earliest
// date (a photo without either still takes its place in the date order).
boost::posix_time::ptime recognition_date(const Data::Lib::Images& row);

// WARNING for a face whose template the library refused: the face is left out from then on.
void warn_damaged_template(Data::Lib::FaceId id, const std::exception& e);

// Sets dirty_sem NULL on `ids` in a committed unique transaction: they take no part in
// recognition any more.
void exclude_from_recognition(const dba::db_sqlite& db, const std::set<Data::Lib::FaceId>& ids);

}  // namespace Logic
