/*
 * Turns a recognizer kind into a fixed list of model names and each name into a cached model,
 * loaded on first request. get_models and get_model both end in find_or_load, which searches
 * models_ and appends on a miss, so both give the same pointer for one name. The public methods
 * that touch models_path_ or models_ take mutex_; find_or_load relies on its caller holding it,
 * because the mutex is not recursive.
 */
#include "production/core/recognition/models/recognition_model_manager.hpp"

#include <cstring>

#include "production/core/general/exception.hpp"

namespace {

// The order is the group order, and kinds take a prefix of it: kind 2 uses the first name alone,
// kinds 3 and 4 all nine. The frontal model must therefore stay first.
const char* const kMultiPoseNames[] = {
    "face.face.y0-y0-22-b-N",   "face.face.y0-yp18-25-N",   "face.face.y0-yp30-25-N",
    "face.face.yp18-yp30-25-N", "face.face.yp18-yp18-25-N", "face.face.yn18-yp30-25-N",
    "face.face.yn18-yp18-25-N", "face.face.yp30-yp30-25-N", "face.face.yn30-yp30-25-N"};

}  // namespace

Recognition_Model_Manager& Recognition_Model_Manager::instance(const std::string& models_path,
                                                               const std::string& subdirectory) {
  static Recognition_Model_Manager manager(models_path, subdirectory);
  return manager;
}

Recognition_Model_Manager::Recognition_Model_Manager(std::string models_path,
                                                     std::string subdirectory)
    : models_path_(std::move(models_path)), subdirectory_(std::move(subdirectory)) {}

void Recognition_Model_Manager::initialize_recognition_models(const std::string& models_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  models_path_ = models_path;
}

std::string Recognition_Model_Manager::models_path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return models_path_;
}

int Recognition_Model_Manager::model_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(models_.size());
}

Array<std::string> Recognition_Model_Manager::get_model_names(int recognizer_kind) {
  int count = 0;
  switch (recognizer_kind) {
    case recognition::kFrontal22B:
      count = 1;
      break;
    case recognition::kMultiPose4:
    case recognition::kFastMultiPose4:
      count = 9;
      break;
    default:
      ZVR_RAISE(ERR_UNIMPLEMENTED, "Recognition_Model_Manager::get_model_names", 67);
  }
  Array<std::string> names(count);
  for (int i = 0; i < count; ++i) names[i] = kMultiPoseNames[i];
  return names;
}

const Recognition_Model* Recognition_Model_Manager::find_or_load(const std::string& name) {
  for (const Recognition_Model& model : models_) {
    // The stored name includes its terminator, so a 22-character name has size 23. The size test
    // also rejects a request with an embedded zero byte, at which strcmp would stop.
    if (std::strcmp(model.name.data(), name.c_str()) == 0 &&
        static_cast<std::size_t>(model.name.size()) == name.size() + 1) {
      return &model;
    }
  }
  // An unknown name raises here, before the list is touched.
  const Recognition_Model_Meta_Data* entry = Recognition_Model_Meta_Data::from_name(name);
  // Built in place at the end: nothing is added when loading throws.
  models_.emplace_back(entry, models_path_, subdirectory_);
  return &models_.back();
}

const Recognition_Model* Recognition_Model_Manager::get_model(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return find_or_load(name);
}

Recognition_Model_Group Recognition_Model_Manager::get_models(int recognizer_kind) {
  if (recognizer_kind == recognition::kNone) {
    return Recognition_Model_Group(Array<const Recognition_Model*>(0), recognition::kNone);
  }
  const Array<std::string> names = get_model_names(recognizer_kind);
  Array<const Recognition_Model*> models(names.size());
  // Held over the whole loop so that clear_models cannot free an earlier entry while later ones
  // load. An unsupported kind has already raised, before locking.
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < names.size(); ++i) models[i] = find_or_load(names[i]);
  return Recognition_Model_Group(models, recognizer_kind);
}

void Recognition_Model_Manager::clear_models() {
  std::lock_guard<std::mutex> lock(mutex_);
  models_.clear();
}
