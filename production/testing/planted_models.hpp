// Tests and benchmarks only: a models folder the face library searches real pictures with.
//
// Every compiled-in detection descriptor gets its files in the tree the model manager reads
// (<root>/detection/<set>/<name>.<version>/full_model.bin), written by the model-file writer.
// Six models find something: the upright frontal head model finds planted faces upright or
// turned in the picture plane by up to its roll interval's 15 degrees, the two rolled frontal
// head models find faces turned about 35 degrees one way or the other (see planted_pictures.hpp),
// and the upright frontal left-eye, right-eye and nose-base landmark models find the dark discs
// of a planted face. Every other model's first stage scores every window far below any
// threshold.
//
// How a model finds: its first stage reads the normalised low band of wavelet level 2, one
// sample per 4 x 4 pixel cell of the search level, whose value is the cell's grey over the
// mean grey of the 3 x 3 cells around it. A planted disc darkens its cell to well under 0.8 of
// its surroundings; skin reads close to 1. The stage rewards the model's key cells for being
// dark (darker scores higher, so the best aligned window and level win) and its skin cells for
// being plain, and scores any window whose key cell is not dark -100. The later stages have no
// features: the first stage's score, scaled by the descriptors' stage scales, clears them.
#pragma once

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "production/core/detection/models/detection_model_meta_data.hpp"
#include "production/core/detection/models/model_files_test_support.hpp"
#include "production/core/detection/models/pose_model_meta_data.hpp"
#include "production/core/recognition/models/recognition_model_files_test_support.hpp"
#include "production/core/recognition/models/recognition_model_manager.hpp"

namespace planted_faces {

// The models that find, by full name.
inline constexpr const char* kFrontalHead = "head-y0-yi45-p0-pi45-r0-ri30.4a";
inline constexpr const char* kLeftEye = "left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2";
inline constexpr const char* kRightEye = "right_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2";
inline constexpr const char* kNoseBase = "nose_base-y0-yi45-p0-pi45-r0-ri20.2d_n2";

// Ratio cuts of the 13 codes (code 1 below 0.3 ... code 13 at 1.4 or above).
inline constexpr float kRatioCuts[12] = {0.3f, 0.4f,  0.5f,  0.6f, 0.7f, 0.8f,
                                         0.9f, 0.95f, 1.05f, 1.1f, 1.2f, 1.4f};

enum class Cell { any, key, skin, gap, plain };

// A cell of the first-stage table: key cells pay for darkness, skin cells for plainness.
inline float cell_score(Cell kind, int code) {
  switch (kind) {
    case Cell::key:
      if (code <= 6) return 20.0f - static_cast<float>(code);
      return code == 7 ? 0.0f : -100.0f;
    case Cell::gap:
      // Between marks: what joins them (a bar, an edge) is not a face.
      return code >= 7 ? 0.0f : -100.0f;
    case Cell::skin:
      if (code >= 8 && code <= 10) return 3.0f;
      return code == 7 || code == 11 ? 0.0f : -10.0f;
    case Cell::plain:
      // Outside a turned face's marks: a mark there is another face, or a face turned the
      // other way, or an upright face or a face's own marks seen at another scale.
      return code <= 6 ? -100.0f : 0.0f;
    default:
      // Darkness where the face has none: another face's disc or mark, not this face.
      return code <= 3 ? -10.0f : 0.0f;
  }
}

using Cells = std::vector<std::pair<int, int>>;

// A one-stage-feature model: the first stage reads the window's cells (the cells not named of
// kind `elsewhere`, every score times `gain`); later stages are empty.
inline model_io::detection_model_data_t cell_model(const Detection_Model_Meta_Data& d,
                                                   const Cells& keys, const Cells& skin,
                                                   const Cells& gaps = {},
                                                   Cell elsewhere = Cell::any, float gain = 1.0f) {
  const int columns = (d.window.width + 3) / 4, rows = (d.window.height + 3) / 4;
  model_io::detection_feature_t f;
  f.tag = 1;
  f.quantizer_type = 0;
  f.coefficient_weights = model_testing::array_of<float>({1.0f});
  f.coefficients = model_testing::array_of({model_testing::coefficient(2, 3, 0, 0)});
  Array<float> cuts(12);
  for (int k = 0; k < 12; ++k) cuts[k] = kRatioCuts[k];
  f.scalar.thresholds = model_testing::array_of({cuts});
  f.scalar.extra_ints = model_testing::array_of({0});
  f.spare = model_testing::coefficient(2, 3, 0, 0);

  model_io::likelihood_table_t t;
  t.allocate(0, 0, columns, rows);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      Cell kind = elsewhere;
      for (const auto& k : keys)
        if (k == std::make_pair(x, y)) kind = Cell::key;
      for (const auto& k : skin)
        if (k == std::make_pair(x, y)) kind = Cell::skin;
      for (const auto& k : gaps)
        if (k == std::make_pair(x, y)) kind = Cell::gap;
      Ranged_Array<float>& cell = t(x, y);
      cell.allocate(0, 13);
      // A model without key cells finds nothing: one cell sinks every window.
      const bool sink = keys.empty() && x == 0 && y == 0;
      for (int code = 0; code <= 13; ++code)
        cell[code] = sink ? -1000.0f : gain * cell_score(kind, code);
    }
  }

  model_io::detection_model_data_t data;
  const int stages = d.stages.count();
  data.features = Array<Array<model_io::detection_feature_t>>(stages);
  data.likelihood_tables = Array<Array<model_io::likelihood_table_t>>(stages);
  data.features[0] = model_testing::array_of({f});
  data.likelihood_tables[0] = model_testing::array_of({t});
  for (int s = 1; s < stages; ++s) {
    data.features[s] = Array<model_io::detection_feature_t>(0);
    data.likelihood_tables[s] = Array<model_io::likelihood_table_t>(0);
  }
  return data;
}

// The planted face in face units (pixels of the head model's search level), relative to the
// head detection's centre; x grows to the picture's right, y downwards. The discs sit where the
// landmark models of the frontal sector look for the eyes and the nose base, on the head
// model's key cells (window centre 15.5, 19.5).
struct disc_t {
  float x, y;
};
inline constexpr disc_t kLeftEyeAt{6.0f, 1.5f};  // the person's left eye: picture right
inline constexpr disc_t kRightEyeAt{-5.5f, 1.5f};
inline constexpr disc_t kNoseBaseAt{-0.75f, 7.4f};
// The head model's window in face units.
inline constexpr float kWindowWidth = 32.0f, kWindowHeight = 40.0f;
// The row of the recognition template's low band onto which the chin marks are aligned.
inline constexpr int kMarkRow = 5;

// The head model's key cells, under the left eye, the right eye and the nose base.
inline const Cells kHeadKeys = {{5, 5}, {2, 5}, {3, 6}};

// The forehead and the skin between the eyes, in face units.
inline constexpr disc_t kForehead[] = {
    {-6.0f, -10.0f}, {-2.0f, -10.0f}, {2.0f, -10.0f}, {6.0f, -10.0f}};
inline constexpr disc_t kBetweenEyes[] = {{-2.0f, 1.5f}, {2.0f, 1.5f}};

// The rolled frontal head models that find planted faces, with the turn of those faces
// (degrees, clockwise in the picture; a clockwise turn is a negative roll). Each model's roll
// interval is 15 to 45 degrees; the turns are where the head set's pose model puts a face that
// only that model sees (its roll regression gives 33 to 36 degrees for the confidences these
// faces score), so that the landmark search, which turns the face upright by that estimate,
// finds the marks where it looks.
struct rolled_view_t {
  const char* name;
  float roll;
};
inline constexpr rolled_view_t kRolledViews[] = {{"head-y0-yi45-p0-pi45-rn30-ri30.5", 33.0f},
                                                 {"head-y0-yi45-p0-pi45-rp30-ri30.5", -36.0f}};
// The rolled models' scores against the frontal model's: a turned face's marks lie off the
// cells' centres and score less, and a larger gain lets the faces' own marks seen at smaller
// scales in a large picture clear the detection threshold of 2.
inline constexpr float kRolledGain = 0.75f;

// Face point p turned by roll (degrees, clockwise in the picture).
inline disc_t turned(disc_t p, float roll) {
  const float a = roll * 3.14159265f / 180.0f;
  const float c = std::cos(a), s = std::sin(a);
  return {p.x * c - p.y * s, p.x * s + p.y * c};
}

// Where a rolled model sees the face it finds, in its window's pixels: the face's centre and
// its unit.
struct window_view_t {
  float x, y, unit;
};

// How far the turned marks lie from the centres of the cells they fall in (the worst mark and
// axis).
inline float misalignment(const window_view_t& v, float roll) {
  float worst = 0.0f;
  for (const disc_t& p : {kLeftEyeAt, kRightEyeAt, kNoseBaseAt}) {
    const disc_t q = turned(p, roll);
    for (float at : {v.x + v.unit * q.x, v.y + v.unit * q.y})
      worst = std::max(worst, std::fabs(at - (4.0f * std::round((at - 1.5f) / 4.0f) + 1.5f)));
  }
  return worst;
}

// The view of a rolled model: where the head set's pose model carries its detections to the
// frontal model's (offset and scale), moved by up to a unit each way to where the turned marks
// come closest to their cells' centres (the found centre misses the face by that much).
inline window_view_t window_view(const Detection_Model_Meta_Data& d, float roll) {
  window_view_t v{(d.window.width - 1) * 0.5f, (d.window.height - 1) * 0.5f, 1.0f};
  const Pose_Model_Meta_Data* pose = Pose_Model_Meta_Data::from_object_name("pose-y-r.5");
  int from = -1, to = -1;
  for (int i = 0; i < pose->detectors.size(); ++i) {
    const std::string full = pose->detectors[i].name + "." + pose->detectors[i].version;
    if (full == d.full_name()) from = i;
    if (full == kFrontalHead) to = i;
  }
  v.x += pose->pair_offsets(to, from).x;
  v.y += pose->pair_offsets(to, from).y;
  v.unit = pose->pair_scales(to, from);
  window_view_t best = v;
  for (int i = -10; i <= 10; ++i) {
    for (int j = -10; j <= 10; ++j) {
      const window_view_t w{v.x + 0.1f * i, v.y + 0.1f * j, v.unit};
      if (misalignment(w, roll) < misalignment(best, roll) - 1e-4f) best = w;
    }
  }
  return best;
}

// The window cell (4 x 4 pixels) under face point p of a face of this roll.
inline std::pair<int, int> cell_at(const window_view_t& v, disc_t p, float roll) {
  const disc_t q = turned(p, roll);
  return {static_cast<int>(std::floor((v.x + v.unit * q.x + 0.5f) / 4.0f)),
          static_cast<int>(std::floor((v.y + v.unit * q.y + 0.5f) / 4.0f))};
}

// A rolled model: key cells under the turned marks, the forehead and the skin between the eyes
// as the frontal model has them, and no mark anywhere else.
inline model_io::detection_model_data_t rolled_model(const Detection_Model_Meta_Data& d,
                                                     float roll) {
  const window_view_t v = window_view(d, roll);
  Cells keys, skin, gaps;
  for (const disc_t& p : {kLeftEyeAt, kRightEyeAt, kNoseBaseAt})
    keys.push_back(cell_at(v, p, roll));
  auto is_key = [&](const std::pair<int, int>& c) {
    return std::find(keys.begin(), keys.end(), c) != keys.end();
  };
  for (const disc_t& p : kForehead)
    if (!is_key(cell_at(v, p, roll))) skin.push_back(cell_at(v, p, roll));
  for (const disc_t& p : kBetweenEyes)
    if (!is_key(cell_at(v, p, roll))) gaps.push_back(cell_at(v, p, roll));
  // The stage scales multiply the first stage's score on its way through the cascade.
  float scales = 1.0f;
  for (const auto& s : d.stages) scales *= s.score_scale;
  return cell_model(d, keys, skin, gaps, Cell::plain, kRolledGain / scales);
}

inline model_io::detection_model_data_t planted_model(const Detection_Model_Meta_Data& d) {
  const std::string name = d.full_name();
  for (const rolled_view_t& r : kRolledViews)
    if (name == r.name) return rolled_model(d, r.roll);
  if (name == kFrontalHead) {
    // Key cells under the three marks, nothing dark between the eyes, the forehead plain.
    return cell_model(d, kHeadKeys, {{2, 2}, {3, 2}, {4, 2}, {5, 2}}, {{3, 5}, {4, 5}});
  }
  if (name == kLeftEye || name == kRightEye || name == kNoseBase) {
    // The disc fills the 2 x 2 centre cells of the 24 x 24 window.
    return cell_model(d, {{2, 2}, {3, 2}, {2, 3}, {3, 3}}, {});
  }
  return cell_model(d, {}, {});
}

// The detection models of every descriptor under root/detection/.
inline void write_detection_models(const std::filesystem::path& root) {
  for (const Detection_Model_Meta_Data* d : Detection_Model_Meta_Data::registry()) {
    model_testing::write_file(model_testing::model_directory(root, *d) / "full_model.bin",
                              model_testing::full_model_bytes(planted_model(*d)));
  }
}

// ---------------------------------------------------------------------------------------------
// Recognition models
//
// A template stage's coefficients start with its three wavelet levels' bands over the 40 x 48
// template box; the last level's low band (5 x 6 cells of 8 x 8 aligned pixels, row by row)
// sits at kLowBand. The third stage aligns a planted face's chin marks onto one row of cells,
// one cell per identity. Its feature projects the row's cells less their mean and keeps the
// rank-one symbol: which cell stands out most, and whether darker (the identity's mark) or
// lighter. A pair of templates scores +40 where the symbols are equal and -40 where they differ.
// The first two stages align the face too coarsely to tell marks apart: one feature each that
// scores every pair 0.

inline constexpr int kLowBand = 1800, kLowBandColumns = 5, kLowBandRows = 6;
inline constexpr int kLevelTwoGain = 16;  // gain of the last level's first band

// Symbol branch on a's symbol, then on b's: equal scores value 2, any other 0.
inline std::vector<model_files_testing::node_t> equal_symbol_tree(int symbols) {
  using model_files_testing::make_node;
  std::vector<model_files_testing::node_t> nodes;
  nodes.push_back(make_node(1, 0, symbols, 1, 1));
  for (int k = 1; k <= symbols; ++k)
    nodes.push_back(make_node(1, k, 1, 0, symbols));  // its leaf: 1 + symbols + (k - 1)
  for (int k = 1; k <= symbols; ++k) nodes.push_back(make_node(0, k, 0, 2, 0));
  return nodes;
}

// The rank-one symbol of the row's cells less their mean.
inline model_files_testing::feature_description_t row_feature(int row, int seed) {
  model_files_testing::feature_description_t f;
  f.aux_0 = seed;
  f.is_normalized = 0;
  f.has_projection = 1;
  // +-40 raw: about +-10 on the public scale, where clustering joins and parts subjects.
  f.value_offset = -40.0f;
  f.value_scale = 40.0f;
  const int n = kLowBandColumns;
  // Symbols 1..n: that cell lighter; n + 1 + n .. : darker (ordering symbol i + 2n + 1).
  f.nodes = equal_symbol_tree(3 * n);
  for (auto& side : f.sides) {
    for (int c = 0; c < n; ++c) {
      side.first_indices.push_back(kLowBand + row * kLowBandColumns + c);
      side.second_indices.push_back(kLevelTwoGain);
    }
    side.projection_width = n;
    side.projection_height = n;
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c)
        side.projection.push_back((r == c ? 1.0f : 0.0f) - 1.0f / static_cast<float>(n));
    side.magnitude_offsets = {0.0f};
    side.magnitude_scales = {1.0f};
    side.ordering_length = 1;
    side.magnitude_length = 1;
  }
  return f;
}

inline model_files_testing::model_description_t recognition_model() {
  model_files_testing::model_description_t model(3);
  for (int stage = 0; stage < 2; ++stage) {
    model_files_testing::feature_description_t f = row_feature(0, stage);
    f.nodes = {model_files_testing::make_node(0, 0, 0, 1, 0)};
    model[static_cast<std::size_t>(stage)].push_back(f);
  }
  model[2].push_back(row_feature(kMarkRow, 2));
  return model;
}

// The recognition models of recognizer kinds 2 to 4 under root/recognition/.
inline void write_recognition_models(const std::filesystem::path& root) {
  const std::vector<unsigned char> bytes =
      model_files_testing::full_model_bytes(recognition_model());
  for (int kind : {2, 3, 4})
    for (const std::string& name : Recognition_Model_Manager::get_model_names(kind)) {
      std::filesystem::create_directories(root / "recognition" / name);
      model_files_testing::write_file(root / "recognition" / name / "full_model.bin", bytes);
    }
}

// Both kinds of models.
inline void write_models(const std::filesystem::path& root) {
  write_detection_models(root);
  write_recognition_models(root);
}

}  // namespace planted_faces
