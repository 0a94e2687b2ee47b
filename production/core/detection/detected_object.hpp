// Detected_Object: one detection, the window of one detection model that matched an image.
//
// WHAT THIS REPRESENTS
//   The window centre (x, y) in pixels of the searched image, the model window size at scale 1
//   (width x height) and the pyramid scale at which it matched, so the window covers
//   width * scale_factor by height * scale_factor image pixels; the cascade score
//   (log_likelihood) and its normalised form (confidence); the producing model, its name and
//   category; and the head pose (yaw, pitch, roll, degrees) estimated later. Pixel coordinates
//   grow to the right and downward.
//
//   The face box of a detection is face_box_size (32 x 40) times scale_factor, centred on
//   (x, y) and turned by -roll. Geometry derived from it (the pose-shifted position, the box
//   corners, the boundary polygon) and face chips are operations of this record.
//
// DICTIONARY FORM (every flat and file format that carries faces embeds it)
//   "x" "y" "confidence" "log_likelihood" "scale_factor" "yaw" "pitch" "roll" floats, "width"
//   "height" ints, "model_name" string, "model_category" string (category text). `model` is
//   neither written nor read; the category is read from its own entry, never from the name.
//
// OWNERSHIP: a value; `model` refers to a model kept by the model manager, never owned.
// THREADS: none inside; const operations may run concurrently.
#pragma once

#include <string>
#include <vector>

#include "production/core/general/array_list.hpp"
#include "production/core/general/io/data_dictionary.hpp"
#include "production/core/general/point.hpp"
#include "production/core/general/rect.hpp"
#include "production/core/types/matrix.hpp"

class Detection_Model;

using Polygon = std::vector<Point_Generic<float>>;

// The face box at scale 1.
constexpr int kFaceBoxWidth = 32;
constexpr int kFaceBoxHeight = 40;
// The detector's model window at scale 1; tracking matches faces by this box.
constexpr int kModelWindowWidth = 24;
constexpr int kModelWindowHeight = 32;

class Detected_Object {
 public:
  Detected_Object() = default;
  // Reads the twelve entries in the order of the table above. Raises ERR_KEY_NOT_FOUND or
  // ERR_INVALID_VALUE_TYPE (Data_Dictionary::get) and, for an unknown category text,
  // ERR_UNIMPLEMENTED (Detection_Model_Manager::string_to_model_category).
  explicit Detected_Object(const Data_Dictionary& dictionary);
  Detected_Object(const Detected_Object&) = default;
  Detected_Object& operator=(const Detected_Object&) = default;
  virtual ~Detected_Object() = default;

  // A new dictionary holding exactly the twelve entries.
  virtual Data_Dictionary to_data_dictionary() const;

  // Sets model_category from the name's prefix, then model_name (by value: passing the
  // record's own name is safe).
  void set_model_name(std::string name);

  // Rank of the detections of one face or track; higher is better, -1 rejects: a yaw at or
  // beyond max_abs_yaw (when check_yaw), a level 4 * log2(scale_factor) below min_level, or a
  // confidence + confidence_offset below min_confidence. NaNs reject.
  float quality_score(float max_abs_yaw, bool check_yaw, float min_level, float level_weight,
                      float min_confidence, float confidence_weight, float confidence_offset) const;

  // The face centre corrected for head pose: x moved by pose_shift_factor of the box width,
  // y moved down by 0.05 of the box height.
  Point_Generic<float> shifted_position() const;

  // The four corners (top-left, top-right, bottom-right, bottom-left before rotation) of the box
  // box_width x box_height times scale_factor, centred on (x, y) and turned by -roll.
  // A pitch other than 0 (NaN included) raises ERR_UNIMPLEMENTED: such a detection has no box.
  Polygon to_vertices(int box_width, int box_height) const;

  // The face boundary: the face box shrunk and shifted for pose, and with a profile amount of
  // more than 0 and |yaw| of 5 or more a five-point profile shape. style_one selects the
  // tighter box style. Raises as to_vertices.
  Polygon get_boundary(bool style_one, float profile_amount) const;

  // The polygon tracking matches faces by: the corners of the 24 x 32 model window (to_vertices)
  // given the detection's yaw and `padding` as profile amount (vertex_geometry). Tracking passes
  // -1, which keeps the four corners. Raises as to_vertices.
  Polygon boundary(float padding) const;

  // The profile polygon of four corners (corner order) for a yaw and profile amount; four
  // points unchanged when there is no profile, else five. Reads no field.
  static Polygon vertex_geometry(Polygon corners, float yaw, float profile_amount);

  // Face chips: one upright, scaled byte plane of the face region per input plane, window
  // 0..Wi-1 x 0..Hi-1. fixed_box uses the face box turned by the roll, otherwise the bounding
  // rectangle of get_boundary(false, -1); the box grows by padding, and out_width / out_height
  // (0 or less: not given) choose the size. Pixels outside the image are 127.
  // Raises ERR_UNIMPLEMENTED for a pitch other than 0, and for sizes this cannot render: a
  // scale_factor not positive and finite, an output side not finite or outside 1..32768, an
  // output scale below 1/4096.
  Array_List<Byte_Matrix> scaled_and_rotated_image(const Array_List<Byte_Matrix>& channels,
                                                   float padding, bool fixed_box, int out_width,
                                                   int out_height) const;

  int model_category = 0;
  float x = 0.0f;
  float y = 0.0f;
  float confidence = 0.0f;
  float log_likelihood = 0.0f;
  int width = -1;
  int height = -1;
  float scale_factor = 0.0f;
  const Detection_Model* model = nullptr;
  std::string model_name;
  float yaw = 0.0f;
  float pitch = 0.0f;
  float roll = 0.0f;
};

// The horizontal pose shift as a fraction of the face box width; negative for a positive yaw.
float pose_shift_factor(float yaw, float roll);

// Moves every point by fw of the box's mean width along its width axis and fh of its mean
// height along its height axis. Needs the four corners in corner order first.
void oriented_box_from_vertices(Polygon& points, float fw, float fh);

// (min x, min y, max x - min x + 1, max y - min y + 1); (0, 0, -1, -1) for no points.
Rect_Generic<float> points_bounding_rect(const Polygon& points);

// p turned about the origin by angle (radians, or degrees when in_degrees).
Point_Generic<float> rotated(const Point_Generic<float>& p, float angle, bool in_degrees);

// Euclidean distance.
float distance(const Point_Generic<float>& a, const Point_Generic<float>& b);
