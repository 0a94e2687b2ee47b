// What both model file fuzz targets do with bytes: read them as model files, and when the
// load-time check accepts the result, build the stages and evaluate every feature's quantizer
// on awkward values, reading the table entry it selects. Any read outside the model data is a
// hole in the check: the sanitizers report it, and an index outside a table traps.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "production/core/detection/models/detection_feature.hpp"
#include "production/core/detection/models/model_data_check.hpp"
#include "production/core/detection/models/model_io.hpp"
#include "production/core/detection/models/quantizer.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/general/io/memory_file.hpp"

namespace model_fuzzing {

using io_fuzzing::Memory_File;

inline void evaluate(const Stage_Model& stage) {
  static const float kValues[] = {0.0f,
                                  -0.0f,
                                  1.0f,
                                  -3.5f,
                                  1e30f,
                                  -1e-30f,
                                  std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::quiet_NaN()};
  for (const Detection_Feature& f : stage.features) {
    const int n = f.extractions.size();
    if (f.quantizer->get_type() == 1 && n < 3) continue;  // never evaluated
    std::vector<float> v(static_cast<std::size_t>(n) + 1);
    for (int round = 0; round < 8; ++round) {
      for (int k = 0; k < n; ++k) v[k] = kValues[(k + round) % 8] * f.extractions[k].weight;
      const int index = quantize(*f.quantizer, v.data(), n);
      for (int y = f.tables.y_start(); y <= f.tables.y_end(); ++y) {
        for (int x = f.tables.x_start(); x <= f.tables.x_end(); ++x) {
          const Ranged_Array<float>& cell = f.tables(x, y);
          if (index < cell.start() || index > cell.end_index()) __builtin_trap();
          volatile float entry = cell[index];
          (void)entry;
        }
      }
    }
  }
}

// Checks data as the loader does and, when it passes, builds every stage (the first one as a
// first stage, the others as later stages) and evaluates it.
inline void build_and_evaluate(const model_io::detection_model_data_t& data) {
  try {
    model_io::check_detection_model_data(data, -1);
    for (int s = 0; s < data.features.size(); ++s) {
      Stage_Meta_Data record{};
      record.stage = s + 1;
      record.window = Rect_Generic<int>(0, 0, 24, 32);
      record.lighting_correction = s % 5;
      evaluate(Stage_Model(record, data.features[s], data.likelihood_tables[s], 1 + s % 3));
    }
  } catch (const Exception&) {
  }
}

}  // namespace model_fuzzing
