// Object: the face library's face record, everything known about one face in one image.
//
// WHAT THIS REPRESENTS
//   The face as found (`detection`, named "face-arbitrated" by pose determination), as seen by
//   the face models of each yaw sector (`detection_by_yaw`, sectors yaw -90, -45, 0, +45, +90),
//   its landmarks, its tracked detection, a JPEG thumbnail (48 x 60), the recognition templates
//   with their recognizer kind, a user text, the id a gallery gives its own copy (-1 outside a
//   gallery) and cached attribute scores.
//
// OWNERSHIP
//   Copies SHARE `landmarks`, `templates` and the thumbnail bytes; everything else is copied
//   (the attribute map deeply). Members are replaced rather than changed in place, except that
//   landmark detection appends to the shared landmark list, which every copy then sees.
//   A gallery's copy (id != -1) refuses template changes (ERR_CANNOT_MODIFY_TEMPLATES).
//
// DICTIONARY FORM: ten entries, "detection", "tracked_object", "detection_by_yaw" (always five
//   when written), "landmarks", "used_landmark_pose_determination", "thumbnail",
//   "template_type" (text), "templates", "string", "id"; a list of faces is "objects".
//   attribute_scores and the detections' models are not written.
//
// THREADS: no lock. Share counts are atomic, so copies may be made and dropped on different
// threads; changing one Object (or a list its copies share) from two threads is not supported.
#pragma once

#include <boost/shared_ptr.hpp>
#include <map>
#include <string>

#include "production/core/detection/detected_object.hpp"
#include "production/core/detection/tracked_object.hpp"
#include "production/core/general/array.hpp"
#include "production/core/general/array_list.hpp"
#include "production/core/general/io/compressed_image.hpp"
#include "production/core/general/io/data_dictionary.hpp"
#include "production/core/types/image.hpp"
#include "production/core/types/recognition_template.hpp"

class Object {
 public:
  static constexpr int kYawSectors = 5;
  static constexpr int kThumbnailHeight = 60;
  static constexpr float kThumbnailPadding = 0.125f;
  static constexpr int kThumbnailQuality = 85;

  Object() = default;
  // Reads the dictionary form; the first missing or mistyped entry in the order detection,
  // tracked_object, landmarks, used_landmark_pose_determination, detection_by_yaw, thumbnail,
  // templates, string, id, template_type raises (codes 11, 13, or 2 for an unknown text).
  // Only the first five "detection_by_yaw" elements are read. The thumbnail shares the
  // dictionary's bytes.
  explicit Object(const Data_Dictionary& dictionary);
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
  virtual ~Object() = default;

  // A copy of the first template with this model name, reflection and argument; the empty
  // template (no precodes) when none matches.
  Recognition_Template get_template(const std::string& model, bool is_reflected,
                                    int argument) const;

  // Cuts the 48 x 60 face chip of `detection` from image's native colour space (gray or YUV)
  // and stores it as JPEG (quality 85). An existing thumbnail is kept. Raises what the chip,
  // the raw export (ERR_UNIMPLEMENTED for RGB) and the encoder raise.
  void extract_thumbnail(const boost::shared_ptr<Image>& image);
  // Drops this copy's thumbnail; copies sharing the bytes keep them.
  void remove_thumbnail();
  bool has_thumbnail() const { return thumbnail.bytes().size() > 0; }

  // Keeps that very list and type. Raises ERR_CANNOT_MODIFY_TEMPLATES on a gallery's copy.
  void set_templates(Array_List<Recognition_Template> list, int type);
  // A new empty list and type 0; copies sharing the old list keep it. Raises as set_templates.
  void clear_templates();

  // At least one left eye, one right eye and one nose base among the landmarks.
  bool has_eyes_and_nose_landmarks() const;

  Data_Dictionary to_data_dictionary() const;
  // {"objects": one face dictionary per face}.
  static Data_Dictionary list_to_data_dictionary(const Array<const Object*>& objects);
  static Array_List<Object> list_from_data_dictionary(const Data_Dictionary& dictionary);

  Detected_Object detection;
  Detected_Object detection_by_yaw[kYawSectors];
  Array_List<Detected_Object> landmarks;
  bool used_landmark_pose_determination = false;
  Tracked_Object tracked_object;
  Compressed_Image thumbnail;
  int template_type = 0;
  Array_List<Recognition_Template> templates;
  std::string string;
  int id = -1;
  std::map<std::string, float> attribute_scores;
};
