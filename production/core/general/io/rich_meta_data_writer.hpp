// Rich_Meta_Data_Writer: writes the faces found in a sequence of frames as the rich meta data
// document, an XML-like text on a stream the caller opens.
//
// WHAT THIS REPRESENTS
//   The constructor writes the header, write_frame() one frame (numbered 1, 2, 3 ... in call
//   order) with each face's own detection and its per-yaw detections, and finish() (called by
//   the destructor, once) the footer; the document is complete when the writer is destroyed.
//   Unique ids 1, 2, 3 ... run over all detection blocks of the document. Every line ends with
//   std::endl. Values are written as they are: nothing is quoted or escaped, floats use the
//   stream's default formatting. The writer checks nothing and raises nothing of its own.
//
// THREADS
//   One thread at a time; the stream must outlive the writer.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "production/core/general/array.hpp"

// The fields of a detection that the document shows.
struct Rich_Meta_Data_Detection {
  float confidence = 0;
  std::string model_name;
  float x = 0;
  float y = 0;
  float yaw = 0;
  float pitch = 0;
  float roll = 0;
  float scale_factor = 1;

  // From any detection record with these fields (the detector's Detected_Object).
  template <typename Detection>
  static Rich_Meta_Data_Detection of(const Detection& d) {
    return {d.confidence, d.model_name, d.x, d.y, d.yaw, d.pitch, d.roll, d.scale_factor};
  }
};

// One face: its own detection and the detections of the same face by each yaw sector's model.
struct Rich_Meta_Data_Face {
  Rich_Meta_Data_Detection detection;
  std::vector<Rich_Meta_Data_Detection> detection_by_yaw;
};

class Rich_Meta_Data_Writer {
 public:
  // Writes the three header lines.
  explicit Rich_Meta_Data_Writer(std::ostream& out);
  // Calls finish().
  ~Rich_Meta_Data_Writer();
  Rich_Meta_Data_Writer(const Rich_Meta_Data_Writer&) = delete;
  Rich_Meta_Data_Writer& operator=(const Rich_Meta_Data_Writer&) = delete;

  // Writes one frame whose source is called name.
  void write_frame(const std::vector<Rich_Meta_Data_Face>& faces, std::string name);

  // The same from the detector's face records: Face has a member `detection` (its own
  // detection) and an iterable `detection_by_yaw`, whose elements, like `detection`, have the
  // fields of Rich_Meta_Data_Detection.
  template <typename Face>
  void write_frame(const Array<Face>& faces, std::string name) {
    std::vector<Rich_Meta_Data_Face> records;
    records.reserve(faces.size() > 0 ? faces.size() : 0);
    for (const Face& face : faces) {
      Rich_Meta_Data_Face record;
      record.detection = Rich_Meta_Data_Detection::of(face.detection);
      for (const auto& d : face.detection_by_yaw) {
        record.detection_by_yaw.push_back(Rich_Meta_Data_Detection::of(d));
      }
      records.push_back(std::move(record));
    }
    write_frame(records, std::move(name));
  }

  // Writes the two closing lines; later calls (and the destructor's) write nothing.
  void finish();

 private:
  void write_detection(const Rich_Meta_Data_Detection& d, int depth);

  std::ostream& out_;
  int next_unique_id_ = 1;
  int frame_index_ = 1;
  bool finished_ = false;
};
