/*
 * Checks the set queries in two ways: against sets that a manager loads from generated files, with
 * expectations worked out from the model descriptors, and against small hand-built sets whose
 * windows and flags each test controls. The fixture loads the manager once for the suite, and
 * set_of() derives its models from one of the manager's. A default-constructed set covers the
 * empty case without the fixture.
 */
#include "production/core/detection/models/detection_model_set.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <list>

#include "production/core/detection/models/detection_model_manager.hpp"
#include "production/core/detection/models/model_files_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Size = Detection_Model_Set::window_size_t;

// The real model sets, loaded once from a generated tree of tiny models.
class Model_Set_Queries : public testing::Test {
 protected:
  // The process id in the directory name keeps test processes running at the same time apart. The
  // tree has to be written before the manager is built on it.
  static void SetUpTestSuite() {
    root_ =
        new fs::path(fs::path(testing::TempDir()) / ("model_sets_" + std::to_string(::getpid())));
    model_testing::write_models_tree(*root_);
    manager_ = new Detection_Model_Manager(root_->string(), "detection");
  }
  // The manager goes first, so it no longer exists when the files it was loaded from are removed.
  static void TearDownTestSuite() {
    delete manager_;
    fs::remove_all(*root_);
    delete root_;
  }

  // A set over models of the given windows (copies of one loaded model).
  Detection_Model_Set set_of(std::initializer_list<Size> windows) {
    // Copying a loaded model gives every other field a real value, so only the window differs
    // between the copies.
    const Detection_Model* base = manager_->get_models(2).models[0];
    Detection_Model_Set set;
    set.models = Array<const Detection_Model*>(static_cast<int>(windows.size()));
    // The set gets arrays of its own. Copies of a set share theirs, so flipping flags in a copy of
    // a manager's set would change them for the other copies too.
    set.enabled = Array<bool>(static_cast<int>(windows.size()));
    int i = 0;
    for (Size w : windows) {
      // The set stores the address of this copy, so the copy must stay where it is while more are
      // added.
      Detection_Model& m = copies_.emplace_back(*base);
      m.window_width = w.width;
      m.window_height = w.height;
      set.models[i] = &m;
      set.enabled[i++] = true;
    }
    return set;
  }

  static fs::path* root_;
  static Detection_Model_Manager* manager_;
  // A list rather than a vector, because its elements never move when it grows. As a fixture
  // member it keeps the models alive until the test ends, so a set from set_of() must not outlive
  // the test.
  std::list<Detection_Model> copies_;
};

fs::path* Model_Set_Queries::root_ = nullptr;
Detection_Model_Manager* Model_Set_Queries::manager_ = nullptr;

TEST_F(Model_Set_Queries, WindowSizesAndPyramidSettingsOfTheRealSets) {
  for (int type : {2, 3, 4}) {
    const Detection_Model_Set set = manager_->get_models(type);
    // Starting values that any real window replaces: the largest int for the minimum, -1 for the
    // maximum.
    Size min{INT32_MAX, INT32_MAX}, max{-1, -1};
    for (const std::string& name : Detection_Model_Manager::get_model_names(type)) {
      const auto* d = Detection_Model_Meta_Data::from_object_name(name);
      min = {std::min(min.width, d->window.width), std::min(min.height, d->window.height)};
      max = {std::max(max.width, d->window.width), std::max(max.height, d->window.height)};
    }
    EXPECT_EQ(set.min_window_size(), min) << type;
    EXPECT_EQ(set.max_window_size(), max) << type;
    const auto* first = Detection_Model_Meta_Data::from_object_name(
        Detection_Model_Manager::get_model_names(type)[0]);
    EXPECT_EQ(set.get_smoothing_filter(), first->smoothing_filter);
    EXPECT_EQ(set.get_scaler_filter(), first->scaler_filter);
    EXPECT_EQ(set.get_wavelet_mode(), first->stages[0].wavelet_mode);
    EXPECT_EQ(set.get_plain_wavelet_depth(), first->max_stage_extent_plain());
    EXPECT_EQ(set.get_normalized_wavelet_depth(), first->max_stage_extent_flagged());
    int normalization = 0, variant = 0;
    for (const Stage_Meta_Data& s : first->stages) {
      // The expected normalization is the first nonzero one in stage order; later stages do not
      // replace it.
      if (normalization == 0) normalization = s.normalization;
    }
    // The expected variant comes from the loaded models, not the descriptors, so this checks how
    // the set combines them and not each model's own value.
    for (const Detection_Model* m : set.models)
      variant = std::max(variant, m->get_max_wavelet_variant());
    EXPECT_EQ(set.get_normalization(), normalization);
    EXPECT_EQ(set.max_wavelet_variant(), variant);
  }
  // The face set as documented: windows from 24 x 32 to 32 x 40, pyramid kernels 1 and 2.
  const Detection_Model_Set faces = manager_->get_models(2);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(faces.min_window_size(), (Size{24, 32}));
  EXPECT_EQ(faces.max_window_size(), (Size{32, 40}));
  EXPECT_EQ(faces.get_smoothing_filter(), 1);
  EXPECT_EQ(faces.get_scaler_filter(), 2);
}

TEST_F(Model_Set_Queries, WindowComponentsAreTakenIndependentlyOverEnabledModels) {
  Detection_Model_Set set = set_of({{24, 32}, {32, 24}, {40, 40}});
  set.enabled[2] = false;
  // With the third model off, the width 24 comes from the first model and the height 24 from the
  // second, a size that no single model has. The maximum of 32 x 32 is mixed in the same way.
  EXPECT_EQ(set.min_window_size(), (Size{24, 24}));
  EXPECT_EQ(set.max_window_size(), (Size{32, 32}));
  set.enabled[0] = set.enabled[1] = false;
  set.enabled[2] = true;  // only the last: the first-model getters still read model 0
  EXPECT_EQ(set.min_window_size(), (Size{40, 40}));
  EXPECT_EQ(set.max_window_size(), (Size{40, 40}));
  EXPECT_EQ(set.get_smoothing_filter(), set.models[0]->smoothing_filter);
  set.enabled[2] = false;
  EXPECT_EQ(set.min_window_size(), (Size{-1, -1}));
  EXPECT_EQ(set.max_window_size(), (Size{-1, -1}));
  EXPECT_EQ(set.max_wavelet_variant(), 0);
}

TEST_F(Model_Set_Queries, EnabledModelsAreCachedOnce) {
  Detection_Model_Set set = set_of({{24, 32}, {32, 24}, {40, 40}});
  // Nothing enabled: nothing is stored.
  std::fill(set.enabled.begin(), set.enabled.end(), false);
  EXPECT_EQ(set.get_enabled_models().size(), 0);
  // Had the empty result been stored as built, the next call could not be told from a first one;
  // here it still builds the list.
  EXPECT_EQ(set.enabled_models.buffer(), nullptr);
  set.enabled[0] = set.enabled[2] = true;
  Array<const Detection_Model*>& first = set.get_enabled_models();
  ASSERT_EQ(first.size(), 2);
  EXPECT_EQ(first[0], set.models[0]);
  // The list is packed but keeps the order: model 2 moves to place 1 because model 1 is off.
  EXPECT_EQ(first[1], set.models[2]);
  set.enabled[1] = true;  // the cache is not rebuilt
  const Array<const Detection_Model*>& second = set.get_enabled_models();
  // The same array object and, below, the same storage, so the second call neither rebuilt nor
  // copied the list.
  EXPECT_EQ(&second, &first);
  EXPECT_EQ(second.size(), 2);
  EXPECT_EQ(second.data(), first.data());
}

// get_normalization() is left out because it needs at least one model.
TEST(Model_Set, EmptySetAnswersWithDefaults) {
  Detection_Model_Set set;
  EXPECT_EQ(set.min_window_size(), (Size{-1, -1}));
  EXPECT_EQ(set.max_window_size(), (Size{-1, -1}));
  EXPECT_EQ(set.get_smoothing_filter(), 0);
  EXPECT_EQ(set.get_scaler_filter(), 0);
  EXPECT_EQ(set.get_wavelet_mode(), 0);
  EXPECT_EQ(set.get_plain_wavelet_depth(), 0);
  EXPECT_EQ(set.get_normalized_wavelet_depth(), 0);
  EXPECT_EQ(set.max_wavelet_variant(), 0);
  EXPECT_EQ(set.get_enabled_models().size(), 0);
}

}  // namespace
