/*
 * Builds a recognition model from a catalogue entry and its features, which are either read from
 * disk or handed in. Both constructors set features first, check their stage count against the
 * entry, and then call adopt, which sizes the cascade arrays by the features and copies the
 * entry's constants and side parameters. The remaining methods are read-only checks made against
 * that state: which sides suit a yaw, and whether a template's codes have the lengths the features
 * expect.
 */
#include "production/core/recognition/models/recognition_model.hpp"

#include <cstring>

#include "production/core/general/exception.hpp"
#include "production/core/recognition/models/recognition_types.hpp"

namespace {

// The catalogue holds a weight and a threshold only for its own stages.
bool too_many_stages(const Recognition_Stages& stages, const Recognition_Model_Meta_Data& entry) {
  // Fewer stages than the entry lists are accepted; more would make adopt index past the entry's
  // stages.
  return stages.size() > entry.stage_count || stages.size() > entry.stages.count();
}

Recognition_Model::stage_metadata_t stage_from(
    const Recognition_Model_Meta_Data::side_meta_data_t& side) {
  Recognition_Model::stage_metadata_t stage;
  stage.alignment_kind = side.alignment_kind;
  stage.wavelet_parameter = side.wavelet_parameter;
  stage.wavelet_levels = side.wavelet_levels;
  stage.lighting_correction_kind = side.lighting_correction_kind;
  stage.lighting_correction_rect = side.lighting_correction_rect;
  stage.smoothing_filter = side.smoothing_filter;
  stage.warp_rect = side.warp_rect;
  stage.template_rect = side.template_rect;
  stage.reference_points = side.reference_points;
  stage.centre_weights = side.centre_weights;
  stage.scale_weights = side.scale_weights;
  stage.rotation_weights = side.rotation_weights;
  stage.alignment_scale = side.alignment_scale;
  stage.centre_offset_x = side.centre_offset_x;
  stage.centre_offset_y = side.centre_offset_y;
  // At most three scales are copied, while wavelet_levels above keeps the entry's number: 5 levels
  // give 3 scales. A negative count gives an empty array and skips the loop.
  const int levels = std::min(side.wavelet_levels, 3);
  stage.level_scales = Array<float>(std::max(levels, 0));
  for (int l = 0; l < levels; ++l) stage.level_scales[l] = side.level_scales[l];
  return stage;
}

}  // namespace

Recognition_Model::Recognition_Model(const Recognition_Model_Meta_Data* entry,
                                     std::string models_path, std::string subdirectory) {
  const std::string directory = models_path + "/" + subdirectory + "/" + entry->name;
  try {
    Recognition_Stages read = reader.mmap_read((directory + "/full_model.bin").c_str());
    // Raised inside the try, so a file with too many stages also leads to the fallback. features
    // is assigned only after this check and holds nothing from a rejected file.
    if (too_many_stages(read, *entry)) ZVR_RAISE(ERR_IO_ERROR, "Recognition_Model::load", 59);
    features = read;
  } catch (...) {
    // Any failure of the current form falls back to the older one, whose errors are reported.
    Recognition_Stages read = reader.read((directory + "/feature_log_likelihood.bin").c_str());
    // Raised from the handler, so this one leaves the constructor.
    if (too_many_stages(read, *entry)) ZVR_RAISE(ERR_IO_ERROR, "Recognition_Model::load", 64);
    features = read;
  }
  // Outside the try: an error here does not trigger the fallback.
  adopt(*entry);
}

Recognition_Model::Recognition_Model(const Recognition_Model_Meta_Data* entry,
                                     Recognition_Stages features_in)
    : features(std::move(features_in)) {
  // Tests the member, because features_in has already been moved from.
  if (too_many_stages(features, *entry)) ZVR_RAISE(ERR_UNIMPLEMENTED, "Recognition_Model", 72);
  adopt(*entry);
}

void Recognition_Model::adopt(const Recognition_Model_Meta_Data& entry_in) {
  const Recognition_Model_Meta_Data* entry = &entry_in;
  // The stages actually present, which may be fewer than entry->stage_count; weights and
  // thresholds are kept for these only.
  const int stage_count = features.size();
  stage_weights = Array<float>(stage_count);
  prune_thresholds = Array<float>(stage_count);
  for (int i = 0; i < stage_count; ++i) {
    stage_weights[i] = entry->stages[i].stage_weight;
    prune_thresholds[i] = entry->stages[i].prune_threshold;
  }
  score_scale = entry->score_scale;
  score_offset = entry->score_offset;
  pruned_score = entry->pruned_score;
  symmetric = entry->symmetric;
  // One extra byte for the terminator, which the copy below takes along from c_str().
  name = Array<char>(static_cast<int>(entry->name.size()) + 1);
  std::memcpy(name.data(), entry->name.c_str(), entry->name.size() + 1);
  for (int s = 0; s < 2; ++s) {
    sides[s].yaw_category = entry->side_yaw_categories[s];
    sides[s].reflected = entry->side_reflected[s];
    // Runs over the entry's stages, not the features', so a side can list more stages than the
    // model scores. The appends rely on empty lists, hence on adopt running once per object.
    for (int j = 0; j < entry->stage_count; ++j) {
      sides[s].stages.append(stage_from(entry->stages[j].sides[s]));
    }
  }
}

// The two sides are tested independently: where their widened ranges overlap the result is 3, and
// outside both it is 0. If side 0 spans 0 to 30, a yaw of 34 with margin 5 sets bit 0, since 34 <=
// 35.
int Recognition_Model::yaw_mask(float yaw, float margin) const {
  const auto [low0, high0] = recognition::yaw_range_from_category(sides[0].yaw_category);
  const auto [low1, high1] = recognition::yaw_range_from_category(sides[1].yaw_category);
  int mask = 0;
  if (low0 - margin <= yaw && yaw <= high0 + margin) mask |= 1;
  if (low1 - margin <= yaw && yaw <= high1 + margin) mask |= 2;
  return mask;
}

// Guards the comparison kernels, which locate each feature's bytes by running sums of these same
// side 0 lengths and do not check the precodes' sizes themselves.
bool Recognition_Model::fits(const Recognition_Template& t) const {
  if (t.precodes.size() != features.size()) return false;
  for (int s = 0; s < features.size(); ++s) {
    // Summed in 64 bits so that adding many 32-bit lengths cannot overflow.
    std::int64_t ordering = 0;
    std::int64_t magnitude = 0;
    for (const Recognition_Feature& f : features[s]) {
      ordering += f.sides[0].ordering_length;
      magnitude += f.sides[0].magnitude_length;
    }
    // The match is exact: a precode longer than needed is refused as well as a shorter one.
    if (t.precodes[s].ordering.size() != ordering || t.precodes[s].magnitude.size() != magnitude) {
      return false;
    }
  }
  return true;
}
