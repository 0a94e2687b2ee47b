// Arbitrator: merges the raw detections of ONE detection model into one detection per face.
//
// WHAT THIS REPRESENTS
//   Four constants: suppression_radius and suppression_scale_ratio (non-maximum suppression:
//   the base radius R = (window width + height) div 4 times the factor, compared only between
//   detections whose scales differ by at most the ratio), merge_radius and merge_scale_ratio
//   (refinement: each detection above the threshold joins its nearest centre when close and of
//   similar scale, and centres move to the weighted mean of their members, weights
//   log_likelihood - threshold). Every caller passes (1.0, 3.5, 0.5, 1.5).
//
//   Inputs are one model's detections in ascending scale order (suppression's partner limit
//   relies on it); outputs are new lists of copies; inputs are never changed. Detections of
//   different models are never mixed here.
//
// THREADS: immutable after construction; calls may run concurrently.
#pragma once

#include "production/core/detection/detected_object.hpp"
#include "production/core/general/array_list.hpp"

class Arbitrator {
 public:
  Arbitrator(float suppression_radius, float suppression_scale_ratio, float merge_radius,
             float merge_scale_ratio);
  virtual ~Arbitrator() = default;

  // merge_detections, then the result sorted by scale (stable) and suppressed again: the final
  // list, in ascending scale order.
  Array_List<Detected_Object> arbitrate(const Array_List<Detected_Object>& detections,
                                        int window_width, int window_height, float threshold) const;

  // The detections strictly above threshold, suppressed, then their centres refined twice.
  Array_List<Detected_Object> merge_detections(const Array_List<Detected_Object>& detections,
                                               int window_width, int window_height,
                                               float threshold) const;

  // The detections that no stronger overlapping detection suppresses, in input order.
  Array_List<Detected_Object> suppress_non_maxima(const Array_List<Detected_Object>& detections,
                                                  int window_width, int window_height) const;

  // Each centre that gathers at least one member, moved to its members' weighted mean
  // position and scale; other fields stay the centre's.
  Array_List<Detected_Object> refine_centers(const Array_List<Detected_Object>& centers,
                                             const Array_List<Detected_Object>& members,
                                             int window_width, int window_height,
                                             float threshold) const;

 private:
  float suppression_radius_;
  float suppression_scale_ratio_;
  float merge_radius_;
  float merge_scale_ratio_;
};
