// Recognizer: the comparison engine of a context.
//
// WHAT THIS REPRESENTS
//   The models of the context's recognizer kind, a worker pool that runs comparison jobs (none
//   when the comparison runs in the calling thread) and the child-adjustment flag that the
//   similarity update reads. Copies share the pool and the model pointer buffer; fields never
//   change after construction.
//
// THREADS
//   Read-only after construction; copies may be made and dropped on any thread. A pool serves
//   one job runner at a time, so comparisons through copies sharing it run one after the other.
#pragma once

#include <memory>

#include "production/core/general/threading/worker_pool.hpp"
#include "production/core/recognition/models/recognition_model_group.hpp"

class Recognizer {
 public:
  // A pool of num_threads workers when num_threads > 1; otherwise no pool. Pool creation errors
  // propagate.
  Recognizer(Recognition_Model_Group models_in, int num_threads, bool child_adjustment_in);

  std::shared_ptr<Worker_Pool> pool;
  Recognition_Model_Group models;
  bool child_adjustment = false;
};
