/*
 * Scores one gallery with one named classifier: the classifier is fetched first, its exemplars
 * decide which matrix serves, and classification runs last, on the updated matrix.
 */
#include "production/core/classification/gallery_classification.hpp"

#include <memory>

#include "production/core/classification/classification_matrix.hpp"
#include "production/core/classification/classifier_manager.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/similarity_matrix.hpp"

void classify_through_manager(Gallery& gallery, const std::string& name) {
  Classifier_Manager* manager = Classifier_Manager::instance(".", "classifiers");
  const Classifier classifier =
      manager->get_classifier(name, gallery.self_similarity_matrix().recognizer().get());
  auto& matrices = gallery.classification_matrices();
  auto found = matrices.find(name);
  std::shared_ptr<Classification_Matrix> matrix;
  // Comparing exemplar galleries, not just names, keeps a matrix built for earlier exemplars from
  // serving a reloaded classifier, whose exemplars differ.
  if (found != matrices.end() && found->second->exemplar_gallery() == classifier.exemplars) {
    matrix = found->second;
  } else {
    matrix = std::make_shared<Classification_Matrix>(classifier.exemplars, &gallery);
  }
  matrix->update();
  matrices[name] = matrix;
  classifier.classify_gallery(gallery, *matrix);
}
