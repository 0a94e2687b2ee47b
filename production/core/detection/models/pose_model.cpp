/*
 * Builds a pose model from its descriptor and answers queries from the model's own copies.
 * Construction does all the conversion: input positions are shifted once to count from 0, so
 * predict can index the responses directly. predict reduces a response vector to one number, while
 * map_to_detector reads only the pair tables. Both are const, check no bounds and trust the
 * caller's indices.
 */
#include "production/core/detection/models/pose_model.hpp"

#include <cmath>

#include "production/core/detection/models/descriptor_registry.hpp"

namespace {

// {2, 5, 8} becomes {1, 4, 7}. An index of 0 would become -1, so the input has to count from 1.
Array<int> zero_based(const Array<int>& one_based) {
  Array<int> out(one_based.size());
  for (int i = 0; i < out.size(); ++i) out[i] = one_based[i] - 1;
  return out;
}

}  // namespace

// The base is initialized by position, so the values must follow the order in which regression_t
// declares its fields. Swapping max_value and min_value would still compile.
Pose_Regression_Model::Pose_Regression_Model(const Pose_Model_Meta_Data::regression_t& record)
    : regression_t{zero_based(record.reference_indices),
                   record.default_value,
                   record.damping,
                   zero_based(record.weighted_reference_indices),
                   record.max_value,
                   record.min_value,
                   zero_based(record.value_indices),
                   record.weights.clone()} {}

float Pose_Regression_Model::predict(std::span<const float> inputs) const {
  float numerator = 0;
  float total = 0;
  for (int i = 0; i < value_indices.size(); ++i) numerator += weights[i] * inputs[value_indices[i]];
  for (int i = 0; i < value_indices.size(); ++i) total += inputs[value_indices[i]];
  const int n = value_indices.size();
  for (int j = 0; j < weighted_reference_indices.size(); ++j) {
    total += inputs[weighted_reference_indices[j]] * weights[n + j];
  }
  for (int k = 0; k < reference_indices.size(); ++k) total += inputs[reference_indices[k]];
  // The negated form also catches NaN, for which every comparison is false. A negative total that
  // passes lies below -damping, so the divisor cannot be zero while damping is not negative.
  if (!(std::fabs(total) > damping)) return default_value;
  float result = numerator / (total + damping);
  if (result > max_value) result = max_value;
  if (result < min_value) result = min_value;
  return result;
}

Pose_Model::Pose_Model(const Pose_Model_Meta_Data& descriptor)
    : detector_names(descriptor.detectors.size() > 0 ? descriptor.detectors.size() : 0),
      pair_table(descriptor.pair_table.clone()),
      roll_regression(descriptor.roll_regression),
      yaw_regression(descriptor.yaw_regression),
      sector_yaw_regression(descriptor.sector_yaw_regression),
      pair_offsets(descriptor.pair_offsets.clone()),
      pair_scales(descriptor.pair_scales.clone()),
      full_name(make_full_name(descriptor.name, descriptor.version)) {
  for (int i = 0; i < detector_names.size(); ++i) {
    detector_names[i] =
        make_full_name(descriptor.detectors[i].name, descriptor.detectors[i].version);
  }
}

int Pose_Model::detector_index(std::string_view name) const {
  for (int i = 0; i < detector_names.size(); ++i) {
    if (detector_names[i] == name) return i;
  }
  return -1;
}

Pose_Model::mapped_t Pose_Model::map_to_detector(int from, int to, float x, float y,
                                                 float s) const {
  // Column first, then row: `to` precedes `from`. Swapped arguments would read the reverse
  // mapping.
  const Point_Generic<float> offset = pair_offsets(to, from);
  return {x + s * offset.x, y + s * offset.y, s * pair_scales(to, from)};
}
