/*
 * Advances a track's confirmation, ending and confidence level by one frame from its model's
 * weight and information.
 */
#include "production/core/tracking/track_state.hpp"

void track_state::update(const association_parameters_t& p, float last_weight, float information) {
  if (!confirmed) {
    if (last_weight >= p.confirm_weight) weight_reached = true;
    if (information >= p.confirm_information) information_reached = true;
    if (weight_reached && information_reached) {
      confirmed = true;
      age_count = 1;
    }
  } else if (p.end_weight > last_weight && p.end_information > information) {
    ended = true;
  } else if (missed_frames > p.max_missed_frames) {
    ended = true;
  } else {
    ++age_count;
  }
  // Tested after confirmation, so the confirming update can itself reach high.
  if (confirmed && last_weight >= p.high_weight) high_reached = true;

  int level = 0;
  if (weight_reached && information_reached)
    level = high_reached ? 3 : 2;
  else if (weight_reached || information_reached)
    level = 1;
  // A missed frame stamps 1, whether the thresholds gave 0 or 3.
  confidence_level = missed_frames > 0 ? 1 : level;
}
