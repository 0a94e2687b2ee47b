/*
 * Loads an attribute classifier from its file and applies it to the faces of a gallery. The
 * constructor checks the name, reads the exemplar gallery and parses each exemplar's text into one
 * parameters entry, in the order object_ids() gives. classify_gallery walks the exemplars in that
 * same order, so parameters[h] and exemplar_ids[h] must keep describing the same exemplar. The
 * scores come from a matrix that has to be updated before the call.
 */
#include "production/core/classification/classifier.hpp"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "production/core/general/exception.hpp"
#include "production/core/general/io/data_dictionary.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/recognizer.hpp"

namespace {

// The reported place is given as literals, so it stays the same when code moves; the tests match
// on it.
[[noreturn]] void invalid(const char* message) {
  ZVR_RAISE_MSG(ERR_INVALID_CLASSIFIER, "Classifier::Classifier", 63, message);
}

// Explicit ASCII ranges keep the answer independent of the locale, and with '.' and '/' excluded a
// name such as "../good" fails at its first character.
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
  // Created once, on first use, and kept for the life of the process; passing it to strtof_l
  // leaves the process's own locale untouched.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

}  // namespace

bool has_classification(const Object& face, const std::string& name) {
  // Presence decides, not the number, so a stored 0 counts as classified.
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

// One cursor moves through the text, alternating literal and number. Blanks are accepted after a
// literal, because strtof skips them, but not before one. out is written only on success.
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
    // Nothing was consumed, as with "s=,o=0". Words such as "inf" and "nan" do parse, which is why
    // the constructor tests for finite numbers.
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
  // The exemplar gallery outlives the caller's recognizer: it keeps a copy of its own.
  const auto own = std::make_shared<Recognizer>(*recognizer);
  // The deleter holds the recognizer copy, so the copy is released only after the gallery that
  // points to it is deleted.
  exemplars = boost::shared_ptr<Gallery>(new Gallery(dictionary, own.get()),
                                         [own](Gallery* gallery) { delete gallery; });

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
  // Single weights may be negative or 0; only the total matters, because classify_gallery divides
  // by it.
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
      // With (s, p, o, w) = (0.5, 2, 0.5, 1) and k = 1.5, v is 1; with (1, 1, 0, 3) and k = 3, v
      // is 3; the value is (1 + 9) / 4 = 2.5.
      const float v = (r.s * r.p) * k - r.o;
      weights = weights + r.w;
      sum = sum + r.w * v;
    }
    // Stored after the last lookup, so a get_score that throws leaves this face without a value.
    face.attribute_scores[name] = sum / weights;
  }
}
