// Detection_Model_Manager: the face library's keeper of loaded detection and pose models.
//
// WHAT THIS REPRESENTS
//   The one owner of every detection model loaded from the models directory and every pose
//   model built from its descriptor. get_models(type) hands a detector the models of its type
//   (0: none; 2: the 15 face models and "pose-y-r.4"; 3: the 15 head models and "pose-y-r.5";
//   4: the 57 landmark models and "pose-y-r.5"), loading each model the first time any
//   detector asks for it and keeping it until clear_models(). A load that fails leaves the
//   models loaded before it in place, so a retry loads only the rest.
//
// OWNERSHIP: models live in lists whose elements never move; the pointers handed out stay
// valid until clear_models() or the manager's destruction.
//
// THREADS: no lock of its own. The library calls instance(), initialize_detection_models(),
// get_models() and clear_models() only under its global initialisation lock; detectors then
// read the models through their const pointers from any thread.
//
// The static conversions between model names, model categories (model_category.hpp) and
// category texts, and the landmarks per yaw sector, keep no state and may run on any thread.
//
// Model names: category, then "-"-joined pose parts, e.g. "face-y0-yi60-p0-pi45-r0-ri30",
// "right_upper_cheek-yp90-yi45-p0-pi45-rn7-ri20"; a full name adds "." and the version.
#pragma once

#include <list>
#include <string>

#include "production/core/detection/models/detection_model.hpp"
#include "production/core/detection/models/detection_model_set.hpp"
#include "production/core/detection/models/pose_model.hpp"
#include "production/core/general/array.hpp"

class Detection_Model_Manager {
 public:
  // A manager with these two strings and no models. The library uses the one instance();
  // tests make their own.
  Detection_Model_Manager(const std::string& models_path, const std::string& detection_directory);
  Detection_Model_Manager(const Detection_Model_Manager&) = delete;
  Detection_Model_Manager& operator=(const Detection_Model_Manager&) = delete;
  virtual ~Detection_Model_Manager() = default;

  // The process's one manager, built from the arguments by the first call; later calls ignore
  // them. Destroyed at exit.
  static Detection_Model_Manager& instance(const std::string& models_path,
                                           const std::string& detection_directory);

  // Sets the models path that later loads read from; loaded models stay.
  void initialize_detection_models(const std::string& models_path);

  // The type's set: its models in name order (loading those not loaded yet, in that order),
  // every one enabled, and its pose model (fetched after the models). Raises ERR_UNIMPLEMENTED
  // from "Detection_Model_Manager::get_model_names" for a type other than 0, 2, 3, 4, and
  // whatever loading a model raises.
  Detection_Model_Set get_models(int detector_type);

  // The full model names of the type, in order; raises as get_models for an unknown type.
  static Array<std::string> get_model_names(int detector_type);

  // The model with this full name (exact, case-sensitive), loaded and kept first if needed.
  // A name without a descriptor raises ERR_UNIMPLEMENTED from the descriptor lookup.
  const Detection_Model* get_model(const std::string& name);
  const Pose_Model* get_pose_model(const std::string& name);

  // Destroys every detection model, then every pose model; the strings keep their values.
  void clear_models();

  const std::string& models_path() const { return models_path_; }
  const std::string& detection_directory() const { return detection_directory_; }
  const std::list<Detection_Model>& detection_models() const { return detection_models_; }
  const std::list<Pose_Model>& pose_models() const { return pose_models_; }

  // The category of the name's part before its first "-" (whole, case-sensitive): "face" and
  // "head" give face (2), each landmark category text gives its number, "unspecified" 1;
  // any other part, and a name without "-", give invalid (0). A full name works the same.
  static int model_name_to_category(std::string model_name);

  // The category with this text (the texts of model_category_to_string, "invalid" for 0).
  // Raises Exception ERR_UNIMPLEMENTED from "Detection_Model_Manager::string_to_model_category"
  // for any other text, "head" and other letter cases included.
  static int string_to_model_category(const std::string& text);

  // "unspecified", "face", "left_eye", ... "eye_nose" for 1..11; "invalid" for anything else.
  static std::string model_category_to_string(int category);

  // Landmarks a face of yaw sector 0 (yn90) .. 4 (yp90) carries: 5, 3, 3, 3, 5. Any other
  // sector is a broken internal invariant: ERR_FATAL, which ends the process.
  static int get_num_landmarks_for_yaw_sector(int yaw_sector);

 private:
  std::string models_path_;
  std::string detection_directory_;
  // Destroyed in reverse: pose models first, then detection models.
  std::list<Detection_Model> detection_models_;
  std::list<Pose_Model> pose_models_;
};
