// The two groupings of the recognition service: a person's faces split into clusters of at most
// 20 representatives (cluster_person), and a photo's unidentified faces linked to the clusters of
// faces in photos taken close in time (update_clusters, stored as faces.clusterid).
//
// THREADS: as the recognition state (recognition_state.hpp). update_clusters and write_clusters
// run on the recognition thread; the job record runs on the job runner's worker.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "TDEngine/faces/recognition_state.hpp"

namespace Logic {

struct FaceRecognition::link_result {
  bool go_on = true;        // false: every face has a cluster, stop the walk
  std::uint32_t count = 0;  // clusters considered
};

// One photo's clustering: made on the recognition thread, run on the worker (index 0).
struct FaceRecognition::update_clusters_work {
  update_clusters_work(internal& state, job_runner& runner) : state(state), runner(runner) {}

  internal& state;
  job_runner& runner;
  // The photo's faces still without a cluster, in the order they take one.
  face_list to_cluster;
  image_record* image = nullptr;
  // The photo's faces not yet in memory; null when all were.
  std::shared_ptr<loaded_faces> loaded;
  // Clusters that may no longer take a face of this photo.
  std::set<Data::Lib::ClusterId> seen;
  // The pair rule; empty means face_pair_score with the worker's context.
  pair_scorer score;
  // Clusters considered by the walk.
  std::uint32_t total = 0;

  void operator()(int thread_index);
};

// `score` when two unidentified faces are similar enough to share a cluster (3.0 or more).
std::optional<float> linking_score(float score);

// Clusters of the other photos considered before the walk stops.
inline constexpr std::uint32_t kMaxClustersConsidered = 1000;

// Visits the photos around `image` in date order, one older and one newer in turn, nearest
// first, linking its unclustered faces to their clusters. Returns the clusters considered.
std::uint32_t walk_neighbours(FaceRecognition::internal& state,
                              FaceRecognition::image_record& image,
                              FaceRecognition::face_list& to_cluster,
                              std::set<Data::Lib::ClusterId>& seen,
                              const FaceRecognition::pair_scorer& score);

// The face id of a face record held by the state.
inline Data::Lib::FaceId face_id_of(const FaceRecognition::face_record& face) {
  return (*face.index)->first;
}

}  // namespace Logic
