// The two loads of the recognition state: the settled unidentified faces (one-face galleries by
// photo and date, only the newest within the state's bound) and the settled people (cluster
// galleries). Each reads on the recognition thread under a shared transaction into a job record,
// whose call operator builds the galleries on the job runner's worker (the unidentified faces'
// templates a batch at a time while they are read).
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstddef>
#include <map>
#include <optional>
#include <set>

#include "TDEngine/faces/recognition_state.hpp"

namespace dba::detail {
class transaction;
}

namespace Logic {

struct FaceRecognition::internal::load_unidentified_work {
  // Template bytes the reading gathers before the worker builds their galleries.
  static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

  // Reads the maps, then steps through the templates: each time `batch_bytes` of them are
  // gathered the worker builds their galleries (the recognition thread waiting), so no more
  // than one batch of templates is ever held. The last batch is left in `templates` for the
  // caller's run.
  load_unidentified_work(internal& state, job_runner& runner, const dba::detail::transaction& tr,
                         std::size_t batch_bytes = kBatchBytes);

  internal& state;
  job_runner& runner;
  std::map<Data::Lib::ImageId, boost::posix_time::ptime> image_date_map;
  std::map<Data::Lib::FaceId, Data::Lib::ImageId> face_image_map;
  std::map<Data::Lib::FaceId, Data::Lib::ClusterId> face_cluster_map;
  // The batch read and not yet built; each call operator empties it.
  face_templates templates;
  // Faces whose template the library refused (written after the job).
  std::set<Data::Lib::FaceId> damaged;

  void operator()(int thread_index);
};

struct FaceRecognition::internal::load_people_work {
  load_people_work(internal& state, job_runner& runner, const dba::detail::transaction& tr);

  internal& state;
  job_runner& runner;
  std::map<Data::Lib::PersonId, face_templates> person_templates;

  void operator()(int thread_index);
};

// With more than `bound` faces that are or may become unidentified on present photos, the id
// of the photo of the first face beyond the bound (newest photos first), logged at INFO: only
// faces of photos with a larger id are kept in memory. Requires a transaction on `db`.
std::optional<Data::Lib::ImageId> unidentified_image_limit(const dba::db_sqlite& db,
                                                           unsigned bound);

}  // namespace Logic
