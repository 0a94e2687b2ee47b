// pose_determination: the face set's per-pose detections turned into pose information.
//
// WHAT THIS IS: the yaw sectors and their compatibility, the parameters derived from a pose
// model's detector names (sector of each model, the frontal model, each sector's roll-zero
// model), the yaw estimate from landmark scores and the arbitration that merges the per-model
// detections of the fifteen face models into one "face-arbitrated" face record per face.
//
// Model index i means the i-th entry of Pose_Model::detector_names (full names, name.version,
// exactly as the detections carry them). Mapping between model frames and the regressions are
// the pose model's own (Pose_Model::map_to_detector, Pose_Regression_Model::predict).
//
// THREADS: no state; every function only reads the pose model and its inputs and may run on
// any number of threads sharing one pose model.
#pragma once

#include <string_view>

#include "production/core/detection/detected_object.hpp"
#include "production/core/detection/models/pose_model.hpp"
#include "production/core/detection/object.hpp"
#include "production/core/general/array.hpp"
#include "production/core/general/array_list.hpp"

namespace pose_determination {

// Held as a signed integer; kNoSector marks a model whose name carries no yaw piece.
enum yaw_sector_t : int { yn90 = 0, yn45 = 1, y0 = 2, yp45 = 3, yp90 = 4 };
constexpr int kSectors = 5;
constexpr yaw_sector_t kNoSector = static_cast<yaw_sector_t>(-1);

// The confidence a face loses against its best member.
constexpr float kFaceConfidenceOffset = 1.4505f;

struct parameters_t {
  int frontal_model = -1;               // "y0" and "r0"
  Array<yaw_sector_t> sector_of_model;  // per model; kNoSector without a yaw piece
  Array<int> upright_model_of_sector;   // per sector, the "r0" model (the last listed)
};

// Sectors from the yaw pieces of the names, read from the sixth character on. A pose model
// without a "y0" "r0" model, or with a sector lacking its "r0" model, is an internal fault:
// ERR_FATAL, which ends the process.
parameters_t initialize_parameters(const Pose_Model& pose);

// Bounds -36, -12, 12 and 36 (each lower bound inclusive); NaN is sector 4.
int yaw_to_sector(float yaw);

// False for sectors three or more apart and for any a outside 0..4; true otherwise (also for
// b outside 0..4).
bool are_compatible_sectors(int a, int b);

// Exact, case-sensitive; -1 when the name is not listed.
int model_index(const Pose_Model& pose, std::string_view name);

// Five features, one per sector: 0 when not searched; otherwise the sum of the confidences of
// the found landmarks (model_category other than 0), divided by the list's length for sectors
// 0, 2 and 4 (an empty list gives NaN, which the regression answers with its default). The
// result is the pose model's sector yaw regression of them.
// Requires: five lists and five flags.
float estimate_yaw_from_landmarks(const Array<Array<Detected_Object>>& landmarks,
                                  const Pose_Model& pose, const Array<bool>& searched);

// The square of half side scale_factor * half_side_factor about (x, y), vertices (-,-), (-,+),
// (+,+), (+,-).
Polygon detection_square(const Detected_Object& d, float half_side_factor);

// Intersection over union of the two detections' squares (factor 10); 0 for an intersection
// area below 1e-5.
float plain_overlap(const Detected_Object& a, const Detected_Object& b);

// The plain overlap after a is mapped into the frame of b's model (not symmetric). A detection
// of an unlisted model is compared unmapped.
float pose_overlap(const Pose_Model& pose, const Detected_Object& a, const Detected_Object& b);

// Greedy suppression over a copy sorted by confidence (highest first, stable): entries below
// min_confidence are dropped; each kept entry drops every later kept entry it overlaps by more
// than threshold (pose_overlap when pose_aware, else plain_overlap). Kept entries, sorted.
Array_List<Detected_Object> suppress_overlapping_detections(const Array_List<Detected_Object>& list,
                                                            const Pose_Model& pose, float threshold,
                                                            float min_confidence, bool pose_aware);
// The same over the objects' detections.
Array_List<Object> suppress_overlapping_objects(const Array<Object>& objects,
                                                const Pose_Model& pose, float threshold,
                                                float min_confidence, bool pose_aware);

// One face per leader of the pose-aware suppression (threshold 0.3, confidence 0 and up), each
// joined by at most one detection of every model of a compatible sector (overlap from the
// leader above 0.3, each detection joining at most one face), then a plain suppression
// (threshold 0.1, min_confidence). The face's detection lies in the frontal model's frame, its
// detection_by_yaw entries in their sectors' roll-zero frames; all are "face-arbitrated".
// Detections of unlisted or sectorless models take no part. A face whose weights sum to 0 or
// less keeps its leader's position and scale in the frontal frame.
// Raises ERR_UNIMPLEMENTED when the list count differs from the pose model's model count.
Array_List<Object> arbitrate_faces(const Array<Array_List<Detected_Object>>& detections_by_model,
                                   const Pose_Model& pose, float min_confidence);

}  // namespace pose_determination
