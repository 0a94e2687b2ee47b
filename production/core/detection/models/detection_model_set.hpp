// Detection_Model_Set: the models of one detector type as a detector holds them, and the
// queries the detection core sizes its pyramids and searches with.
//
// WHAT THIS REPRESENTS: pointers to the manager's models (in the type's name order), one
// enabled flag per model, the type's pose model (null for type 0) and the detector type. The
// first-model getters read models[0] whether or not it is enabled.
//
// OWNERSHIP: copies share the three arrays; the models belong to Detection_Model_Manager and
// stay valid until its clear_models().
//
// THREADS: only get_enabled_models() writes (its cache, once). Call it on one thread before
// sharing the set with workers; all other queries only read.
#pragma once

#include "production/core/detection/models/detection_model.hpp"
#include "production/core/detection/models/pose_model.hpp"
#include "production/core/general/array.hpp"

class Detection_Model_Set {
 public:
  struct window_size_t {
    int width;
    int height;
    bool operator==(const window_size_t&) const = default;
  };

  // The enabled models' pointers in order, built on the first call that finds any enabled
  // model and returned unchanged afterwards, whatever the flags become.
  Array<const Detection_Model*>& get_enabled_models();

  // Smallest (largest) window width and height over the enabled models, taken independently;
  // (-1, -1) when none is enabled.
  window_size_t min_window_size() const;
  window_size_t max_window_size() const;

  // The first model's values; 0 for an empty set.
  int get_smoothing_filter() const;
  int get_scaler_filter() const;
  int get_wavelet_mode() const;
  int get_plain_wavelet_depth() const;
  int get_normalized_wavelet_depth() const;
  // Requires a set with at least one model.
  int get_normalization() const;

  // The largest stage wavelet variant over the enabled models, at least 0.
  int max_wavelet_variant() const;

  Array<const Detection_Model*> models;
  Array<const Detection_Model*> enabled_models;
  Array<bool> enabled;
  const Pose_Model* pose_model = nullptr;
  int detector_type = 0;
};
