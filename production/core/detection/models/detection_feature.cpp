/*
 * Turns a stage's feature records and likelihood tables into features whose offsets are fully
 * worked out before any search runs. Stage_Model copies the stage record, then builds one feature
 * per record for stage 1, or one per table cell for other stages. Each feature folds the position
 * of its table window into its coefficient offsets, so evaluation needs only a candidate position
 * and no further table geometry.
 */
#include "production/core/detection/models/detection_feature.hpp"

#include "production/core/general/exception.hpp"
#include "production/core/image_transformation/lighting_correction.hpp"

Detection_Feature::Detection_Feature(const model_io::detection_feature_t& record,
                                     model_io::likelihood_table_t tables_window, int depth,
                                     Rect_Generic<int> window, int lighting_correction)
    : Detection_Feature(record, make_quantizer(record), std::move(tables_window), depth, window,
                        lighting_correction) {}

Detection_Feature::Detection_Feature(const model_io::detection_feature_t& record,
                                     boost::shared_ptr<Quantizer> record_quantizer,
                                     model_io::likelihood_table_t tables_window, int depth,
                                     Rect_Generic<int> window, int lighting_correction)
    : quantizer(std::move(record_quantizer)) {
  if (!quantizer) ZVR_RAISE(ERR_UNIMPLEMENTED, "Detection_Feature::Detection_Feature", 39);
  wavelet_depth = depth;
  // Read before the move on the next line, which may leave tables_window without its bounds.
  table_bounds = tables_window.bounds();
  tables = std::move(tables_window);
  const int x0 = table_bounds.x, y0 = table_bounds.y;
  const int n = record.coefficients.size();
  extractions = Array<wavelet_extraction_t>(n);
  // A record without coefficients ends here, before the depth check, so it is accepted at any
  // wavelet depth.
  if (n == 0) return;
  // The reference point does not depend on the coefficient: one choice for the whole feature.
  const int correction_index = lighting_correction::choose_lighting_correction_index(
      lighting_correction, window, record.correction_dx + x0, record.correction_dy + y0);
  if (depth < 1 || depth > 3) {
    ZVR_RAISE(ERR_UNIMPLEMENTED, "Detection_Feature::Detection_Feature", 109);
  }
  for (int k = 0; k < n; ++k) {
    const model_io::wavelet_coefficient_t& c = record.coefficients[k];
    wavelet_extraction_t& e = extractions[k];
    e.weight = record.coefficient_weights[k];
    e.correction_index = correction_index;
    e.level = c.level;
    e.band = c.band;
    const bool first_level = c.level == 1;
    // The table origin (x0, y0) is scaled to the plane the coefficient is read from. With c.x = 5
    // and x0 = 3, depth 1 gives 11 (step 2) for level 1 and 8 (step 1) for other levels; depth 2
    // gives 11 and 16; depth 3 gives 22 and 32.
    switch (depth) {
      case 1:
        e.x = first_level ? c.x + 2 * x0 : c.x + x0;
        e.y = first_level ? c.y + 2 * y0 : c.y + y0;
        e.step = first_level ? 2 : 1;
        break;
      case 2:
        e.x = first_level ? c.x + 2 * x0 : 2 * (c.x + x0);
        e.y = first_level ? c.y + 2 * y0 : 2 * (c.y + y0);
        e.step = -1000;
        break;
      default:
        e.x = first_level ? 2 * c.x + 4 * x0 : 4 * c.x + 4 * x0;
        e.y = first_level ? 2 * c.y + 4 * y0 : 4 * c.y + 4 * y0;
        e.step = -1000;
        break;
    }
  }
}

Stage_Model::Stage_Model(const Detection_Model_Meta_Data::stage_meta_data_t& r,
                         Array<model_io::detection_feature_t> records,
                         Array<model_io::likelihood_table_t> tables, int wavelet_depth)
    : stage(r.stage),
      normalized(r.normalized),
      normalization(r.normalization),
      wavelet_level(r.wavelet_level),
      wavelet_variant(r.wavelet_variant),
      threshold(r.threshold),
      score_scale(r.score_scale),
      window(r.window),
      lighting_correction(r.lighting_correction),
      correction_region(r.correction_region) {
  // The loop runs over tables but also indexes records, which is why the two arrays must be of
  // equal size.
  if (stage == 1) {
    features = Array<Detection_Feature>(tables.size());
    for (int i = 0; i < tables.size(); ++i) {
      features[i] =
          Detection_Feature(records[i], tables[i], wavelet_depth, window, lighting_correction);
    }
    return;
  }
  // One feature per table cell, in the order of the records and of their cells by rows; the
  // cells of one record share its quantizer.
  int cells = 0;
  // Cells are counted first because the array is allocated once at its final size; a 4 x 3 table
  // and a 2 x 1 table give 14 features.
  for (int i = 0; i < tables.size(); ++i) cells += tables[i].width() * tables[i].height();
  features = Array<Detection_Feature>(cells);
  int next = 0;
  for (int i = 0; i < records.size(); ++i) {
    const model_io::likelihood_table_t& m = tables[i];
    // Skipping an empty table also skips its quantizer, so an unsupported quantizer type raises
    // nothing for such a record.
    if (m.width() * m.height() == 0) continue;
    const boost::shared_ptr<Quantizer> record_quantizer = make_quantizer(records[i]);
    for (int y = m.y_start(); y <= m.y_end(); ++y) {
      for (int x = m.x_start(); x <= m.x_end(); ++x) {
        // The 1 x 1 window keeps the cell's own coordinates, so the feature's x0 and y0 are x and
        // y: cells of one record share coefficients but get different offsets.
        features[next++] =
            Detection_Feature(records[i], record_quantizer, m.window(Rect_Generic<int>(x, y, 1, 1)),
                              wavelet_depth, window, lighting_correction);
      }
    }
  }
}
