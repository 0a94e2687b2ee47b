// Detection_Feature and Stage_Model: the features of one cascade stage, built from a model
// file's feature records and likelihood tables and the stage's compiled-in record.
//
// WHAT THIS REPRESENTS
//   A feature reads one wavelet coefficient per extraction at a fixed offset from a candidate
//   window (plane `level`, sub-band `band`), multiplies it by `weight` and by the candidate's
//   lighting-correction factor `correction_index`, quantizes the values (quantizer.hpp) and adds
//   the entry at that index of its table. Stage 1 keeps one feature per record with the whole
//   table matrix (evaluated densely over planes); later stages have one feature per table cell,
//   whose 1 x 1 `tables` window is that cell.
//
// OWNERSHIP: features share their record's arrays, quantizer and tables; they point into the
// model file mapping that their Detection_Model keeps alive.
//
// THREADS: built on the loading thread, then read concurrently without locks.
#pragma once

#include <boost/shared_ptr.hpp>

#include "production/core/detection/models/detection_model_meta_data.hpp"
#include "production/core/detection/models/model_io.hpp"
#include "production/core/detection/models/quantizer.hpp"
#include "production/core/general/array.hpp"
#include "production/core/general/rect.hpp"

class Detection_Feature {
 public:
  struct wavelet_extraction_t {
    float weight;          // the coefficient's weight
    int correction_index;  // 0 or 1: which lighting-correction factor applies
    int x = 0;             // offset from the candidate's position in the coefficient plane
    int y = 0;
    int step;   // 1 or 2 at wavelet depth 1, -1000 at depths 2 and 3
    int level;  // wavelet level of the plane, from 1
    int band;   // sub-band of the plane
  };

  Detection_Feature() = default;

  // Raises ERR_UNIMPLEMENTED from "Detection_Feature::Detection_Feature": line 39 for a
  // quantizer type other than 0, 1, 6; line 109 for a wavelet depth other than 1..3 (at the
  // first coefficient). lighting_correction::choose_lighting_correction_index raises for
  // methods above 4.
  Detection_Feature(const model_io::detection_feature_t& record,
                    model_io::likelihood_table_t tables, int wavelet_depth,
                    Rect_Generic<int> window, int lighting_correction);
  // The same with the record's quantizer made already (make_quantizer; null raises as above):
  // the features of one record's cells share it.
  Detection_Feature(const model_io::detection_feature_t& record,
                    boost::shared_ptr<Quantizer> record_quantizer,
                    model_io::likelihood_table_t tables, int wavelet_depth,
                    Rect_Generic<int> window, int lighting_correction);

  // The table of the window's top-left cell: what a later stage's feature adds.
  const Ranged_Array<float>& table() const { return tables(tables.x_start(), tables.y_start()); }

  Array<wavelet_extraction_t> extractions;
  int wavelet_depth = 0;
  boost::shared_ptr<Quantizer> quantizer;
  Rect_Generic<int> table_bounds;
  model_io::likelihood_table_t tables;
};

class Stage_Model {
 public:
  Stage_Model() = default;

  // Copies the stage record's fields and builds the features (see the header comment). Requires
  // records and tables of equal size (model_data_check.hpp). Raises what the features raise.
  Stage_Model(const Detection_Model_Meta_Data::stage_meta_data_t& stage_record,
              Array<model_io::detection_feature_t> records,
              Array<model_io::likelihood_table_t> tables, int wavelet_depth);

  Array<Detection_Feature> features;
  int stage = 0;  // from 1
  bool normalized = false;
  int normalization = 0;
  int wavelet_level = 0;
  int wavelet_variant = 0;
  float threshold = 0;
  float score_scale = 0;
  Rect_Generic<int> window;
  int lighting_correction = 0;
  Rect_Generic<int> correction_region;
};
