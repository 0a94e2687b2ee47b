/*
 * Builds a detector from its descriptor and its trained data. The constructor derives the
 * directory, has load() fetch and check the data, takes the two wavelet depths from the
 * descriptor, and only then builds the stages, since each stage needs one of those depths.
 * Descriptor values are copied into plain fields last, and the two getters scan the finished
 * stages.
 */
#include "production/core/detection/models/detection_model.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "production/core/detection/models/legacy_model_io.hpp"
#include "production/core/detection/models/model_data_check.hpp"

namespace {

// The roll-0 face and head models of the five yaws, compared as prefixes of full names.
constexpr std::string_view kUprightModels[] = {
    "head-yp90-yi45-p0-pi45-r0-ri30", "head-yp45-yi45-p0-pi45-r0-ri30",
    "head-y0-yi45-p0-pi45-r0-ri30",   "head-yn45-yi45-p0-pi45-r0-ri30",
    "head-yn90-yi45-p0-pi45-r0-ri30", "face-yp90-yi45-p0-pi45-r0-ri30",
    "face-yp45-yi45-p0-pi45-r0-ri30", "face-y0-yi60-p0-pi45-r0-ri30",
    "face-yn45-yi45-p0-pi45-r0-ri30", "face-yn90-yi45-p0-pi45-r0-ri30"};

}  // namespace

Detection_Model::Detection_Model(const Detection_Model_Meta_Data* descriptor,
                                 std::string models_path, std::string detection_directory) {
  const Detection_Model_Meta_Data& d = *descriptor;
  const int n = d.stages.count();
  const std::string directory = models_path + "/" + detection_directory + "/" + d.set_name + "/" +
                                d.name + "." + d.version + "/";
  // Passing n makes the check demand data for every descriptor stage, which the loop below relies
  // on when it indexes up to n - 1.
  model_io::detection_model_data_t data = load(directory, false, n);
  plain_wavelet_depth = d.max_stage_extent_plain();
  normalized_wavelet_depth = d.max_stage_extent_flagged();
  stages.allocate(1, n);
  for (int i = 1; i <= n; ++i) {
    const Stage_Meta_Data& record = d.stages[i - 1];
    // Stages count from 1 while descriptor and file arrays count from 0. The stage's normalized
    // flag selects which of the two depths its offsets are computed for.
    stages[i] = Stage_Model(record, data.features[i - 1], data.likelihood_tables[i - 1],
                            record.normalized ? normalized_wavelet_depth : plain_wavelet_depth);
  }
  const std::string name = d.full_name();
  // One more byte than the name holds the terminating NUL that readers of name() depend on.
  full_name = boost::shared_ptr<char[]>(new char[name.size() + 1]);
  std::memcpy(full_name.get(), name.c_str(), name.size() + 1);
  threshold_offset = d.threshold_offset;
  threshold_scale = d.threshold_scale;
  center_offset_x = d.center_offset_x;
  center_offset_y = d.center_offset_y;
  window_width = d.window.width;
  window_height = d.window.height;
  // Every descriptor has stage records; the first one's fields describe the whole model.
  reserved_a = d.stages[0].reserved_a;
  smoothing_filter = d.smoothing_filter;
  scaler_filter = d.scaler_filter;
  wavelet_mode = d.stages[0].wavelet_mode;
  // Prefix matching leaves the version out: "face-y0-yi60-p0-pi45-r0-ri30.3" matches whatever
  // follows "ri30", while a name with "rp30-ri30" does not.
  is_upright_model = std::any_of(std::begin(kUprightModels), std::end(kUprightModels),
                                 [&name](std::string_view m) { return name.starts_with(m); });
}

model_io::detection_model_data_t Detection_Model::load(std::string directory, bool legacy,
                                                       int stage_count) {
  if (!legacy) {
    try {
      model_io::detection_model_data_t data =
          model_reader.read_detection_model(directory + "full_model.bin");
      // The check sits inside the try so that a file which reads well but holds unsuitable data
      // also leads to the legacy pair.
      model_io::check_detection_model_data(data, stage_count);
      return data;
    } catch (...) {
      // Any failure of the mapped file, whatever it is, falls back to the legacy pair.
    }
  }
  model_io::detection_model_data_t data = legacy_model_io::read_detection_model(
      directory + "features.bin", directory + "log_likelihood.bin");
  // Outside the try: there is no further fallback, so a failure here leaves the constructor as an
  // exception.
  model_io::check_detection_model_data(data, stage_count);
  return data;
}

int Detection_Model::get_normalization() const {
  for (int i = stages.start(); i <= stages.end_index(); ++i) {
    // Order matters: stage values 0, 2, 1 give 2, not the last or the largest.
    if (stages[i].normalization != 0) return stages[i].normalization;
  }
  return 0;
}

int Detection_Model::get_max_wavelet_variant() const {
  int best = 0;
  for (int i = stages.start(); i <= stages.end_index(); ++i) {
    best = std::max(best, stages[i].wavelet_variant);
  }
  return best;
}
