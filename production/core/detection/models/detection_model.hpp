// Detection_Model: one loaded detector: the cascade of stages built from the model's compiled-in
// descriptor and its trained data, and the descriptor values the search reads.
//
// WHAT THIS REPRESENTS
//   The model's files lie in <models path>/<detection directory>/<set_name>/<name>.<version>/:
//   "full_model.bin", or, when reading or checking that fails in any way, the legacy pair
//   "features.bin" and "log_likelihood.bin" (whose failures reach the caller). Stage i (1..n,
//   one per descriptor stage record) is built from stage i - 1 of the file.
//
// OWNERSHIP
//   The stages' arrays point into the mapping that `model_reader` holds; copies of a model share
//   the stages, the name and the mapping, and nothing built from a model may outlive its last
//   copy. model_reader keeps the mapping of "full_model.bin" whenever mapping it succeeded, also
//   when its contents were refused.
//
// THREADS: built under the manager's serialisation, then read concurrently without locks.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "production/core/detection/models/detection_feature.hpp"
#include "production/core/detection/models/detection_model_meta_data.hpp"
#include "production/core/detection/models/model_io.hpp"
#include "production/core/types/ranged_array.hpp"

class Detection_Model {
 public:
  // Reads the model's files and builds its stages. Raises what the legacy reader, the checks of
  // the legacy data (ERR_IO_ERROR) and the stage and feature constructors raise.
  Detection_Model(const Detection_Model_Meta_Data* descriptor, std::string models_path,
                  std::string detection_directory);
  Detection_Model(const Detection_Model&) = default;
  Detection_Model& operator=(const Detection_Model&) = default;
  virtual ~Detection_Model() = default;

  // The model data in directory (ending in "/"): "full_model.bin" unless legacy is set or it
  // fails to read or to pass model_io::check_detection_model_data (with at least stage_count
  // stages when stage_count >= 0), else the legacy pair, which must pass the same check.
  model_io::detection_model_data_t load(std::string directory, bool legacy, int stage_count = -1);

  // The first nonzero stage normalization in stage order; 0 when there is none.
  int get_normalization() const;
  // The largest stage wavelet variant, at least 0.
  int get_max_wavelet_variant() const;

  const char* name() const { return full_name.get(); }

  Ranged_Array<Stage_Model> stages;  // indexed 1..n
  int window_width = 0;
  int window_height = 0;
  int reserved_a = 0;
  int smoothing_filter = 0;
  int scaler_filter = 0;
  int wavelet_mode = 0;
  int plain_wavelet_depth = 0;
  int normalized_wavelet_depth = 0;
  float threshold_offset = 0;
  float threshold_scale = 0;
  float center_offset_x = 0;
  float center_offset_y = 0;
  boost::shared_ptr<char[]> full_name;  // name "." version, NUL-terminated
  bool is_upright_model = false;        // the roll-0 face and head models
  model_io::Model_Reader model_reader;
};
