#include "production/core/detection/pyramid_searcher.hpp"

#include "production/core/detection/feature_kernels.hpp"
#include "production/core/detection/first_stage.hpp"
#include "production/core/image_transformation/batch_lighting_correction.hpp"

namespace {

// The fields of a stage the lighting correction reads.
Stage_Meta_Data lighting_record(const Stage_Model& stage) {
  Stage_Meta_Data record{};
  record.stage = stage.stage;
  record.window = stage.window;
  record.correction_region = stage.correction_region;
  record.lighting_correction = stage.lighting_correction;
  record.wavelet_level = stage.wavelet_level;
  record.normalized = stage.normalized;
  record.normalization = stage.normalization;
  record.score_scale = stage.score_scale;
  record.threshold = stage.threshold;
  return record;
}

}  // namespace

bool has_feature_kernel(const Detection_Feature& feature) {
  if (!feature.quantizer) return false;
  const int n = feature.extractions.size();
  switch (feature.quantizer->get_type()) {
    case 0:
      return true;
    case 1:
      return n == 3 || n == 6 || n == 7 || n == 12 || n == 14;
    case 6:
      return n == 8 || n == 10 || n == 16 || n == 20;
    default:
      return false;
  }
}

Candidate_List evaluate_cascade(const Detection_Model& model, const Float_Matrix& level_image,
                                const Wavelet_Transform& plain, const Wavelet_Transform& normalized,
                                const detection_parameters_t& parameters,
                                const Rect_Generic<int>& search_region) {
  const int first = model.stages.start();
  const Stage_Model& stage_one = model.stages[first];
  Candidate_List candidates = first_stage::evaluate_first_stage(
      stage_one, stage_one.normalized ? normalized : plain, search_region);
  candidates.scale_scores(stage_one.score_scale);

  for (int d = first + 1; d <= model.stages.end_index(); ++d) {
    if (candidates.count() == 0) return candidates;
    const Stage_Model& stage = model.stages[d];
    candidates.upsample_resolution(stage.wavelet_level);
    const feature_kernels::Lighting lighting = batch_lighting_correction::apply(
        level_image, candidates.candidates().to_array(), lighting_record(stage));
    const Wavelet_Transform& transform = stage.normalized ? normalized : plain;
    for (int f = 0; f < stage.features.size(); ++f) {
      const Detection_Feature& feature = stage.features[f];
      if (has_feature_kernel(feature)) {
        feature_kernels::accumulate_feature(candidates, feature, transform, lighting);
      }
    }
    candidates = candidates.pruned(stage.threshold);
    candidates.scale_scores(stage.score_scale);
  }

  // Division first, then addition, in single precision: the most negative cascade threshold
  // overflows to minus infinity and keeps every candidate with a numeric score.
  const float raw_threshold =
      parameters.cascade_threshold / model.threshold_scale + model.threshold_offset;
  return candidates.pruned(raw_threshold);
}
