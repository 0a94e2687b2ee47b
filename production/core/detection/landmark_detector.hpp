// Landmark_Detector: the eyes, nose and cheek points of a face that face detection found.
//
// WHAT THIS REPRESENTS
//   A Detector over the 57 landmark models (Detection_Model_Manager::get_model_names(4), in that
//   order: per yaw sector 0..4 its landmark slots, per slot the roll models rn7, r0, rp7). For
//   one face it picks the yaw sectors to search, enables only their models, cuts a face-centred
//   crop with the roll undone, searches every enabled model in its own small region and size
//   range of that crop, merges each slot's candidates into one "<category>-arbitrated"
//   landmark, may re-estimate the yaw from them, stores the landmarks of the face's sector and,
//   when they are convincing, raises the face's confidence and corrects its roll.
//
//   Geometry: the crop's coordinate (0, 0) is the face centre; its window reaches 30 face units
//   left and right, 13 above and 35 below, a face unit being one pixel at scale_factor 1 of the
//   largest searched per-yaw detection. Landmark_Parameters holds where each landmark of each
//   sector is expected, in face units relative to the sector's per-yaw detection.
//
// OWNERSHIP: the detector copies the set's enable flags into a buffer of its own (the flags
//   change per face and copies of a set share them); models and pose model stay the manager's.
//
// THREADS: one call at a time per detector (it rewrites its flags and pyramids); the crop and
//   the search run OpenMP regions on the thread count the settings ask for.
#pragma once

#include <boost/shared_ptr.hpp>

#include "production/core/detection/detection_types.hpp"
#include "production/core/detection/detector.hpp"
#include "production/core/detection/object.hpp"
#include "production/core/general/array.hpp"
#include "production/core/general/array_list.hpp"
#include "production/core/general/rect.hpp"
#include "production/core/types/image.hpp"

// How landmark detection runs for one face; passed by value.
struct landmark_settings_t {
  float yaw_limit = 18.0f;   // degrees; faces beyond |yaw_limit| get no landmarks
  float min_confidence = 0;  // a candidate counts only strictly above it
  int num_threads = 0;       // OpenMP threads of the crop and the search (below 1: one)
  bool enabled = false;      // read by the pipelines, not here
  bool use_landmark_pose_determination = false;  // search every present sector, re-estimate yaw
};
// The detector pipelines' name for the same record.
using landmark_parameters_t = landmark_settings_t;

// The expected extent of every landmark of every yaw sector, rebuilt on each call.
class Landmark_Parameters {
 public:
  struct landmark_extent_t {
    Rect_Generic<float> region;  // face units relative to the sector's per-yaw detection
    float min_scale;             // landmark size relative to that detection's scale
    float max_scale;
  };

  Landmark_Parameters();

  // Per yaw sector 0..4, its landmarks in slot order.
  Array<Array_List<landmark_extent_t>> extents;
};

class Landmark_Detector : public Detector {
 public:
  // Raises ERR_UNIMPLEMENTED unless the set holds exactly the 57 landmark models in order.
  explicit Landmark_Detector(Detection_Model_Set set);
  ~Landmark_Detector() override = default;

  // Completes `face` with its landmarks (see the file comment). A face already holding
  // landmarks raises ERR_ALREADY_HAS_LANDMARKS; a face whose centre, roll or searched per-yaw
  // detections are not finite or out of range (positions beyond +-2^24, scales outside
  // (0, 512]) raises ERR_UNIMPLEMENTED; pose determination without a pose model raises
  // ERR_UNIMPLEMENTED. Errors of the crop and the search propagate. A face outside the yaw
  // limit (without pose determination) or without a per-yaw detection to search is left
  // untouched; a failed call leaves it unchanged (the enable flags keep the new mask).
  void detect_landmarks(const boost::shared_ptr<Image>& image, landmark_settings_t settings,
                        Object& face);

  // One list of candidates per range (ranges one per enabled model, in model order), centres in
  // the crop's coordinates, merged per model. No list at all when the union of the ranges does
  // not overlap the crop (the pyramids are then untouched) or the input is empty.
  Array<Array_List<Detected_Object>> search_landmarks(boost::shared_ptr<Image> crop,
                                                      Array<search_range_t> ranges);

  // One landmark per slot from its candidates, counting only confidences strictly above
  // threshold: mode 0 copies the best (the first of equals); mode 1 gives the
  // "<category>-arbitrated" confidence-weighted mean of position and log scale, confidence the
  // best. A slot that finds nothing stays a default Detected_Object (model_category 0).
  // Any other mode raises ERR_UNIMPLEMENTED.
  Array<Detected_Object> combine_landmarks(const Array<Array_List<Detected_Object>>& candidates,
                                           float threshold, int mode) const;

  // The gray crop around the face: window -30s..30s by -13s..35s (s the largest scale_factor
  // of the searched sectors), (u, v) sampled bilinearly at the face centre plus (u, v) turned by
  // `angle` degrees, 127 outside the image.
  static boost::shared_ptr<Image> face_crop(const boost::shared_ptr<Image>& image,
                                            const Object& face, const Array<bool>& sectors,
                                            float angle);

  // The search range of one landmark: its extent scaled and offset into the crop, grown by one
  // pixel on each side, with the size range it may have (4 levels per octave, at least -4).
  static search_range_t search_region(float scale, float offset_x, float offset_y,
                                      const Landmark_Parameters::landmark_extent_t& extent);

  // Per searched sector, per slot, its range three times (one per roll model): the ranges of
  // the enabled models in model order.
  static Array<search_range_t> search_regions(const Landmark_Parameters& table,
                                              const Array<bool>& sectors, const Object& face);

  // Every candidate moved from crop to image coordinates: turned by -roll, then offset by the
  // face centre (fx, fy).
  static void map_to_image(const Array<Array_List<Detected_Object>>& results, float roll, float fx,
                           float fy);

  // The sectors holding a per-yaw detection; without pose determination only the face's own.
  static Array<bool> sectors_to_search(const Object& face, const landmark_settings_t& settings);
  // The 57 enable flags of the searched sectors' models.
  static Array<bool> model_mask(const Array<bool>& sectors);
  // The result lists of slot k of sector s: those of its three roll models.
  static Array_List<int> result_indices(int sector, int slot, const Array<bool>& sectors);
  // Per slot of the sector, its roll models' candidates one list after the other.
  static Array<Array_List<Detected_Object>> sector_candidates(
      const Array<Array_List<Detected_Object>>& results, const Array<bool>& sectors, int sector);

  // The bonus of convincing landmarks: 1.09 for five or more with a mean confidence of at least
  // 1.23 in sectors 0 and 4, 1.21 for three or more with at least 0.88 in sectors 1..3 (then the
  // roll also follows the eye line). Added to the detection and, when tracked, to the tracked
  // object.
  static void adjust_face_from_landmarks(Object& face);

  static constexpr int kLandmarkModels = 57;
  static constexpr int kRollModels = 3;
};
