// The two loads of the recognition state: the settled unidentified faces (one-face galleries by
// photo and date, only the newest within the state's bound) and the settled people (cluster
// galleries). Each reads on the recognition thread under a shared transaction into a job record,
// whose call operator builds the galleries on the job runner's worker.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <map>
#include <set>

#include "TDEngine/logic/recognition_state.hpp"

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

}  // namespace Logic
