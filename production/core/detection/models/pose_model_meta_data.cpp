/*
 * Expands the compiled-in table rows into descriptors and finds them by full name. The first call
 * of registry() hands the rows and the fill callback to a Descriptor_Registry, and
 * from_object_name searches the resulting list. Index lists are copied unchanged, still counting
 * from 1.
 */
#include "production/core/detection/models/pose_model_meta_data.hpp"

#include "production/core/detection/models/descriptor_registry.hpp"
#include "production/core/detection/models/descriptor_tables.hpp"
#include "production/core/general/exception.hpp"

namespace {

constexpr int kSide = descriptor_tables::kPoseTableSide;

// The array is sized from the span and then filled element by element, so an empty span gives an
// empty array.
template <typename T>
Array<T> to_array(std::span<const T> values) {
  Array<T> out(static_cast<int>(values.size()));
  std::copy(values.begin(), values.end(), out.begin());
  return out;
}

void fill_regression(Pose_Model_Meta_Data::regression_t& r,
                     const descriptor_tables::regression_row_t& row) {
  r.reference_indices = to_array(row.reference_indices);
  r.default_value = row.default_value;
  r.damping = row.damping;
  r.weighted_reference_indices = to_array(row.weighted_reference_indices);
  r.max_value = row.max_value;
  r.min_value = row.min_value;
  r.value_indices = to_array(row.value_indices);
  r.weights = to_array(row.weights);
}

void fill(Pose_Model_Meta_Data& d, const descriptor_tables::pose_row_t& row) {
  d.name = row.name;
  d.version = row.version;
  d.detector_set_name = row.detector_set_name;
  // The resize must come first, because the loop below takes its bound from the new size.
  d.detectors.resize(static_cast<int>(row.detectors.size()));
  for (int i = 0; i < d.detectors.size(); ++i) {
    d.detectors[i] = {row.detectors[i].name, row.detectors[i].version, row.detectors[i].tag};
  }
  // Both corners inclusive: (0, 0) .. (14, 14).
  const Rect_Generic<int> window(Point_Generic<int>(0, 0),
                                 Point_Generic<int>(kSide - 1, kSide - 1));
  // The three tables get their window before the loops write to them, since element writes need
  // storage in place.
  d.pair_table.resize_to(window);
  fill_regression(d.roll_regression, row.roll_regression);
  fill_regression(d.yaw_regression, row.yaw_regression);
  fill_regression(d.sector_yaw_regression, row.sector_yaw_regression);
  d.pair_offsets.resize_to(window);
  d.pair_scales.resize_to(window);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // The source tables are flat, row after row: with a side of 15, column 2 of row 1 is entry 1
      // * 15 + 2 = 17.
      const int k = y * kSide + x;
      d.pair_table(x, y) = row.pair_table[k];
      d.pair_offsets(x, y) = Point_Generic<float>(row.offsets_x[k], row.offsets_y[k]);
      d.pair_scales(x, y) = row.scales[k];
    }
  }
}

}  // namespace

std::string Pose_Model_Meta_Data::full_name() const { return make_full_name(name, version); }

const Array_List<const Pose_Model_Meta_Data*>& Pose_Model_Meta_Data::registry() {
  // A function-local static is initialized once even when several threads arrive together, and
  // later calls return the same list.
  static const Descriptor_Registry<Pose_Model_Meta_Data> registry(descriptor_tables::pose_rows(),
                                                                  fill);
  return registry.entries;
}

const Pose_Model_Meta_Data* Pose_Model_Meta_Data::from_object_name(std::string object_name) {
  const Pose_Model_Meta_Data* found = find_by_full_name(registry(), object_name);
  // Raising here means callers get a usable pointer or an exception, so they may dereference the
  // result without a null check.
  if (found == nullptr) ZVR_RAISE(ERR_UNIMPLEMENTED, "Pose_Model_Meta_Data::from_object_name", 46);
  return found;
}
