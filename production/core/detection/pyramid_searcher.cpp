#include "production/core/detection/pyramid_searcher.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "production/core/detection/arbitrator.hpp"
#include "production/core/detection/feature_kernels.hpp"
#include "production/core/detection/first_stage.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/general/threading/parallel_rows.hpp"
#include "production/core/image_transformation/batch_lighting_correction.hpp"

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

namespace {

constexpr float kNoConfidence = -9999.9f;

Arbitrator make_arbitrator() { return Arbitrator(1.0f, 3.5f, 0.5f, 1.5f); }

// Runs body(m) for every model index on the calling thread and the library's helper threads (as
// many as the OpenMP thread setting allows), one model per claim; an error stays with its
// iteration and the lowest failing index's error is raised once the loop is over (none escapes
// a thread). The helpers block between levels: an OpenMP team would spin there, and on a busy
// machine more threads would end later than one.
template <typename Body>
void for_each_model(int count, Body body) {
  std::vector<std::exception_ptr> errors(count);
  // Every model's search is worth a thread of its own, whatever the small-work rule says.
  parallel_rows(0, count, kMinParallelSamples, [&](int first, int last) {
    for (int m = first; m < last; ++m) {
      try {
        body(m);
      } catch (...) {
        errors[m] = std::current_exception();
      }
    }
  });
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// A step of a search that later steps wait for: finished once, with its error or none.
class Step {
 public:
  void finish(std::exception_ptr error) {
    error_ = std::move(error);
    state_.store(error_ ? kFailed : kDone, std::memory_order_release);
    state_.notify_all();
  }

  // Blocks until the step is finished; its error, or null.
  std::exception_ptr wait() {
    for (int s = state_.load(std::memory_order_acquire); s == kPending;
         s = state_.load(std::memory_order_acquire)) {
      state_.wait(s, std::memory_order_acquire);
    }
    return error_;
  }

 private:
  static constexpr int kPending = 0, kDone = 1, kFailed = 2;
  std::atomic<int> state_{kPending};
  std::exception_ptr error_;  // written before state_ leaves kPending
};

// The image levels that levels first..last are made from and not made yet, each after the level
// it is made from (those made from level 0, then those made from them, …), largest first
// within a generation. Level 0 is left out: every level depends on it, so it is made before.
std::vector<int> image_levels_to_make(Image_Pyramid& images, int first, int last) {
  std::vector<std::pair<int, int>> by_generation;  // (generation, level)
  std::vector<bool> listed(
      static_cast<std::size_t>(images.level_last() - images.level_first() + 1));
  for (int level = first; level <= last; ++level) {
    for (int k = level; k != 0 && !images.is_computed(k); k = images.source_level(k)) {
      if (listed[static_cast<std::size_t>(k - images.level_first())]) break;
      listed[static_cast<std::size_t>(k - images.level_first())] = true;
      int generation = 0;
      for (int s = k; s != 0; s = images.source_level(s)) ++generation;
      by_generation.emplace_back(generation, k);
    }
  }
  std::sort(by_generation.begin(), by_generation.end());
  std::vector<int> levels;
  for (const auto& [generation, k] : by_generation) levels.push_back(k);
  return levels;
}

// body(m, level) for every model at every level from last down to first, as a level-by-level
// loop of for_each_model would run them, but with one wait instead of one per level. Level 0 of
// the image pyramid is made first (its filters spread their rows over the threads); then one
// list of steps is shared out one per claim: the other image levels, each level's transforms
// (largest level first), then every (model, level) pair (largest level first, so the small
// levels' crumbs even out the end). Every step is computed as on one thread, only its thread
// differs. A step whose input is still being made waits for it; the input comes earlier in the
// list, so a thread that is working on it has claimed it, and the wait ends. A step whose input
// failed fails with that error.
//
// Errors are raised in the order the level-by-level loop meets them: from the highest level
// down, a level's transforms (with the image levels they are made from) before its pairs, the
// lowest failing model first; the levels below a failed transform count as not searched.
template <typename Body>
void for_each_model_and_level(Wavelet_Pyramid& pyramid, int count, int first, int last, Body body) {
  if (last < first || count <= 0) return;
  Image_Pyramid& images = pyramid.image_pyramid();
  const int image_first = images.level_first();
  std::vector<Step> image_steps(static_cast<std::size_t>(images.level_last() - image_first + 1));
  const auto image_step = [&](int k) -> Step& {
    return image_steps[static_cast<std::size_t>(k - image_first)];
  };
  std::exception_ptr root_error;
  try {
    images.level(0);
  } catch (...) {
    root_error = std::current_exception();
  }
  const std::vector<int> to_make =
      root_error ? std::vector<int>() : image_levels_to_make(images, first, last);
  // The levels not made here are made already, not needed, or failed with level 0.
  std::vector<bool> made_here(image_steps.size());
  for (int k : to_make) made_here[static_cast<std::size_t>(k - image_first)] = true;
  for (std::size_t i = 0; i < image_steps.size(); ++i) {
    if (!made_here[i]) image_steps[i].finish(root_error);
  }

  const int levels = last - first + 1;
  const int images_end = static_cast<int>(to_make.size());
  const int transforms_end = images_end + levels;
  const int pairs = count * levels;
  std::vector<Step> transform_steps(static_cast<std::size_t>(levels));
  // Pair errors indexed by (last - level) * count + m, the level-by-level order.
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(pairs));
  const auto run_step = [&](int i) {
    if (i < images_end) {
      const int k = to_make[static_cast<std::size_t>(i)];
      std::exception_ptr error = image_step(images.source_level(k)).wait();
      if (!error) {
        try {
          images.level(k);
        } catch (...) {
          error = std::current_exception();
        }
      }
      image_step(k).finish(std::move(error));
    } else if (i < transforms_end) {
      const int level = first + (i - images_end);
      std::exception_ptr error = image_step(level).wait();
      if (!error) {
        try {
          pyramid.transform(level, true);
        } catch (...) {
          error = std::current_exception();
        }
      }
      transform_steps[static_cast<std::size_t>(level - first)].finish(std::move(error));
    } else {
      const int pair = i - transforms_end;
      const int level = first + pair / count, m = pair % count;
      if (transform_steps[static_cast<std::size_t>(level - first)].wait()) return;
      try {
        body(m, level);
      } catch (...) {
        errors[static_cast<std::size_t>((last - level) * count + m)] = std::current_exception();
      }
    }
  };
  // Every step is worth a claim of its own, whatever the small-work rule says.
  parallel_rows(0, transforms_end + pairs, kMinParallelSamples, [&](int begin, int end) {
    for (int i = begin; i < end; ++i) run_step(i);
  });
  for (int level = last; level >= first; --level) {
    if (std::exception_ptr e = transform_steps[static_cast<std::size_t>(level - first)].wait()) {
      std::rethrow_exception(e);
    }
    for (int m = 0; m < count; ++m) {
      if (const std::exception_ptr& e =
              errors[static_cast<std::size_t>((last - level) * count + m)]) {
        std::rethrow_exception(e);
      }
    }
  }
}

Pyramid_Searcher::level_results_t empty_results(int models, int first, int last) {
  Pyramid_Searcher::level_results_t results(models);
  for (int m = 0; m < models; ++m) {
    results[m].allocate(first, last);
    for (int level = first; level <= last; ++level)
      results[m][level] = Array_List<Detected_Object>();
  }
  return results;
}

void arbitrate_each(Array<Array_List<Detected_Object>>& lists,
                    const Array<const Detection_Model*>& models) {
  const Arbitrator arbitrator = make_arbitrator();
  for (int m = 0; m < lists.size(); ++m) {
    lists[m] = arbitrator.arbitrate(lists[m], models[m]->window_width, models[m]->window_height,
                                    models[m]->threshold_offset);
  }
}

}  // namespace

void merge_overlapping_rectangles(std::vector<Rect_Generic<int>>& rectangles) {
  const int count = static_cast<int>(rectangles.size());
  for (bool merged = true; merged;) {
    merged = false;
    for (int i = 0; i + 1 < count; ++i) {
      for (int j = i + 1; j < count; ++j) {
        const Rect_Generic<int> common = rectangles[i].intersection(rectangles[j]);
        if (common.width > 0 && common.height > 0) {
          rectangles[i] = rectangles[i].bounding_union(rectangles[j]);
          rectangles[j] = Rect_Generic<int>(0, 0, -1, -1);
          merged = true;
        }
      }
    }
  }
  std::erase_if(rectangles,
                [](const Rect_Generic<int>& r) { return r.width <= 0 || r.height <= 0; });
}

Array_List<Detected_Object> concatenate_detection_lists(
    const Array<Array_List<Detected_Object>>& lists) {
  Array_List<Detected_Object> all;
  for (int m = 0; m < lists.size(); ++m) {
    for (const Detected_Object& d : lists[m]) all.append(d);
  }
  return all;
}

Array_List<Detected_Object> Pyramid_Searcher::search_level(const Detection_Model& model,
                                                           Wavelet_Pyramid& pyramid,
                                                           const detection_parameters_t& parameters,
                                                           int level,
                                                           const Rect_Generic<int>& rectangle) {
  const Float_Matrix image = pyramid.image_pyramid().level(level);
  const Wavelet_Transform& plain = pyramid.transform(level, false);
  const Wavelet_Transform& normalized = pyramid.transform(level, true);
  const Candidate_List candidates =
      evaluate_cascade(model, image, plain, normalized, parameters, rectangle);
  return candidates.to_detected_objects(model, level,
                                        pyramid.image_pyramid().range().min_size_levels_per_octave);
}

float Pyramid_Searcher::level_best_confidence(const level_results_t& results, int level) {
  float best = kNoConfidence;
  bool any = false;
  for (int m = 0; m < results.size(); ++m) {
    for (const Detected_Object& d : results[m][level]) {
      if (!any || d.confidence > best) best = d.confidence;
      any = true;
    }
  }
  return best;
}

Array<Array_List<Detected_Object>> Pyramid_Searcher::collect_detections(
    const level_results_t& results) {
  Array<Array_List<Detected_Object>> out(results.size());
  for (int m = 0; m < results.size(); ++m) {
    for (int level = results[m].start(); level <= results[m].end_index(); ++level) {
      for (const Detected_Object& d : results[m][level]) out[m].append(d);
    }
  }
  return out;
}

Pyramid_Searcher::regions_t Pyramid_Searcher::refinement_regions(
    const Array<const Detection_Model*>& models, const level_results_t& results, int level_radius,
    int half_size, int levels_per_octave) {
  const Array<Array_List<Detected_Object>> lists = collect_detections(results);
  Array<Array_List<Detected_Object>> merged(lists.size());
  const Arbitrator arbitrator = make_arbitrator();
  for (int m = 0; m < lists.size(); ++m) {
    merged[m] = arbitrator.merge_detections(lists[m], models[m]->window_width,
                                            models[m]->window_height, models[m]->threshold_offset);
  }
  const Array_List<Detected_Object> all = concatenate_detection_lists(merged);

  regions_t regions;
  regions.allocate(results[0].start(), results[0].end_index());
  for (int level = regions.start(); level <= regions.end_index(); ++level) regions[level].clear();
  const int side = 2 * half_size + 1;
  const float per_octave = static_cast<float>(levels_per_octave);
  for (const Detected_Object& d : all) {
    for (int dl = -level_radius; dl <= level_radius; ++dl) {
      // Single precision and truncation toward zero throughout, as the windows were placed.
      const int level =
          static_cast<int>(std::log(d.scale_factor) * per_octave / std::log(2.0f)) + dl;
      const float s = std::exp2(-static_cast<float>(level) / per_octave);
      if (level < regions.start() || level > regions.end_index()) continue;
      regions[level].emplace_back(static_cast<int>(d.x * s) - half_size,
                                  static_cast<int>(d.y * s) - half_size, side, side);
    }
  }
  for (int level = regions.start(); level <= regions.end_index(); ++level) {
    merge_overlapping_rectangles(regions[level]);
  }
  return regions;
}

Array<Array_List<Detected_Object>> Pyramid_Searcher::search(Wavelet_Pyramid& pyramid,
                                                            detection_parameters_t parameters) {
  const Array<const Detection_Model*> models = set_->get_enabled_models();
  const int count = models.size();
  if (count == 0) return Array<Array_List<Detected_Object>>();
  const search_range_t& range = pyramid.image_pyramid().range();
  const int first = range.min_size, last = range.max_size;
  level_results_t results = empty_results(count, first, last);

  const auto first_pass = [&](int m, int level) {
    if (parameters.two_pass && !models[m]->is_upright_model) return;
    results[m][level] = search_level(*models[m], pyramid, parameters, level, kUnboundedRect);
  };
  int stop_level = first;
  if (parameters.early_stop) {
    // Each level's results decide whether the next one is searched at all.
    int best_level = first;
    for (int level = last; level >= first; --level) {
      pyramid.transform(level, true);
      for_each_model(count, [&](int m) { first_pass(m, level); });
      const float c = level_best_confidence(results, level);
      if (c > parameters.early_stop_confidence && best_level < level) best_level = level;
      if (level == best_level - parameters.early_stop_levels) {
        stop_level = level;
        break;
      }
    }
  } else {
    for_each_model_and_level(pyramid, count, first, last, first_pass);
  }

  if (parameters.two_pass) {
    const regions_t regions =
        refinement_regions(models, results, parameters.refine_level_radius,
                           parameters.refine_half_size, range.min_size_levels_per_octave);
    for_each_model(count, [&](int m) {
      if (models[m]->is_upright_model) return;
      for (int level = stop_level; level <= regions.end_index(); ++level) {
        for (const Rect_Generic<int>& r : regions[level]) {
          for (const Detected_Object& d : search_level(*models[m], pyramid, parameters, level, r)) {
            results[m][level].append(d);
          }
        }
      }
    });
  }

  Array<Array_List<Detected_Object>> out = collect_detections(results);
  if (parameters.arbitrate_per_model) arbitrate_each(out, models);
  return out;
}

Array<Array_List<Detected_Object>> Pyramid_Searcher::search_multiple_regions(
    Wavelet_Pyramid& pyramid, detection_parameters_t parameters,
    const Array<search_range_t>& regions) {
  const Array<const Detection_Model*> models = set_->get_enabled_models();
  const int count = models.size();
  if (count == 0) return Array<Array_List<Detected_Object>>();
  if (regions.size() < count) {
    ZVR_RAISE_MSG(ERR_UNIMPLEMENTED, "Pyramid_Searcher::search_multiple_regions", 143,
                  "one search range per enabled model expected");
  }
  const search_range_t& range = pyramid.image_pyramid().range();
  const int first = range.min_size, last = range.max_size;
  level_results_t results = empty_results(count, first, last);
  for_each_model_and_level(pyramid, count, first, last, [&](int m, int level) {
    const search_range_t& r = regions[m];
    if (level < r.min_size || level > r.max_size) return;
    const Pyramid_Search_Region at = r.search_region.rescale_to_level(level, true);
    results[m][level] = search_level(*models[m], pyramid, parameters, level,
                                     Rect_Generic<int>(at.x, at.y, at.width, at.height));
  });
  Array<Array_List<Detected_Object>> out = collect_detections(results);
  if (parameters.arbitrate_per_model) arbitrate_each(out, models);
  return out;
}
