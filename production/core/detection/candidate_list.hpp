// Candidate_List: the windows of one pyramid level still alive in one model's cascade.
//
// WHAT THIS REPRESENTS
//   Candidates in a significant order, each on a grid of 2^resolution pixels of the level, and
//   the list-wide resolution (2, 1 or 0). The cascade refines the grid one step at a time
//   (upsample_resolution: every candidate becomes the 3 x 3 block around its doubled position,
//   each position kept once with the best score, in order of first appearance), prunes
//   (pruned) and rescales scores (scale_scores); the survivors become detections
//   (to_detected_objects).
//
// Copies share their candidates. One list belongs to one cascade run on one thread.
#pragma once

#include "production/core/detection/detected_object.hpp"
#include "production/core/detection/models/candidate.hpp"
#include "production/core/general/array_list.hpp"

class Detection_Model;

class Candidate_List {
 public:
  Candidate_List() = default;
  Candidate_List(Array_List<Candidate> candidates, int resolution)
      : candidates_(std::move(candidates)), resolution_(resolution) {}

  int count() const { return candidates_.count(); }
  int resolution() const { return resolution_; }
  const Array_List<Candidate>& candidates() const { return candidates_; }
  const Candidate& operator[](int i) const { return candidates_[i]; }

  // Brings the list to the resolution of code (1 -> 2, 2 -> 1, 3 -> 0), one step down at most.
  // Raises ERR_UNIMPLEMENTED for another code (line 72) or a coarser resolution (line 76), both
  // leaving the list unchanged, and for a step of more than one (line 127), after which the
  // list's resolution is one lower and its candidates unchanged: such a list is not used again.
  void upsample_resolution(int code);

  // Every score times factor.
  void scale_scores(float factor);

  // A new list (own buffer, same resolution) of the candidates whose score is at least
  // threshold; NaN scores and a NaN threshold keep nothing.
  Candidate_List pruned(float threshold) const;

  // One detection per candidate, in order, in pixels of the searched image: the window centre
  // of a model window found at this level (scale 2^(level / levels_per_octave)), its score as
  // log_likelihood and (score - threshold) * scale as confidence, the model and its full name
  // ("name.version").
  Array_List<Detected_Object> to_detected_objects(const Detection_Model& model, int level,
                                                  int levels_per_octave) const;

 private:
  Array_List<Candidate> candidates_;
  int resolution_ = 2;
};
