/*
 * Builds the fixed catalogue of nine models and finds entries in it by name. make_entry joins one
 * row of kModels with the stage parameters shared by all models, catalogue() stores the result and
 * registers its address, and from_name searches the registered pointers. Construction runs once,
 * at library load or at the first lookup if that comes earlier. Callers get pointers to the stored
 * entries, so each entry must keep its address.
 */
#include "production/core/recognition/models/recognition_model_meta_data.hpp"

#include <cstring>
#include <deque>

#include "production/core/general/exception.hpp"

namespace {

struct model_row_t {
  const char* name;
  int yaw_categories[2];
  bool reflected[2];
  bool symmetric;
  float score_scale;
  float score_offset;
  float thresholds[3];
  float weights[3];
};

// The last stage never prunes.
constexpr float kNoPruning = -1e8f;

// The row order need not match the manager's name list, since lookup is by name, but the names
// must be equal. symmetric is set where both sides have the same category, as in {3, 3}; the first
// side is reflected where its category is 0 or 1. Each row's last threshold is kNoPruning.
constexpr model_row_t kModels[] = {
    {"face.face.y0-y0-22-b-N",
     {2, 2},
     {false, false},
     true,
     0.265252f,
     0.832891f,
     {-2.25f, -2.64f, kNoPruning},
     {1.0f, 1.0f, 1.0f}},
    {"face.face.y0-yp18-25-N",
     {2, 3},
     {false, false},
     false,
     0.364964f,
     0.656934f,
     {-4.4f, -6.0f, kNoPruning},
     {1.0f, 0.5f, 1.0f}},
    {"face.face.y0-yp30-25-N",
     {2, 4},
     {false, false},
     false,
     0.347222f,
     0.680556f,
     {-4.5f, -6.15f, kNoPruning},
     {1.0f, 0.5f, 1.0f}},
    {"face.face.yn18-yp30-25-N",
     {1, 4},
     {true, false},
     false,
     0.203252f,
     -0.71748f,
     {-9.0f, -8.0f, kNoPruning},
     {0.5f, 1.0f, 1.0f}},
    {"face.face.yp18-yp30-25-N",
     {3, 4},
     {false, false},
     false,
     0.16129f,
     -0.567742f,
     {-6.0f, -9.75f, kNoPruning},
     {1.0f, 1.0f, 1.0f}},
    {"face.face.yn18-yp18-25-N",
     {1, 3},
     {true, false},
     false,
     0.140252f,
     -0.380084f,
     {-7.5f, -10.5f, kNoPruning},
     {1.0f, 1.0f, 1.0f}},
    {"face.face.yp18-yp18-25-N",
     {3, 3},
     {false, false},
     true,
     0.124688f,
     -0.662095f,
     {-7.9f, -12.0f, kNoPruning},
     {1.0f, 1.0f, 1.0f}},
    {"face.face.yn30-yp30-25-N",
     {0, 4},
     {true, false},
     false,
     0.225734f,
     -0.862302f,
     {-8.25f, -7.8f, kNoPruning},
     {0.5f, 1.0f, 1.0f}},
    {"face.face.yp30-yp30-25-N",
     {4, 4},
     {false, false},
     true,
     0.116959f,
     -0.794152f,
     {-9.0f, -15.0f, kNoPruning},
     {1.0f, 1.0f, 1.0f}},
};

// Extraction parameters by stage; the same for every model and both sides.
struct stage_row_t {
  float alignment_scale;
  float centre_offset_y;
  int lighting_correction_kind;
  Rect_Generic<int> lighting_correction_rect;
};

// Indexed by stage: make_entry gives row j to both sides of stage j.
const stage_row_t kStages[3] = {
    {0.04f, -0.5f, 6, {9, 11, 22, 27}},
    {0.064f, 7.0f, 6, {1, 0, 38, 29}},
    {0.08f, 2.5f, 5, {0, 0, 40, 48}},
};

const Point_Generic<float> kReferencePoints[3] = {
    {733.344f, 722.269f}, {436.674f, 724.295f}, {581.709f, 930.398f}};
// Each scale is about 1/64 of the one before: 0.015625 / 64 = 0.000244141. The count equals
// wavelet_levels in make_side.
constexpr float kLevelScales[3] = {0.015625f, 0.000244141f, 3.8147e-06f};
constexpr float kPrunedScore = -1.5f;
constexpr int kStageCount = 3;

Recognition_Model_Meta_Data::side_meta_data_t make_side(const stage_row_t& stage) {
  Recognition_Model_Meta_Data::side_meta_data_t side;
  side.alignment_kind = 0;
  side.wavelet_parameter = 0;
  side.wavelet_levels = 3;
  for (const auto& point : kReferencePoints) {
    side.reference_points.append(point);
    side.centre_weights.append(1.0f);
    side.scale_weights.append(1.0f);
    side.rotation_weights.append(1.0f);
  }
  side.alignment_scale = stage.alignment_scale;
  side.centre_offset_x = 0.0f;
  side.centre_offset_y = stage.centre_offset_y;
  side.smoothing_filter = 1;
  side.lighting_correction_kind = stage.lighting_correction_kind;
  side.lighting_correction_rect = stage.lighting_correction_rect;
  side.warp_rect = Rect_Generic<int>(-48, -48, 136, 144);
  side.template_rect = Rect_Generic<int>(0, 0, 40, 48);
  std::memcpy(side.level_scales, kLevelScales, sizeof kLevelScales);
  return side;
}

Recognition_Model_Meta_Data make_entry(const model_row_t& row) {
  Recognition_Model_Meta_Data entry;
  entry.name = row.name;
  entry.score_scale = row.score_scale;
  entry.score_offset = row.score_offset;
  entry.pruned_score = kPrunedScore;
  for (int s = 0; s < 2; ++s) {
    entry.side_yaw_categories[s] = row.yaw_categories[s];
    entry.side_reflected[s] = row.reflected[s];
  }
  entry.symmetric = row.symmetric;
  entry.stage_count = kStageCount;
  for (int j = 0; j < kStageCount; ++j) {
    Recognition_Model_Meta_Data::stage_meta_data_t stage;
    stage.prune_threshold = row.thresholds[j];
    stage.stage_weight = row.weights[j];
    // Each side gets lists of its own, as a fresh scratch record would.
    stage.sides[0] = make_side(kStages[j]);
    stage.sides[1] = make_side(kStages[j]);
    entry.stages.append(stage);
  }
  return entry;
}

// The entries live from library load to unload; a deque never moves what it holds.
const std::deque<Recognition_Model_Meta_Data>& catalogue() {
  static std::deque<Recognition_Model_Meta_Data> entries;
  // The initializer of a local static runs once even when threads race, so rows are not registered
  // twice. Nothing called from it may enter catalogue() again, which rules out from_name here.
  static const bool built = [] {
    for (const auto& row : kModels) {
      entries.push_back(make_entry(row));
      // The address is taken from the stored entry, as make_entry's result is a temporary.
      Recognition_Model_Meta_Data::register_meta_data(&entries.back());
    }
    return true;
  }();
  (void)built;
  return entries;
}

// Built at library load, before any caller can look a name up.
[[maybe_unused]] const bool kCatalogueBuilt = (catalogue(), true);

}  // namespace

Array_List<const Recognition_Model_Meta_Data*>& Recognition_Model_Meta_Data::registry() {
  // A local static exists from its first use, so registration works during library load whatever
  // the order in which globals are built.
  static Array_List<const Recognition_Model_Meta_Data*> entries;
  return entries;
}

void Recognition_Model_Meta_Data::register_meta_data(const Recognition_Model_Meta_Data* entry) {
  // Keeps only the pointer: the entry must outlive every later lookup.
  registry().append(entry);
}

const Recognition_Model_Meta_Data* Recognition_Model_Meta_Data::from_name(const std::string& name) {
  // Makes sure the entries exist when a global in another source file looks up a name before this
  // one's initializers have run.
  catalogue();
  for (const Recognition_Model_Meta_Data* entry : registry()) {
    // Exact, case-sensitive match; with duplicate names the one registered first wins.
    if (entry->name == name) return entry;
  }
  ZVR_RAISE(ERR_UNIMPLEMENTED, "Recognition_Model_Meta_Data::from_name", 30);
}
