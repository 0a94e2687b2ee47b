// Tests of the shared library only: a models folder of tiny model files in a temporary folder
// (every detection model, and the recognition models of kinds 2 to 4), made once per process.
// The tiny detection models load but cannot search: detection tests use pictures smaller than
// the smallest face window, which are searched at no level.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "production/core/detection/models/model_files_test_support.hpp"
#include "production/core/recognition/models/recognition_model_files_test_support.hpp"
#include "production/core/recognition/models/recognition_model_manager.hpp"

namespace sdk_testing {

namespace fs = std::filesystem;

class Models_Folder {
 public:
  Models_Folder()
      : root_(fs::temp_directory_path() / ("sdk_models_" + std::to_string(::getpid()))) {
    model_testing::write_models_tree(root_);
    unsigned seed = 1;
    for (int kind : {2, 3, 4}) {
      for (const std::string& name : Recognition_Model_Manager::get_model_names(kind)) {
        const fs::path file = root_ / "recognition" / name / "full_model.bin";
        if (fs::exists(file)) continue;
        model_files_testing::write_file(file,
                                        model_files_testing::full_model_bytes(
                                            model_files_testing::tiny_model(3, 3, 16, seed++)));
      }
    }
    fs::create_directories(empty_);
  }
  ~Models_Folder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::remove_all(empty_, ignored);
  }

  std::string path() const { return root_.string(); }
  std::string empty() const { return empty_.string(); }

 private:
  fs::path root_;
  fs::path empty_ = fs::temp_directory_path() / ("sdk_no_models_" + std::to_string(::getpid()));
};

// Removed when the process ends.
inline const Models_Folder& models() {
  static const Models_Folder folder;
  return folder;
}

}  // namespace sdk_testing
