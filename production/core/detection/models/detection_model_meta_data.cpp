/*
 * Turns the constant descriptor tables into descriptor objects and finds them by full name. The
 * registry's first use hands the detection rows and fill to Descriptor_Registry; fill copies a row
 * and collects its stages from a stage table shared by all rows. Lookups and the level maxima then
 * only read the finished objects.
 */
#include "production/core/detection/models/detection_model_meta_data.hpp"

#include "production/core/detection/models/descriptor_registry.hpp"
#include "production/core/detection/models/descriptor_tables.hpp"
#include "production/core/general/exception.hpp"

namespace {

Rect_Generic<int> to_rect(const descriptor_tables::rect_t& r) {
  return Rect_Generic<int>(r.x, r.y, r.width, r.height);
}

// The values are matched to fields by position, so this order must follow Stage_Meta_Data's
// declaration; swapping two of the same type would still compile.
Stage_Meta_Data to_stage(const descriptor_tables::stage_row_t& s) {
  return Stage_Meta_Data{s.stage,         to_rect(s.window),     to_rect(s.correction_region),
                         s.reserved_a,    s.lighting_correction, s.wavelet_variant,
                         s.wavelet_mode,  s.wavelet_level,       s.normalized,
                         s.normalization, s.score_scale,         s.threshold,
                         s.reserved_b,    s.reserved_c};
}

// Expects a fresh descriptor: stages are appended, so filling one twice would double them.
void fill(Detection_Model_Meta_Data& d, const descriptor_tables::detection_row_t& row) {
  d.name = row.name;
  d.version = row.version;
  d.set_name = row.set_name;
  d.threshold_offset = row.threshold_offset;
  d.threshold_scale = row.threshold_scale;
  d.center_offset_x = row.center_offset_x;
  d.center_offset_y = row.center_offset_y;
  d.spare_value = row.spare_value;
  d.window = to_rect(row.window);
  d.smoothing_filter = row.smoothing_filter;
  d.scaler_filter = row.scaler_filter;
  // The row owns the slice of stage_count rows from first_stage on, and table order becomes stage
  // order.
  for (const auto& s : descriptor_tables::stage_rows().subspan(row.first_stage, row.stage_count)) {
    d.stages.append(to_stage(s));
  }
}

// Starting at 0 covers both an empty list and one with negative levels only.
int max_level(const Array_List<Stage_Meta_Data>& stages, bool normalized) {
  int best = 0;
  for (const Stage_Meta_Data& s : stages) {
    if (s.normalized == normalized && s.wavelet_level > best) best = s.wavelet_level;
  }
  return best;
}

}  // namespace

std::string Detection_Model_Meta_Data::full_name() const { return make_full_name(name, version); }

int Detection_Model_Meta_Data::max_stage_extent_plain() const { return max_level(stages, false); }

int Detection_Model_Meta_Data::max_stage_extent_flagged() const { return max_level(stages, true); }

const Array_List<const Detection_Model_Meta_Data*>& Detection_Model_Meta_Data::registry() {
  static const Descriptor_Registry<Detection_Model_Meta_Data> registry(
      descriptor_tables::detection_rows(), fill);
  return registry.entries;
}

const Detection_Model_Meta_Data* Detection_Model_Meta_Data::from_object_name(
    std::string object_name) {
  const Detection_Model_Meta_Data* found = find_by_full_name(registry(), object_name);
  if (found == nullptr)
    ZVR_RAISE(ERR_UNIMPLEMENTED, "Detection_Model_Meta_Data::from_object_name", 64);
  return found;
}
