/*
 * Exercises the model manager in two halves: first the stateless conversions between model names,
 * categories and category texts, then loading from a model tree written to a temporary directory.
 * The loading tests write model files, ask a manager for models, then delete or replace files, so
 * a later call that still succeeds shows that its models came from memory. Pointer equality and
 * the sizes of the manager's two lists show what is shared and what a failed load leaves behind.
 * Loading tests build their own managers, so no models carry over; the last test alone touches the
 * process-wide instance.
 */
#include "production/core/detection/models/detection_model_manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "production/core/detection/models/model_category.hpp"
#include "production/core/detection/models/model_files_test_support.hpp"
#include "production/core/general/exception_test_support.hpp"

namespace {

using Manager = Detection_Model_Manager;

// The dash is what makes a prefix: "left_eye-" gives 3 with nothing after it, while plain
// "left_eye" gives 0. "-face" has an empty part before its dash and so gives 0 as well.
TEST(ModelCategories, NameToCategoryReadsThePartBeforeTheFirstDash) {
  const struct {
    const char* name;
    int category;
  } cases[] = {
      {"head-y0-yi45-p0-pi45-r0-ri30", 2},
      {"face-y0-yi60-p0-pi45-r0-ri30.3", 2},
      {"unspecified-x", 1},
      {"left_eye-y0", 3},
      {"right_eye-y0", 4},
      {"nose_base-y0", 5},
      {"left_upper_cheek-y0", 6},
      {"left_lower_cheek-y0", 7},
      {"right_upper_cheek-yp90-yi45-p0-pi45-rn7-ri20", 8},
      {"right_lower_cheek-y0", 9},
      {"nose_bridge-yp90-yi45-p0-pi45-rn7-ri20", 10},
      {"eye_nose-yn90-yi45-p0-pi45-r0-ri20.2d_n2", 11},
      {"left_eye-", 3},
      {"left_eye--anything at all", 3},
      {"pose-y-r", 0},
      {"invalid-y0", 0},  // "invalid" is a text, not a name prefix
      {"Face-y0", 0},
      {"LEFT_EYE-y0", 0},
      {"face", 0},  // no dash
      {"left_eye", 0},
      {"", 0},
      {"-face", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Manager::model_name_to_category(c.name), c.category) << c.name;
  }
}

// The array index is the category number, so one loop checks both directions for 0 to 11.
TEST(ModelCategories, CategoryTextsConvertBothWays) {
  const char* texts[] = {"invalid",           "unspecified",      "face",
                         "left_eye",          "right_eye",        "nose_base",
                         "left_upper_cheek",  "left_lower_cheek", "right_upper_cheek",
                         "right_lower_cheek", "nose_bridge",      "eye_nose"};
  for (int c = 0; c < 12; ++c) {
    EXPECT_EQ(Manager::model_category_to_string(c), texts[c]);
    EXPECT_EQ(Manager::string_to_model_category(texts[c]), c);
  }
  // The lowest int is written as a subtraction because 2147483648 does not fit in an int; the
  // wider literal would give the braced list mixed element types.
  for (int c : {-1, 12, 1000, -2147483647 - 1}) {
    EXPECT_EQ(Manager::model_category_to_string(c), "invalid") << c;
  }
  // "head" is accepted as a name prefix but not as a text: names fold it into category 2, whose
  // one text is "face". "face " shows that blanks are not trimmed.
  for (const char* text : {"head", "Face", "face ", "", "pose"}) {
    SCOPED_TRACE(text);
    exception_testing::expect_unimplemented_at([&] { Manager::string_to_model_category(text); },
                                               "Detection_Model_Manager::string_to_model_category",
                                               118);
  }
}

TEST(ModelCategories, LandmarksPerYawSector) {
  const int expected[] = {5, 3, 3, 3, 5};
  for (int sector = 0; sector < 5; ++sector) {
    EXPECT_EQ(Manager::get_num_landmarks_for_yaw_sector(sector), expected[sector]);
  }
}

// EXPECT_DEATH runs the call in a child process, so the loop survives the first death and goes on
// to the second sector. The values -1 and 5 are the nearest ones outside 0 to 4. The parentheses
// are escaped because the expected message is a regular expression.
TEST(ModelCategoriesDeathTest, LandmarksOfAnUnknownSectorEndTheProcess) {
  for (int sector : {-1, 5}) {
    EXPECT_DEATH(Manager::get_num_landmarks_for_yaw_sector(sector),
                 "FATAL: error 'ERR_FATAL' \\(code=9\\) occured in function "
                 "Detection_Model_Manager::get_num_landmarks_for_yaw_sector\\(\\)");
  }
}

// Carries the one field the check reads, so has_eyes_and_nose can depend on nothing else of a
// landmark.
struct Landmark {
  int model_category;
};

// Presence counts, not order or number: {3, 3, 5} has three entries but no right eye (4) and
// fails, while {4, 5, 3, 3} passes despite its repeated left eye.
TEST(ModelCategories, EyesAndNoseNeedBothEyesAndTheNoseBase) {
  const struct {
    std::vector<int> categories;
    bool complete;
  } cases[] = {
      {{}, false},        {{3, 4, 5}, true},
      {{5, 3, 4}, true},  {{6, 3, 7, 4, 8, 9, 10, 11, 5}, true},
      {{3, 3, 5}, false}, {{4, 5, 3, 3}, true},
      {{3, 4}, false},    {{2, 6, 7, 8, 9, 10, 11}, false},
  };
  for (const auto& c : cases) {
    std::vector<Landmark> landmarks;
    for (int category : c.categories) landmarks.push_back({category});
    EXPECT_EQ(model_category::has_eyes_and_nose(landmarks), c.complete)
        << ::testing::PrintToString(c.categories);
  }
}

// --- loading -----------------------------------------------------------------------------------

namespace fs = std::filesystem;
using exception_testing::expect_unimplemented_at;
using exception_testing::raised;

TEST(ModelNames, ListsPerDetectorType) {
  EXPECT_EQ(Manager::get_model_names(0).size(), 0);
  const Array<std::string> faces = Manager::get_model_names(2);
  const Array<std::string> heads = Manager::get_model_names(3);
  const Array<std::string> landmarks = Manager::get_model_names(4);
  ASSERT_EQ(faces.size(), 15);
  ASSERT_EQ(heads.size(), 15);
  ASSERT_EQ(landmarks.size(), 57);
  // This order is the set's own, not the registry's: the upright y0 face model stands in the
  // middle here, at index 7, but first in the registry.
  EXPECT_EQ(faces[0], "face-yp90-yi45-p0-pi45-rp30-ri30.5");
  EXPECT_EQ(faces[1], "face-yp90-yi45-p0-pi45-r0-ri30.7");
  EXPECT_EQ(faces[7], "face-y0-yi60-p0-pi45-r0-ri30.3");
  EXPECT_EQ(faces[13], "face-yn90-yi45-p0-pi45-r0-ri30.6");
  EXPECT_EQ(heads[7], "head-y0-yi45-p0-pi45-r0-ri30.4a");
  EXPECT_EQ(heads[14], "head-yn90-yi45-p0-pi45-rn30-ri30.5");
  // Landmark indexes follow from three rolls per landmark: yn90 has 5 landmarks and fills 0 to 14,
  // yn45 has 3 and fills 15 to 23, so y0 starts at 24. Index 13 is the fifth yn90 landmark (4 * 3
  // = 12) at its second roll.
  EXPECT_EQ(landmarks[0], "left_eye-yn90-yi45-p0-pi45-rn7-ri20.2d_n2");
  EXPECT_EQ(landmarks[13], "eye_nose-yn90-yi45-p0-pi45-r0-ri20.2d_n2");
  EXPECT_EQ(landmarks[24], "left_eye-y0-yi45-p0-pi45-rn7-ri20.2d_n2");
  EXPECT_EQ(landmarks[56], "eye_nose-yp90-yi45-p0-pi45-rp7-ri20.2d_n2");
  // Every name has a compiled-in descriptor, and together they are all 87.
  std::vector<std::string> all;
  for (int type : {2, 3, 4}) {
    for (const std::string& name : Manager::get_model_names(type)) {
      EXPECT_NO_THROW(Detection_Model_Meta_Data::from_object_name(name)) << name;
      all.push_back(name);
    }
  }
  // Sorting comes first because std::unique drops only adjacent repeats; it returns the end
  // iterator when it dropped none.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  // With no repeats and a descriptor found for each name, equal counts mean that the three lists
  // and the registry hold the same names.
  EXPECT_EQ(all.size(), Detection_Model_Meta_Data::registry().count());
  // Type 1 lies between the known types 0 and 2, so a plain range check would not be enough.
  for (int type : {1, 5, -1}) {
    expect_unimplemented_at([type] { Manager::get_model_names(type); },
                            "Detection_Model_Manager::get_model_names", 171);
  }
}

// Gives each test a models path of its own in root_. SetUp only names and clears that directory;
// the tests fill it with the forms they need.
class ModelLoading : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's files.
    root_ = fs::path(testing::TempDir()) /
            ("manager_" + std::to_string(::getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left if it ended before TearDown.
    fs::remove_all(root_);
  }
  // remove_all accepts a path that does not exist, which matters because some tests delete the
  // tree themselves.
  void TearDown() override { fs::remove_all(root_); }

  // An unknown name raises instead of giving null, so the result can be dereferenced directly.
  static const Detection_Model_Meta_Data& descriptor(const std::string& full_name) {
    return *Detection_Model_Meta_Data::from_object_name(full_name);
  }
  // Writes detection models only; a pose model is built from its descriptor and needs no file
  // here.
  void write_type(int type, model_testing::Form form = model_testing::Form::full) {
    for (const std::string& name : Manager::get_model_names(type))
      model_testing::write_model(root_, descriptor(name), form);
  }

  fs::path root_;
};

TEST_F(ModelLoading, EachModelIsLoadedOnceAndSharedBetweenSets) {
  model_testing::write_models_tree(root_);
  // The manager starts with another path, so the load below succeeds only if
  // initialize_detection_models really redirects it to root_.
  Manager manager(".", "detection");
  manager.initialize_detection_models(root_.string());
  const Detection_Model_Set heads = manager.get_models(3);
  ASSERT_EQ(heads.models.size(), 15);
  EXPECT_EQ(heads.detector_type, 3);
  EXPECT_EQ(heads.enabled.size(), 15);
  EXPECT_TRUE(std::all_of(heads.enabled.begin(), heads.enabled.end(), [](bool b) { return b; }));
  // get_models sets the flags in enabled and leaves this list empty.
  EXPECT_EQ(heads.enabled_models.size(), 0);
  ASSERT_NE(heads.pose_model, nullptr);
  EXPECT_EQ(heads.pose_model->full_name, "pose-y-r.5");
  const Array<std::string> names = Manager::get_model_names(3);
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(heads.models[i]->name(), names[i]);
    // The pose regressions take one response per model, in the set's order.
    EXPECT_EQ(heads.pose_model->detector_names[i], names[i]);
  }

  // The second call reads no file: the tree is gone and the same objects come back.
  fs::remove_all(root_);
  const Detection_Model_Set again = manager.get_models(3);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(again.models[i], heads.models[i]);
  EXPECT_EQ(again.pose_model, heads.pose_model);
  EXPECT_EQ(manager.detection_models().size(), 15u);

  // Landmarks reuse the head set's pose model; only their 57 models are read.
  write_type(4);
  const Detection_Model_Set landmarks = manager.get_models(4);
  EXPECT_EQ(landmarks.models.size(), 57);
  EXPECT_EQ(landmarks.pose_model, heads.pose_model);
  // Types 3 and 4 name the same pose model, "pose-y-r.5", so no second one is built; the face set
  // below asks for "pose-y-r.4" and brings the count to 2.
  EXPECT_EQ(manager.pose_models().size(), 1u);
  EXPECT_EQ(manager.detection_models().size(), 15u + 57u);

  write_type(2);
  const Detection_Model_Set faces = manager.get_models(2);
  EXPECT_EQ(faces.pose_model->full_name, "pose-y-r.4");
  EXPECT_EQ(manager.pose_models().size(), 2u);
  for (int i = 0; i < 15; ++i)
    EXPECT_EQ(faces.pose_model->detector_names[i], faces.models[i]->name());

  // Type 0 reads nothing.
  fs::remove_all(root_);
  const Detection_Model_Set none = manager.get_models(0);
  EXPECT_EQ(none.models.size(), 0);
  EXPECT_EQ(none.enabled.size(), 0);
  // Code that takes a set must expect a null pose model for type 0.
  EXPECT_EQ(none.pose_model, nullptr);
  EXPECT_EQ(none.detector_type, 0);
}

// The index modulo 3 picks the form, so each of the three forms is used for five of the 15 face
// models within one load.
TEST_F(ModelLoading, LegacyOnlyAndRefusedFullFilesLoad) {
  const Array<std::string> names = Manager::get_model_names(2);
  for (int i = 0; i < names.size(); ++i) {
    model_testing::write_model(root_, descriptor(names[i]),
                               i % 3 == 0   ? model_testing::Form::legacy
                               : i % 3 == 1 ? model_testing::Form::bad_magic_and_legacy
                                            : model_testing::Form::misaligned);
  }
  Manager manager(root_.string(), "detection");
  const Detection_Model_Set faces = manager.get_models(2);
  for (int i = 0; i < 15; ++i) {
    // The reader has a source except where legacy files alone were written, that is for i = 0, 3,
    // 6, 9 and 12.
    EXPECT_EQ(static_cast<bool>(faces.models[i]->model_reader.source()), i % 3 != 0) << i;
    // Whichever form was read, the third stage comes out with the same six features.
    EXPECT_EQ(faces.models[i]->stages[2].features.size(), 6);
  }
}

TEST_F(ModelLoading, AFailedLoadKeepsTheModelsBeforeItAndARetryLoadsTheRest) {
  write_type(2);
  const Array<std::string> names = Manager::get_model_names(2);
  // Models load in list order, so removing the directory of index 10 lets exactly the ten before
  // it succeed.
  fs::remove_all(model_testing::model_directory(root_, descriptor(names[10])));
  Manager manager(root_.string(), "detection");
  EXPECT_EQ(raised([&] { manager.get_models(2); }).code(), ERR_READ_ERROR);
  ASSERT_EQ(manager.detection_models().size(), 10u);
  // The pose model is fetched after the detection models, so a failure among those leaves none.
  EXPECT_EQ(manager.pose_models().size(), 0u);

  // Only the last five are present now: the first ten are not read again.
  fs::remove_all(root_);
  // If the retry read any of the first ten again, it would meet a missing file and raise.
  for (int i = 10; i < 15; ++i) model_testing::write_model(root_, descriptor(names[i]));
  const Detection_Model_Set faces = manager.get_models(2);
  EXPECT_EQ(manager.detection_models().size(), 15u);
  EXPECT_EQ(faces.pose_model->full_name, "pose-y-r.4");
}

// Nothing is written to root_, so a name that got past the descriptor lookup would end in a read
// error; ERR_UNIMPLEMENTED shows that it was refused before any file was opened.
TEST_F(ModelLoading, NamesMustMatchADescriptorExactly) {
  Manager manager(root_.string(), "detection");
  for (const char* name : {"Face-y0-yi60-p0-pi45-r0-ri30.3", "face-y0-yi60-p0-pi45-r0-ri30"}) {
    expect_unimplemented_at([&] { manager.get_model(name); },
                            "Detection_Model_Meta_Data::from_object_name", 64);
  }
  EXPECT_EQ(raised([&] { manager.get_pose_model("pose-y-r.6"); }).code(), ERR_UNIMPLEMENTED);
  // A refused name must not leave a half-built element in either list.
  EXPECT_TRUE(manager.detection_models().empty());
  EXPECT_TRUE(manager.pose_models().empty());
}

TEST_F(ModelLoading, ClearingEmptiesTheListsAndTheNextLoadReadsTheCurrentPath) {
  // One model is enough here: get_model loads by name and does not pull in the rest of its set.
  model_testing::write_model(root_, descriptor("face-y0-yi60-p0-pi45-r0-ri30.3"));
  Manager manager(root_.string(), "detection");
  manager.get_model("face-y0-yi60-p0-pi45-r0-ri30.3");
  manager.get_pose_model("pose-y-r.4");
  manager.clear_models();
  EXPECT_TRUE(manager.detection_models().empty());
  EXPECT_TRUE(manager.pose_models().empty());
  EXPECT_EQ(manager.models_path(), root_.string());
  manager.initialize_detection_models((root_ / "elsewhere").string());
  // The file still exists under root_. The read error therefore proves two things: clear_models
  // dropped the loaded model, and the new path is the one in use.
  EXPECT_EQ(raised([&] { manager.get_model("face-y0-yi60-p0-pi45-r0-ri30.3"); }).code(),
            ERR_READ_ERROR);
  EXPECT_EQ(manager.detection_directory(), "detection");
}

// Must make the process's first call to instance(): the first arguments stay for good, so an
// earlier call with other strings would change what is seen here.
TEST(ModelManagerInstance, IsBuiltOnceFromTheFirstArguments) {
  Manager& first = Manager::instance(".", "detection");
  Manager& second = Manager::instance("/elsewhere", "other");
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.models_path(), ".");
  EXPECT_EQ(second.detection_directory(), "detection");
}

}  // namespace
