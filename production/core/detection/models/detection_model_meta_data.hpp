// Detection_Model_Meta_Data: the compiled-in descriptor of one detection model.
//
// WHAT THIS REPRESENTS: everything a detection model needs besides its trained features: its
// name, version and model set (which locate its files: <detection models>/<set_name>/<full
// name>/), the calibration of its final score, its detection window, the smoothing kernels of
// its pyramids and one Stage_Meta_Data record per cascade stage.
//
// The library carries 87 descriptors (15 face, 15 head, 57 landmark models), built from
// constant tables (descriptor_tables) into one registry on first use and read-only after. The
// registry owns them; from_object_name hands out pointers that stay valid until the process
// ends. Nothing else creates descriptors except tests.
//
// THREADS: building the registry is thread-safe (a function-local static); afterwards the
// registry and the descriptors are only read, by any number of threads, without locks.
#pragma once

#include <string>

#include "production/core/detection/models/stage_meta_data.hpp"
#include "production/core/general/array_list.hpp"
#include "production/core/general/rect.hpp"

class Detection_Model_Meta_Data {
 public:
  using stage_meta_data_t = Stage_Meta_Data;

  // Empty strings, window (0, 0, -1, -1), no stages, all numbers 0.
  Detection_Model_Meta_Data() = default;
  // Descriptors are never copied: the registry hands out their addresses.
  Detection_Model_Meta_Data(const Detection_Model_Meta_Data&) = delete;
  Detection_Model_Meta_Data& operator=(const Detection_Model_Meta_Data&) = delete;

  std::string name;      // model name, e.g. "face-y0-yi60-p0-pi45-r0-ri30"
  std::string version;   // e.g. "3", "4a", "2d_n2"
  std::string set_name;  // directory of the model set, e.g. "yaw_roll_face_detectors.2"
  // A detection's confidence is (running score - threshold_offset) * threshold_scale.
  float threshold_offset = 0;
  float threshold_scale = 0;
  // Offset of a detection's reported centre from the window centre, in model pixels.
  float center_offset_x = 0;
  float center_offset_y = 0;
  float spare_value = 0;                 // kept with the descriptor; nothing reads it
  Rect_Generic<int> window;              // detection window in model pixels, at the origin
  int smoothing_filter = 0;              // 5-tap kernel row of the image pyramid (0..4)
  int scaler_filter = 0;                 // first kernel row of the pyramid's image scaler (0..4)
  Array_List<stage_meta_data_t> stages;  // in stage order

  // name + "." + version.
  std::string full_name() const;

  // The largest wavelet_level over the stages that read the plain (resp. normalized) wavelet
  // transform; 0 when there is none (negative levels never win).
  int max_stage_extent_plain() const;
  int max_stage_extent_flagged() const;

  // Every compiled-in descriptor, in registration order: the face block, the head block, the
  // landmark block, each in ascending byte order of the model names.
  static const Array_List<const Detection_Model_Meta_Data*>& registry();

  // The first registered descriptor whose full name equals object_name exactly. Raises
  // Exception ERR_UNIMPLEMENTED from "Detection_Model_Meta_Data::from_object_name" (line 64)
  // when there is none: a bare name, another version, another case, an empty string.
  static const Detection_Model_Meta_Data* from_object_name(std::string object_name);
};
