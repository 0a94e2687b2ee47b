/*
 * Takes over the models and flag, creating a worker pool only above one thread.
 */
#include "production/core/recognition/recognizer.hpp"

Recognizer::Recognizer(Recognition_Model_Group models_in, int num_threads, bool child_adjustment_in)
    : models(std::move(models_in)), child_adjustment(child_adjustment_in) {
  if (num_threads > 1) pool = Worker_Pool::create(num_threads);
}
