// Recognition_Model: one trained recognition model held in memory.
//
// WHAT THIS REPRESENTS
//   The per-stage features read from <models>/<subdirectory>/<name>/ ("full_model.bin", else
//   the older "feature_log_likelihood.bin") and copies of what the catalogue entry says about
//   the model's two sides and its comparison cascade. Extraction reads the per-side stage
//   parameters; comparison reads the features and the cascade constants.
//
// OWNERSHIP
//   Copies are member-wise and share every buffer, the mapped model file included (held by
//   `reader`); a copy outlives its original. Members are declared so that the mapping is
//   released last, after the feature arrays that point into it.
//
// THREADS
//   Built once under the manager's lock; read-only afterwards, by any number of threads.
#pragma once

#include <string>
#include <vector>

#include "production/core/general/array.hpp"
#include "production/core/general/array_list.hpp"
#include "production/core/general/point.hpp"
#include "production/core/general/rect.hpp"
#include "production/core/recognition/models/recognition_feature.hpp"
#include "production/core/recognition/models/recognition_model_meta_data.hpp"
#include "production/core/recognition/models/recognition_model_reader.hpp"
#include "production/core/types/recognition_template.hpp"

class Recognition_Model {
 public:
  // What extraction needs of one stage and one side.
  struct stage_metadata_t {
    int alignment_kind = 0;
    int wavelet_parameter = 0;
    int wavelet_levels = 0;
    int lighting_correction_kind = 0;
    Rect_Generic<int> lighting_correction_rect;
    int smoothing_filter = 0;
    Rect_Generic<int> warp_rect;
    Rect_Generic<int> template_rect;
    Array_List<Point_Generic<float>> reference_points;  // shared with the catalogue
    Array_List<float> centre_weights;
    Array_List<float> scale_weights;
    Array_List<float> rotation_weights;
    float alignment_scale = 0.0f;
    float centre_offset_x = 0.0f;
    float centre_offset_y = 0.0f;
    Array<float> level_scales;  // one per wavelet level
  };

  struct side_t {
    Array_List<stage_metadata_t> stages;
    int yaw_category = 0;
    bool reflected = false;
  };

  // -99999.9f: the score cell of a pair the cascade pruned (a cell within 1.0 counts).
  static constexpr float kPrunedMarker = -99999.9f;

  // Loads the model of entry from models_path + "/" + subdirectory + "/" + entry->name: the
  // mapped full file, or on any failure of that (a file with more stages than the entry lists
  // included) the older file, whose errors propagate.
  Recognition_Model(const Recognition_Model_Meta_Data* entry, std::string models_path,
                    std::string subdirectory);
  // A model of entry with features already in memory (at most the entry's stages).
  Recognition_Model(const Recognition_Model_Meta_Data* entry, Recognition_Stages features_in);
  virtual ~Recognition_Model() = default;

  // Which sides may serve a face of this yaw: bit 0 side 0, bit 1 side 1; bounds inclusive and
  // widened by margin; a NaN yaw serves none. An invalid side category raises ERR_UNIMPLEMENTED.
  int yaw_mask(float yaw, float margin) const;

  // Whether a template has one precode per stage, each as long as the stage's features read.
  bool fits(const Recognition_Template& t) const;

  // The stage kernels: each gives the same cell values, bit for bit; they differ in where the
  // column bytes come from and how the tree is walked.
  // kColumnSpecialized resolves each column's side of the tree and walks it once per row: the
  // kernel of tall, narrow blocks (many faces against one new face).
  enum class Stage_Kernel {
    kAutomatic,
    kDirect,
    kGathered,
    kSpecialized,
    kGatheredSpecialized,
    kColumnSpecialized
  };

  // Scores row template y against column template x into every cell (x, y) of block's window:
  // the staged cascade (pruning a pair whose running score falls below the stage's bound when
  // prune is set), then the calibrated score, or pruned_score for a pruned pair. With
  // upper_only only cells with x > y are scored; the others stay 0.0. Every template must fit
  // this model and the window must lie inside both lists. forced is for tests.
  void compare_block(const Array_List<Recognition_Template>& rows,
                     const Array_List<Recognition_Template>& columns, const Float_Matrix& block,
                     bool upper_only, bool prune,
                     Stage_Kernel forced = Stage_Kernel::kAutomatic) const;
  // The same over templates held elsewhere.
  using Template_Refs = std::vector<const Recognition_Template*>;
  void compare_block(const Template_Refs& rows, const Template_Refs& columns,
                     const Float_Matrix& block, bool upper_only, bool prune,
                     Stage_Kernel forced = Stage_Kernel::kAutomatic) const;

  // The same over each template's precodes (its first stage's; the others follow): a
  // comparison that keeps these from one call to the next (a gallery gaining faces) looks each
  // template up once. Entries outside the block's window are not read.
  using Precode_Refs = std::vector<const Precode*>;
  void compare_block(const Precode_Refs& rows, const Precode_Refs& columns,
                     const Float_Matrix& block, bool upper_only, bool prune,
                     Stage_Kernel forced = Stage_Kernel::kAutomatic) const;

  // The kernel the cascade runs next on this block, by its shape and its live cells in scope.
  Stage_Kernel choose_kernel(const Float_Matrix& block, bool upper_only) const;

  Recognition_Model_Reader reader;
  Array<char> name;  // NUL-terminated
  side_t sides[2];
  bool symmetric = false;
  Recognition_Stages features;
  Array<float> stage_weights;
  Array<float> prune_thresholds;
  float score_scale = 0.0f;
  float score_offset = 0.0f;
  float pruned_score = 0.0f;
  float pruned_marker = kPrunedMarker;

 private:
  void adopt(const Recognition_Model_Meta_Data& entry);
};
