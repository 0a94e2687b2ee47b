/*
 * Merges the detections of several pose-specific face models into one record per face, and
 * estimates yaw from landmark scores. arbitrate_faces derives sectors and reference models from
 * the detector names, suppresses overlapping detections to pick leaders, lets each leader collect
 * at most one unclaimed detection per compatible model, averages the collected boxes and
 * suppresses the resulting faces once more. Boxes from different models are comparable only after
 * Pose_Model::map_to_detector has put them in one frame, so the pose-aware overlap maps before it
 * measures. Both suppressions run through suppress_sorted, which needs its input in falling
 * confidence.
 */
#include "production/core/detection/pose_determination.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "production/core/detection/orderings.hpp"
#include "production/core/detection/polygon.hpp"
#include "production/core/general/exception.hpp"

namespace pose_determination {

namespace {

constexpr const char* kInitialize = "pose_determination::initialize_parameters";
constexpr const char* kArbitrate = "pose_determination::arbitrate_faces";
constexpr int kNoFrontalLine = 83;
constexpr int kNoUprightLine = 88;
constexpr int kListCountLine = 131;

constexpr float kSquareHalfSide = 10.0f;
constexpr float kLeaderOverlap = 0.3f;
constexpr float kMemberOverlap = 0.3f;
constexpr float kFaceOverlap = 0.1f;
constexpr float kMinSectorWeight = 1e-5f;

// The yaw piece starts after the five-character category prefix ("face-").
constexpr std::size_t kYawPiece = 5;
// Where the roll piece sits in names shaped "face-yp90-yi45-p0-pi45-r0-ri30" and
// "face-y0-yi60-p0-pi45-r0-ri30".
constexpr std::size_t kRollPieceSide = 23;
// Two less than the side form because y0 is two characters shorter than yp90: 5 + 3 + 5 + 3 + 5 =
// 21.
constexpr std::size_t kRollPieceFrontal = 21;

yaw_sector_t sector_of_name(std::string_view name) {
  // substr throws when its start lies past the end, so shorter names leave here; a five-character
  // name yields an empty piece, which matches no prefix.
  if (name.size() < kYawPiece) return kNoSector;
  const std::string_view piece = name.substr(kYawPiece);
  static constexpr struct {
    std::string_view prefix;
    yaw_sector_t sector;
  } kPieces[] = {{"yp90", yp90}, {"yp45", yp45}, {"yn90", yn90}, {"yn45", yn45}, {"y0", y0}};
  for (const auto& p : kPieces) {
    if (piece.starts_with(p.prefix)) return p.sector;
  }
  return kNoSector;
}

bool has_roll_zero(std::string_view name, yaw_sector_t sector) {
  const std::size_t at = sector == y0 ? kRollPieceFrontal : kRollPieceSide;
  return name.size() >= at + 2 && name.substr(at, 2) == "r0";
}

struct mapped_t {
  Point_Generic<float> position;
  float scale;
};

mapped_t transform_to_model(const Pose_Model& pose, int from, const Detected_Object& d, int to) {
  const Pose_Model::mapped_t m = pose.map_to_detector(from, to, d.x, d.y, d.scale_factor);
  return {{m.x, m.y}, m.scale};
}

// Whether the squares of two detections (half sides scale · kSquareHalfSide about their
// positions) are clearly apart along x or y, so that they share no area and their overlap is 0.
// The margin (a thousandth of the sides, a thousandth of a pixel and some eighty units in the
// last place of the coordinates) is far beyond the rounding of the corners; a NaN or a side that
// is not positive never counts as apart.
bool squares_apart(float ax, float ay, float a_scale, float bx, float by, float b_scale) {
  const float ha = a_scale * kSquareHalfSide;
  const float hb = b_scale * kSquareHalfSide;
  if (!(ha > 0.0f && hb > 0.0f)) return false;
  const float magnitude =
      std::max(std::max(std::fabs(ax), std::fabs(bx)), std::max(std::fabs(ay), std::fabs(by)));
  const float reach = (ha + hb) * 1.001f + 1e-3f + magnitude * 1e-5f;
  return std::fabs(ax - bx) > reach || std::fabs(ay - by) > reach;
}

// The square of detection_square about (x, y) for a detection of the given scale.
Polygon square_at(float x, float y, float scale) {
  const float h = scale * kSquareHalfSide;
  return {{x - h, y - h}, {x - h, y + h}, {x + h, y + h}, {x + h, y - h}};
}

// Intersection over union of the squares of two detections given by position and scale.
float square_iou(float ax, float ay, float a_scale, float bx, float by, float b_scale) {
  if (squares_apart(ax, ay, a_scale, bx, by, b_scale)) return 0.0f;
  const Polygon sa = square_at(ax, ay, a_scale);
  const Polygon sb = square_at(bx, by, b_scale);
  Polygon common;
  polygon::convex_polygon_intersection(sa, sb, common);
  const float shared = polygon::polygon_area(common);
  if (!(shared >= 1e-5f)) return 0.0f;
  // The union counts the shared part once: two scale-1 squares 10 apart in x share 200 of their
  // 400 each, giving 200 / (400 - 200 + 400) = 0.33.
  const float iou = shared / (polygon::polygon_area(sa) - shared + polygon::polygon_area(sb));
  return iou < 0.0f ? 0.0f : iou;
}

float square_iou(const Detected_Object& a, const Detected_Object& b) {
  return square_iou(a.x, a.y, a.scale_factor, b.x, b.y, b.scale_factor);
}

// pose_overlap with the two detections' model indices already looked up.
float indexed_pose_overlap(const Pose_Model& pose, const Detected_Object& a, int from,
                           const Detected_Object& b, int to) {
  if (from < 0 || to < 0) return square_iou(a, b);
  const mapped_t m = transform_to_model(pose, from, a, to);
  return square_iou(m.position.x, m.position.y, m.scale, b.x, b.y, b.scale_factor);
}

// Greedy pass over entries already sorted by falling confidence. A dropped entry drops nothing
// itself: with threshold 0.3 and scale-1 squares at x = 0, 5 and 14, the first removes the second
// (overlap 0.6), while the third stays, since it overlaps the first by only 0.18 and the second,
// at 0.38, no longer counts. detection_of lets the same loop serve plain detections and whole
// objects.
template <typename Item, typename Detection_Of>
Array_List<Item> suppress_sorted(const Array<Item>& sorted, const Pose_Model& pose, float threshold,
                                 float min_confidence, bool pose_aware, Detection_Of detection_of) {
  const int n = sorted.size();
  std::vector<char> kept(n);
  // Negated, so an entry with a NaN confidence is kept.
  for (int i = 0; i < n; ++i) kept[i] = !(detection_of(sorted[i]).confidence < min_confidence);
  // Model names are looked up once per entry, not once per pair.
  std::vector<int> model(n, -1);
  if (pose_aware) {
    for (int i = 0; i < n; ++i) model[i] = model_index(pose, detection_of(sorted[i]).model_name);
  }
  if (n >= 2) {
    for (int i = 0; i < n; ++i) {
      if (!kept[i]) continue;
      const Detected_Object& a = detection_of(sorted[i]);
      for (int j = i + 1; j < n; ++j) {
        if (!kept[j]) continue;
        const Detected_Object& b = detection_of(sorted[j]);
        const float overlap =
            pose_aware ? indexed_pose_overlap(pose, a, model[i], b, model[j]) : square_iou(a, b);
        if (overlap > threshold) kept[j] = 0;
      }
    }
  }
  Array_List<Item> out;
  for (int i = 0; i < n; ++i) {
    if (kept[i]) out.append(sorted[i]);
  }
  return out;
}

// Running sums of the members mapped into one frame.
struct frame_sums_t {
  float weight = 0.0f;
  Point_Generic<float> position{0.0f, 0.0f};
  float log_scale = 0.0f;

  // Scales are summed as logarithms, which makes the weighted mean geometric: weights 3 and 1 on
  // scales 1 and 16 give exp(ln 16 / 4) = 2. The scale has to be positive. Weights may be
  // negative, so the total must be checked before dividing by it.
  void add(float w, const mapped_t& m) {
    weight += w;
    position.x += w * m.position.x;
    position.y += w * m.position.y;
    log_scale += w * std::log(m.scale);
  }
};

// Fills the whole-face record and the per-sector records alike. The confidence is stored as
// log_likelihood too, and fields not set here keep what d already held.
void write_detection(Detected_Object& d, Point_Generic<float> position, float scale,
                     float confidence, int width, int height, float yaw, float roll) {
  d.x = position.x;
  d.y = position.y;
  d.scale_factor = scale;
  d.confidence = confidence;
  d.log_likelihood = confidence;
  d.width = width;
  d.height = height;
  d.yaw = yaw;
  d.roll = roll;
  d.set_model_name("face-arbitrated");
}

}  // namespace

parameters_t initialize_parameters(const Pose_Model& pose) {
  const int n = pose.detector_names.size();
  parameters_t p;
  p.sector_of_model = Array<yaw_sector_t>(n);
  p.upright_model_of_sector = Array<int>(kSectors);
  // Index 0 is a valid model, so -1 marks a sector that has none yet.
  for (int k = 0; k < kSectors; ++k) p.upright_model_of_sector[k] = -1;
  for (int i = 0; i < n; ++i) {
    const std::string_view name = pose.detector_names[i];
    const yaw_sector_t sector = sector_of_name(name);
    p.sector_of_model[i] = sector;
    if (sector == kNoSector || !has_roll_zero(name, sector)) continue;
    // A later r0 model of the same sector replaces an earlier one; frontal_model follows it, so it
    // always equals the y0 entry.
    p.upright_model_of_sector[sector] = i;
    if (sector == y0) p.frontal_model = i;
  }
  if (p.frontal_model == -1) ZVR_RAISE(ERR_FATAL, kInitialize, kNoFrontalLine);
  for (int k = 0; k < kSectors; ++k) {
    if (p.upright_model_of_sector[k] == -1) ZVR_RAISE(ERR_FATAL, kInitialize, kNoUprightLine);
  }
  return p;
}

int yaw_to_sector(float yaw) {
  const double y = yaw;
  // -36 itself fails this test and gives yn45; NaN fails all four tests and ends at yp90.
  if (y < -36.0) return yn90;
  if (y < -12.0) return yn45;
  if (y < 12.0) return y0;
  if (y < 36.0) return yp45;
  return yp90;
}

// Symmetric for sectors 0 to 4: 1 and 3 go together, 1 and 4 do not, and a y0 leader accepts every
// sector.
bool are_compatible_sectors(int a, int b) {
  switch (a) {
    case 0:
      return b != 3 && b != 4;
    case 1:
      return b != 4;
    case 2:
      return true;
    case 3:
      return b != 0;
    case 4:
      return b != 0 && b != 1;
    default:
      return false;
  }
}

int model_index(const Pose_Model& pose, std::string_view name) { return pose.detector_index(name); }

float estimate_yaw_from_landmarks(const Array<Array<Detected_Object>>& landmarks,
                                  const Pose_Model& pose, const Array<bool>& searched) {
  float features[kSectors];
  for (int k = 0; k < kSectors; ++k) {
    features[k] = 0.0f;
    if (!searched[k]) continue;
    const Array<Detected_Object>& list = landmarks[k];
    float sum = 0.0f;
    for (int i = 0; i < list.size(); ++i) {
      if (list[i].model_category != 0) sum += list[i].confidence;
    }
    // The side-turned sectors score a sum, the others a mean over every searched slot.
    const bool averaged = k == yn90 || k == y0 || k == yp90;
    // Slots without a found landmark still count in the divisor: four slots with confidences 2 and
    // 4 found give 1.5 for y0, but 6 for yn45.
    features[k] = averaged ? sum / static_cast<float>(list.size()) : sum;
  }
  return pose.sector_yaw_regression.predict(features);
}

Polygon detection_square(const Detected_Object& d, float half_side_factor) {
  const float h = d.scale_factor * half_side_factor;
  return {{d.x - h, d.y - h}, {d.x - h, d.y + h}, {d.x + h, d.y + h}, {d.x + h, d.y - h}};
}

float plain_overlap(const Detected_Object& a, const Detected_Object& b) { return square_iou(a, b); }

float pose_overlap(const Pose_Model& pose, const Detected_Object& a, const Detected_Object& b) {
  return indexed_pose_overlap(pose, a, model_index(pose, a.model_name), b,
                              model_index(pose, b.model_name));
}

Array_List<Detected_Object> suppress_overlapping_detections(const Array_List<Detected_Object>& list,
                                                            const Pose_Model& pose, float threshold,
                                                            float min_confidence, bool pose_aware) {
  return suppress_sorted(sort_detected_objects(list).to_array(), pose, threshold, min_confidence,
                         pose_aware,
                         [](const Detected_Object& d) -> const Detected_Object& { return d; });
}

Array_List<Object> suppress_overlapping_objects(const Array<Object>& objects,
                                                const Pose_Model& pose, float threshold,
                                                float min_confidence, bool pose_aware) {
  return suppress_sorted(sort_objects_by_confidence(objects), pose, threshold, min_confidence,
                         pose_aware,
                         [](const Object& o) -> const Detected_Object& { return o.detection; });
}

// Leaders are handled from the strongest down, and a claimed detection is gone for the later ones,
// so this order decides which face gets a contested detection.
Array_List<Object> arbitrate_faces(const Array<Array_List<Detected_Object>>& detections_by_model,
                                   const Pose_Model& pose, float min_confidence) {
  const int n = pose.detector_names.size();
  if (detections_by_model.size() != n) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, kArbitrate, kListCountLine,
                  "one detection list per pose model detector expected");
  }
  const parameters_t params = initialize_parameters(pose);

  // The model index and sector a detection's own name gives; -1 when it takes no part.
  auto own_model = [&](const Detected_Object& d) {
    const int index = model_index(pose, d.model_name);
    // The index test has to come first, as it keeps the sector lookup in range for unlisted names.
    return index >= 0 && params.sector_of_model[index] != kNoSector ? index : -1;
  };

  Array_List<Detected_Object> all;
  for (int m = 0; m < n; ++m) {
    for (const Detected_Object& d : detections_by_model[m]) {
      if (own_model(d) >= 0) all.append(d);
    }
  }
  // A detection with negative confidence cannot lead, yet it stays in the input lists and may
  // still join a face as a member with negative weight.
  const Array_List<Detected_Object> leaders =
      suppress_overlapping_detections(all, pose, kLeaderOverlap, 0.0f, true);

  std::vector<std::vector<char>> available(n);
  for (int m = 0; m < n; ++m) available[m].assign(detections_by_model[m].count(), 1);
  // Each detection's own model, looked up once.
  std::vector<std::vector<int>> models(n);
  for (int m = 0; m < n; ++m) {
    for (const Detected_Object& d : detections_by_model[m]) models[m].push_back(own_model(d));
  }

  Array<Object> objects(leaders.count());
  std::vector<float> confidences(n);
  for (int f = 0; f < leaders.count(); ++f) {
    const Detected_Object& leader = leaders[f];
    const int leader_model = own_model(leader);
    // leader_model is never -1 here, since the leaders come from detections that own_model
    // accepted.
    const int leader_sector = params.sector_of_model[leader_model];
    frame_sums_t face;
    frame_sums_t sectors[kSectors];
    // If nothing joins, this value carries into the face's confidence, and the final suppression
    // drops the face unless min_confidence is just as low.
    float best = -std::numeric_limits<float>::max();
    int width = 0;
    int height = 0;
    // A model that contributes no member enters the yaw and roll regressions as 0; without this
    // reset it would keep the previous face's value.
    std::fill(confidences.begin(), confidences.end(), 0.0f);

    for (int m = 0; m < n; ++m) {
      const int sector = params.sector_of_model[m];
      if (sector == kNoSector || !are_compatible_sectors(leader_sector, sector)) continue;
      const Array_List<Detected_Object>& list = detections_by_model[m];
      // Starting at the threshold lets one comparison do both jobs: the overlap must exceed 0.3,
      // and on equal overlaps the earlier detection stays chosen.
      float best_overlap = kMemberOverlap;
      int chosen = -1;
      for (int i = 0; i < list.count(); ++i) {
        if (!available[m][i] || models[m][i] < 0) continue;
        const float v = indexed_pose_overlap(pose, leader, leader_model, list[i], models[m][i]);
        if (v > best_overlap) {
          best_overlap = v;
          chosen = i;
        }
      }
      if (chosen < 0) continue;
      const Detected_Object& d = list[chosen];
      // The source frame comes from the detection's own name, while the list index m decides the
      // sector and the regression slot.
      const int from = models[m][chosen];
      const float w = d.confidence;
      available[m][chosen] = 0;
      best = std::max(best, w);
      // Each member is summed twice: here in the frontal frame for the whole face, and below in
      // its sector's roll-zero frame. The sums stay separate because coordinates from different
      // frames have no meaningful common mean.
      face.add(w, transform_to_model(pose, from, d, params.frontal_model));
      width = std::max(width, d.width);
      height = std::max(height, d.height);
      sectors[sector].add(
          w, transform_to_model(pose, from, d, params.upright_model_of_sector[sector]));
      confidences[m] = w;
    }

    Object& object = objects[f];
    const float yaw = pose.yaw_regression.predict(confidences);
    const float roll = pose.roll_regression.predict(confidences);
    Point_Generic<float> position;
    float scale;
    if (face.weight > 0.0f) {
      position = {face.position.x / face.weight, face.position.y / face.weight};
      scale = std::exp(face.log_scale / face.weight);
    } else {
      // Weights that cancel have no mean: the leader stands for the face.
      const mapped_t m = transform_to_model(pose, leader_model, leader, params.frontal_model);
      position = m.position;
      scale = m.scale;
    }
    // A best member of 5 gives the face 3.5495, and this lowered value is what min_confidence is
    // compared with at the end.
    write_detection(object.detection, position, scale, best - kFaceConfidenceOffset, width, height,
                    yaw, roll);
    for (int k = 0; k < kSectors; ++k) {
      const frame_sums_t& s = sectors[k];
      // A sector with too little weight keeps its record as constructed; the others take the
      // summed weight as confidence, without the offset.
      if (!(s.weight > kMinSectorWeight)) continue;
      write_detection(object.detection_by_yaw[k],
                      {s.position.x / s.weight, s.position.y / s.weight},
                      std::exp(s.log_scale / s.weight), s.weight, width, height, yaw, roll);
    }
  }
  // All faces lie in the frontal frame by now, so the plain overlap applies. Scale-1 faces 16
  // apart in x overlap by 4 / 36 = 0.11 and the weaker one goes; at 17 apart, 3 / 37 = 0.08, both
  // stay.
  return suppress_overlapping_objects(objects, pose, kFaceOverlap, min_confidence, false);
}

}  // namespace pose_determination
