// The pyramid search of the detection models over one image.
//
// evaluate_cascade: which windows of one pyramid level one model accepts. The first stage scores
//   every window densely; every later stage brings the survivors one grid step finer (as its
//   wavelet_level code asks), adds the log-likelihoods of its features (feature-major: one kernel
//   call per feature over all candidates), keeps the scores at or above its threshold and
//   multiplies them by its score_scale. A final cut keeps the candidates whose confidence
//   reaches cascade_threshold. Scores stay the model's raw log-likelihoods.
//
// THREADS: each call owns its candidate list and lighting arrays; model, transforms and level
//   image are only read, so calls for different models and levels may run at once.
#pragma once

#include "production/core/detection/candidate_list.hpp"
#include "production/core/detection/detection_types.hpp"
#include "production/core/detection/models/detection_feature.hpp"
#include "production/core/detection/models/detection_model.hpp"
#include "production/core/general/rect.hpp"
#include "production/core/image_transformation/wavelet_transform.hpp"
#include "production/core/types/matrix.hpp"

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
