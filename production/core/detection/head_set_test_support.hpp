// Tests and benchmarks only: the head set (detector type 3: fifteen models and "pose-y-r.5"),
// read through the model manager from tiny model files and copied model by model, so that a
// caller can give each model stages of its own while names, windows, calibration, pyramid
// filters and the pose model stay the real ones.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include "production/core/detection/models/detection_model_manager.hpp"
#include "production/core/detection/models/detection_model_meta_data.hpp"
#include "production/core/detection/models/model_files_test_support.hpp"

namespace head_set_testing {

// The frontal, upright head model.
constexpr std::string_view kFrontalHead = "head-y0-yi45-p0-pi45-r0-ri30.4a";

class Head_Set {
 public:
  Head_Set()
      : root_(std::filesystem::temp_directory_path() /
              ("head_set_" + std::to_string(::getpid()) + "_" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)))),
        manager_(".", "detection") {
    for (const std::string& name : Detection_Model_Manager::get_model_names(3)) {
      model_testing::write_model(root_, *Detection_Model_Meta_Data::from_object_name(name));
    }
    manager_.initialize_detection_models(root_.string());
    loaded_ = manager_.get_models(3);
    for (int i = 0; i < loaded_.models.size(); ++i) copies_.push_back(*loaded_.models[i]);
  }
  ~Head_Set() { std::filesystem::remove_all(root_); }
  Head_Set(const Head_Set&) = delete;
  Head_Set& operator=(const Head_Set&) = delete;

  int count() const { return static_cast<int>(copies_.size()); }
  Detection_Model& model(int i) { return copies_[static_cast<std::size_t>(i)]; }

  // The position of the model with this full name in the set; -1 when there is none.
  int index_of(std::string_view full_name) const {
    for (int i = 0; i < count(); ++i) {
      if (full_name == copies_[static_cast<std::size_t>(i)].name()) return i;
    }
    return -1;
  }

  // The set over the copies, in the type's order, every model enabled, with the type's pose
  // model and detector type.
  Detection_Model_Set set() const {
    Detection_Model_Set s;
    s.models = Array<const Detection_Model*>(count());
    s.enabled = Array<bool>(count());
    for (int i = 0; i < count(); ++i) {
      s.models[i] = &copies_[static_cast<std::size_t>(i)];
      s.enabled[i] = true;
    }
    s.pose_model = loaded_.pose_model;
    s.detector_type = loaded_.detector_type;
    return s;
  }

 private:
  std::filesystem::path root_;
  Detection_Model_Manager manager_;
  Detection_Model_Set loaded_;
  std::deque<Detection_Model> copies_;  // elements never move
};

}  // namespace head_set_testing
