// Tracked_Object: a detection followed across the frames of a video, with its track's id and
// confidence. Its dictionary form is the twelve Detected_Object entries followed by
// "track_id", "track_confidence", "confidence_level" and "frame_number". A value.
#pragma once

#include "production/core/detection/detected_object.hpp"

class Tracked_Object : public Detected_Object {
 public:
  Tracked_Object() = default;
  // Reads the Detected_Object entries, then the four track entries; raises as the base does.
  explicit Tracked_Object(const Data_Dictionary& dictionary);
  // A copy of every detection field (model name and pose included) with the track fields at
  // their defaults: the form a detection takes before the tracker places it.
  explicit Tracked_Object(const Detected_Object& detection) : Detected_Object(detection) {}
  Tracked_Object(const Tracked_Object&) = default;
  Tracked_Object& operator=(const Tracked_Object&) = default;
  ~Tracked_Object() override = default;

  Data_Dictionary to_data_dictionary() const override;

  int track_id = -1;  // -1: the face belongs to no track
  float track_confidence = -1.0f;
  int confidence_level = 0;
  int frame_number = -1;
};
