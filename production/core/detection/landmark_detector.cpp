/*
 * Finds the landmarks of one face by searching a crop with its roll undone, using the models of
 * the yaw sectors worth looking at, and writes them into the face. detect_landmarks drives it: it
 * picks sectors, sets the enable flags, builds the crop and one range per enabled model, and
 * passes both to search_landmarks. Result lists come back in enabled-model order, so model_mask,
 * search_regions and result_indices must count sectors, slots and roll models alike. Candidates
 * are merged per slot in image coordinates, and the face is written last. The enable flags and the
 * pyramid outlast a call.
 */
#include "production/core/detection/landmark_detector.hpp"

#include <omp.h>

#include <cfloat>
#include <cmath>
#include <string>

#include "production/core/detection/models/detection_model_manager.hpp"
#include "production/core/detection/pose_determination.hpp"
#include "production/core/general/exception.hpp"

namespace {

constexpr const char* kDetectLandmarks = "Landmark_Detector::detect_landmarks";
constexpr int kLandmarkDetectorType = 4;
constexpr int kLeftEye = 3, kRightEye = 4;

// Positions and scales a face read from a file may carry and still convert to the int crop
// window and search rectangles without overflow.
constexpr float kMaxPosition = 16777216.0f;  // 2^24
// At scale 512 the crop reaches 30 * 512 = 15360 pixels to either side of the face centre, far
// inside the int range.
constexpr float kMaxScale = 512.0f;

bool is_position(float v) { return std::isfinite(v) && std::abs(v) <= kMaxPosition; }

// Checks the per-yaw detections of the masked sectors alone, because the crop scale and the ranges
// are taken from those.
bool can_search(const Object& face, const Array<bool>& sectors) {
  const Detected_Object& d = face.detection;
  if (!is_position(d.x) || !is_position(d.y) || !std::isfinite(d.roll)) return false;
  for (int s = 0; s < Object::kYawSectors; ++s) {
    if (!sectors[s]) continue;
    const Detected_Object& y = face.detection_by_yaw[s];
    if (!is_position(y.x) || !is_position(y.y)) return false;
    // Negated so that a NaN scale, for which both comparisons are false, is refused too.
    if (!(y.scale_factor > 0.0f && y.scale_factor <= kMaxScale)) return false;
  }
  return true;
}

int slots_of(int sector) {
  return Detection_Model_Manager::get_num_landmarks_for_yaw_sector(sector);
}

// What convincing landmarks change in their face: a confidence bonus and, for the three middle
// sectors with both eyes first, the roll of the eye line.
struct landmark_bonus_t {
  float bonus = 0.0f;
  bool has_roll = false;
  float roll = 0.0f;
};

landmark_bonus_t bonus_of(const Array_List<Detected_Object>& landmarks, float yaw) {
  landmark_bonus_t out;
  const int n = landmarks.count();
  if (n == 0) return out;
  // In double: three float confidences meant to average 0.88 would miss it in float.
  double sum = 0.0;
  for (const Detected_Object& l : landmarks) sum += l.confidence;
  const double mean = sum / n;
  const int sector = pose_determination::yaw_to_sector(yaw);
  if (sector == pose_determination::yn90 || sector == pose_determination::yp90) {
    if (n >= 5 && mean >= 1.23f) out.bonus = 1.09f;
    return out;
  }
  // The f suffix matters: 0.88f lies slightly below 0.88, so a double constant would turn away
  // three confidences of exactly 0.88f.
  if (n >= 3 && mean >= 0.88f) {
    out.bonus = 1.21f;
    const Detected_Object& left = landmarks[0];
    const Detected_Object& right = landmarks[1];
    // detect_landmarks drops slots that found nothing, so the first two entries need not be the
    // eyes. The bonus stands either way.
    if (left.model_category == kLeftEye && right.model_category == kRightEye) {
      out.has_roll = true;
      // A left eye at (110, 90) and a right eye at (90, 100) give atan2(-10, 20) = -26.6 degrees,
      // hence a roll of +26.6.
      out.roll = std::atan2(left.y - right.y, left.x - right.x) * -180.0f / 3.1415927f;
    }
  }
  return out;
}

void apply_bonus(Object& face, const landmark_bonus_t& b) {
  if (b.bonus != 0.0f) {
    face.detection.confidence += b.bonus;
    face.detection.log_likelihood += b.bonus;
    if (face.tracked_object.track_id != -1) {
      face.tracked_object.confidence += b.bonus;
      face.tracked_object.log_likelihood += b.bonus;
    }
  }
  if (b.has_roll) face.detection.roll = b.roll;
}

}  // namespace

// Insists on the exact model order because the masks and result indices are computed from
// positions, not looked up by name.
Landmark_Detector::Landmark_Detector(Detection_Model_Set set) : Detector(std::move(set)) {
  const Array<std::string> names = Detection_Model_Manager::get_model_names(kLandmarkDetectorType);
  bool matches = model_set.models.size() == names.size();
  // Testing matches first also keeps a set of another size from being indexed at all.
  for (int i = 0; matches && i < names.size(); ++i) {
    const Detection_Model* m = model_set.models[i];
    matches = m != nullptr && m->name() != nullptr && names[i] == m->name();
  }
  if (!matches) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, "Landmark_Detector::Landmark_Detector", 41,
                  "the set is not the landmark models in their order");
  }
  // Own flags: the shared ones belong to every copy of the set.
  Array<bool> flags(names.size());
  for (int i = 0; i < flags.size(); ++i) {
    // Models beyond the end of the given flags count as enabled.
    flags[i] = i < model_set.enabled.size() ? model_set.enabled[i] : true;
  }
  model_set.enabled = flags;
  // Emptied whenever the flags are replaced, so that no list made from the former flags stays
  // beside the new ones.
  model_set.enabled_models = Array<const Detection_Model*>();
}

void Landmark_Detector::detect_landmarks(const boost::shared_ptr<Image>& image,
                                         landmark_settings_t settings, Object& face) {
  if (face.landmarks.count() >= 1) ZVR_RAISE(ERR_ALREADY_HAS_LANDMARKS, kDetectLandmarks, 69);
  const bool pose = settings.use_landmark_pose_determination;
  // A yaw equal to the limit goes on. With pose determination the limit is applied later, to the
  // estimated yaw.
  if (!pose && std::abs(face.detection.yaw) > std::abs(settings.yaw_limit)) return;
  // OpenMP needs a positive count. The setting outlives this call for parallel regions started
  // from the same thread.
  omp_set_num_threads(std::max(1, settings.num_threads));

  const Array<bool> sectors = sectors_to_search(face, settings);
  bool any = false;
  for (bool s : sectors) any = any || s;
  if (!any) return;
  if (!can_search(face, sectors)) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, kDetectLandmarks, 88,
                  "the face's position, roll or per-yaw scale is out of range");
  }
  if (pose && model_set.pose_model == nullptr) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, kDetectLandmarks, 92, "the landmark set has no pose model");
  }

  const Array<bool> mask = model_mask(sectors);
  // Written in place, into the buffer that the constructor made for this detector.
  for (int i = 0; i < std::min(mask.size(), model_set.enabled.size()); ++i) {
    model_set.enabled[i] = mask[i];
  }
  model_set.enabled_models = Array<const Detection_Model*>();

  const Landmark_Parameters table;
  const Detected_Object& d = face.detection;
  const boost::shared_ptr<Image> crop = face_crop(image, face, sectors, -d.roll);
  const Array<search_range_t> ranges = search_regions(table, sectors, face);
  const Array<Array_List<Detected_Object>> results = search_landmarks(crop, ranges);
  // Changes the candidates inside the lists even though the array is const. It has to come before
  // sector_candidates, whose copies a later mapping would not reach.
  map_to_image(results, d.roll, d.x, d.y);

  Array<Array<Detected_Object>> combined(Object::kYawSectors);
  for (int s = 0; s < Object::kYawSectors; ++s) {
    if (!sectors[s]) continue;
    combined[s] =
        combine_landmarks(sector_candidates(results, sectors, s), settings.min_confidence, 1);
  }

  // Everything is computed before the face changes, so that a failure leaves it as it was.
  float yaw = d.yaw;
  if (pose) {
    yaw = pose_determination::estimate_yaw_from_landmarks(combined, *model_set.pose_model, sectors);
  }
  Array_List<Detected_Object> found(Object::kYawSectors + 1);
  // With pose determination the estimated yaw may belong to a sector that was not searched; its
  // entry is empty, so no landmarks are stored.
  if (std::abs(settings.yaw_limit) >= std::abs(yaw)) {
    for (const Detected_Object& l : combined[pose_determination::yaw_to_sector(yaw)]) {
      if (l.model_category != 0) found.append(l);
    }
  }
  const landmark_bonus_t bonus = bonus_of(found, yaw);

  // The face's list was empty (checked above) and may be shared with its copies: on a failed
  // append it is emptied again.
  try {
    for (Detected_Object& l : found) face.landmarks.append(std::move(l));
  } catch (...) {
    face.landmarks.clear();
    throw;
  }
  // The new yaw is kept even when no landmark was stored.
  if (pose) {
    face.detection.yaw = yaw;
    for (Detected_Object& y : face.detection_by_yaw) {
      if (y.model_category != 0) y.yaw = yaw;
    }
  }
  face.used_landmark_pose_determination = pose;
  apply_bonus(face, bonus);
}

Array<Array_List<Detected_Object>> Landmark_Detector::search_landmarks(
    boost::shared_ptr<Image> crop, Array<search_range_t> ranges) {
  if (ranges.size() == 0) return Array<Array_List<Detected_Object>>();
  detection_parameters_t p(0, 4);
  p.adaptive_min_size = 0.0f;
  p.adaptive_max_size = 1.0f;
  p.cascade_threshold = -FLT_MAX;
  p.detection_threshold = 0.0f;
  p.num_threads = 0;
  p.early_stop_confidence = 3.0f;
  p.early_stop_levels = 5;
  p.refine_level_radius = 1;
  p.refine_half_size = 8;
  p.early_stop = false;
  p.two_pass = false;
  p.arbitrate_per_model = true;
  p.extract_thumbnails = false;

  search_range_t all = ranges[0];
  for (const search_range_t& r : ranges) all.include(r);
  // Assigns only the range part of p; the settings made above stay.
  static_cast<search_range_t&>(p) = all;
  const Detection_Model_Set::window_size_t window = model_set.min_window_size();
  p.region_at_scale(crop->bounds(), window.width, window.height, 0.0f, 1.0f);
  // The union of the ranges misses the crop. Returning before set_image leaves the pyramid as it
  // was.
  if (p.search_region.width <= 0 || p.search_region.height <= 0) {
    return Array<Array_List<Detected_Object>>();
  }

  Image_Pyramid& images = wavelet_pyramid.image_pyramid();
  try {
    wavelet_pyramid.set_image(crop, p);
    Array<Array_List<Detected_Object>> found =
        searcher.search_multiple_regions(wavelet_pyramid, p, ranges);
    // Released on success and on failure alike, so that the pyramid does not keep the crop alive
    // between calls.
    images.release_image();
    return found;
  } catch (...) {
    images.release_image();
    throw;
  }
}

Array<Detected_Object> Landmark_Detector::combine_landmarks(
    const Array<Array_List<Detected_Object>>& candidates, float threshold, int mode) const {
  Array<Detected_Object> out(candidates.size());
  if (mode != 0 && mode != 1)
    ZVR_RAISE(ERR_UNIMPLEMENTED, "Landmark_Detector::combine_landmarks", 571);
  for (int k = 0; k < candidates.size(); ++k) {
    const Array_List<Detected_Object>& list = candidates[k];
    if (mode == 0) {
      // Starting at the threshold with a strict comparison drops candidates equal to it and keeps
      // the first of equals.
      float best = threshold;
      const Detected_Object* chosen = nullptr;
      for (const Detected_Object& c : list) {
        if (c.confidence > best) {
          best = c.confidence;
          chosen = &c;
        }
      }
      if (chosen != nullptr) out[k] = *chosen;
      continue;
    }
    if (list.count() == 0) continue;
    float w = 0.0f, x = 0.0f, y = 0.0f, l = 0.0f, m = threshold;
    bool counted = false;
    for (const Detected_Object& c : list) {
      // Negated so that a NaN confidence is skipped instead of spoiling every sum.
      if (!(c.confidence > threshold)) continue;
      const float cf = c.confidence;
      w += cf;
      x += cf * c.x;
      y += cf * c.y;
      // Averaging logarithms gives a geometric mean: scales 1 and 4 with equal weights give 2, not
      // 2.5.
      l += cf * std::log(c.scale_factor);
      if (cf > m) m = cf;
      counted = true;
    }
    if (!counted) continue;
    // Negative thresholds admit negative weights; weights summing to nothing locate nothing.
    if (!(w > 0.0f)) continue;
    Detected_Object& o = out[k];
    o.x = x / w;
    o.y = y / w;
    o.scale_factor = std::exp(l / w);
    o.confidence = m;
    o.log_likelihood = m;
    // The first candidate names the result even if it was not counted. The new name also sets
    // model_category, which detect_landmarks tests to tell found slots from empty ones.
    const std::string& first = list[0].model_name;
    o.set_model_name(first.substr(0, first.find('-')) + "-arbitrated");
  }
  return out;
}

Array<bool> Landmark_Detector::sectors_to_search(const Object& face,
                                                 const landmark_settings_t& settings) {
  Array<bool> mask(Object::kYawSectors);
  for (int i = 0; i < Object::kYawSectors; ++i) {
    mask[i] = face.detection_by_yaw[i].model_category != 0;
  }
  if (!settings.use_landmark_pose_determination) {
    // If the face's own sector holds no detection, the mask ends up all false and detect_landmarks
    // returns without a change.
    const int k = pose_determination::yaw_to_sector(face.detection.yaw);
    for (int j = 0; j < Object::kYawSectors; ++j) {
      if (j != k) mask[j] = false;
    }
  }
  return mask;
}

// Positions run over all sectors, searched or not. With 5, 3, 3, 3 and 5 slots of three models,
// sector 2 starts at 15 + 9 = 24 and ends at 32.
Array<bool> Landmark_Detector::model_mask(const Array<bool>& sectors) {
  int total = 0;
  for (int s = 0; s < Object::kYawSectors; ++s) total += kRollModels * slots_of(s);
  Array<bool> mask(total);
  std::fill(mask.begin(), mask.end(), false);
  int position = 0;
  for (int s = 0; s < Object::kYawSectors; ++s) {
    const int n = kRollModels * slots_of(s);
    if (sectors[s]) std::fill(mask.begin() + position, mask.begin() + position + n, true);
    position += n;
  }
  return mask;
}

Array_List<int> Landmark_Detector::result_indices(int sector, int slot,
                                                  const Array<bool>& sectors) {
  int offset = 0;
  // Unlike model_mask, this skips unsearched sectors, since disabled models have no result list.
  // With sectors 1 and 2 searched, slot 1 of sector 2 starts at 9 + 3 = 12.
  for (int i = 0; i < sector; ++i) {
    if (sectors[i]) offset += kRollModels * slots_of(i);
  }
  Array_List<int> indices(kRollModels + 1);
  for (int r = 0; r < kRollModels; ++r) indices.append(offset + kRollModels * slot + r);
  return indices;
}

Array<Array_List<Detected_Object>> Landmark_Detector::sector_candidates(
    const Array<Array_List<Detected_Object>>& results, const Array<bool>& sectors, int sector) {
  Array<Array_List<Detected_Object>> slots(slots_of(sector));
  for (int k = 0; k < slots.size(); ++k) {
    Array_List<Detected_Object> list;
    for (int index : result_indices(sector, k, sectors)) {
      // No result lists at all: the search area missed the crop, nothing was found.
      if (index >= results.size()) continue;
      for (const Detected_Object& c : results[index]) list.append(c);
    }
    slots[k] = list;
  }
  return slots;
}

// Adds to whatever confidence is there, so a second call adds the bonus again; detect_landmarks
// has already applied it to its faces.
void Landmark_Detector::adjust_face_from_landmarks(Object& face) {
  apply_bonus(face, bonus_of(face.landmarks, face.detection.yaw));
}
