#include "production/core/classification/classifier.hpp"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "production/core/general/exception.hpp"
#include "production/core/general/io/data_dictionary.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/recognizer.hpp"

namespace {

[[noreturn]] void invalid(const char* message) {
  ZVR_RAISE_MSG(ERR_INVALID_CLASSIFIER, "Classifier::Classifier", 63, message);
}

bool is_valid_name(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Numbers are read as formatted input reads them in the C locale, whatever the process's
// locale is.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

// The exemplars: the faces of a gallery's dictionary form, each under its face id and subject.
// Only the faces and their subjects are read; a classifier needs nothing else of the gallery.
boost::shared_ptr<Gallery> read_exemplars(const Data_Dictionary& dictionary,
                                          Recognizer* recognizer) {
  Data_Dictionary list;
  dictionary.get("object_list", list);
  const Array_List<Object> faces = Object::list_from_data_dictionary(list);
  Array<int> ids;
  dictionary.get("object_ids", ids);
  Array<Data_Dictionary> subjects;
  dictionary.get("subjects", subjects);
  if (ids.size() != faces.count()) {
    ZVR_RAISE_MSG(ERR_INVALID_VALUE_TYPE, "Classifier::Classifier", 97,
                  "the gallery holds a face id count other than its face count");
  }
  std::unordered_map<int, int> subject_of;
  for (const Data_Dictionary& subject : subjects) {
    int subject_id = 0;
    Array<int> members;
    subject.get("subject_id", subject_id);
    subject.get("object_ids", members);
    for (const int face_id : members) {
      if (!subject_of.emplace(face_id, subject_id).second) {
        ZVR_RAISE_MSG(ERR_REQUIRES_UNIQ_KEY, "Classifier::Classifier", 109,
                      "a face belongs to two subjects");
      }
    }
  }
  if (subject_of.size() != static_cast<std::size_t>(ids.size())) {
    ZVR_RAISE_MSG(ERR_INVALID_VALUE_TYPE, "Classifier::Classifier", 114,
                  "the subjects do not name every face once");
  }
  boost::shared_ptr<Gallery> gallery(new Gallery(recognizer));
  for (int i = 0; i < faces.count(); ++i) {
    const auto subject = subject_of.find(ids[i]);
    if (subject == subject_of.end()) {
      ZVR_RAISE_MSG(ERR_INVALID_VALUE_TYPE, "Classifier::Classifier", 121,
                    "the subjects do not name every face once");
    }
    gallery->add_object(faces[i], subject->second, ids[i]);
  }
  return gallery;
}

}  // namespace

bool has_classification(const Object& face, const std::string& name) {
  return face.attribute_scores.count(name) != 0;
}

std::string Classifier::kind_word(recognition::Recognizer_Type kind) {
  switch (kind) {
    case recognition::kFrontal22B:
      return "frontal";
    case recognition::kMultiPose4:
      return "multi-pose";
    case recognition::kFastMultiPose4:
      return "fast_multi-pose";
    default:
      return "";
  }
}

bool Classifier::parse_parameters(const std::string& text, parameters_t& out) {
  static constexpr const char* kLiterals[4] = {"p=", ",w=", ",s=", ",o="};
  float values[4];
  const char* at = text.c_str();
  for (int i = 0; i < 4; ++i) {
    const std::size_t n = std::strlen(kLiterals[i]);
    if (std::strncmp(at, kLiterals[i], n) != 0) return false;
    at += n;
    char* end = nullptr;
    values[i] = strtof_l(at, &end, c_locale());
    if (end == at) return false;
    at = end;
  }
  out = parameters_t{values[2], values[0], values[3], values[1]};  // stored as s, p, o, w
  return true;
}

Classifier::Classifier(std::string name_in, const std::string& models_directory,
                       const std::string& classifier_directory, Recognizer* recognizer)
    : name(std::move(name_in)), recognizer_kind(recognizer->models.kind), parameters(0) {
  if (!is_valid_name(name)) invalid("a classifier name holds only letters, digits and '_'");
  const std::string path = models_directory + "/" + classifier_directory + "/" +
                           kind_word(recognizer_kind) + "/" + name + ".bin";
  Data_Dictionary dictionary;
  dictionary.read_file(path.c_str());
  exemplars = read_exemplars(dictionary, recognizer);

  const Array<int> ids = exemplars->object_ids();
  if (ids.size() == 0) invalid("the classifier has no exemplar faces");
  float weights = 0.0f;
  for (const int id : ids) {
    parameters_t p{};
    if (!parse_parameters(exemplars->object(id)->string, p)) {
      invalid("an exemplar's text does not give p, w, s and o");
    }
    if (!std::isfinite(p.s) || !std::isfinite(p.p) || !std::isfinite(p.o) || !std::isfinite(p.w)) {
      invalid("an exemplar's number is not finite");
    }
    weights += p.w;
    parameters.append(p);
  }
  if (weights == 0.0f) invalid("the exemplars' weights sum to 0");
}

void Classifier::classify_gallery(Gallery& gallery, const Classification_Matrix& matrix) const {
  const recognition::Recognizer_Type kind = gallery.recognizer()->models.kind;
  const Array<int> exemplar_ids = exemplars->object_ids();
  const Array<int> face_ids = gallery.object_ids();
  for (const int face_id : face_ids) {
    Object& face = *gallery.object(face_id);
    if (has_classification(face, name)) continue;
    if (face.templates.count() == 0 || face.template_type != kind) continue;
    float weights = 0.0f, sum = 0.0f;
    for (int h = 0; h < exemplar_ids.size(); ++h) {
      const parameters_t& r = parameters[h];
      const float k = matrix.get_score(exemplar_ids[h], face_id);
      const float v = (r.s * r.p) * k - r.o;
      weights = weights + r.w;
      sum = sum + r.w * v;
    }
    face.attribute_scores[name] = sum / weights;
  }
}
