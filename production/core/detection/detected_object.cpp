/*
 * Converts a detection to and from its dictionary form, keeps its category in step with a newly
 * set model name, and ranks detections by size and confidence. Reading and writing share one set
 * of keys, so a changed key alters both directions together and no longer matches dictionaries
 * stored earlier. The category travels as text and is translated by the model manager on each
 * side.
 */
#include "production/core/detection/detected_object.hpp"

#include <cmath>

#include "production/core/detection/models/detection_model_manager.hpp"

namespace {

const std::string kX = "x";
const std::string kY = "y";
const std::string kConfidence = "confidence";
const std::string kLogLikelihood = "log_likelihood";
const std::string kScaleFactor = "scale_factor";
const std::string kWidth = "width";
const std::string kHeight = "height";
const std::string kModelName = "model_name";
const std::string kYaw = "yaw";
const std::string kPitch = "pitch";
const std::string kRoll = "roll";
const std::string kModelCategory = "model_category";

}  // namespace

// Entries are read one by one, so with several missing the first in this order decides the error.
// The model pointer stays null.
Detected_Object::Detected_Object(const Data_Dictionary& dictionary) {
  dictionary.get(kX, x);
  dictionary.get(kY, y);
  dictionary.get(kConfidence, confidence);
  dictionary.get(kLogLikelihood, log_likelihood);
  dictionary.get(kScaleFactor, scale_factor);
  dictionary.get(kWidth, width);
  dictionary.get(kHeight, height);
  dictionary.get(kModelName, model_name);
  dictionary.get(kYaw, yaw);
  dictionary.get(kPitch, pitch);
  dictionary.get(kRoll, roll);
  std::string category;
  dictionary.get(kModelCategory, category);
  model_category = Detection_Model_Manager::string_to_model_category(category);
}

Data_Dictionary Detected_Object::to_data_dictionary() const {
  Data_Dictionary dictionary;
  dictionary.set(kX, x);
  dictionary.set(kY, y);
  dictionary.set(kConfidence, confidence);
  dictionary.set(kLogLikelihood, log_likelihood);
  dictionary.set(kScaleFactor, scale_factor);
  dictionary.set(kWidth, width);
  dictionary.set(kHeight, height);
  dictionary.set(kModelName, model_name);
  dictionary.set(kYaw, yaw);
  dictionary.set(kPitch, pitch);
  dictionary.set(kRoll, roll);
  dictionary.set(kModelCategory, Detection_Model_Manager::model_category_to_string(model_category));
  return dictionary;
}

void Detected_Object::set_model_name(std::string name) {
  // The category is looked up before the name is moved from; if the lookup raises, both fields
  // keep their old values.
  model_category = Detection_Model_Manager::model_name_to_category(name);
  model_name = std::move(name);
}

float Detected_Object::quality_score(float max_abs_yaw, bool check_yaw, float min_level,
                                     float level_weight, float min_confidence,
                                     float confidence_weight, float confidence_offset) const {
  // Every test is written so that a NaN rejects.
  if (check_yaw && !(max_abs_yaw > std::fabs(yaw))) return -1.0f;
  // Four levels make one doubling of scale: a scale factor of 2 gives 4, and 0 gives minus
  // infinity, which fails any finite minimum.
  const float level = 4.0f * std::log(scale_factor) / std::log(2.0f);
  const float c = confidence + confidence_offset;
  if (!(level >= min_level)) return -1.0f;
  if (!(c >= min_confidence)) return -1.0f;
  // The first term grows in proportion to the scale and the second linearly with confidence. A
  // detection exactly at both minimums scores level_weight + confidence_weight; four levels
  // higher, the first term doubles.
  return level_weight * std::exp2((level - min_level) * 0.25f) +
         confidence_weight * (1.0f - min_confidence + c);
}
