/*
 * Checks when a recognizer gets a worker pool, and that a copy keeps the models and the pool
 * usable after the original is destroyed. The second test loads a tiny model from a temporary
 * directory through the model manager.
 */
#include "production/core/recognition/recognizer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "production/core/general/threading/job_runner.hpp"
#include "production/core/recognition/models/recognition_model_files_test_support.hpp"
#include "production/core/recognition/models/recognition_model_manager.hpp"

namespace {

namespace fs = std::filesystem;

TEST(RecognizerTest, PoolOnlyForMoreThanOneThread) {
  for (int threads : {-1, 0, 1}) {
    EXPECT_EQ(Recognizer(Recognition_Model_Group(), threads, false).pool, nullptr);
  }
  const Recognizer four(Recognition_Model_Group(), 4, true);
  ASSERT_NE(four.pool, nullptr);
  EXPECT_EQ(four.pool->num_workers(), 4);
  EXPECT_TRUE(four.child_adjustment);
  EXPECT_EQ(four.models.kind, 0);
  EXPECT_EQ(four.models.models.size(), 0);
}

// Counts its runs through a pointer to the caller's variable; without a pointer it does nothing.
struct Noop_Job {
  int* out = nullptr;
  void run(int) const {
    if (out != nullptr) ++*out;
  }
};

TEST(RecognizerTest, CopiesShareModelsAndPoolBeyondTheOriginal) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const fs::path root = fs::temp_directory_path() / ("recognizer_" + std::to_string(::getpid()));
  using namespace model_files_testing;
  write_file(root / "recognition" / "face.face.y0-y0-22-b-N" / "full_model.bin",
             full_model_bytes(tiny_model(3, 2, 10, 4)));
  Recognition_Model_Manager manager(root.string(), "recognition");
  const Recognition_Model_Group group = manager.get_models(2);
  auto original = std::make_unique<Recognizer>(group, 2, false);
  const Recognizer copy = *original;
  const Worker_Pool* pool = original->pool.get();
  original.reset();
  // With the original and the model files both gone, whatever the copy still answers has to come
  // from what it holds in memory.
  fs::remove_all(root);
  EXPECT_EQ(copy.pool.get(), pool);
  EXPECT_EQ(copy.models.models.data(), group.models.data());
  EXPECT_EQ(copy.models.models[0]->features.size(), 3);
  int ran = 0;  // the copy's pool still runs jobs
  Fixed_Queue_Job_Runner<Noop_Job> runner(copy.pool, 2);
  runner.submit({&ran});
  // The counter is read after finish(), since the job may run on a worker thread.
  runner.finish();
  EXPECT_EQ(ran, 1);
}

}  // namespace
