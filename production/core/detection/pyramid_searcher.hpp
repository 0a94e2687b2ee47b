// The pyramid search of the detection models over one image.
//
// evaluate_cascade: which windows of one pyramid level one model accepts. The first stage scores
//   every window densely; every later stage brings the survivors one grid step finer (as its
//   wavelet_level code asks), adds the log-likelihoods of its features (feature-major: one kernel
//   call per feature over all candidates), keeps the scores at or above its threshold and
//   multiplies them by its score_scale. A final cut keeps the candidates whose confidence
//   reaches cascade_threshold. Scores stay the model's raw log-likelihoods.
//
// Pyramid_Searcher: every enabled model of a set over every level of a prepared wavelet pyramid,
//   levels from the smallest image (last level) down to the largest, on the calling thread and
//   the helpers of parallel_rows (on the OpenMP thread setting): every image level, transform
//   and (model, level) pair at once, each after what it is made from, or, when search() may
//   stop early after a confident level, all models of one level at a time. search() may run the
//   rolled models only near the upright models' merged detections (two passes);
//   search_multiple_regions() gives every model its own region and level range. Results are
//   per enabled model, raw detections by ascending level, or merged by the Arbitrator.
//
// THREADS: each call owns its candidate list and lighting arrays; model, transforms and level
//   image are only read, so calls for different models and levels may run at once.
#pragma once

#include <exception>
#include <vector>

#include "production/core/detection/candidate_list.hpp"
#include "production/core/detection/detected_object.hpp"
#include "production/core/detection/detection_types.hpp"
#include "production/core/detection/models/detection_feature.hpp"
#include "production/core/detection/models/detection_model.hpp"
#include "production/core/detection/models/detection_model_set.hpp"
#include "production/core/detection/wavelet_pyramid.hpp"
#include "production/core/general/array.hpp"
#include "production/core/general/array_list.hpp"
#include "production/core/general/rect.hpp"
#include "production/core/image_transformation/wavelet_transform.hpp"
#include "production/core/types/matrix.hpp"
#include "production/core/types/ranged_array.hpp"

// The fields of a stage that the lighting correction reads, as its stage record.
Stage_Meta_Data lighting_record(const Stage_Model& stage);

// Whether a kernel evaluates this feature (by quantizer type and coefficient count); features
// without one add nothing.
bool has_feature_kernel(const Detection_Feature& feature);

// The candidates of `model` at one level: plain and normalized are the level's two wavelet
// transforms, level_image its plane (read by the lighting correction), search_region the window
// centres allowed in pixels of this level (the unbounded rectangle for no restriction).
// Raises what upsampling (a stage more than one grid step finer, or a bad code), the lighting
// correction and the kernels raise; nothing is kept then.
Candidate_List evaluate_cascade(const Detection_Model& model, const Float_Matrix& level_image,
                                const Wavelet_Transform& plain, const Wavelet_Transform& normalized,
                                const detection_parameters_t& parameters,
                                const Rect_Generic<int>& search_region);

// In place: overlapping rectangles (an intersection of positive width and height) become their
// bounding rectangle, pass after pass until none overlap; touching ones stay apart.
void merge_overlapping_rectangles(std::vector<Rect_Generic<int>>& rectangles);

// The lists one after the other, each in its order.
Array_List<Detected_Object> concatenate_detection_lists(
    const Array<Array_List<Detected_Object>>& lists);

class Pyramid_Searcher {
 public:
  // Per enabled model, a list of detections per level.
  using level_results_t = Array<Ranged_Array<Array_List<Detected_Object>>>;
  // Per level, the rectangles (pixels of that level) the rolled models search in the second pass.
  using regions_t = Ranged_Array<std::vector<Rect_Generic<int>>>;

  // The set is not owned; the detector keeps it alive. Its enabled list is fixed on first use.
  explicit Pyramid_Searcher(Detection_Model_Set* set) : set_(set) {}
  virtual ~Pyramid_Searcher() = default;

  // The face search, unbounded at every level of the pyramid's size range. Errors of the
  // cascade propagate; when several models fail, the lowest model index's error is raised.
  Array<Array_List<Detected_Object>> search(Wavelet_Pyramid& pyramid,
                                            detection_parameters_t parameters);

  // One search_range_t per enabled model: its region (rescaled inward to each level) and its
  // levels min_size..max_size. Fewer records than enabled models raise ERR_UNIMPLEMENTED.
  Array<Array_List<Detected_Object>> search_multiple_regions(Wavelet_Pyramid& pyramid,
                                                             detection_parameters_t parameters,
                                                             const Array<search_range_t>& regions);

  // One model at one level inside one rectangle.
  static Array_List<Detected_Object> search_level(const Detection_Model& model,
                                                  Wavelet_Pyramid& pyramid,
                                                  const detection_parameters_t& parameters,
                                                  int level, const Rect_Generic<int>& rectangle);

  // The best confidence of every model's detections at the level; -9999.9 without any.
  static float level_best_confidence(const level_results_t& results, int level);

  // Per model, its detections level by level (ascending), each level in its order.
  static Array<Array_List<Detected_Object>> collect_detections(const level_results_t& results);

  // Squares of 2 * half_size + 1 around the merged detections of every model, at their own
  // level and level_radius levels on either side, merged where they overlap; levels outside
  // the range of results[0] are dropped.
  static regions_t refinement_regions(const Array<const Detection_Model*>& models,
                                      const level_results_t& results, int level_radius,
                                      int half_size, int levels_per_octave);

 private:
  Detection_Model_Set* set_;
};
