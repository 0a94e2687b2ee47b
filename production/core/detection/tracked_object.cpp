/*
 * Converts a tracked detection to and from its dictionary form. Reading and writing share the same
 * four keys and leave the detection entries to the base class, so a new track field needs a line
 * in both directions.
 */
#include "production/core/detection/tracked_object.hpp"

namespace {

const std::string kTrackId = "track_id";
const std::string kTrackConfidence = "track_confidence";
const std::string kConfidenceLevel = "confidence_level";
const std::string kFrameNumber = "frame_number";

}  // namespace

Tracked_Object::Tracked_Object(const Data_Dictionary& dictionary) : Detected_Object(dictionary) {
  dictionary.get(kTrackId, track_id);
  dictionary.get(kTrackConfidence, track_confidence);
  dictionary.get(kConfidenceLevel, confidence_level);
  // Read last, so a dictionary lacking only this entry fails here.
  dictionary.get(kFrameNumber, frame_number);
}

Data_Dictionary Tracked_Object::to_data_dictionary() const {
  Data_Dictionary dictionary = Detected_Object::to_data_dictionary();
  dictionary.set(kTrackId, track_id);
  dictionary.set(kTrackConfidence, track_confidence);
  dictionary.set(kConfidenceLevel, confidence_level);
  dictionary.set(kFrameNumber, frame_number);
  return dictionary;
}
