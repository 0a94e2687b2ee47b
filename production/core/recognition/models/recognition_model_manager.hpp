// Recognition_Model_Manager: the process-wide owner of the loaded recognition models.
//
// WHAT THIS REPRESENTS
//   It knows which models each recognizer kind uses, loads a model from
//   <models_path>/<subdirectory>/<name>/ the first time its name is asked for and keeps it until
//   the cache is emptied, so every context shares one copy. Models live in a list and never move:
//   the pointers handed out stay valid until clear_models or destruction.
//
// THREADS
//   Lookup, loading, path changes and clearing take the manager's own mutex; loaded models are
//   read-only and need no lock.
#pragma once

#include <list>
#include <mutex>
#include <string>

#include "production/core/general/array.hpp"
#include "production/core/recognition/models/recognition_model.hpp"
#include "production/core/recognition/models/recognition_model_group.hpp"

class Recognition_Model_Manager {
 public:
  // The single manager, created on the first call with these strings; later arguments are
  // ignored. It is destroyed at library unload.
  static Recognition_Model_Manager& instance(const std::string& models_path = ".",
                                             const std::string& subdirectory = "recognition");

  // Tests build managers of their own.
  Recognition_Model_Manager(std::string models_path, std::string subdirectory);
  virtual ~Recognition_Model_Manager() = default;
  Recognition_Model_Manager(const Recognition_Model_Manager&) = delete;
  Recognition_Model_Manager& operator=(const Recognition_Model_Manager&) = delete;

  // Replaces the models path; loads nothing and keeps the cached models.
  void initialize_recognition_models(const std::string& models_path);

  // Model names of kind 2, 3 or 4 in group order; any other kind raises ERR_UNIMPLEMENTED.
  static Array<std::string> get_model_names(int recognizer_kind);

  // The cached model of this name, loaded first when needed. An unknown name raises
  // ERR_UNIMPLEMENTED; a load failure propagates and caches nothing.
  const Recognition_Model* get_model(const std::string& name);

  // Kind 0: an empty group, nothing loaded. Otherwise every model of the kind in name order;
  // models loaded before a failure stay cached.
  Recognition_Model_Group get_models(int recognizer_kind);

  // Destroys every cached model; the paths stay.
  void clear_models();

  std::string models_path() const;
  const std::string& subdirectory() const { return subdirectory_; }
  int model_count() const;

 private:
  const Recognition_Model* find_or_load(const std::string& name);

  mutable std::mutex mutex_;
  std::string models_path_;
  std::string subdirectory_;
  std::list<Recognition_Model> models_;
};
