// Classifier: one attribute classifier ("classifier_child", "classifier_male",
// "classifier_sunglasses", or any name with a file) for one recognizer kind.
//
// WHAT THIS REPRESENTS
//   Exemplar faces read from the classifier file, each with four numbers, and the weighted mean
//   that turns a face's comparison scores against the exemplars into one value:
//     value(F) = sum_h w_h (s_h p_h k_h - o_h) / sum_h w_h,  k_h = score(exemplar h, F).
//   The file is <models>/<classifier directory>/<kind word>/<name>.bin ("frontal",
//   "multi-pose", "fast_multi-pose" for kinds 2, 3, 4; an empty word otherwise), a gallery in
//   its dictionary form; each exemplar's text is "p=%f,w=%f,s=%f,o=%f", numbers as the C
//   locale writes them, anything after the fourth ignored.
//
// OWNERSHIP: copies share the exemplar gallery and the parameter list; a classifier never
//   changes after construction.
//
// THREADS: immutable, so copies may be read from several threads. classify_gallery writes the
//   values of the gallery's faces without a lock.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "production/core/classification/classification_matrix.hpp"
#include "production/core/general/array_list.hpp"
#include "production/core/recognition/models/recognition_types.hpp"

class Data_Dictionary;
class Gallery;
class Object;
class Recognizer;

class Classifier {
 public:
  struct parameters_t {
    float s;
    float p;
    float o;
    float w;
  };

  // Reads the classifier file for the recognizer's kind. ERR_INVALID_CLASSIFIER
  // ("Classifier::Classifier", line 63, with a message) for a name outside [A-Za-z0-9_]+ (before
  // any path is built), an exemplar text that does not give four numbers, a number that is not
  // finite, no exemplar, or weights summing to 0. Errors of the file and of the dictionary
  // propagate (ERR_READ_ERROR for a missing file); nothing is kept then.
  Classifier(std::string name, const std::string& models_directory,
             const std::string& classifier_directory, Recognizer* recognizer);
  virtual ~Classifier() = default;

  // Stores a value under the classifier's name in every face of the gallery that has none yet,
  // has templates and whose template kind is the gallery recognizer's kind; others are left
  // alone. The matrix must be the gallery's matrix for this classifier, up to date. A failure
  // part-way leaves the values stored before it.
  void classify_gallery(Gallery& gallery, const Classification_Matrix& matrix) const;

  // "frontal", "multi-pose", "fast_multi-pose" for kinds 2, 3, 4; "" for any other kind.
  static std::string kind_word(recognition::Recognizer_Type kind);
  // The four numbers of an exemplar text, or false when it does not give four.
  static bool parse_parameters(const std::string& text, parameters_t& out);

  std::string name;
  boost::shared_ptr<Gallery> exemplars;
  recognition::Recognizer_Type recognizer_kind = recognition::kNone;
  Array_List<parameters_t> parameters;
};

// Whether the face holds a value of the named classifier.
bool has_classification(const Object& face, const std::string& name);
