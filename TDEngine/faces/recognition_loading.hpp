// The two loads of the recognition state: the settled unidentified faces (one-face galleries by
// photo and date, only the newest within the state's bound) and the settled people (cluster
// galleries). Each reads on the recognition thread under a shared transaction into a job record,
// whose call operator builds the galleries on the job runner's worker.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <map>
#include <optional>
#include <set>

#include "TDEngine/faces/recognition_state.hpp"

namespace dba::detail {
class transaction;
}

namespace Logic {

struct FaceRecognition::internal::load_unidentified_work {
  load_unidentified_work(internal& state, job_runner& runner, const dba::detail::transaction& tr);

  internal& state;
  job_runner& runner;
  std::map<Data::Lib::ImageId, boost::posix_time::ptime> image_date_map;
  std::map<Data::Lib::FaceId, Data::Lib::ImageId> face_image_map;
  std::map<Data::Lib::FaceId, Data::Lib::ClusterId> face_cluster_map;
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
