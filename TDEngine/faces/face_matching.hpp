// Matching faces to people: the suspects of unidentified faces (a score per face and person, in
// main.face_suspects, from which the suggestions follow). The face update scores new or changed
// faces against every clean person; the person update re-clusters changed people, scores each
// against every face in memory and chooses automatic thumbnails. The comparison runs on the job
// runner's worker with no transaction open; the write checks dirty_sem so that nothing changed
// meanwhile is overwritten.
//
// THREADS: as the recognition state (recognition_state.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "TDEngine/faces/recognition_state.hpp"

namespace Logic {

struct FaceRecognition::update_faces_work {
  update_faces_work(internal& state, job_runner& runner) : state(state), runner(runner) {}

  internal& state;
  job_runner& runner;
  // The clean persons, in ascending id.
  std::vector<std::pair<Data::Lib::PersonId, person_record*>> persons;
  face_list faces;
  // The chosen faces that were not in memory; null when all were.
  std::shared_ptr<loaded_faces> loaded;
  unsigned faces_needed = 0;
  std::map<Data::Lib::FaceId, std::map<Data::Lib::PersonId, float>> results;
  person_scorer score;

  void operator()(int thread_index);
};

struct FaceRecognition::update_persons_work {
  update_persons_work(internal& state, job_runner& runner) : state(state), runner(runner) {}

  internal& state;
  job_runner& runner;
  stale_persons_map stale_persons;
  std::map<Data::Lib::PersonId, face_templates> person_templates;
  // Persons whose thumbnail is automatic or missing.
  std::set<Data::Lib::PersonId> thumbnail_candidates;
  std::vector<Data::Lib::PersonId> person_changed;
  std::map<Data::Lib::PersonId, Data::Lib::FaceId> new_thumbnails;
  std::map<Data::Lib::PersonId, std::map<Data::Lib::FaceId, float>> results;
  person_scorer score;

  void operator()(int thread_index);
};

// One cluster gallery's raw subject score and its number of faces.
struct cluster_raw_score {
  unsigned faces = 0;
  float raw = 0.0f;
};

// The best corrected score of a face against a person's clusters: raw scores below -1.4 are
// skipped, and a best below 0.0 is no score (neither is a person without clusters).
std::optional<float> best_person_score(std::span<const cluster_raw_score> clusters,
                                       const std::function<float(unsigned, float)>& correct);

}  // namespace Logic
