/*
 * Caches loaded classifiers in a list behind one mutex and hands out copies. A request searches by
 * name and kind and builds the classifier from its file when there is no match. instance() also
 * connects galleries to the process-wide manager.
 */
#include "production/core/classification/classifier_manager.hpp"

#include "production/core/classification/gallery_classification.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/recognizer.hpp"

Classifier_Manager::Classifier_Manager(std::string models_path, std::string classifier_directory)
    : models_path_(std::move(models_path)),
      classifier_directory_(std::move(classifier_directory)) {}

Classifier_Manager* Classifier_Manager::instance(const std::string& models_path,
                                                 const std::string& classifier_directory) {
  static Classifier_Manager manager(models_path, classifier_directory);
  // Galleries classify through this manager from now on.
  static const bool installed = [] {
    // Runs once, as the initializer of a static, and only through instance(), so managers made
    // directly do not change how galleries classify.
    Gallery::install_classification(&classify_through_manager);
    return true;
  }();
  (void)installed;
  return &manager;
}

void Classifier_Manager::set_models_path(std::string models_path) {
  const std::lock_guard<std::mutex> guard(lock_);
  models_path_ = std::move(models_path);
}

std::string Classifier_Manager::models_path() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return models_path_;
}

int Classifier_Manager::count() const {
  const std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(classifiers_.size());
}

Classifier Classifier_Manager::get_classifier(std::string name, Recognizer* recognizer) {
  const std::lock_guard<std::mutex> guard(lock_);
  const recognition::Recognizer_Type kind = recognizer->models.kind;
  for (const Classifier& c : classifiers_) {
    if (c.name == name && c.recognizer_kind == kind) return c;
  }
  // The file is read with the lock held: simultaneous first requests load it once, while other
  // callers wait. The classifier is complete before it is appended, so a throwing load leaves the
  // list unchanged.
  classifiers_.push_back(
      Classifier(std::move(name), models_path_, classifier_directory_, recognizer));
  return classifiers_.back();
}

void Classifier_Manager::clear() {
  std::list<Classifier> dropped;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    // Swapping keeps the lock time short however many exemplar galleries have to be freed.
    dropped.swap(classifiers_);
  }
  // Destroyed outside the lock, in list order.
  while (!dropped.empty()) dropped.pop_front();
}
