// Classifier_Manager: the process's loaded attribute classifiers, one per (name, recognizer
// kind), each read from its file the first time it is asked for and kept until clear().
//
// WHAT THIS REPRESENTS: the models directory and the classifier sub-directory ("classifiers")
//   the files are read from, and the classifiers in load order. A failed load caches nothing,
//   so the next request reads the file again.
//
// THREADS: one lock covers lookup, load and clear, so galleries of different threads may ask
//   at once; get_classifier hands out a copy made under the lock (sharing the exemplars), never
//   a pointer into the list that clear() could free. instance() is safe on any thread.
#pragma once

#include <list>
#include <mutex>
#include <string>

#include "production/core/classification/classifier.hpp"

class Recognizer;

class Classifier_Manager {
 public:
  // The manager with an empty list; the library uses the one instance(), tests make their own.
  Classifier_Manager(std::string models_path, std::string classifier_directory);
  Classifier_Manager(const Classifier_Manager&) = delete;
  Classifier_Manager& operator=(const Classifier_Manager&) = delete;
  virtual ~Classifier_Manager() = default;

  // The process's manager, built from the arguments by the first call; later calls ignore them.
  static Classifier_Manager* instance(const std::string& models_path,
                                      const std::string& classifier_directory);

  // Where later loads read from; loaded classifiers stay.
  void set_models_path(std::string models_path);

  // The classifier of this name (byte for byte) and the recognizer's kind, loaded first when
  // not listed. Errors of the load propagate and nothing is listed.
  Classifier get_classifier(std::string name, Recognizer* recognizer);

  // Empties the list. Copies handed out keep their exemplars.
  void clear();

  std::string models_path() const;
  const std::string& classifier_directory() const { return classifier_directory_; }
  // Listed classifiers.
  int count() const;

 private:
  mutable std::mutex lock_;
  std::string models_path_;
  const std::string classifier_directory_;
  std::list<Classifier> classifiers_;
};
